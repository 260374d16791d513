#pragma once
// Byte strings and their text forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An unsigned big-endian integer's bytes less its leading zero bytes.
Bytes without_leading_zeros(const Bytes& b);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex_lower(const Bytes& b);
