#include "key_match.h"

#include <algorithm>

#include "der_writer.h"
#include "ec_point.h"

namespace {

Bytes without_leading_zeros(const Bytes& b)
{
    auto first = std::find_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; });
    return Bytes(first, b.end());
}

}  // namespace

std::optional<KeySearch> key_search_for(const std::optional<PublicKey>& key)
{
    if (!key)
        return std::nullopt;
    if (const auto* rsa = std::get_if<RsaPublicKey>(&*key)) {
        return KeySearch{CKA_MODULUS, without_leading_zeros(rsa->modulus), "RSA"};
    }
    const auto& ec = std::get<EcPublicKey>(*key);
    auto point = uncompressed_point(ec);
    if (!point.ok())
        return std::nullopt;
    return KeySearch{CKA_EC_POINT, der_writer::octet_string(*point), "ECDSA"};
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
