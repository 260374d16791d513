#pragma once
// Certificates, names and bundles made at test time: keys and certificates
// through OpenSSL, bundles and odd encodings by hand with a tiny DER writer.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include "bytes.h"

namespace testing_support {

// Hex digits to bytes; blanks are skipped.
Bytes hex(std::string_view digits);
Bytes cat(std::initializer_list<Bytes> parts);
// One element with a one-byte identifier and a DER length.
Bytes tlv(std::uint8_t identifier, const Bytes& content);
Bytes der_length(std::size_t n);

// A key pair made for a test.
class TestKey {
public:
    static TestKey rsa(int bits = 2048);
    // An OpenSSL curve name: "P-256", "prime192v1", "brainpoolP256r1" ...
    static TestKey ec(const char* curve);
    static TestKey ed25519();
    EVP_PKEY* get() const { return key_.get(); }

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// One attribute of a name; `join` puts it into the previous RDN instead of
// one of its own. `string_type` is the ASN.1 type of the value (V_ASN1_...).
struct NameAttr {
    std::string field;   // "CN", "OU", "emailAddress" ...
    std::string value;
    int string_type = V_ASN1_UTF8STRING;
    bool join = false;
};
using NameSpec = std::vector<NameAttr>;

// A version 3 certificate for `subject_key`, signed by `issuer_key`.
Bytes make_certificate(const NameSpec& subject, const TestKey& subject_key, const NameSpec& issuer,
                       const TestKey& issuer_key, long serial = 1);
Bytes make_self_signed(const NameSpec& name, const TestKey& key);

// A DER PKCS#7 SignedData ContentInfo holding these certificates in order,
// with empty digest algorithms and signer infos.
Bytes signed_data_bundle(const std::vector<Bytes>& certs);

// DER of the certificate's subject Name, as OpenSSL encodes it.
Bytes subject_name_der(const Bytes& cert);

}  // namespace testing_support
