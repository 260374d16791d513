// Certificates through OpenSSL; the names and their bytes through our own
// DER reader, so that what the token receives is exactly what the bundle held.
#include "certificate.h"

#include <climits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "der.h"
#include "name_text.h"

namespace {

// Deleter for std::unique_ptr, so the parsed certificate is freed on every return path of
// parse_certificate.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// Deleter for the BIGNUM that EVP_PKEY_get_bn_param hands over to its caller.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// OpenSSL's error queue is per thread; leave nothing behind on the worker's.
Error fail(std::string text)
{
    ERR_clear_error();
    return Error{std::move(text)};
}

// Returns the named parameter as big-endian bytes of minimal length, so a zero value gives no
// bytes; returns nothing when the key lacks the parameter.
std::optional<Bytes> bn_param(const EVP_PKEY* key, const char* name)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// The issuer and subject Name elements, read from the certificate's TBS part.
struct Names {
    der::Span issuer;
    der::Span subject;
};

// Walks the TBSCertificate fields in their fixed order: the optional [0] version, then serial,
// signature algorithm, issuer, validity and subject. Only the two Names are kept, and the fields
// after subject are not read.
Result<Names> find_names(const Bytes& der_bytes)
{
    der::Reader top(der_bytes);
    auto cert_fields = top.read_into(der::tag_sequence, "Certificate");
    if (!cert_fields.ok()) return cert_fields.error();
    auto r = cert_fields->read_into(der::tag_sequence, "TBSCertificate");
    if (!r.ok()) return r.error();
    if (r->next_is(der::tag_context_0)) {
        if (auto version = r->read(); !version.ok()) return version.error();
    }
    if (auto serial = r->read(der::tag_integer, "serialNumber"); !serial.ok()) return serial.error();
    if (auto alg = r->read(der::tag_sequence, "signature"); !alg.ok()) return alg.error();
    auto issuer = r->read(der::tag_sequence, "issuer");
    if (!issuer.ok()) return issuer.error();
    if (auto validity = r->read(der::tag_sequence, "validity"); !validity.ok()) return validity.error();
    auto subject = r->read(der::tag_sequence, "subject");
    if (!subject.ok()) return subject.error();
    // `whole` is each Name element with its tag and length; parse_certificate copies the subject's
    // into subject_der.
    return Names{issuer->whole, subject->whole};
}

// Maps OpenSSL curve identifiers to Curve; any other curve gives nothing, which public_key_of
// reports as an error.
std::optional<Curve> curve_of_nid(int nid)
{
    switch (nid) {
    case NID_secp224r1: return Curve::P224;
    case NID_X9_62_prime256v1: return Curve::P256;
    case NID_secp384r1: return Curve::P384;
    case NID_secp521r1: return Curve::P521;
    default: return std::nullopt;
    }
}

// RSA and EC keys become values; any other kind is no key at all.
Result<std::optional<PublicKey>> public_key_of(X509* x)
{
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR* algor = nullptr;
    // X509_PUBKEY_get0_param yields the key algorithm's object and its AlgorithmIdentifier, whose
    // parameters later name the EC curve.
    if (spki == nullptr || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &algor, spki) != 1)
        return fail("x509: malformed public key");
    const int nid = OBJ_obj2nid(algorithm);

    if (nid == NID_rsaEncryption) {
        // A get0 pointer is owned by the certificate, so it is not freed here.
        EVP_PKEY* key = X509_get0_pubkey(x);
        if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return fail("x509: malformed RSA public key");
        auto n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
        auto e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
        if (!n || !e) return fail("x509: malformed RSA public key");
        return std::optional<PublicKey>(RsaPublicKey{std::move(*n), std::move(*e)});
    }
    if (nid == NID_X9_62_id_ecPublicKey) {
        // Only a named curve counts; explicit parameters name none.
        const ASN1_OBJECT* param_oid = nullptr;
        int param_type = V_ASN1_UNDEF;
        const void* param = nullptr;
        if (algor != nullptr) X509_ALGOR_get0(&param_oid, &param_type, &param, algor);
        // A named curve comes as an object identifier. Explicit parameters arrive as another type,
        // and an absent parameter stays V_ASN1_UNDEF; both are refused.
        if (param_type != V_ASN1_OBJECT || param == nullptr) return fail("x509: unsupported elliptic curve");
        auto curve = curve_of_nid(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)));
        if (!curve) return fail("x509: unsupported elliptic curve");
        EVP_PKEY* key = X509_get0_pubkey(x);
        if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return fail("x509: malformed EC public key");
        auto px = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X);
        auto py = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (!px || !py) return fail("x509: malformed EC public key");
        return std::optional<PublicKey>(EcPublicKey{*curve, std::move(*px), std::move(*py)});
    }
    // Any other algorithm, Ed25519 for instance, is not an error: the certificate is kept with no
    // public key, and the error queue is emptied as fail does.
    ERR_clear_error();
    return std::optional<PublicKey>();
}

}  // namespace

Result<Certificate> parse_certificate(const Bytes& der_bytes)
{
    // d2i_X509 takes a long length, so larger input could not be passed to it; empty input is
    // refused before OpenSSL sees it.
    if (der_bytes.empty() || der_bytes.size() > static_cast<std::size_t>(LONG_MAX))
        return fail("x509: malformed certificate");
    const unsigned char* p = der_bytes.data();
    // d2i_X509 advances p past the bytes it consumed, and the next check compares p with the end.
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der_bytes.size())));
    if (!x) return fail("x509: malformed certificate");
    if (p != der_bytes.data() + der_bytes.size()) return fail("x509: trailing data after certificate");

    auto names = find_names(der_bytes);
    // Errors from the DER reader and from name_text get a prefix, so the message says which part
    // failed.
    if (!names.ok()) return fail("x509: malformed certificate: " + names.error().message);
    auto subject = name_text(names->subject);
    if (!subject.ok()) return fail("x509: malformed subject name: " + subject.error().message);
    auto issuer = name_text(names->issuer);
    if (!issuer.ok()) return fail("x509: malformed issuer name: " + issuer.error().message);

    auto key = public_key_of(x.get());
    if (!key.ok()) return key.error();

    Certificate c;
    // The encoding is der_bytes exactly as passed.
    c.encoding = der_bytes;
    c.subject_der.assign(names->subject.begin(), names->subject.end());
    c.subject_text = std::move(*subject);
    c.issuer_text = std::move(*issuer);
    c.public_key = std::move(*key);
    return c;
}
