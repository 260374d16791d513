#pragma once
// A certificate as the bundle parser yields it.

#include <optional>
#include <string>

#include "bytes.h"
#include "public_key.h"

struct Certificate {
    // Complete: the bytes as they stood in the bundle when all their lengths
    // are definite (non-minimal ones kept), else their DER form.
    Bytes encoding;
    Bytes subject_der;                      // the subject Name element in DER, tag and length included
    std::string subject_text;               // one-line text form of the subject
    std::string issuer_text;                // one-line text form of the issuer
    std::optional<PublicKey> public_key;    // none for any other kind of key
};

#include "error.h"

// Parses one DER certificate (OpenSSL), which becomes its encoding. EC keys
// are accepted on P-224, P-256, P-384 and P-521 only; any other curve is an
// error.
Result<Certificate> parse_certificate(const Bytes& der);
