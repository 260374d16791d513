#pragma once
// The PKCS#10 certificate request (RFC 2986) in DER, and its PEM text.

#include <functional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "public_key.h"
#include "request_signer.h"

// Signs a digest of the given kind; the request signer on the token in the program.
using SignDigest = std::function<Result<Bytes>(DigestKind, const Bytes& digest)>;

// True when every character belongs to PrintableString's set.
bool is_printable_string(std::string_view text);

// A directory string: PrintableString when it fits, else UTF8String.
Bytes directory_string(std::string_view text);

// The subject: commonName, then serialNumber, each in a set of its own; an
// empty value is left out.
Bytes request_subject(std::string_view common_name, std::string_view serial_number);

// RSA as rsaEncryption with NULL parameters; EC as id-ecPublicKey on its named
// curve with the uncompressed point.
Result<Bytes> subject_public_key_info(const PublicKey& key);

// The CertificationRequestInfo: version 0, subject, key, no attributes.
Result<Bytes> request_info(std::string_view common_name, std::string_view serial_number, const PublicKey& key);

// The signed request: RSA with SHA-256, EC on P-256 with SHA-256, EC on P-384
// with SHA-384; any other curve is an error, and so is a signature that does
// not verify with the request's own public key.
Result<Bytes> build_request(std::string_view common_name, std::string_view serial_number, const PublicKey& key,
                            const SignDigest& sign);

// Cuts a text into lines of `width` characters joined by single line feeds.
std::string cut_lines(std::string_view text, std::size_t width);

// "-----BEGIN CERTIFICATE REQUEST-----", the Base64 in 64-character lines and
// "-----END CERTIFICATE REQUEST-----", joined by LF, with no LF at the end.
std::string request_pem(const Bytes& der);
