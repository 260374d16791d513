/*
 * Turns the keygen command's words into a PKCS#11 key-pair generation request. The usage letters
 * set which operations each half allows. The algorithm picks the mechanism, the key type and the
 * size or curve attribute. The same label and id go on both halves.
 */
#include "keygen_templates.h"

#include <cstdint>
#include <limits>

#include "decimal.h"
#include "ec_point.h"

KeyUsage usage_from_letters(std::string_view letters)
{
    KeyUsage u;
    u.encrypt = letters.find('e') != std::string_view::npos;
    u.sign = letters.find('s') != std::string_view::npos;
    u.wrap = letters.find('w') != std::string_view::npos;
    return u;
}

std::string label_from_id(const Bytes& id)
{
    std::uint64_t v = 0;
    // Each byte shifts in from the right, so bytes before the last 8 fall off the top; {0x01,
    // 0x02} gives "258".
    for (std::uint8_t b : id)
        v = (v << 8) | b;
    return std::to_string(v);
}

long long parse_key_size(std::string_view text)
{
    auto n = parse_decimal(text, true, std::numeric_limits<long long>::max());
    // A text that parse_decimal does not accept within the long long maximum gives 0, and so does
    // a magnitude that tests false.
    if (!n || !n->magnitude)
        return 0;
    const auto v = static_cast<long long>(*n->magnitude);
    // The magnitude is capped at the long long maximum, so negating it cannot overflow.
    return n->negative ? -v : v;
}

Bytes curve_params_by_name(std::string_view name)
{
    if (name == "P-256")
        return curve_params(Curve::P256);
    if (name == "P-384")
        return curve_params(Curve::P384);
    return {};
}

std::optional<KeygenRequest> keygen_request(std::string_view algorithm, std::string_view parameter,
                                            std::string_view usage, const Bytes& label, const Bytes& id)
{
    const bool rsa = algorithm == "RSA";
    if (!rsa && algorithm != "ECDSA")
        return std::nullopt;
    const KeyUsage u = usage_from_letters(usage);

    KeygenRequest r;
    r.public_template.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .add_bool(CKA_PRIVATE, false)
        .add_bool(CKA_TOKEN, true)
        .add_bool(CKA_ENCRYPT, u.encrypt)
        .add_bool(CKA_VERIFY, u.sign)
        .add_bool(CKA_WRAP, u.wrap)
        .add_bool(CKA_VERIFY_RECOVER, true)
        .add_bytes(CKA_LABEL, label)
        .add_bytes(CKA_ID, id);
    r.private_template.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .add_bool(CKA_PRIVATE, true)
        .add_bool(CKA_TOKEN, true)
        .add_bool(CKA_DECRYPT, u.encrypt)
        .add_bool(CKA_SIGN, u.sign)
        .add_bool(CKA_UNWRAP, u.wrap)
        .add_bytes(CKA_LABEL, label)
        .add_bytes(CKA_ID, id)
        // Some tokens default to keys whose secret half can be read out with the PIN.
        .add_bool(CKA_SENSITIVE, true)
        .add_bool(CKA_EXTRACTABLE, false);

    if (rsa) {
        r.mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
        // A negative size wraps to a huge one, which the module refuses.
        r.public_template.add_ulong(CKA_KEY_TYPE, CKK_RSA)
            .add_ulong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(parse_key_size(parameter)))
            .add_bytes(CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01});
        r.public_value = CKA_MODULUS;
    } else {
        r.mechanism = CKM_EC_KEY_PAIR_GEN;
        // An unknown curve name still yields a request, with empty CKA_EC_PARAMS.
        r.public_template.add_ulong(CKA_KEY_TYPE, CKK_EC).add_bytes(CKA_EC_PARAMS, curve_params_by_name(parameter));
        r.public_value = CKA_EC_POINT;
    }
    return r;
}
