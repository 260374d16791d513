/*
 * Tests parse_bundle, which reads a PKCS#7/CMS ContentInfo and returns the certificates of a
 * SignedData in bundle order, each with the exact bytes its issuer signed. Bundles come from
 * several sources: built by hand from DER pieces (hex, tlv, cat), from the pki helpers, from
 * OpenSSL's API and command-line tool, and in NSS's shape. to_indefinite turns any of them into
 * BER with indefinite lengths. One key chain is built per suite in SetUpTestSuite and shared
 * through Pkcs7::chain. The cases pin down several behaviours: which malformed inputs fail and
 * with which decoder message, which are read only as far as the certificates, and that enveloped
 * or encrypted content yields no certificates and no error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "der.h"
#include "pkcs7.h"
#include "pki.h"
#include "test_support.h"

using namespace testing_support;
using namespace testing_support::pki;

namespace {

const Bytes oid_data = hex("06 09 2A864886F70D010701");
const Bytes oid_signed = hex("06 09 2A864886F70D010702");

// Builds SEQUENCE (0x30) { oid, [0] (0xA0) content }. Each piece is taken as given, so content is
// inserted byte for byte.
Bytes content_info(const Bytes& oid, const Bytes& content) { return tlv(0x30, cat({oid, tlv(0xA0, content)})); }
// A SignedData bundle from its fields' encodings, as they are.
Bytes signed_data(const Bytes& fields) { return content_info(oid_signed, tlv(0x30, fields)); }

// Each SignedData field is kept as a whole encoding, so cases can drop, reorder or replace one
// field while keeping the others.
const Bytes version = hex("02 01 01");
const Bytes no_digests = hex("31 00");
const Bytes sha256_digests = hex("31 0F 30 0D 06 09 608648016503040201 05 00");
const Bytes inner_data = tlv(0x30, oid_data);
const Bytes no_signers = hex("31 00");

// Every constructed element of a DER encoding rewritten with indefinite length.
Bytes to_indefinite(der::Span data)
{
    // Each top-level element of data is rewritten in turn. For example, "30 03 02 01 05" becomes
    // "30 80 02 01 05 00 00".
    Bytes out;
    der::Reader r(data);
    while (!r.at_end()) {
        // A read failure is flagged as a test failure, and the output built so far is returned.
        auto e = r.read();
        EXPECT_TRUE(e.ok());
        if (!e.ok()) return out;
        const std::size_t header = e->whole.size() - e->content.size();
        // Primitive elements are copied whole, keeping their definite length.
        if (!e->constructed) {
            out.insert(out.end(), e->whole.begin(), e->whole.end());
            continue;
        }
        // The identifier is one byte unless its low five bits are all set. In that case further
        // bytes follow while their top bit is set. For example, BF 81 05 gives id_len 3.
        std::size_t id_len = 1;
        if ((e->whole[0] & 0x1F) == 0x1F)
            while (e->whole[id_len++] & 0x80) {}
        (void)header;
        out.insert(out.end(), e->whole.begin(), e->whole.begin() + id_len);
        // 0x80 is the indefinite length byte. The recursion then rewrites nested constructed
        // elements too.
        out.push_back(0x80);
        Bytes inner = to_indefinite(e->content);
        out.insert(out.end(), inner.begin(), inner.end());
        // Two zero bytes are the end-of-contents marker that closes this element.
        out.insert(out.end(), {0x00, 0x00});
    }
    return out;
}

// Deleter so X509Ptr frees the certificate with X509_free.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 returns null on bytes it cannot parse, so the result must be checked before use.
X509Ptr to_x509(const Bytes& der_bytes)
{
    const unsigned char* p = der_bytes.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der_bytes.size())));
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied before the caller
// frees the BIO.
Bytes bio_bytes(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return Bytes(data, data + n);
}

std::vector<Bytes> encodings_of(const std::vector<Certificate>& certs)
{
    std::vector<Bytes> out;
    for (const auto& c : certs) out.push_back(c.encoding);
    return out;
}

// One chain for the whole suite: key generation is the slow part.
struct Chain {
    // Members are initialized in declaration order, so each key exists before the certificates
    // that use it. The end-entity certificate is issued by the CA and the CA by the root.
    Key root_key = Key::shared(KeyType::rsa2048);
    Key ca_key = Key::ec("P-384");
    Key ee_key = Key::ec("P-256");
    Name root_name{{"C", "GR", V_ASN1_PRINTABLESTRING}, {"O", "Org"}, {"CN", "Root"}};
    Name ca_name{{"C", "GR", V_ASN1_PRINTABLESTRING}, {"O", "Org"}, {"CN", "Issuing CA"}};
    Bytes root = make_self_signed(root_name, root_key);
    Bytes ca = make_certificate(ca_name, ca_key, root_name, root_key, 2);
    Bytes ee = make_certificate({{"CN", "Holder"}, {"SN", "Test"}}, ee_key, ca_name, ca_key, 3);
};

class Pkcs7 : public ::testing::Test {
protected:
    // The chain is built once for all tests of the suite and deleted after the last one.
    static void SetUpTestSuite() { chain = new Chain; }
    static void TearDownTestSuite() { delete chain; }
    static Chain* chain;
};
Chain* Pkcs7::chain = nullptr;

// A parse failure is recorded as a non-fatal failure with the decoder's message. An empty list is
// returned so the caller's comparison fails too.
std::vector<Certificate> parsed(const Bytes& bundle)
{
    auto r = parse_bundle(bundle);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::vector<Certificate>();
}

// On success, returns a marker with the certificate count. An unexpected success then shows up as
// a mismatched error string.
std::string error_of(const Bytes& bundle)
{
    auto r = parse_bundle(bundle);
    return r.ok() ? "<no error, " + std::to_string(r->size()) + " certificates>" : r.error().message;
}

}  // namespace

TEST_F(Pkcs7, CertificatesInBundleOrder)
{
    // Sorting first lets next_permutation visit all six orders. Each order must come back as
    // given, neither sorted nor arranged into a chain.
    std::vector<Bytes> order{chain->root, chain->ca, chain->ee};
    std::sort(order.begin(), order.end());
    do {
        auto certs = parsed(bundle_der(order));
        EXPECT_EQ(encodings_of(certs), order);
    } while (std::next_permutation(order.begin(), order.end()));

    auto certs = parsed(bundle_der({chain->ee, chain->ca, chain->root}));
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_EQ(certs[0].subject_text, "CN=Holder");
    // The text form lists the name's parts last first: the CA name built as C, O, CN reads
    // "CN=Issuing CA,O=Org,C=GR".
    EXPECT_EQ(certs[0].issuer_text, "CN=Issuing CA,O=Org,C=GR");
    EXPECT_EQ(certs[2].subject_text, certs[2].issuer_text);
    EXPECT_EQ(certs[0].subject_der, subject_der(chain->ee));
}

TEST_F(Pkcs7, BerBundleGivesTheOriginalCertificateBytes)
{
    const Bytes der_bundle = bundle_der({chain->root, chain->ca, chain->ee});
    const Bytes ber_bundle = to_indefinite(der_bundle);
    // Guards that the rewrite really changed the bytes, so the test is not comparing DER with DER.
    ASSERT_NE(ber_bundle, der_bundle);
    auto certs = parsed(ber_bundle);
    // Each certificate comes back in its original DER, not in the indefinite form it had inside
    // the bundle.
    ASSERT_EQ(encodings_of(certs), (std::vector<Bytes>{chain->root, chain->ca, chain->ee}));

    // The bytes are the signed ones: the signatures still verify.
    auto ee = to_x509(certs[2].encoding);
    ASSERT_TRUE(ee);
    EXPECT_EQ(X509_verify(ee.get(), chain->ca_key.get()), 1);
    auto ca = to_x509(certs[1].encoding);
    ASSERT_TRUE(ca);
    EXPECT_EQ(X509_verify(ca.get(), chain->root_key.get()), 1);

    // Only the outer layers in indefinite form, with the content as a constructed OCTET STRING.
    Bytes certs_der = cat({chain->ee, chain->root});
    // Only the wrappers are indefinite here, and the certificates keep their DER. The encapsulated
    // content is a constructed OCTET STRING (24 80) of two segments. Each "00 00" closes one
    // indefinite element: three close the content wrappers, one closes the certificate set, and
    // the last three close SignedData, [0] and ContentInfo.
    Bytes outer = cat({hex("30 80"), oid_signed, hex("A0 80 30 80"), version, no_digests,
                       hex("30 80"), oid_data, hex("A0 80 24 80 04 02 6869 04 01 21 00 00 00 00 00 00"),
                       hex("A0 80"), certs_der, hex("00 00"), no_signers, hex("00 00 00 00 00 00")});
    EXPECT_EQ(encodings_of(parsed(outer)), (std::vector<Bytes>{chain->ee, chain->root}));
}

TEST_F(Pkcs7, BerCertificatesKeepTheBytesTheirIssuerSigned)
{
    // The CA and end-entity certificates come from with_long_validity_length signed with their
    // issuer's key. The check below shows that this encoding verifies as it is, so it has to be
    // returned unchanged.
    const Bytes ca = with_long_validity_length(chain->ca, chain->root_key);
    const Bytes ee = with_long_validity_length(chain->ee, chain->ca_key);
    auto ee_x509 = to_x509(ee);
    ASSERT_TRUE(ee_x509);
    ASSERT_EQ(X509_verify(ee_x509.get(), chain->ca_key.get()), 1) << "the fixture verifies as it is";

    // The same expectations must hold for a DER bundle and for a BER bundle holding the same
    // certificates.
    for (const Bytes& bundle : {bundle_der({chain->root, ca, ee}), bundle_ber({chain->root, ca, ee})}) {
        auto certs = parsed(bundle);
        ASSERT_EQ(certs.size(), 3u);
        EXPECT_EQ(encodings_of(certs), (std::vector<Bytes>{chain->root, ca, ee}));
        for (auto [cert, issuer_key] : {std::pair{&certs[1], &chain->root_key}, std::pair{&certs[2], &chain->ca_key}}) {
            auto x = to_x509(cert->encoding);
            ASSERT_TRUE(x);
            EXPECT_EQ(X509_verify(x.get(), issuer_key->get()), 1);
        }
        // The subject is the DER one, as a token compares it.
        EXPECT_EQ(certs[2].subject_der, subject_der(chain->ee));
        EXPECT_EQ(certs[2].subject_text, "CN=Holder");
    }

    // Indefinite lengths inside a certificate are a re-encoding of bytes
    // signed in DER: those come back, beside one kept as it came.
    const Bytes indefinite_root = to_indefinite(chain->root);
    auto certs = parsed(bundle_ber({indefinite_root, ee}));
    EXPECT_EQ(encodings_of(certs), (std::vector<Bytes>{chain->root, ee}));
}

TEST_F(Pkcs7, BundlesFromOpenSsl)
{
    // The command-line tool's degenerate SignedData, an independent encoder.
    TempDir dir;
    // The openssl tool is fed PEM, so each DER certificate is first converted with openssl x509.
    write_file(dir.file("ee.der"), to_string(chain->ee));
    write_file(dir.file("ca.der"), to_string(chain->ca));
    for (const char* name : {"ee", "ca"}) {
        auto conv = run_process({"openssl", "x509", "-inform", "DER", "-in", dir.file(std::string(name) + ".der"),
                                 "-out", dir.file(std::string(name) + ".pem")});
        ASSERT_EQ(conv.status, 0) << conv.err;
    }
    auto p7 = run_process({"openssl", "crl2pkcs7", "-nocrl", "-certfile", dir.file("ee.pem"), "-certfile",
                           dir.file("ca.pem"), "-outform", "DER", "-out", dir.file("b.p7b")});
    ASSERT_EQ(p7.status, 0) << p7.err;
    // crl2pkcs7 writes the certificates in -certfile order, ee then ca, and the parser must keep
    // that order.
    EXPECT_EQ(encodings_of(parsed(to_bytes(read_file(dir.file("b.p7b"))))), (std::vector<Bytes>{chain->ee, chain->ca}));

    // A signed message with signer info and encapsulated content.
    auto signer = to_x509(chain->ee);
    X509Ptr extra = to_x509(chain->ca);
    // The stack does not own extra. sk_X509_free below frees only the stack, and X509Ptr frees the
    // certificate.
    STACK_OF(X509)* others = sk_X509_new_null();
    sk_X509_push(others, extra.get());
    BIO* in = BIO_new_mem_buf("hello", 5);
    PKCS7* signed_msg = PKCS7_sign(signer.get(), chain->ee_key.get(), others, in, PKCS7_BINARY);
    ASSERT_NE(signed_msg, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(i2d_PKCS7_bio(out, signed_msg), 1);
    auto certs = parsed(bio_bytes(out));
    // PKCS7_sign adds the signer and the extra certificate. Only their count and membership are
    // checked, not their order.
    EXPECT_EQ(certs.size(), 2u);
    for (const auto& c : certs) EXPECT_TRUE(c.encoding == chain->ee || c.encoding == chain->ca);
    BIO_free(out);
    BIO_free(in);
    PKCS7_free(signed_msg);
    sk_X509_free(others);
}

TEST_F(Pkcs7, CertsOnlyBundlesFromNss)
{
    // NSS writes its empty content as a constructed OCTET STRING of no segments.
    for (const auto& certs : {std::vector<Bytes>{chain->ee, chain->root}, std::vector<Bytes>{chain->ca},
                              std::vector<Bytes>{chain->root, chain->ca, chain->ee}}) {
        const Bytes bundle = nss_certs_only_bundle(certs);
        // [0] and then an indefinite constructed OCTET STRING closed at once: the empty content
        // this bundle must contain.
        const Bytes shape = hex("A0 80 24 80 00 00");
        ASSERT_NE(std::search(bundle.begin(), bundle.end(), shape.begin(), shape.end()), bundle.end());
        // OpenSSL's reading of the same file is the one to match.
        const unsigned char* p = bundle.data();
        // OpenSSL's reading of the same bytes is the reference. Each certificate it holds is
        // re-encoded with i2d_X509 into expected.
        std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(bundle.size())),
                                                          PKCS7_free);
        ASSERT_TRUE(p7 && PKCS7_type_is_signed(p7.get()));
        std::vector<Bytes> expected;
        for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
            X509* x = sk_X509_value(p7->d.sign->cert, i);
            unsigned char* out = nullptr;
            const int n = i2d_X509(x, &out);
            expected.emplace_back(out, out + n);
            OPENSSL_free(out);
        }
        ASSERT_GE(expected.size(), certs.size());
        // The parser must give exactly OpenSSL's list, in OpenSSL's order.
        EXPECT_EQ(encodings_of(parsed(bundle)), expected);
    }

    // The same shape by hand, with segments of every kind; nested or foreign ones are refused.
    auto nss_shape = [&](const char* content) {
        return cat({hex("30 80"), oid_signed, hex("A0 80 30 80"), version, no_digests, hex("30 80"), oid_data,
                    hex("A0 80"), hex(content), hex("00 00 00 00"), hex("A0 80"), chain->ee, hex("00 00"),
                    no_signers, hex("00 00 00 00 00 00")});
    };
    // Accepted contents: no segments, one empty segment, segments including an empty one, and a
    // definite-length empty constructed OCTET STRING.
    for (const char* content : {"24 80 00 00", "24 80 04 00 00 00", "24 80 04 02 6869 04 00 04 01 21 00 00",
                                "24 00"})
        EXPECT_EQ(encodings_of(parsed(nss_shape(content))), std::vector<Bytes>{chain->ee}) << content;
    // Refused contents: a segment that is not an OCTET STRING, a constructed segment nested inside
    // another, and a primitive OCTET STRING given an indefinite length.
    struct {
        const char* content;
        const char* error;
    } refused[] = {
        {"24 80 02 01 00 00 00", "der: OCTET STRING expected, found identifier 0x02"},
        {"24 80 24 80 04 00 00 00 00 00", "der: OCTET STRING expected, found identifier 0x24"},
        {"24 80 04 80 00 00", "ber2der: Indefinite form tag must have constructed encoding"},
    };
    for (const auto& r : refused) EXPECT_EQ(error_of(nss_shape(r.content)), r.error) << r.content;
}

TEST_F(Pkcs7, EncryptedContentTypesYieldNoCertificates)
{
    auto recipient = to_x509(chain->root);
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, recipient.get());
    BIO* in = BIO_new_mem_buf("secret", 6);
    // An EnvelopedData to the root certificate, written out as DER through a memory BIO.
    CMS_ContentInfo* enveloped = CMS_encrypt(recipients, in, EVP_aes_128_cbc(), CMS_BINARY);
    ASSERT_NE(enveloped, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(i2d_CMS_bio(out, enveloped), 1);
    const Bytes enveloped_der = bio_bytes(out);
    BIO_free(out);
    CMS_ContentInfo_free(enveloped);
    sk_X509_free(recipients);

    const unsigned char key[16] = {};
    // Resetting the read-only memory BIO makes "secret" readable again for the second message.
    BIO_reset(in);
    CMS_ContentInfo* encrypted = CMS_EncryptedData_encrypt(in, EVP_aes_128_cbc(), key, sizeof key, CMS_BINARY);
    ASSERT_NE(encrypted, nullptr);
    out = BIO_new(BIO_s_mem());
    ASSERT_EQ(i2d_CMS_bio(out, encrypted), 1);
    const Bytes encrypted_der = bio_bytes(out);
    BIO_free(out);
    CMS_ContentInfo_free(encrypted);
    BIO_free(in);

    // Both message types, in DER and rewritten indefinite, parse successfully to an empty list.
    for (const Bytes* b : {&enveloped_der, &encrypted_der}) {
        auto r = parse_bundle(*b);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_TRUE(r->empty());
        auto ber = parse_bundle(to_indefinite(*b));
        ASSERT_TRUE(ber.ok()) << ber.error().message;
        EXPECT_TRUE(ber->empty());
    }

    // Malformed structures pass on the decoder's text.
    const Bytes oid_enveloped = hex("06 09 2A864886F70D010703");
    const Bytes oid_encrypted = hex("06 09 2A864886F70D010706");
    // An EncryptedContentInfo of content type, algorithm identifier and a primitive [0] payload.
    // It is reused in the cases below so that each case breaks a single part.
    const Bytes eci = tlv(0x30, cat({oid_data, hex("30 0B 06 09 608648016503040102"), hex("80 02 AB CD")}));
    struct Case {
        Bytes bundle;
        const char* error;
    } cases[] = {
        {tlv(0x30, oid_enveloped), "der: data truncated: element expected (EnvelopedData)"},
        {content_info(oid_enveloped, hex("02 01 00")), "der: EnvelopedData expected, found identifier 0x02"},
        {content_info(oid_enveloped, tlv(0x30, cat({hex("02 01 00"), hex("31 00")}))),
         "der: data truncated: element expected (EncryptedContentInfo)"},
        {content_info(oid_enveloped, tlv(0x30, cat({hex("02 01 00"), hex("31 02 05 00"), eci}))),
         "der: RecipientInfo expected, found identifier 0x05"},
        {content_info(oid_encrypted, tlv(0x30, cat({hex("02 01 00"), tlv(0x30, oid_data)}))),
         "der: data truncated: element expected (contentEncryptionAlgorithm)"},
        {content_info(oid_encrypted, tlv(0x30, cat({hex("02 00"), eci}))), "der: empty INTEGER"},
    };
    // Each broken EnvelopedData or EncryptedData is an error whose text names the expected element
    // that was missing or wrong.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bundle), c.error);
    // A minimal, well-formed EncryptedData is read with no error and no certificates.
    EXPECT_EQ(error_of(content_info(oid_encrypted, tlv(0x30, cat({hex("02 01 00"), eci})))), "<no error, 0 certificates>");
}

TEST_F(Pkcs7, SignedDataDecodedAsFarAsItGoes)
{
    const Bytes certs = tlv(0xA0, cat({chain->ee, chain->ca}));
    const std::vector<Bytes> both{chain->ee, chain->ca};
    struct Case {
        const char* what;
        Bytes bundle;
        std::vector<Bytes> expected;
    } cases[] = {
        {"complete", signed_data(cat({version, sha256_digests, inner_data, certs, no_signers})), both},
        {"fields after the certificates broken", signed_data(cat({version, no_digests, inner_data, certs, hex("02 01 00")})),
         both},
        {"no signer infos", signed_data(cat({version, no_digests, inner_data, certs})), both},
        {"CRLs of any shape", signed_data(cat({version, no_digests, inner_data, certs, hex("A1 02 05 00"), no_signers})),
         both},
        {"no certificates", signed_data(cat({version, no_digests, inner_data, no_signers})), {}},
        {"empty certificates", signed_data(cat({version, no_digests, inner_data, hex("A0 00"), no_signers})), {}},
        {"certificates in primitive form", signed_data(cat({version, no_digests, inner_data, hex("80 01 00"), no_signers})),
         {}},
        {"no version", signed_data(cat({no_digests, inner_data, certs, no_signers})), {}},
        {"version not minimal", signed_data(cat({hex("02 02 00 01"), no_digests, inner_data, certs})), {}},
        {"digest algorithm not a SEQUENCE", signed_data(cat({version, hex("31 02 05 00"), inner_data, certs})), {}},
        {"no inner content info", signed_data(cat({version, no_digests, certs, no_signers})), {}},
        {"SignedData not a SEQUENCE", content_info(oid_signed, cat({hex("02 01 01"), certs})), {}},
        {"empty content", content_info(oid_signed, {}), {}},
        {"no content", tlv(0x30, oid_signed), {}},
    };
    // Each case must parse without error. Any SignedData field broken before the certificates
    // gives an empty list, and anything broken after them is never looked at.
    for (const auto& c : cases) {
        auto r = parse_bundle(c.bundle);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message;
        EXPECT_EQ(encodings_of(*r), c.expected) << c.what;
    }
}

TEST_F(Pkcs7, RefusedBundles)
{
    Bytes bad_cert = chain->ca;
    // Rewrites the TBSCertificate's identifier so the certificate no longer parses.
    bad_cert[4] = 0x31;  // TBSCertificate a SET
    // A certificate on a curve the parser does not support fails the whole bundle.
    auto p192 = make_certificate({{"CN", "P-192"}}, Key::ec("prime192v1"), chain->ca_name, chain->ca_key);
    const Bytes good_certs = tlv(0xA0, chain->ee);
    // A SignedData holding the given certificates, with the given bytes as the encapsulated
    // content under [0].
    auto with_content = [&](const Bytes& encapsulated, const Bytes& certs) {
        return signed_data(cat({version, no_digests, tlv(0x30, cat({oid_data, tlv(0xA0, encapsulated)})), certs,
                                no_signers}));
    };

    struct Case {
        Bytes bundle;
        std::string error;
    } cases[] = {
        {{}, "pkcs7: input data is empty"},
        {hex("30"), "ber2der: cannot move offset forward, end of ber data reached"},
        {hex("02 01 00"), "der: ContentInfo expected, found identifier 0x02"},
        {hex("30 00"), "der: data truncated: element expected (contentType)"},
        {hex("30 05 06 01 2A 05 00"), "der: content [0] expected, found identifier 0x05"},
        {hex("30 07 06 01 2A A0 00 05 00"),
         "der: unexpected data after ContentInfo content"},
        {tlv(0x30, hex("06 00")), "der: empty OBJECT IDENTIFIER"},
        {content_info(oid_data, hex("04 00")), "pkcs7: cannot parse data: unimplemented content type"},
        {content_info(hex("06 09 2A864886F70D010705"), hex("30 00")), "pkcs7: cannot parse data: unimplemented content type"},
        {tlv(0x30, hex("06 02 2A 03")), "pkcs7: cannot parse data: unimplemented content type"},
        // A certificate that does not parse fails the bundle, whatever follows it.
        {bundle_der({chain->ee, hex("30 03 02 01 00")}), "x509: malformed certificate"},
        {bundle_der({chain->ee, bad_cert}), "x509: malformed certificate"},
        {bundle_der({chain->root, p192}), "x509: unsupported elliptic curve"},
        {signed_data(cat({version, no_digests, inner_data, tlv(0xA0, hex("1F 05 00")), hex("02 01 00")})),
         "der: non-minimal tag number"},
        // The encapsulated content must be one value; a constructed [4] must hold an OCTET STRING.
        {with_content(hex("24 03 02 01 00"), good_certs), "der: OCTET STRING expected, found identifier 0x02"},
        {with_content(hex("A4 03 02 01 00"), good_certs), "der: OCTET STRING expected, found identifier 0x02"},
        {with_content(hex("1F 05 00"), good_certs), "der: non-minimal tag number"},
        // The certificates are read before the content is checked.
        {with_content(hex("24 03 02 01 00"), tlv(0xA0, hex("30 00"))), "x509: malformed certificate"},
    };
    // The start of the bundle's hex is shown with a failure to tell the cases apart.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bundle), c.error) << to_hex_lower(c.bundle).substr(0, 60);

    // Contents that are fine: none, an OCTET STRING, one in pieces (none at all, empty ones), any other
    // value, trailing bytes.
    for (const char* content : {"", "04 03 616263", "24 06 04 01 61 04 01 62", "24 00", "24 04 04 00 04 00",
                                "30 03 02 01 00", "04 00 05 00", "A4 02 04 00", "A4 00"}) {
        auto r = parse_bundle(with_content(hex(content), good_certs));
        ASSERT_TRUE(r.ok()) << content << ": " << r.error().message;
        EXPECT_EQ(r->size(), 1u) << content;
    }
}

TEST_F(Pkcs7, BytesAfterTheFirstElementAreIgnored)
{
    const Bytes bundle = bundle_der({chain->ca, chain->ee});
    const std::vector<Bytes> expected{chain->ca, chain->ee};
    // Only the first element is read. The tail can be junk, a header claiming a huge length,
    // another whole bundle, or 1000 filler bytes.
    for (const Bytes& tail : {hex("00"), hex("FF FF FF"), hex("30 84 FF FF FF FF"), bundle_der({chain->root}),
                              Bytes(1000, 0xA5)}) {
        EXPECT_EQ(encodings_of(parsed(cat({bundle, tail}))), expected);
        // The same holds when the first element is in indefinite form.
        EXPECT_EQ(encodings_of(parsed(cat({to_indefinite(bundle), tail}))), expected);
    }
}
