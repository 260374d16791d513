#pragma once
// Named curves and their points as PKCS#11 and X.509 carry them: the curve's
// DER object identifier (CKA_EC_PARAMS) and the uncompressed point, which
// CKA_EC_POINT wraps in a DER OCTET STRING.

#include <cstddef>

#include "bytes.h"
#include "error.h"
#include "public_key.h"

// The DER encoding of the curve's object identifier.
Bytes curve_params(Curve curve);
// Bytes of one coordinate: the size of the curve's field.
std::size_t curve_field_bytes(Curve curve);

// 04, x, y, each coordinate left-padded to the field size; an error when a
// coordinate is longer than the field.
Result<Bytes> uncompressed_point(const EcPublicKey& key);

// A CKA_EC_POINT value: a DER OCTET STRING holding an uncompressed point that
// lies on `curve`, both coordinates below the field's prime.
Result<EcPublicKey> decode_ec_point(const Bytes& value, Curve curve);
