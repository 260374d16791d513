#pragma once
// The attribute that finds a certificate's private key on the token.

#include <optional>
#include <string>

#include "bytes.h"
#include "cryptoki.h"
#include "error.h"
#include "public_key.h"
#include "pkcs11_module.h"

struct KeySearch {
    CK_ATTRIBUTE_TYPE type;  // CKA_MODULUS or CKA_EC_POINT
    Bytes value;
    std::string kind;        // "RSA" or "ECDSA", for the log
};

// RSA: the modulus without leading zero bytes. EC: the DER OCTET STRING of the
// uncompressed point, each coordinate padded to the curve's size. An error for
// a coordinate too long for its curve.
Result<KeySearch> key_search_of(const PublicKey& key);
// The same, but nothing for no key and for any error.
std::optional<KeySearch> key_search_for(const std::optional<PublicKey>& key);

// CKA_CLASS = CKO_PUBLIC_KEY, CKA_KEY_TYPE, then for RSA the search attribute
// and CKA_PUBLIC_EXPONENT without leading zeros, for EC CKA_EC_PARAMS and the
// search attribute: the whole public key, as the request signer finds it.
Result<pkcs11::AttributeTemplate> public_key_template(const PublicKey& key);

// CKA_CLASS = CKO_PRIVATE_KEY, then the search attribute.
pkcs11::AttributeTemplate private_key_template(const KeySearch& search);
// CKA_CLASS = CKO_PUBLIC_KEY, CKA_KEY_TYPE = CKK_EC, then the search attribute:
// the public half of a pair on tokens that keep no point with the private key.
pkcs11::AttributeTemplate ec_public_key_template(const KeySearch& search);
// CKA_CLASS = CKO_PRIVATE_KEY, CKA_KEY_TYPE = CKK_EC, CKA_ID = `id`.
pkcs11::AttributeTemplate ec_private_key_by_id_template(const Bytes& id);
