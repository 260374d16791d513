#include "key_match.h"

#include <algorithm>

std::size_t curve_coordinate_bytes(Curve curve)
{
    switch (curve) {
    case Curve::P224: return 28;
    case Curve::P256: return 32;
    case Curve::P384: return 48;
    case Curve::P521: return 66;
    }
    return 0;
}

namespace {

Bytes without_leading_zeros(const Bytes& b)
{
    auto first = std::find_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; });
    return Bytes(first, b.end());
}

// Left-pads to `size`; nothing when the number needs more.
std::optional<Bytes> padded(const Bytes& number, std::size_t size)
{
    Bytes digits = without_leading_zeros(number);
    if (digits.size() > size)
        return std::nullopt;
    Bytes out(size - digits.size(), 0);
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

std::optional<Bytes> ec_point_value(const EcPublicKey& key)
{
    std::size_t size = curve_coordinate_bytes(key.curve);
    auto x = padded(key.x, size);
    auto y = padded(key.y, size);
    if (size == 0 || !x || !y)
        return std::nullopt;
    std::size_t content = 1 + 2 * size;  // at most 133 on P-521
    Bytes out{0x04};
    if (content >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content));
    out.push_back(0x04);
    out.insert(out.end(), x->begin(), x->end());
    out.insert(out.end(), y->begin(), y->end());
    return out;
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
    auto point = ec_point_value(ec);
    if (!point)
        return std::nullopt;
    return KeySearch{CKA_EC_POINT, std::move(*point), "ECDSA"};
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
