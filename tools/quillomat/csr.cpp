/*
 * Builds a PKCS#10 certificate request in DER and PEM. request_info assembles the version,
 * subject, public key and empty attributes. build_request picks the signature algorithm from the
 * key, hashes that DER and hands the digest to the caller's sign callback. It then wraps the three
 * parts and refuses the result unless OpenSSL verifies it with its own key. request_pem armours
 * the DER in 64-character base64 lines.
 */
#include "csr.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <variant>

#include "base64.h"
#include "der_writer.h"
#include "ec_point.h"

namespace dw = der_writer;

namespace {

struct SignatureChoice {
    DigestKind digest;
    Bytes algorithm;  // the AlgorithmIdentifier
};

// RSA gets SHA-256 with a NULL parameter. Any other key is read as EC: P-256 gets SHA-256 and
// P-384 gets SHA-384, with no parameter, and every other curve is refused.
Result<SignatureChoice> signature_choice(const PublicKey& key)
{
    if (std::holds_alternative<RsaPublicKey>(key))
        return SignatureChoice{DigestKind::sha256,
                               dw::sequence({dw::oid({1, 2, 840, 113549, 1, 1, 11}), dw::null()})};
    switch (std::get<EcPublicKey>(key).curve) {
    case Curve::P256: return SignatureChoice{DigestKind::sha256, dw::sequence({dw::oid({1, 2, 840, 10045, 4, 3, 2})})};
    case Curve::P384: return SignatureChoice{DigestKind::sha384, dw::sequence({dw::oid({1, 2, 840, 10045, 4, 3, 3})})};
    default: return Error{"no signature algorithm for the key's curve: only P-256 and P-384 are signed"};
    }
}

Result<Bytes> digest_of(DigestKind kind, const Bytes& data)
{
    // The buffer is sized for the largest digest, then cut to what EVP_Digest wrote: 32 bytes for
    // SHA-256, 48 for SHA-384.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    const EVP_MD* md = kind == DigestKind::sha384 ? EVP_sha384() : EVP_sha256();
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1)
        return Error{"the request body cannot be hashed"};
    out.resize(n);
    return out;
}

// UTF-8 as OpenSSL's readers take it (no overlong forms, surrogates or code
// points past U+10FFFF): a name value they cannot take makes the whole request unreadable.
bool is_utf8(std::string_view text)
{
    // With no output object the call only checks the text; a negative result means OpenSSL refused
    // it.
    return ASN1_mbstring_copy(nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()), MBSTRING_UTF8, B_ASN1_UTF8STRING) >= 0;
}

bool verifies(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    // The whole buffer must parse as one request, and its signature must check against the public
    // key it carries.
    bool ok = req && p == der.data() + der.size() && X509_REQ_verify(req, X509_REQ_get0_pubkey(req)) == 1;
    X509_REQ_free(req);
    if (!ok)
        ERR_clear_error();
    return ok;
}

Bytes rdn(const Bytes& type, std::string_view value)
{
    // Holds one attribute per RDN: a SET with a single SEQUENCE of type and value.
    return dw::set({dw::sequence({type, directory_string(value)})});
}

}  // namespace

bool is_printable_string(std::string_view text)
{
    // Empty text counts as printable; "ab*" does not, since '*' is outside the PrintableString
    // set, so directory_string makes it a UTF8String.
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        for (char p : std::string_view(" '()+,-./:=?"))
            ok = ok || c == p;
        if (!ok)
            return false;
    }
    return true;
}

Bytes directory_string(std::string_view text)
{
    return is_printable_string(text) ? dw::printable_string(text) : dw::utf8_string(text);
}

Bytes request_subject(std::string_view common_name, std::string_view serial_number)
{
    Bytes content;
    // An empty field is left out; with both fields empty the subject is a SEQUENCE with no RDNs.
    if (!common_name.empty()) {
        Bytes r = rdn(dw::oid({2, 5, 4, 3}), common_name);
        content.insert(content.end(), r.begin(), r.end());
    }
    if (!serial_number.empty()) {
        Bytes r = rdn(dw::oid({2, 5, 4, 5}), serial_number);
        content.insert(content.end(), r.begin(), r.end());
    }
    return dw::element(0x30, content);
}

Result<Bytes> subject_public_key_info(const PublicKey& key)
{
    if (const auto* rsa = std::get_if<RsaPublicKey>(&key)) {
        if (rsa->modulus.empty() || rsa->exponent.empty())
            return Error{"the RSA public key has no modulus or no exponent"};
        // The DER RSA key is itself the content of the BIT STRING.
        Bytes rsa_key = dw::sequence({dw::unsigned_integer(rsa->modulus), dw::unsigned_integer(rsa->exponent)});
        return dw::sequence(
            {dw::sequence({dw::oid({1, 2, 840, 113549, 1, 1, 1}), dw::null()}), dw::bit_string(rsa_key)});
    }
    const auto& ec = std::get<EcPublicKey>(key);
    auto point = uncompressed_point(ec);
    if (!point.ok())
        return point.error();
    return dw::sequence(
        {dw::sequence({dw::oid({1, 2, 840, 10045, 2, 1}), curve_params(ec.curve)}), dw::bit_string(*point)});
}

Result<Bytes> request_info(std::string_view common_name, std::string_view serial_number, const PublicKey& key)
{
    // The common name is hexadecimal; the serial is whatever the token says.
    if (!is_utf8(serial_number))
        return Error{"the serial number is not UTF-8 text: " + to_hex_lower(to_bytes(serial_number))};
    auto spki = subject_public_key_info(key);
    if (!spki.ok())
        return spki.error();
    return dw::sequence(
        {dw::small_integer(0), request_subject(common_name, serial_number), *spki, dw::element(0xA0, {})});
}

Result<Bytes> build_request(std::string_view common_name, std::string_view serial_number, const PublicKey& key,
                            const SignDigest& sign)
{
    // Choosing the algorithm first means an unsupported curve fails before the serial is checked
    // or anything is hashed or signed.
    auto choice = signature_choice(key);
    if (!choice.ok())
        return choice.error();
    auto info = request_info(common_name, serial_number, key);
    if (!info.ok())
        return info.error();
    auto digest = digest_of(choice->digest, *info);
    if (!digest.ok())
        return digest.error();
    // The callback gets the digest kind with the digest, so its signature matches the algorithm
    // identifier already chosen.
    auto signature = sign(choice->digest, *digest);
    if (!signature.ok())
        return signature.error();
    Bytes request = dw::sequence({*info, choice->algorithm, dw::bit_string(*signature)});
    // A token can answer with a signature that is no signature: the request
    // must hold up with its own key before anyone sees it.
    if (!verifies(request))
        return Error{"the request's signature does not verify with its own public key"};
    return request;
}

std::string cut_lines(std::string_view text, std::size_t width)
{
    std::string out;
    // For example, 130 characters at width 64 give lines of 64, 64 and 2 characters, joined by
    // newlines with none after the last.
    for (std::size_t i = 0; i < text.size(); i += width) {
        if (i > 0)
            out += '\n';
        out += text.substr(i, width);
    }
    return out;
}

std::string request_pem(const Bytes& der)
{
    return "-----BEGIN CERTIFICATE REQUEST-----\n" + cut_lines(base64_encode(der), 64) +
           "\n-----END CERTIFICATE REQUEST-----";
}
