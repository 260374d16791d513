// "importCertificate": the certificate objects that the import writes, replaces
// and keeps, on a SoftHSM2 token, read back through our module layer and
// through OpenSC's pkcs11-tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include <openssl/pem.h>

#include "cert_templates.h"
#include "fault_module.h"
#include "pki.h"
#include "pkcs11worker.h"
#include "test_support.h"
#include "worker_harness.h"

using namespace testing_support;
using pki::KeyType;

namespace {

const std::string token_label = "import";
const std::string pin = "1234";
const std::vector<std::string> import_failed{"opFailed", "3", "Αποτυχία εισαγωγής πιστοποιητικού",
                                             "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ."};
const std::vector<std::string> imported{"certsImported"};
const std::vector<std::string> found_and_imported{"keyFound", "certsImported"};
// The log of an import that replaces the key's certificate and keeps the CA.
const std::vector<std::string> replaced_and_kept{"Extracting the CA and end entity certificates",
                                                 "Importing the end entity certificate",
                                                 "Found existing certificate on the token. Will replace it.",
                                                 "Importing the CA certificate", "Found CA certificate on the token",
                                                 "All certificates have been successfully imported"};
// The log of an import that finds the certificate on the token already, as an
// earlier run wrote it, and keeps the CA.
const std::vector<std::string> there_and_kept{"Extracting the CA and end entity certificates",
                                              "Importing the end entity certificate",
                                              "The certificate is on the token already",
                                              "Importing the CA certificate", "Found CA certificate on the token",
                                              "All certificates have been successfully imported"};

Bytes ulong_bytes(CK_ULONG v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Log entries from the one that starts the import on.
std::vector<std::string> from_step(const std::vector<std::string>& log)
{
    for (std::size_t i = log.size(); i-- > 0;)
        if (log[i] == "Extracting the CA and end entity certificates")
            return {log.begin() + static_cast<std::ptrdiff_t>(i), log.end()};
    return {};
}

// A token with the key of an end entity, and a worker logged in on it that has
// found that key.
struct ImportFixture {
    SoftHsm hsm;
    pki::Chain chain;
    Bytes id;
    std::string key_label = "Υπογραφή";
    std::optional<FaultModule> fault;
    WorkerHarness h;
    std::string setup_error;

    explicit ImportFixture(KeyType type, bool through_fault_module = false, Bytes key_id = {0x5E, 0x00, 0xC1})
        : chain(pki::make_chain(type, "Import")), id(std::move(key_id))
    {
        if (!hsm.init_token(token_label, pin)) {
            setup_error = "init_token failed";
            return;
        }
        setup_error = pki::put_key_on_token(hsm, token_label, pin, chain.ee_key, id, key_label);
        if (!setup_error.empty())
            return;
        std::string module = softhsm_module();
        if (through_fault_module) {
            fault.emplace();
            fault->use_in_this_process();
            module = fault->path();
        }
        setup_error = h.open_session(module, token_label, pin);
        if (!setup_error.empty())
            return;
        h.worker.certs.set(pki::bundle_der({chain.ca, chain.ee, chain.root}));
        h.worker.find_key_of_cert();
        if (h.take_events() != std::vector<std::string>{"keyFound"})
            setup_error = "no key found";
    }

    // The key search and the import of another bundle, as the window runs
    // them: the events of both.
    std::vector<std::string> search_and_import(const Bytes& bundle)
    {
        h.worker.certs.set(bundle);
        h.worker.find_key_of_cert();
        auto events = h.take_events();
        h.worker.import_certs();
        auto more = h.take_events();
        events.insert(events.end(), more.begin(), more.end());
        return events;
    }

    pkcs11::Module& module() { return *h.worker.pkcs11; }
    CK_SESSION_HANDLE session() const { return h.worker.session; }

    std::vector<CK_OBJECT_HANDLE> find(pkcs11::AttributeTemplate t)
    {
        auto r = module().find(session(), t, 64);
        return r.ok() ? *r : std::vector<CK_OBJECT_HANDLE>{};
    }
    std::vector<CK_OBJECT_HANDLE> all_certs()
    {
        pkcs11::AttributeTemplate t;
        t.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
        return find(std::move(t));
    }
    std::vector<CK_OBJECT_HANDLE> certs_with_id() { return find(cert_by_id_template(id)); }
    std::vector<CK_OBJECT_HANDLE> certs_with_subject(const Bytes& cert) { return find(cert_by_subject_template(pki::subject_der(cert))); }
    Bytes attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t)
    {
        auto v = module().get_attributes(session(), o, {t});
        return v.ok() ? v->at(0) : to_bytes("<unreadable>");
    }
    // A certificate object made here: the old one the import meets.
    CK_OBJECT_HANDLE make_cert(const Bytes& value, const Bytes& subject, const Bytes& cert_id, const std::string& label)
    {
        pkcs11::AttributeTemplate t;
        t.add_ulong(CKA_CLASS, CKO_CERTIFICATE)
            .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .add_bool(CKA_TOKEN, true)
            .add_string(CKA_LABEL, label)
            .add_bytes(CKA_ID, cert_id)
            .add_bytes(CKA_SUBJECT, subject)
            .add_bytes(CKA_ISSUER, to_bytes("issuer bytes"))
            .add_bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x07})
            .add_bytes(CKA_VALUE, value);
        auto r = module().create_object(session(), t);
        return r.ok() ? *r : 0;
    }
    // What the token holds of a certificate object that the import made: every
    // attribute its template sets, the identifier and label empty for the CA.
    void expect_certificate_object(CK_OBJECT_HANDLE o, const Bytes& cert, const Bytes& cert_id, const Bytes& label)
    {
        EXPECT_EQ(attr(o, CKA_CLASS), ulong_bytes(CKO_CERTIFICATE));
        EXPECT_EQ(attr(o, CKA_PRIVATE), Bytes{0});
        EXPECT_EQ(attr(o, CKA_LABEL), label);
        EXPECT_EQ(attr(o, CKA_TOKEN), Bytes{1});
        EXPECT_EQ(attr(o, CKA_CERTIFICATE_TYPE), ulong_bytes(CKC_X_509));
        EXPECT_EQ(attr(o, CKA_MODIFIABLE), Bytes{1});
        EXPECT_EQ(attr(o, CKA_VALUE), cert);
        EXPECT_EQ(attr(o, CKA_SUBJECT), pki::subject_der(cert));
        EXPECT_EQ(attr(o, CKA_ID), cert_id);
    }
    std::vector<Bytes> restorable(CK_OBJECT_HANDLE o)
    {
        std::vector<Bytes> out;
        for (auto t : restorable_cert_attributes)
            out.push_back(attr(o, t));
        return out;
    }
};

#define ASSERT_FIXTURE(f) ASSERT_EQ((f).setup_error, "")

// pkcs11-tool's view of the token's certificates: one block per object.
struct ListedCert {
    std::string label, id, subject;
    bool has_label = false;
};
std::vector<ListedCert> listed_certs(const SoftHsm& hsm)
{
    auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token_label, "--login",
                          "--pin", pin, "--list-objects", "--type", "cert"},
                         "", "", hsm.env());
    std::vector<ListedCert> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Certificate Object", 0) == 0) {
            out.emplace_back();
            continue;
        }
        if (out.empty())
            continue;
        auto value = [&](const char* key) -> std::optional<std::string> {
            auto p = line.find(key);
            if (p == std::string::npos)
                return std::nullopt;
            auto v = line.substr(p + std::strlen(key));
            v.erase(0, v.find_first_not_of(' '));
            return v;
        };
        if (auto v = value("label:")) {
            out.back().label = *v;
            out.back().has_label = true;
        } else if (auto v = value("ID:")) {
            out.back().id = *v;
        } else if (auto v = value("subject:")) {
            out.back().subject = *v;
        }
    }
    return out;
}

// A CA certificate of the end entity's own subject, and the end entity's
// certificate: the pair that names cannot tell apart without an identifier.
std::pair<Bytes, Bytes> same_subject_pair(const pki::Chain& chain)
{
    return {pki::make_certificate(chain.ee_name, chain.ca_key, chain.root_name, chain.root_key, 9, pki::Extensions::ca),
            pki::make_certificate(chain.ee_name, chain.ee_key, chain.ca_name, chain.ca_key, 10,
                                  pki::Extensions::end_entity)};
}

}  // namespace

TEST(Import, FreshTokenThenRepeated)
{
    ImportFixture f(KeyType::rsa2048);
    ASSERT_FIXTURE(f);
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    EXPECT_EQ(from_step(f.h.log()),
              (std::vector<std::string>{"Extracting the CA and end entity certificates",
                                        "Importing the end entity certificate", "Importing the CA certificate",
                                        "All certificates have been successfully imported"}));

    auto ee = f.certs_with_id();
    ASSERT_EQ(ee.size(), 1u);
    f.expect_certificate_object(ee[0], f.chain.ee, f.id, to_bytes(f.key_label));
    auto ca = f.certs_with_subject(f.chain.ca);
    ASSERT_EQ(ca.size(), 1u);
    f.expect_certificate_object(ca[0], f.chain.ca, {}, {});
    EXPECT_EQ(f.all_certs().size(), 2u) << "the root is not imported";

    // Again, as Retry would: both are there already and stay as they are.
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    EXPECT_EQ(from_step(f.h.log()), there_and_kept);
    EXPECT_EQ(f.certs_with_id().size(), 1u);
    EXPECT_EQ(f.certs_with_subject(f.chain.ca).size(), 1u);
    EXPECT_EQ(f.all_certs().size(), 2u);

    // OpenSC's own reading of the token.
    auto listed = listed_certs(f.hsm);
    ASSERT_EQ(listed.size(), 2u);
    int with_id = 0, without = 0;
    for (const auto& c : listed) {
        if (c.id == to_hex_lower(f.id)) {
            ++with_id;
            EXPECT_EQ(c.label, f.key_label);
            EXPECT_NE(c.subject.find("O=Import Users"), std::string::npos) << c.subject;
        } else {
            ++without;
            EXPECT_TRUE(c.id.empty());
            EXPECT_NE(c.subject.find("Import Issuing CA"), std::string::npos) << c.subject;
        }
    }
    EXPECT_EQ(with_id, 1);
    EXPECT_EQ(without, 1);
    TempDir out;
    auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token_label, "--read-object",
                          "--type", "cert", "--id", to_hex_lower(f.id), "--output-file", out.file("ee.der")},
                         "", "", f.hsm.env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(to_bytes(read_file(out.file("ee.der"))), f.chain.ee);
}

TEST(Import, ReplacesTheKeysCertificateAndKeepsACaWithTheSameSubject)
{
    ImportFixture f(KeyType::p384);
    ASSERT_FIXTURE(f);
    // An older certificate under the key's identifier, and an object that
    // holds the CA's subject bytes but another value: matched by subject alone.
    auto older = pki::make_certificate(f.chain.ee_name, f.chain.ee_key, f.chain.ca_name, f.chain.ca_key, 77,
                                       pki::Extensions::end_entity);
    ASSERT_NE(f.make_cert(older, pki::subject_der(older), f.id, "old label"), 0u);
    auto ca_like = f.make_cert(f.chain.root, pki::subject_der(f.chain.ca), {0x01}, "someone's CA");
    ASSERT_NE(ca_like, 0u);
    auto other = f.make_cert(f.chain.root, pki::subject_der(f.chain.root), {0x5E}, "other id");
    ASSERT_NE(other, 0u);

    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    EXPECT_EQ(from_step(f.h.log()), replaced_and_kept);
    auto ee = f.certs_with_id();
    ASSERT_EQ(ee.size(), 1u);
    EXPECT_EQ(f.attr(ee[0], CKA_VALUE), f.chain.ee);
    EXPECT_EQ(f.attr(ee[0], CKA_LABEL), to_bytes(f.key_label));
    auto ca = f.certs_with_subject(f.chain.ca);
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(ca[0], ca_like);
    EXPECT_EQ(f.attr(ca_like, CKA_VALUE), f.chain.root) << "left as it was";
    EXPECT_EQ(f.attr(ca_like, CKA_LABEL), to_bytes("someone's CA"));
    EXPECT_EQ(f.attr(other, CKA_LABEL), to_bytes("other id")) << "another identifier is not touched";
    EXPECT_EQ(f.all_certs().size(), 3u);
}

// A key without an identifier: only its own earlier certificate, known by the
// end entity's subject, is replaced; the CA written without an identifier and
// every other certificate without one stay.
TEST(Import, KeyWithoutIdentifierReplacesOnlyItsOwnCertificate)
{
    ImportFixture f(KeyType::rsa2048, false, {});
    ASSERT_FIXTURE(f);
    auto other = pki::make_chain(KeyType::rsa2048, "Elsewhere");
    auto root = f.make_cert(other.root, pki::subject_der(other.root), {}, "some root");
    ASSERT_NE(root, 0u);
    // The same person's certificate for another key: not this key's.
    auto sibling = f.make_cert(other.ee, pki::subject_der(f.chain.ee), {0x01}, "another key");
    ASSERT_NE(sibling, 0u);

    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        f.h.worker.import_certs();
        EXPECT_EQ(f.h.take_events(), imported);
        auto ee = f.find(cert_by_subject_template(pki::subject_der(f.chain.ee)));
        ASSERT_EQ(ee.size(), 2u);
        auto own = ee[0] == sibling ? ee[1] : ee[0];
        EXPECT_EQ(f.attr(own, CKA_VALUE), f.chain.ee);
        EXPECT_TRUE(f.attr(own, CKA_ID).empty());
        EXPECT_EQ(f.attr(own, CKA_LABEL), to_bytes(f.key_label));
        auto ca = f.certs_with_subject(f.chain.ca);
        ASSERT_EQ(ca.size(), 1u);
        EXPECT_EQ(f.attr(ca[0], CKA_VALUE), f.chain.ca);
        EXPECT_EQ(f.attr(root, CKA_VALUE), other.root);
        EXPECT_EQ(f.attr(sibling, CKA_VALUE), other.ee);
        EXPECT_EQ(f.all_certs().size(), 4u);
    }
    EXPECT_EQ(from_step(f.h.log()), there_and_kept);

    // OpenSC sees the same four.
    auto listed = listed_certs(f.hsm);
    ASSERT_EQ(listed.size(), 4u);
    int without_id = 0;
    for (const auto& c : listed)
        without_id += c.id.empty();
    EXPECT_EQ(without_id, 3);
}

// A bundle whose CA shares the end entity's subject: with no identifier to go
// by, the CA object would pass for the end entity's, so nothing is replaced.
TEST(Import, KeyWithoutIdentifierLeavesACaOfTheSameSubject)
{
    ImportFixture f(KeyType::rsa2048, false, {});
    ASSERT_FIXTURE(f);
    const auto [same_name_ca, ee] = same_subject_pair(f.chain);
    auto ca_object = f.make_cert(same_name_ca, pki::subject_der(same_name_ca), {}, "");
    ASSERT_NE(ca_object, 0u);
    f.h.worker.certs.set(pki::bundle_der({f.chain.root, same_name_ca, ee}));
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    EXPECT_EQ(f.attr(ca_object, CKA_VALUE), same_name_ca);
    EXPECT_EQ(f.all_certs().size(), 2u);
}

// The same with no CA object on the token yet: the end entity written first is
// not taken for the CA, and a repeat finds both.
TEST(Import, KeyWithoutIdentifierAndACaOfTheSameSubjectEndWithOneOfEach)
{
    ImportFixture f(KeyType::rsa2048, false, {});
    ASSERT_FIXTURE(f);
    const auto [same_name_ca, ee] = same_subject_pair(f.chain);
    f.h.worker.certs.set(pki::bundle_der({f.chain.root, same_name_ca, ee}));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        f.h.worker.import_certs();
        EXPECT_EQ(f.h.take_events(), imported);
        std::vector<Bytes> values;
        for (auto o : f.all_certs()) {
            EXPECT_TRUE(f.attr(o, CKA_ID).empty());
            values.push_back(f.attr(o, CKA_VALUE));
        }
        std::sort(values.begin(), values.end());
        auto expected = std::vector<Bytes>{same_name_ca, ee};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values, expected);
    }
}

// What an interrupted or doubled run left under the key's ID and beside it:
// the next import ends with the new certificate once and the CA once. Of the
// certificates of other values it replaces one, as any run does.
TEST(Import, TheNextImportFinishesWhatAnInterruptedOrDoubledRunLeft)
{
    ImportFixture f(KeyType::p256);
    ASSERT_FIXTURE(f);
    const auto older = pki::make_certificate(f.chain.ee_name, f.chain.ee_key, f.chain.ca_name, f.chain.ca_key, 81,
                                             pki::Extensions::end_entity);
    const auto oldest = pki::make_certificate(f.chain.ee_name, f.chain.ee_key, f.chain.ca_name, f.chain.ca_key, 82,
                                              pki::Extensions::end_entity);
    const struct {
        const char* what;
        std::vector<Bytes> under_id;  // before, in the order made
        int ca_copies;                // before
        std::size_t others_after;     // certificates of other values under the ID after
    } cases[] = {
        {"the old one and the new one: the run ended before the destroy", {older, f.chain.ee}, 0, 0},
        {"the new one first, then the old one", {f.chain.ee, older}, 1, 0},
        {"the new one twice and the CA twice: two runs at once", {f.chain.ee, f.chain.ee}, 2, 0},
        {"two old ones and the new one: one of the old ones goes", {older, oldest, f.chain.ee}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto o : f.all_certs())
            ASSERT_TRUE(f.module().destroy_object(f.session(), o).ok());
        for (const auto& v : c.under_id)
            ASSERT_NE(f.make_cert(v, pki::subject_der(v), f.id, f.key_label), 0u);
        for (int i = 0; i < c.ca_copies; ++i)
            ASSERT_NE(f.make_cert(f.chain.ca, pki::subject_der(f.chain.ca), {}, ""), 0u);
        f.h.worker.import_certs();
        EXPECT_EQ(f.h.take_events(), imported);
        auto ee = f.certs_with_id();
        std::size_t copies = 0;
        for (auto o : ee)
            copies += f.attr(o, CKA_VALUE) == f.chain.ee;
        EXPECT_EQ(copies, 1u);
        EXPECT_EQ(ee.size() - copies, c.others_after);
        auto ca = f.certs_with_subject(f.chain.ca);
        ASSERT_EQ(ca.size(), 1u);
        EXPECT_EQ(f.attr(ca[0], CKA_VALUE), f.chain.ca);
    }
}

// A PEM file of exactly these bytes: OpenSSL's own writers would re-encode.
void write_pem(const std::string& path, const Bytes& der_bytes)
{
    BIO* out = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PEM_write_bio(out, "CERTIFICATE", "", der_bytes.data(), static_cast<long>(der_bytes.size())) > 0, true);
    BIO_free(out);
}

TEST(Import, CertificatesGoOnTheTokenAsTheirIssuerSignedThem)
{
    ImportFixture f(KeyType::p256);
    ASSERT_FIXTURE(f);
    const Bytes ca = pki::with_long_validity_length(f.chain.ca, f.chain.root_key);
    const Bytes ee = pki::with_long_validity_length(f.chain.ee, f.chain.ca_key);
    ASSERT_EQ(f.search_and_import(pki::bundle_ber({f.chain.root, ca, ee})), found_and_imported);

    auto ee_objects = f.certs_with_id();
    ASSERT_EQ(ee_objects.size(), 1u);
    EXPECT_EQ(f.attr(ee_objects[0], CKA_SUBJECT), pki::subject_der(f.chain.ee));
    auto ca_objects = f.certs_with_subject(f.chain.ca);
    ASSERT_EQ(ca_objects.size(), 1u);
    EXPECT_EQ(f.attr(ca_objects[0], CKA_VALUE), ca);

    // What OpenSC reads back verifies up to the root.
    TempDir out;
    auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token_label, "--read-object",
                          "--type", "cert", "--id", to_hex_lower(f.id), "--output-file", out.file("ee.der")},
                         "", "", f.hsm.env());
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes read_back = to_bytes(read_file(out.file("ee.der")));
    EXPECT_EQ(read_back, ee);
    write_pem(out.file("root.pem"), f.chain.root);
    write_pem(out.file("ca.pem"), f.attr(ca_objects[0], CKA_VALUE));
    write_pem(out.file("ee.pem"), read_back);
    auto verify = run_process({"openssl", "verify", "-CAfile", out.file("root.pem"), "-untrusted", out.file("ca.pem"),
                               out.file("ee.pem")});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST(Import, CertsOnlyBundleFromNss)
{
    ImportFixture f(KeyType::rsa2048);
    ASSERT_FIXTURE(f);
    ASSERT_EQ(f.search_and_import(pki::nss_certs_only_bundle({f.chain.ee, f.chain.ca, f.chain.root})), found_and_imported);
    auto ee = f.certs_with_id();
    ASSERT_EQ(ee.size(), 1u);
    EXPECT_EQ(f.attr(ee[0], CKA_VALUE), f.chain.ee);
    auto ca = f.certs_with_subject(f.chain.ca);
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(f.attr(ca[0], CKA_VALUE), f.chain.ca);
}

TEST(Import, BundleWithoutCaImportsTheEndEntity)
{
    ImportFixture f(KeyType::p256);
    ASSERT_FIXTURE(f);
    f.h.worker.certs.set(pki::bundle_ber({f.chain.ee}));
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    EXPECT_EQ(from_step(f.h.log()),
              (std::vector<std::string>{"Extracting the CA and end entity certificates",
                                        "Importing the end entity certificate", "Importing the CA certificate",
                                        "The bundle holds no CA certificate",
                                        "All certificates have been successfully imported"}));
    EXPECT_EQ(f.certs_with_id().size(), 1u);
    EXPECT_EQ(f.all_certs().size(), 1u);
}

TEST(Import, RefusedBeforeAnyWrite)
{
    ImportFixture f(KeyType::p256);
    ASSERT_FIXTURE(f);
    struct {
        const char* what;
        Bytes bundle;
        std::string error;
    } cases[] = {
        {"no end entity", pki::bundle_der({f.chain.root, f.chain.ca}), "the bundle holds no end entity certificate"},
        {"no certificates", pki::bundle_der({}), "the bundle holds no end entity certificate"},
        {"empty bundle", {}, "pkcs7: input data is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.h.worker.certs.set(c.bundle);
        f.h.worker.import_certs();
        EXPECT_EQ(f.h.take_events(), import_failed);
        EXPECT_EQ(from_step(f.h.log()), (std::vector<std::string>{"Extracting the CA and end entity certificates",
                                                                  "Certificate import failed", c.error}));
        EXPECT_TRUE(f.all_certs().empty());
    }
    // An unparsable bundle: some error text of the parser's.
    f.h.worker.certs.set(to_bytes("garbage"));
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), import_failed);
    auto log = from_step(f.h.log());
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "Certificate import failed");
    EXPECT_TRUE(f.all_certs().empty());

    // The session released by "restart".
    f.h.worker.certs.set(pki::bundle_der(f.chain.certs()));
    f.h.worker.cleanup();
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), import_failed);
    EXPECT_EQ(f.h.log().back(), "no open session on a token");
}

TEST(Import, NoSessionYet)
{
    WorkerHarness h;
    h.worker.certs.set(pki::bundle_der(pki::make_chain(KeyType::p256, "Early").certs()));
    h.worker.import_certs();
    EXPECT_EQ(h.take_events(), import_failed);
    EXPECT_EQ(h.log(), (std::vector<std::string>{"Extracting the CA and end entity certificates",
                                                 "Certificate import failed", "no open session on a token"}));
}

TEST(Import, TokenFaults)
{
    ImportFixture f(KeyType::rsa2048, true);
    ASSERT_FIXTURE(f);
    FaultModule& fault = *f.fault;
    const std::string extract = "Extracting the CA and end entity certificates";
    const std::string ee_step = "Importing the end entity certificate";
    const std::string ca_step = "Importing the CA certificate";
    const std::string replace = "Found existing certificate on the token. Will replace it.";
    const std::string failed = "Certificate import failed";
    const std::string memory = "pkcs11: 0x31: CKR_DEVICE_MEMORY";
    const std::string one_at_a_time = "The token refused the new certificate beside the old one. Will remove the old one first.";

    // The cases run in turn on one token, each from where the one before left
    // it; the rules count the calls of the case's own import.
    const struct {
        const char* what;
        std::vector<std::string> rules;
        std::vector<std::string> events;
        std::vector<std::string> log;  // from the import's first entry on; empty: not compared
        std::size_t ee, ca;            // certificates under the key's identifier, with the CA's subject, after
        std::vector<std::string> not_called = {};
        bool older_first = false;  // an older certificate made here under the identifier first, to be restored
        std::optional<Bytes> unparsable_bundle = std::nullopt;  // instead of the chain's: then no call reaches the module
    } cases[] = {
        {"the bundle cannot be parsed", {}, import_failed, {}, 0, 0, {}, false, Bytes{0x30, 0x05, 0x01}},
        {"the CA object cannot be created: the end entity stays",
         {"C_CreateObject CKR_DEVICE_MEMORY call=2"},
         import_failed,
         {extract, ee_step, ca_step, failed, memory},
         1,
         0},
        {"the old certificate cannot be destroyed: the new one is taken out again",
         {"C_DestroyObject 0x1B call=1"},
         import_failed,
         {extract, ee_step, replace, "Failed to remove the old certificate", failed, "pkcs11: 0x1B: "},
         1,
         0,
         {},
         true},
        {"a create that answers success and writes nothing costs the old certificate nothing",
         {"C_CreateObject CKR_OK call=1"},
         import_failed,
         {extract, ee_step, replace, failed, "the new certificate is not on the token after its creation"},
         1,
         0,
         {"C_DestroyObject"},
         true},
        {"no second certificate beside the old one, and the old one cannot be read: it is kept",
         {"C_CreateObject CKR_DEVICE_MEMORY call=1", "C_GetAttributeValue CKR_DEVICE_ERROR"},
         import_failed,
         {extract, ee_step, replace, one_at_a_time, "Failed to read the old certificate", failed,
          "pkcs11: 0x30: CKR_DEVICE_ERROR"},
         1,
         0,
         {"C_DestroyObject"},
         true},
        {"no second certificate beside the old one: it goes first, and is put back when the new one fails",
         {"C_CreateObject CKR_DEVICE_MEMORY call=1", "C_CreateObject CKR_DEVICE_MEMORY call=2"},
         import_failed,
         {extract, ee_step, replace, one_at_a_time, "Restored the old certificate on the token", failed, memory},
         1,
         0,  // the CA step is not attempted
         {},
         true},
        {"even the old one cannot be put back: the log says so",
         {"C_CreateObject CKR_DEVICE_MEMORY from=1"},
         import_failed,
         {extract, ee_step, replace, one_at_a_time, "Failed to restore the old certificate", memory, failed, memory},
         0,
         0},
        {"no second certificate beside the old one: the new one takes its place",
         {"C_CreateObject CKR_DEVICE_MEMORY call=1"},
         imported,
         {extract, ee_step, replace, one_at_a_time, ca_step, "All certificates have been successfully imported"},
         1,
         1,
         {},
         true},
        {"no fault", {}, imported, {}, 1, 1},
        {"a failing search counts as finding nothing: both are created beside the old ones",
         {"C_FindObjects CKR_DEVICE_ERROR"},
         imported,
         {},
         2,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.h.worker.certs.set(c.unparsable_bundle.value_or(pki::bundle_der(f.chain.certs())));
        Bytes older;
        std::vector<Bytes> snapshot;
        if (c.older_first) {
            for (auto o : f.certs_with_id())
                ASSERT_TRUE(f.module().destroy_object(f.session(), o).ok());
            older = pki::make_certificate(f.chain.ee_name, f.chain.ee_key, f.chain.ca_name, f.chain.ca_key, 78,
                                          pki::Extensions::end_entity);
            auto old = f.make_cert(older, pki::subject_der(older), f.id, "old label");
            ASSERT_NE(old, 0u);
            snapshot = f.restorable(old);
        }
        fault.reset_counts();
        fault.set_rules(c.rules);
        f.h.worker.import_certs();
        EXPECT_EQ(f.h.take_events(), c.events);
        if (!c.log.empty()) {
            EXPECT_EQ(from_step(f.h.log()), c.log);
        }
        if (c.unparsable_bundle) {
            EXPECT_EQ(fault.counts(), (std::map<std::string, int>{}));
        }
        for (const auto& function : c.not_called)
            EXPECT_EQ(fault.count(function), 0) << function;
        fault.set_rules({});

        auto ee = f.certs_with_id();
        EXPECT_EQ(ee.size(), c.ee);
        EXPECT_EQ(f.certs_with_subject(f.chain.ca).size(), c.ca);
        if (c.older_first && c.events == imported && ee.size() == 1) {
            EXPECT_EQ(f.attr(ee[0], CKA_VALUE), f.chain.ee);
        }
        if (c.older_first && c.events == import_failed && ee.size() == 1) {
            EXPECT_EQ(f.restorable(ee[0]), snapshot);
            EXPECT_EQ(f.attr(ee[0], CKA_VALUE), older);
            EXPECT_EQ(f.attr(ee[0], CKA_ISSUER), to_bytes("issuer bytes"));
        }
    }
}

// Every attribute that PKCS#11 v2.40 lets a creation set on an X.509
// certificate object, and the check value that the token derives from its
// value: what a restored certificate must read as before. CKA_TRUSTED is left
// out (only the security officer may set it true).
const std::vector<CK_ATTRIBUTE_TYPE> creatable_cert_attributes = {
    CKA_CLASS,           CKA_TOKEN,
    CKA_PRIVATE,         CKA_MODIFIABLE,
    CKA_LABEL,           CKA_COPYABLE,
    CKA_DESTROYABLE,     CKA_CERTIFICATE_TYPE,
    CKA_CERTIFICATE_CATEGORY, CKA_CHECK_VALUE,
    CKA_START_DATE,      CKA_END_DATE,
    CKA_PUBLIC_KEY_INFO, CKA_SUBJECT,
    CKA_ID,              CKA_ISSUER,
    CKA_SERIAL_NUMBER,   CKA_VALUE,
    CKA_URL,             CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_HASH_OF_ISSUER_PUBLIC_KEY, CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_NAME_HASH_ALGORITHM,
};

// The old certificate, with a value other than the default in every attribute
// a creation may set, is put back whole when the new one cannot be created in
// its place by a token that takes no second one beside it;
// a token that refuses that template gets the plain certificate back.
TEST(Import, RestorePutsBackEveryAttribute)
{
    ImportFixture f(KeyType::rsa2048, true);
    ASSERT_FIXTURE(f);
    FaultModule& fault = *f.fault;
    auto older = pki::make_certificate(f.chain.ee_name, f.chain.ee_key, f.chain.ca_name, f.chain.ca_key, 79,
                                       pki::Extensions::end_entity);
    auto make_old = [&] {
        pkcs11::AttributeTemplate t;
        t.add_ulong(CKA_CLASS, CKO_CERTIFICATE)
            .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .add_bool(CKA_TOKEN, true)
            .add_bool(CKA_PRIVATE, false)
            .add_bool(CKA_MODIFIABLE, false)
            .add_bool(CKA_COPYABLE, false)
            .add_string(CKA_LABEL, "old label")
            .add_bytes(CKA_ID, f.id)
            .add_bytes(CKA_SUBJECT, pki::subject_der(older))
            .add_bytes(CKA_ISSUER, to_bytes("issuer bytes"))
            .add_bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x4F})
            .add_bytes(CKA_VALUE, older)
            .add_ulong(CKA_CERTIFICATE_CATEGORY, 1)
            .add_string(CKA_START_DATE, "20260101")
            .add_string(CKA_END_DATE, "20281231")
            .add_bytes(CKA_PUBLIC_KEY_INFO, f.chain.ee_key.public_der())
            .add_string(CKA_URL, "http://certs.example/old.cer")
            .add_bytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Bytes(20, 0x5A))
            .add_bytes(CKA_HASH_OF_ISSUER_PUBLIC_KEY, Bytes(20, 0xA5))
            .add_ulong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 3)
            .add_ulong(CKA_NAME_HASH_ALGORITHM, CKM_SHA256);
        auto r = f.module().create_object(f.session(), t);
        return r.ok() ? *r : 0;
    };
    auto old = make_old();
    ASSERT_NE(old, 0u);
    std::map<CK_ATTRIBUTE_TYPE, Bytes> was;
    for (auto t : creatable_cert_attributes)
        was[t] = f.attr(old, t);
    EXPECT_EQ(f.attr(old, CKA_URL), to_bytes("http://certs.example/old.cer"));

    const std::vector<std::string> restored_log{"Extracting the CA and end entity certificates",
                                                "Importing the end entity certificate",
                                                "Found existing certificate on the token. Will replace it.",
                                                "The token refused the new certificate beside the old one. Will remove the old one first.",
                                                "Restored the old certificate on the token", "Certificate import failed",
                                                "pkcs11: 0x31: CKR_DEVICE_MEMORY"};
    fault.reset_counts();
    fault.set_rules({"C_CreateObject CKR_DEVICE_MEMORY call=1", "C_CreateObject CKR_DEVICE_MEMORY call=2"});
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), import_failed);
    EXPECT_EQ(from_step(f.h.log()), restored_log);
    fault.set_rules({});
    auto back = f.certs_with_id();
    ASSERT_EQ(back.size(), 1u);
    for (const auto& [type, value] : was)
        EXPECT_EQ(f.attr(back[0], type), value) << "attribute 0x" << std::hex << type;

    // The token refuses the whole template: the certificate comes back with
    // what every token takes.
    fault.reset_counts();
    fault.set_rules({"C_CreateObject CKR_DEVICE_MEMORY call=1", "C_CreateObject CKR_DEVICE_MEMORY call=2",
                     "C_CreateObject CKR_ATTRIBUTE_TYPE_INVALID call=3"});
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), import_failed);
    EXPECT_EQ(from_step(f.h.log()), restored_log);
    fault.set_rules({});
    EXPECT_EQ(fault.count("C_CreateObject"), 4);
    back = f.certs_with_id();
    ASSERT_EQ(back.size(), 1u);
    for (auto type : {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_CERTIFICATE_TYPE, CKA_VALUE,
                      CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER})
        EXPECT_EQ(f.attr(back[0], type), was[type]) << "attribute 0x" << std::hex << type;
}

const char* const no_key = "no key has been found or generated for the certificate";

// A session in which no key was searched for: nothing is written, not even
// under an empty identifier and label.
TEST(Import, NoKeySearchedWritesNothing)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    WorkerHarness h;
    ASSERT_EQ(h.open_session(softhsm_module(), token_label, pin), "");
    h.worker.certs.set(pki::bundle_der(pki::make_chain(KeyType::p256, "Unsearched").certs()));
    h.worker.import_certs();
    EXPECT_EQ(h.take_events(), import_failed);
    EXPECT_EQ(from_step(h.log()), (std::vector<std::string>{"Extracting the CA and end entity certificates",
                                                            "Certificate import failed", no_key}));
    pkcs11::AttributeTemplate any_cert;
    any_cert.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
    auto found = h.worker.pkcs11->find(h.worker.session, any_cert, 8);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
}

// The import writes under the key that the last search found, or the pair
// just generated; a search that found nothing and a failed generation leave
// it without one, and a restart changes neither.
TEST(Import, OnlyUnderAKeyFoundOrGenerated)
{
    ImportFixture f(KeyType::p256);
    ASSERT_FIXTURE(f);
    f.h.worker.import_certs();
    ASSERT_EQ(f.h.take_events(), imported);
    auto keep_as_it_is = [&] {
        auto ee = f.certs_with_id();
        ASSERT_EQ(ee.size(), 1u);
        EXPECT_EQ(f.attr(ee[0], CKA_VALUE), f.chain.ee);
        EXPECT_EQ(f.all_certs().size(), 2u);
    };
    auto refused = [&] {
        EXPECT_EQ(f.h.take_events(), import_failed);
        EXPECT_EQ(from_step(f.h.log()), (std::vector<std::string>{"Extracting the CA and end entity certificates",
                                                                  "Certificate import failed", no_key}));
    };

    // A bundle whose key is not on the token, after the earlier key was found.
    auto stranger = pki::make_chain(KeyType::p384, "Stranger");
    auto events = f.search_and_import(pki::bundle_der(stranger.certs()));
    EXPECT_EQ(events, (std::vector<std::string>{"opFailed", "3", "Αποτυχία αναζήτησης ιδιωτικού κλειδιού",
                                                "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ.",
                                                import_failed[0], import_failed[1], import_failed[2],
                                                import_failed[3]}));
    keep_as_it_is();

    // A generation that failed made no key, whatever the identifier now says.
    f.h.worker.certs.set(pki::bundle_der(f.chain.certs()));
    f.h.worker.find_key_of_cert();
    ASSERT_EQ(f.h.take_events(), std::vector<std::string>{"keyFound"});
    f.h.worker.gen_keys("DSA", "2048", "s");
    EXPECT_EQ(f.h.take_events().at(0), "opFailed");
    f.h.worker.import_certs();
    refused();
    keep_as_it_is();

    // A restart and a new session keep the key found before, as they keep
    // its identifier and label.
    f.h.worker.find_key_of_cert();
    ASSERT_EQ(f.h.take_events(), std::vector<std::string>{"keyFound"});
    f.h.worker.cleanup();
    ASSERT_EQ(f.h.open_session(softhsm_module(), token_label, pin), "");
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    keep_as_it_is();

    // A pair generated in the session counts as found: its certificate goes
    // under its identifier and label without a search.
    f.h.worker.gen_keys("ECDSA", "P-256", "s");
    ASSERT_EQ(f.h.take_events(), std::vector<std::string>{"keysGenerated"});
    const Bytes generated_id = f.h.worker.key_id;
    TempDir out;
    auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token_label, "--read-object",
                          "--type", "pubkey", "--id", to_hex_lower(generated_id), "--output-file", out.file("pub.der")},
                         "", "", f.hsm.env());
    ASSERT_EQ(r.status, 0) << r.err;
    auto issued = pki::make_certificate(f.chain.ee_name, pki::Key::public_only(to_bytes(read_file(out.file("pub.der")))),
                                        f.chain.ca_name, f.chain.ca_key, 80, pki::Extensions::end_entity);
    f.h.worker.certs.set(pki::bundle_der({f.chain.root, f.chain.ca, issued}));
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    auto mine = f.find(cert_by_id_template(generated_id));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(f.attr(mine[0], CKA_VALUE), issued);
    EXPECT_EQ(f.attr(mine[0], CKA_LABEL), f.h.worker.key_label);
    auto first = f.certs_with_id();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(f.attr(first[0], CKA_VALUE), f.chain.ee);
    EXPECT_EQ(f.all_certs().size(), 3u);
}

// A pair whose public key could not be read back after its generation is on
// the token all the same: the certificate goes under its identifier and label.
TEST(Import, UnderAGeneratedPairWhosePublicKeyCouldNotBeRead)
{
    ImportFixture f(KeyType::p256, true);
    ASSERT_FIXTURE(f);
    f.fault->set_rules({"C_GetAttributeValue CKR_DEVICE_ERROR"});
    f.h.worker.gen_keys("ECDSA", "P-256", "s");
    f.fault->set_rules({});
    const auto events = f.h.take_events();
    ASSERT_EQ(events.size(), 4u);
    ASSERT_EQ(events[3], "Τα κλειδιά δημιουργήθηκαν στην ΕΔΔΥ, αλλά δεν ήταν δυνατή η ανάγνωση του δημοσίου κλειδιού.");
    const Bytes generated_id = f.h.worker.key_id;
    pkcs11::AttributeTemplate generated;
    generated.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, generated_id);
    ASSERT_EQ(f.find(std::move(generated)).size(), 1u) << "the pair is not on the token";

    // The fixture's bundle; no key search compares it with the pair.
    f.h.worker.import_certs();
    EXPECT_EQ(f.h.take_events(), imported);
    auto mine = f.find(cert_by_id_template(generated_id));
    ASSERT_EQ(mine.size(), 1u);
    f.expect_certificate_object(mine[0], f.chain.ee, generated_id, f.h.worker.key_label);
    EXPECT_TRUE(f.certs_with_id().empty()) << "nothing under the key found before the generation";
}
