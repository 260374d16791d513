#pragma once
// A public key value: RSA (modulus and exponent) or EC (named curve and point).

#include <variant>

#include "bytes.h"

struct RsaPublicKey {
    Bytes modulus;   // unsigned big-endian
    Bytes exponent;  // unsigned big-endian
};

enum class Curve { P224, P256, P384, P521 };

struct EcPublicKey {
    Curve curve;
    Bytes x;  // unsigned big-endian
    Bytes y;
};

using PublicKey = std::variant<RsaPublicKey, EcPublicKey>;
