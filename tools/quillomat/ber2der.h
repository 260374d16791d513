#pragma once
// BER to DER: the first element of the data re-encoded with definite lengths
// in their shortest form; identifier octets and primitive contents are copied
// unchanged, so DER input comes back byte for byte.

#include <cstdint>
#include <span>
#include <vector>

#include "bytes.h"
#include "error.h"

// Constructed levels accepted; deeper input is refused so that the recursion
// stays far inside a 1 MiB thread stack.
inline constexpr int ber_max_depth = 32;

// Bytes after the first element are ignored.
Result<Bytes> ber2der(std::span<const std::uint8_t> ber);

// Where the elements inside the first element of `ber` stand in `ber`, in
// order: the input of each element that ber2der makes a child of the first.
// None when the first element is primitive. What lies inside each child is
// not looked at, beyond finding the end of an indefinite length.
Result<std::vector<std::span<const std::uint8_t>>> ber_children(std::span<const std::uint8_t> ber);

// True when the first element of `ber` and every element inside it have
// definite lengths.
bool definite_lengths(std::span<const std::uint8_t> ber);
