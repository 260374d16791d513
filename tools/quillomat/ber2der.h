#pragma once
// BER to DER: the first element of the data re-encoded with definite lengths
// in their shortest form; identifier octets and primitive contents are copied
// unchanged, so DER input comes back byte for byte.

#include <cstdint>
#include <span>

#include "bytes.h"
#include "error.h"

// Constructed levels accepted; deeper input is refused so that the recursion
// stays far inside a 1 MiB thread stack.
inline constexpr int ber_max_depth = 32;

// Bytes after the first element are ignored.
Result<Bytes> ber2der(std::span<const std::uint8_t> ber);
