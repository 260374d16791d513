/*
 * Builds the PKCS#11 attribute templates that find a key on a token. key_search_of turns a public
 * key into the one attribute that matches its pair, and the template builders put that attribute
 * under a class and key type. key_search_for turns a missing key, or any error, into nothing.
 */
#include "key_match.h"

#include "der_writer.h"
#include "ec_point.h"

Result<KeySearch> key_search_of(const PublicKey& key)
{
    if (const auto* rsa = std::get_if<RsaPublicKey>(&key))
        return KeySearch{CKA_MODULUS, without_leading_zeros(rsa->modulus), "RSA"};
    // Any key that is not RSA is read as the EC alternative of the variant.
    auto point = uncompressed_point(std::get<EcPublicKey>(key));
    if (!point.ok())
        return point.error();
    // CKA_EC_POINT holds the point wrapped in a DER OCTET STRING, so the search value is wrapped
    // the same way to match byte for byte.
    return KeySearch{CKA_EC_POINT, der_writer::octet_string(*point), "ECDSA"};
}

std::optional<KeySearch> key_search_for(const std::optional<PublicKey>& key)
{
    if (!key)
        return std::nullopt;
    auto search = key_search_of(*key);
    if (!search.ok())
        return std::nullopt;
    return std::move(*search);
}

Result<pkcs11::AttributeTemplate> public_key_template(const PublicKey& key)
{
    auto search = key_search_of(key);
    if (!search.ok())
        return search.error();
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    // The RSA search value is the stripped modulus, so this template and a search made with
    // key_search_of carry the same bytes.
    if (const auto* rsa = std::get_if<RsaPublicKey>(&key)) {
        t.add_ulong(CKA_KEY_TYPE, CKK_RSA)
            .add_bytes(search->type, search->value)
            .add_bytes(CKA_PUBLIC_EXPONENT, without_leading_zeros(rsa->exponent));
        return t;
    }
    t.add_ulong(CKA_KEY_TYPE, CKK_EC)
        .add_bytes(CKA_EC_PARAMS, curve_params(std::get<EcPublicKey>(key).curve))
        .add_bytes(search->type, search->value);
    return t;
}

pkcs11::AttributeTemplate private_key_template(const KeySearch& search)
{
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(search.type, search.value);
    return t;
}

pkcs11::AttributeTemplate ec_public_key_template(const KeySearch& search)
{
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY).add_ulong(CKA_KEY_TYPE, CKK_EC).add_bytes(search.type, search.value);
    return t;
}

pkcs11::AttributeTemplate ec_private_key_by_id_template(const Bytes& id)
{
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_ulong(CKA_KEY_TYPE, CKK_EC).add_bytes(CKA_ID, id);
    return t;
}
