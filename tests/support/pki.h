#pragma once
// Test PKI made at run time: keys and certificates through OpenSSL, chains
// root -> CA -> end entity, PKCS#7 bundles in DER and in BER with indefinite
// lengths, odd encodings built by hand, and private keys put on a SoftHSM2
// token.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include "bytes.h"
#include "test_support.h"

namespace testing_support::pki {

// Hex digits to bytes; blanks are skipped.
Bytes hex(std::string_view digits);
Bytes cat(const std::vector<Bytes>& parts);
// One element with a one-byte identifier and a DER length.
Bytes tlv(std::uint8_t identifier, const Bytes& content);
Bytes der_length(std::size_t n);

enum class KeyType { rsa2048, p224, p256, p384, p521, ed25519 };

class Key {
public:
    // The n-th key of this type in this process: made once, then reused, since
    // RSA generation is slow.
    static Key shared(KeyType type, int n = 0);
    // A key of its own.
    static Key generate(KeyType type);
    // A key of its own on any curve OpenSSL knows by name: "P-256",
    // "prime192v1", "brainpoolP256r1" ...
    static Key ec(const std::string& curve);
    // The public half alone, from its SubjectPublicKeyInfo: a key made on a
    // token, for a certificate to be issued to it.
    static Key public_only(const Bytes& spki_der);

    EVP_PKEY* get() const { return key_.get(); }
    Bytes private_der() const;  // PKCS#8
    Bytes public_der() const;   // SubjectPublicKeyInfo

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// One attribute of a name, by OpenSSL's short name ("C", "O", "OU", "CN",
// "emailAddress" ...). By default the value is UTF-8 and OpenSSL picks the
// string type the attribute usually has (PrintableString for C and
// serialNumber, IA5String for emailAddress, else UTF8String); a V_ASN1_...
// type takes the value's bytes as they are. `join` puts the attribute into
// the previous RDN instead of one of its own.
struct NameAttr {
    std::string field;
    std::string value;
    int string_type = MBSTRING_UTF8;
    bool join = false;
};
using Name = std::vector<NameAttr>;

// What the certificate's extensions say: none at all, a CA (basic
// constraints, key usage keyCertSign and cRLSign) or an end entity that signs
// (digitalSignature, nonRepudiation).
enum class Extensions { none, ca, end_entity };
// Any other extensions: each by its NID with OpenSSL's configuration text,
// {NID_subject_alt_name, "IP:127.0.0.1"}.
using ExtensionList = std::vector<std::pair<int, std::string>>;

// A version 3 certificate (DER) for `subject_key`, signed with `issuer_key`.
Bytes make_certificate(const Name& subject, const Key& subject_key, const Name& issuer, const Key& issuer_key,
                       long serial = 1, Extensions extensions = Extensions::none);
Bytes make_certificate(const Name& subject, const Key& subject_key, const Name& issuer, const Key& issuer_key,
                       long serial, const ExtensionList& extensions);
Bytes make_self_signed(const Name& name, const Key& key, long serial = 1, Extensions extensions = Extensions::none);

struct Chain {
    Name root_name, ca_name, ee_name;
    Key root_key, ca_key, ee_key;
    Bytes root, ca, ee;  // DER
    std::vector<Bytes> certs() const { return {root, ca, ee}; }
};

// root -> CA -> end entity, the end entity's key of `ee_type`; the issuers'
// keys are of the same type (P-256 for an Ed25519 end entity). `tag` goes into
// every name, so that chains made in one test stay apart.
Chain make_chain(KeyType ee_type, const std::string& tag = "Test");

// A PKCS#7 ContentInfo of SignedData holding `certs` in this order, nothing
// else (no signer infos): DER, and the same with indefinite lengths on every
// constructed element around the certificates (the certificates unchanged).
Bytes bundle_der(const std::vector<Bytes>& certs);
Bytes bundle_ber(const std::vector<Bytes>& certs);

// DER of the certificate's subject Name (OpenSSL's encoding).
Bytes subject_der(const Bytes& cert);

// Puts `key` on the token with this label as a private key object with the
// given CKA_ID and CKA_LABEL (pkcs11-tool); with `public_half`, also its
// public key under the same ID and label, as tokens keep EC points there.
// Empty on success, else what went wrong.
std::string put_key_on_token(const SoftHsm& hsm, const std::string& token_label, const std::string& pin,
                             const Key& key, const Bytes& id, const std::string& label, bool public_half = true);

// A certificate object on that token under this CKA_ID and CKA_LABEL
// (pkcs11-tool), as an earlier import or another program left it.
std::string put_cert_on_token(const SoftHsm& hsm, const std::string& token_label, const std::string& pin,
                              const Bytes& cert, const Bytes& id, const std::string& label);
// Position of the token with this label among the tokens whose information
// the module gives, in slot-list order: the index "openSession" takes after a
// discovery. Loads, initializes and finalizes the module in this process.
std::optional<std::size_t> token_index(const std::string& module, const std::string& token_label);

// A certs-only SignedData as NSS's `cmsutil -O` writes it for these
// certificates (it adds the chain that it knows of the first one), through an
// NSS database made here. Throws when certutil or cmsutil fails.
Bytes nss_certs_only_bundle(const std::vector<Bytes>& certs);

// `cert` (DER, one-byte tags) with the length of its validity written in the
// long form it does not need (0x81, then the length), its signed part signed
// again with `issuer_key`: a BER certificate whose signature holds over
// exactly these bytes and over no re-encoding of them.
Bytes with_long_validity_length(const Bytes& cert, const Key& issuer_key);

}  // namespace testing_support::pki

namespace testing_support {

// A root, an issuing CA under it, and server certificates, as PEM files in
// `dir` (keys in PKCS#8) for the enrolment service and the client's CA file.
struct TestPki {
    explicit TestPki(const std::string& dir);
    bool ok = false;
    std::string root_cert, root_key;
    std::string ca_cert, ca_key;          // issued by the root: issues the bundles
    std::string server_cert, server_key;  // for IP 127.0.0.1, issued by the root
    std::string wrong_host_cert, wrong_host_key;  // for another name, issued by the root
    std::string untrusted_cert, untrusted_key;    // for 127.0.0.1, self-signed
};

}  // namespace testing_support
