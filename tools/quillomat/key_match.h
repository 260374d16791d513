#pragma once
// The attribute that finds a certificate's private key on the token.

#include <optional>
#include <string>

#include "bytes.h"
#include "cryptoki.h"
#include "public_key.h"
#include "pkcs11_module.h"

struct KeySearch {
    CK_ATTRIBUTE_TYPE type;  // CKA_MODULUS or CKA_EC_POINT
    Bytes value;
    std::string kind;        // "RSA" or "ECDSA", for the log
};

// RSA: the modulus without leading zero bytes. EC: the DER OCTET STRING of the
// uncompressed point, each coordinate padded to the curve's size. Nothing for
// any other key, for no key, and for a coordinate too long for its curve.
std::optional<KeySearch> key_search_for(const std::optional<PublicKey>& key);

// CKA_CLASS = CKO_PRIVATE_KEY, then the search attribute.
pkcs11::AttributeTemplate private_key_template(const KeySearch& search);
// CKA_CLASS = CKO_PUBLIC_KEY, CKA_KEY_TYPE = CKK_EC, then the search attribute:
// the public half of a pair on tokens that keep no point with the private key.
pkcs11::AttributeTemplate ec_public_key_template(const KeySearch& search);
// CKA_CLASS = CKO_PRIVATE_KEY, CKA_KEY_TYPE = CKK_EC, CKA_ID = `id`.
pkcs11::AttributeTemplate ec_private_key_by_id_template(const Bytes& id);
