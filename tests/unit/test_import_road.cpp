// The whole import road through quillomat-driver on SoftHSM2, as the window
// walks it: discovery, session, login, key search and import.
#include <gtest/gtest.h>

#include "cert_templates.h"
#include "pki.h"
#include "pkcs11_module.h"
#include "test_support.h"

using namespace testing_support;
using pki::KeyType;

namespace {

const std::string token_label = "road token";
const std::string pin = "4321";
constexpr int idle_ms = 1000;  // room for slow sanitizer builds

std::vector<std::string> road(const std::string& bundle_path, std::size_t index)
{
    return {"@bundle " + bundle_path, "findPKCS11Lib", "findQSCD", "openSession", std::to_string(index),
            "QSCDLogin",              pin,             "findPrivateKey", "importCertificate"};
}

// The events after the discovery's.
std::vector<std::string> after_discovery(const std::vector<std::string>& events)
{
    std::size_t i = 0;
    while (i < events.size() && (events[i] == "pkcs11libsFound" || events[i] == "QSCDFound"))
        i += events[i] == "QSCDFound" ? 5 : 1;
    return {events.begin() + static_cast<std::ptrdiff_t>(std::min(i, events.size())), events.end()};
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Certificate objects on the token that match the template, read in this process.
std::vector<Bytes> cert_values(pkcs11::AttributeTemplate t)
{
    std::vector<Bytes> out;
    auto m = pkcs11::Module::load(softhsm_module());
    if (!m || !m->initialize().ok())
        return out;
    for (auto s : m->slot_list()) {
        auto info = m->token_info(s);
        if (!info.ok() || info->label != token_label)
            continue;
        CK_SESSION_HANDLE h = 0;
        if (!m->open_session(s, CKF_SERIAL_SESSION, h).ok())
            break;
        auto found = m->find(h, t, 64);
        for (auto o : found.ok() ? *found : std::vector<CK_OBJECT_HANDLE>{}) {
            auto v = m->get_attributes(h, o, {CKA_VALUE});
            if (v.ok())
                out.push_back(v->at(0));
        }
        (void)m->close_session(h);
    }
    (void)m->finalize();
    return out;
}

}  // namespace

TEST(ImportRoad, RsaAndEcBundlesInDerAndBer)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    struct Road {
        KeyType type;
        bool ber;
        Bytes id;
        std::string label;
        const char* kind;
    } roads[] = {
        {KeyType::rsa2048, false, {0x0D, 0xE0}, "rsa der", "RSA"},
        {KeyType::p256, true, {0xB0, 0x01}, "p256 ber", "ECDSA"},
        {KeyType::p521, false, {0x52, 0x10}, "p521 der", "ECDSA"},
        {KeyType::rsa2048, true, {0x0D, 0xE0}, "rsa der", "RSA"},  // the first chain again, now in BER
    };
    TempDir work;
    std::vector<pki::Chain> chains;
    for (std::size_t i = 0; i < 3; ++i) {
        chains.push_back(pki::make_chain(roads[i].type, roads[i].label));
        ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, chains[i].ee_key, roads[i].id, roads[i].label), "");
    }
    chains.push_back(chains[0]);
    auto index = pki::token_index(softhsm_module(), token_label);
    ASSERT_TRUE(index);

    for (std::size_t i = 0; i < std::size(roads); ++i) {
        const auto& r = roads[i];
        SCOPED_TRACE(r.label + (r.ber ? " BER" : " DER"));
        const auto& c = chains[i];
        std::string path = work.file("bundle" + std::to_string(i) + ".p7b");
        write_file(path, to_string(r.ber ? pki::bundle_ber({c.ca, c.root, c.ee}) : pki::bundle_der({c.ee, c.ca, c.root})));
        auto run = run_driver(road(path, *index), work.path(), {"--module", softhsm_module()}, hsm.env(), idle_ms);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(after_discovery(run.events),
                  (std::vector<std::string>{"sessionOpened", "loginSuccess", "keyFound", "certsImported"}))
            << run.err;
        EXPECT_TRUE(contains(run.log, "Found " + std::string(r.kind) + " key with Label " + r.label + " and ID " +
                                          to_hex_lower(r.id)))
            << run.err;
        EXPECT_TRUE(contains(run.log, "All certificates have been successfully imported"));

        auto ee = cert_values(cert_by_id_template(r.id));
        ASSERT_EQ(ee.size(), 1u);
        EXPECT_EQ(ee[0], c.ee);
        auto ca = cert_values(cert_by_subject_template(pki::subject_der(c.ca)));
        ASSERT_EQ(ca.size(), 1u);
        EXPECT_EQ(ca[0], c.ca);
    }
}

TEST(ImportRoad, MalformedBundlesFailWithTheBundleTitle)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    auto c = pki::make_chain(KeyType::p256, "Bad");
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, c.ee_key, {0x01}, "bad"), "");
    auto index = pki::token_index(softhsm_module(), token_label);
    ASSERT_TRUE(index);

    Bytes good = pki::bundle_ber(c.certs());
    Bytes deep;
    for (int i = 0; i < 200000; ++i)
        deep.insert(deep.end(), {0x30, 0x80});
    struct {
        const char* what;
        Bytes bundle;
    } cases[] = {
        {"cut short", Bytes(good.begin(), good.end() - 40)},
        {"nested far too deep", deep},
    };
    TempDir work;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::string path = work.file("bad.p7b");
        write_file(path, to_string(k.bundle));
        auto run = run_driver(road(path, *index), work.path(), {"--module", softhsm_module()}, hsm.env(), idle_ms);
        EXPECT_EQ(run.status, 0) << run.err;
        auto events = after_discovery(run.events);
        ASSERT_EQ(events.size(), 10u) << run.err;
        EXPECT_EQ(events[2], "opFailed");
        EXPECT_EQ(events[3], "3");
        EXPECT_EQ(events[4], "Αποτυχία φόρτωσης πιστοποιητικών");
        EXPECT_FALSE(events[5].empty());
        EXPECT_EQ(std::vector<std::string>(events.begin() + 6, events.end()),
                  (std::vector<std::string>{"opFailed", "3", "Αποτυχία εισαγωγής πιστοποιητικού",
                                            "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ."}));
        pkcs11::AttributeTemplate any;
        any.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
        EXPECT_TRUE(cert_values(std::move(any)).empty());
    }
}
