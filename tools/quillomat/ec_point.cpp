/*
 * Maps each supported curve to its OpenSSL identifier, display name, DER object identifier and
 * field size, and converts between EcPublicKey coordinates and the uncompressed point.
 * uncompressed_point writes 04 and then each coordinate padded to the field size. decode_ec_point
 * unwraps the OCTET STRING and checks its size and the 04 prefix. It then has OpenSSL confirm that
 * the point lies on the curve and splits it into x and y.
 */
#include "ec_point.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "der.h"
#include "der_writer.h"

namespace {

int nid_of(Curve curve)
{
    switch (curve) {
    case Curve::P224: return NID_secp224r1;
    case Curve::P256: return NID_X9_62_prime256v1;
    case Curve::P384: return NID_secp384r1;
    case Curve::P521: return NID_secp521r1;
    }
    // This is reached only for a value outside the named enumerators.
    return NID_undef;
}

const char* name_of(Curve curve)
{
    switch (curve) {
    case Curve::P224: return "P-224";
    case Curve::P256: return "P-256";
    case Curve::P384: return "P-384";
    case Curve::P521: return "P-521";
    }
    return "?";
}

// The content of a DER OCTET STRING that fills `value` exactly.
Result<Bytes> octet_string_content(const Bytes& value)
{
    // This first check gives a plainer error than the header reader when the value is not an OCTET
    // STRING at all.
    if (value.size() < 2 || value[0] != 0x04)
        return Error{"the EC point is not a DER OCTET STRING"};
    const der::Header h = der::read_header(value, 0, der::Rules::der);
    // A length running past the value and content ending before it both mean the string does not
    // fill the value, so content_truncated is sorted here before the other faults.
    if (h.fault == der::HeaderFault::content_truncated || (h.ok() && h.content + h.length != value.size()))
        return Error{"the EC point's OCTET STRING does not fill the value"};
    if (!h.ok())
        return Error{"the EC point's OCTET STRING has a malformed length"};
    // The content runs from h.content to the end, and the check above made that exactly h.length
    // bytes.
    return Bytes(value.begin() + static_cast<std::ptrdiff_t>(h.content), value.end());
}

}  // namespace

Bytes curve_params(Curve curve)
{
    switch (curve) {
    case Curve::P224: return der_writer::oid({1, 3, 132, 0, 33});
    case Curve::P256: return der_writer::oid({1, 2, 840, 10045, 3, 1, 7});
    case Curve::P384: return der_writer::oid({1, 3, 132, 0, 34});
    case Curve::P521: return der_writer::oid({1, 3, 132, 0, 35});
    }
    return {};
}

std::size_t curve_field_bytes(Curve curve)
{
    switch (curve) {
    case Curve::P224: return 28;
    case Curve::P256: return 32;
    case Curve::P384: return 48;
    case Curve::P521: return 66;
    }
    return 0;
}

Result<Bytes> uncompressed_point(const EcPublicKey& key)
{
    const std::size_t n = curve_field_bytes(key.curve);
    auto padded = [n](const Bytes& c, Bytes& out) {
        // Leading zeros are dropped first, so a 33-byte coordinate with a zero first byte still
        // fits P-256's 32 bytes; shorter ones get zeros in front.
        const Bytes digits = without_leading_zeros(c);
        if (digits.size() > n)
            return false;
        out.insert(out.end(), n - digits.size(), 0x00);
        out.insert(out.end(), digits.begin(), digits.end());
        return true;
    };
    // For P-256 the result is 1 + 32 + 32 = 65 bytes.
    Bytes point{0x04};
    if (!padded(key.x, point) || !padded(key.y, point))
        return Error{std::string("an EC coordinate is longer than the field of ") + name_of(key.curve)};
    return point;
}

Result<EcPublicKey> decode_ec_point(const Bytes& value, Curve curve)
{
    auto content = octet_string_content(value);
    if (!content.ok())
        return content.error();
    const Bytes& point = *content;
    const std::size_t n = curve_field_bytes(curve);
    // For P-256 the content must be 65 bytes starting with 04, so compressed forms and other
    // curves' sizes are refused.
    if (point.size() != 1 + 2 * n || point[0] != 0x04)
        return Error{std::string("the EC point is not an uncompressed point on ") + name_of(curve)};

    // oct2point refuses coordinates at or above the prime and points off the curve.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid_of(curve)),
                                                              EC_GROUP_free);
    if (!group)
        return Error{std::string("OpenSSL does not know the curve ") + name_of(curve)};
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
    // The null context argument leaves OpenSSL to manage its own temporaries for this check.
    if (!p || EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) != 1)
        return Error{std::string("the EC point does not lie on ") + name_of(curve)};

    // Once the point is accepted, x and y are copied from the bytes as given, each exactly n long.
    auto mid = point.begin() + 1 + static_cast<std::ptrdiff_t>(n);
    return EcPublicKey{curve, Bytes(point.begin() + 1, mid), Bytes(mid, point.end())};
}
