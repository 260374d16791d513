#pragma once
// The pure parts of "keygen": reading its arguments, the generated key's
// label and the two templates with their mechanism.

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "cryptoki.h"
#include "pkcs11_module.h"

// Only the lower-case letters count; order, repeats and anything else do not.
struct KeyUsage {
    bool encrypt = false;  // "e"
    bool sign = false;     // "s"
    bool wrap = false;     // "w"
};
KeyUsage usage_from_letters(std::string_view letters);

// The decimal text of the identifier read as a big-endian unsigned 64-bit
// number (the last 8 bytes when longer).
std::string label_from_id(const Bytes& id);

// A decimal integer with an optional sign; anything else, or a number that
// does not fit, is 0.
long long parse_key_size(std::string_view text);

// CKA_EC_PARAMS for "P-256" and "P-384"; empty for any other text.
Bytes curve_params_by_name(std::string_view name);

struct KeygenRequest {
    CK_MECHANISM_TYPE mechanism = 0;
    pkcs11::AttributeTemplate public_template;
    pkcs11::AttributeTemplate private_template;
    CK_ATTRIBUTE_TYPE public_value = 0;  // what to read back from the new public key
};

// Nothing for an algorithm word other than "RSA" and "ECDSA".
std::optional<KeygenRequest> keygen_request(std::string_view algorithm, std::string_view parameter,
                                            std::string_view usage, const Bytes& label, const Bytes& id);
