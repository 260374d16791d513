/*
 * Byte-string helpers; without_leading_zeros turns an all-zero or empty input into an empty
 * result, not a single zero byte.
 */
#include "bytes.h"

#include <algorithm>

Bytes without_leading_zeros(const Bytes& b)
{
    auto first = std::find_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; });
    return Bytes(first, b.end());
}

std::string to_hex_lower(const Bytes& b)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (std::uint8_t v : b) {
        // High nibble first, so 0x3A gives "3a".
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0x0F]);
    }
    return out;
}
