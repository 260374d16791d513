/*
 * Builds test certificates with OpenSSL, and certificate bundles from hand-written DER pieces.
 * hex, der_length, tlv and cat compose raw encodings, and signed_data_bundle uses them to wrap
 * finished certificates. make_name turns a NameSpec into the subject and issuer names of
 * make_certificate. Each OpenSSL failure throws through check.
 */
#include "test_certs.h"

#include <stdexcept>

#include <openssl/x509.h>

namespace testing_support {

namespace {

// Turns a failed OpenSSL call into std::runtime_error prefixed "openssl: ".
void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// Attributes are appended in spec order (location -1). Set -1 adds the attribute to the last RDN
// for join, and 0 starts a new RDN.
std::unique_ptr<X509_NAME, NameFree> make_name(const NameSpec& spec)
{
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    for (const auto& a : spec) {
        check(X509_NAME_add_entry_by_txt(name.get(), a.field.c_str(), a.string_type,
                                         reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), -1, a.join ? -1 : 0) == 1,
              "X509_NAME_add_entry_by_txt");
    }
    return name;
}

}  // namespace

// Any character that is not a hex digit is skipped, not only blanks, and case does not matter: "0a
// 1B" gives {0x0A, 0x1B}. half holds the pending high nibble, or -1 when there is none.
Bytes hex(std::string_view digits)
{
    Bytes out;
    int half = -1;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(half << 4 | v));
            half = -1;
        }
    }
    // A leftover digit, as in "abc", throws.
    if (half >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Short form below 0x80. Otherwise 0x80 plus the count of big-endian length bytes follows: 200
// gives {0x81, 0xC8} and 0x1234 gives {0x82, 0x12, 0x34}.
Bytes der_length(std::size_t n)
{
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    Bytes digits;
    for (; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n));
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
    return digits;
}

Bytes tlv(std::uint8_t identifier, const Bytes& content)
{
    return cat({{identifier}, der_length(content.size()), content});
}

TestKey TestKey::rsa(int bits)
{
    TestKey k;
    // Copies of a TestKey share one EVP_PKEY, which is freed with the last copy.
    k.key_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
    check(k.key_ != nullptr, "RSA key generation");
    return k;
}

TestKey TestKey::ec(const char* curve)
{
    TestKey k;
    k.key_.reset(EVP_EC_gen(curve), EVP_PKEY_free);
    check(k.key_ != nullptr, "EC key generation");
    return k;
}

TestKey TestKey::ed25519()
{
    TestKey k;
    k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    check(k.key_ != nullptr, "Ed25519 key generation");
    return k;
}

Bytes make_certificate(const NameSpec& subject, const TestKey& subject_key, const NameSpec& issuer,
                       const TestKey& issuer_key, long serial)
{
    std::unique_ptr<X509, X509Free> x(X509_new());
    check(x != nullptr, "X509_new");
    // OpenSSL counts versions from zero, so 2 means version 3.
    check(X509_set_version(x.get(), 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr, "notBefore");
    // Valid from now until 86400 seconds later.
    check(X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400) != nullptr, "notAfter");
    check(X509_set_subject_name(x.get(), make_name(subject).get()) == 1, "subject");
    check(X509_set_issuer_name(x.get(), make_name(issuer).get()) == 1, "issuer");
    check(X509_set_pubkey(x.get(), subject_key.get()) == 1, "X509_set_pubkey");
    // Ed25519 signs without a separate digest.
    const EVP_MD* md = EVP_PKEY_get_base_id(issuer_key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    check(X509_sign(x.get(), issuer_key.get(), md) > 0, "X509_sign");
    unsigned char* out = nullptr;
    // With out null, i2d_X509 allocates the buffer that OPENSSL_free releases after the copy.
    int len = i2d_X509(x.get(), &out);
    check(len > 0, "i2d_X509");
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

Bytes make_self_signed(const NameSpec& name, const TestKey& key) { return make_certificate(name, key, name, key); }

// The certificates go unchanged and concatenated under [0]. tlv computes every enclosing length in
// DER form.
Bytes signed_data_bundle(const std::vector<Bytes>& certs)
{
    Bytes all;
    for (const auto& c : certs) all.insert(all.end(), c.begin(), c.end());
    const Bytes oid_signed = hex("06 09 2A864886F70D010702");
    const Bytes oid_data = hex("06 09 2A864886F70D010701");
    Bytes signed_data = tlv(0x30, cat({hex("02 01 01"), hex("31 00"), tlv(0x30, oid_data), tlv(0xA0, all), hex("31 00")}));
    return tlv(0x30, cat({oid_signed, tlv(0xA0, signed_data)}));
}

Bytes subject_name_der(const Bytes& cert)
{
    const unsigned char* p = cert.data();
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
    // Throws when cert does not parse as a certificate.
    check(x != nullptr, "d2i_X509");
    unsigned char* out = nullptr;
    int len = i2d_X509_NAME(X509_get_subject_name(x.get()), &out);
    check(len > 0, "i2d_X509_NAME");
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

}  // namespace testing_support
