/*
 * Builds certificates with the pki test helpers and checks what parse_certificate makes of them.
 * The tests cover the stored encoding and subject bytes, the subject and issuer as text, and RSA
 * and EC public keys matched against OpenSSL's own view of the key. They also check the refusal of
 * unsupported curves and explicit parameters, the absence of a key for other key kinds, and the
 * exact errors for malformed or trailing input. Several tests also require OpenSSL's error queue
 * to be empty once parsing is done.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include "certificate.h"
#include "pki.h"

using namespace testing_support::pki;

namespace {

// BN_num_bytes sizes the buffer exactly, so the bytes are big-endian with no leading zero; a
// 2048-bit modulus gives 256.
Bytes bn_param(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The subject bytes must appear verbatim inside the certificate.
bool contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const Name root_name{{"C", "GR", V_ASN1_PRINTABLESTRING}, {"O", "Org"}, {"CN", "Test Root"}};

}  // namespace

TEST(Certificate, RsaKeyNamesAndBytes)
{
    auto root_key = Key::shared(KeyType::rsa2048, 1);
    auto key = Key::shared(KeyType::rsa2048, 0);
    const Name subject{{"C", "GR", V_ASN1_PRINTABLESTRING}, {"O", "Org"}, {"OU", "A"}, {"OU", "B"},
                           {"CN", "Holder, \"Test\""}, {"emailAddress", "holder@example.org", V_ASN1_IA5STRING}};
    const Bytes der_bytes = make_certificate(subject, key, root_name, root_key);

    auto c = parse_certificate(der_bytes);
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->encoding, der_bytes);
    EXPECT_EQ(c->subject_der, subject_der(der_bytes));
    EXPECT_TRUE(contains(der_bytes, c->subject_der));
    // The text lists the attributes in reverse order, CN first and C last. The two OU values are
    // joined with '+'. The comma and the quotes in the CN are escaped with backslashes.
    EXPECT_EQ(c->subject_text, "CN=Holder\\, \\\"Test\\\",OU=A+OU=B,O=Org,C=GR");
    EXPECT_EQ(c->issuer_text, "CN=Test Root,O=Org,C=GR");

    ASSERT_TRUE(c->public_key.has_value());
    const auto* rsa = std::get_if<RsaPublicKey>(&*c->public_key);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->modulus, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(rsa->modulus.size(), 256u);
    // A 2048-bit modulus has its top bit set, so 256 bytes starting at 0x80 or above show that
    // DER's sign byte 00 was left out.
    EXPECT_GE(rsa->modulus[0], 0x80) << "no leading zero byte before a high top byte";
    // 01 00 01 is 65537.
    EXPECT_EQ(rsa->exponent, hex("01 00 01"));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Certificate, EcCurvesAcceptedAndRefused)
{
    auto root_key = Key::shared(KeyType::rsa2048, 1);
    struct Accepted {
        const char* curve;
        Curve value;
    } accepted[] = {{"P-224", Curve::P224}, {"P-256", Curve::P256}, {"P-384", Curve::P384}, {"P-521", Curve::P521}};
    for (const auto& a : accepted) {
        auto key = Key::ec(a.curve);
        auto c = parse_certificate(make_certificate({{"CN", a.curve}}, key, root_name, root_key));
        ASSERT_TRUE(c.ok()) << a.curve << ": " << c.error().message;
        ASSERT_TRUE(c->public_key.has_value()) << a.curve;
        const auto* ec = std::get_if<EcPublicKey>(&*c->public_key);
        ASSERT_NE(ec, nullptr) << a.curve;
        EXPECT_EQ(ec->curve, a.value) << a.curve;
        EXPECT_EQ(ec->x, bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X)) << a.curve;
        EXPECT_EQ(ec->y, bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y)) << a.curve;
    }

    // Curves other than the four accepted above give the same error text.
    for (const char* curve : {"prime192v1", "brainpoolP256r1", "secp256k1"}) {
        auto c = parse_certificate(make_certificate({{"CN", curve}}, Key::ec(curve), root_name, root_key));
        ASSERT_FALSE(c.ok()) << curve;
        EXPECT_EQ(c.error().message, "x509: unsupported elliptic curve") << curve;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Certificate, EcKeyWithExplicitParametersIsRefused)
{
    // The same P-256 key, its curve spelt out instead of named.
    auto key = Key::ec("P-256");
    // Switching the key's encoding makes the certificate spell out its curve parameters instead of
    // naming the curve.
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT), 1);
    auto root_key = Key::shared(KeyType::rsa2048, 1);
    auto c = parse_certificate(make_certificate({{"CN", "explicit"}}, key, root_name, root_key));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message, "x509: unsupported elliptic curve");
}

TEST(Certificate, OtherKeyKindsGiveNoKey)
{
    auto root_key = Key::shared(KeyType::rsa2048, 1);
    // An Ed25519 key still parses, but no public_key is set; the names are read as usual.
    auto c = parse_certificate(make_certificate({{"CN", "Ed"}}, Key::generate(KeyType::ed25519), root_name, root_key));
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_FALSE(c->public_key.has_value());
    EXPECT_EQ(c->subject_text, "CN=Ed");

    // A self-issued Ed25519 certificate, signed with its own key.
    auto ed = Key::generate(KeyType::ed25519);
    auto self = parse_certificate(make_self_signed({{"CN", "Ed root"}}, ed));
    ASSERT_TRUE(self.ok()) << self.error().message;
    EXPECT_FALSE(self->public_key.has_value());
    EXPECT_EQ(self->subject_text, self->issuer_text);
}

TEST(Certificate, NamesThatCompareEqual)
{
    auto key = Key::ec("P-256");
    // C as a UTF8String, not the PrintableString that OpenSSL picks by default.
    const NameAttr gr{"C", "GR", V_ASN1_UTF8STRING};
    const Name plain{gr, {"O", "Org"}, {"CN", "Self"}};
    const Name with_email{gr, {"O", "Org"}, {"CN", "Self"}, {"emailAddress", "s@example.org", V_ASN1_IA5STRING}};
    const Name reordered{{"CN", "Self"}, {"O", "Org"}, {"C", "GR", V_ASN1_PRINTABLESTRING}};
    const Name bmp_unit{gr, {"O", "Org"}, {"OU", std::string("\0U\0n", 4), V_ASN1_BMPSTRING}, {"CN", "Self"}};
    const Name two_cns{{"CN", "Old"}, gr, {"O", "Org"}, {"CN", "Self"}};

    // Each issuer differs from `plain` in an attribute, an order or a string type, yet its text
    // comes out the same as the subject's.
    for (const Name* issuer : {&with_email, &reordered, &bmp_unit, &two_cns}) {
        auto c = parse_certificate(make_certificate(plain, key, *issuer, key));
        ASSERT_TRUE(c.ok()) << c.error().message;
        EXPECT_EQ(c->subject_text, "CN=Self,O=Org,C=GR");
        EXPECT_EQ(c->issuer_text, c->subject_text);
    }
    const Name units_swapped{gr, {"O", "Org"}, {"OU", "B"}, {"OU", "A"}, {"CN", "Self"}};
    const Name units{gr, {"O", "Org"}, {"OU", "A"}, {"OU", "B"}, {"CN", "Self"}};
    // OU values keep their order in the text, so the swapped units give a different issuer text.
    auto c = parse_certificate(make_certificate(units, key, units_swapped, key));
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->subject_text, "CN=Self,OU=A+OU=B,O=Org,C=GR");
    EXPECT_EQ(c->issuer_text, "CN=Self,OU=B+OU=A,O=Org,C=GR");
}

TEST(Certificate, MalformedInputIsAnError)
{
    auto key = Key::ec("P-256");
    const Bytes good = make_self_signed({{"CN", "x"}}, key);
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = cat({good, hex("00")});
    Bytes bad_signature_tag = good;
    bad_signature_tag[4] = 0x31;  // the TBSCertificate SEQUENCE becomes a SET

    struct Case {
        Bytes input;
        const char* error;
    } cases[] = {
        {{}, "x509: malformed certificate"},
        {hex("30 00"), "x509: malformed certificate"},
        {hex("04 03 01 02 03"), "x509: malformed certificate"},
        {truncated, "x509: malformed certificate"},
        {bad_signature_tag, "x509: malformed certificate"},
        {trailing, "x509: trailing data after certificate"},
    };
    for (const auto& c : cases) {
        auto r = parse_certificate(c.input);
        ASSERT_FALSE(r.ok()) << to_hex_lower(c.input).substr(0, 40);
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue is left clean";

    // A point off the curve: the last byte of Y changed inside the certificate.
    auto root_key = Key::shared(KeyType::rsa2048, 1);
    Bytes off_curve = make_certificate({{"CN", "y"}}, key, root_name, root_key);
    // Y's bytes are found inside the certificate, and the lowest bit of its last byte is flipped.
    const Bytes y = bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    auto at = std::search(off_curve.begin(), off_curve.end(), y.begin(), y.end());
    ASSERT_NE(at, off_curve.end());
    at[y.size() - 1] ^= 0x01;
    auto r = parse_certificate(off_curve);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "x509: malformed EC public key");
}
