/*
 * Reads an optional sign and decimal digits, keeping the value only while it stays at or under the
 * limit; past it the magnitude stays empty, yet the text still parses.
 */
#include "decimal.h"

std::optional<Decimal> parse_decimal(std::string_view text, bool sign_allowed, std::uint64_t limit)
{
    Decimal d;
    std::size_t i = 0;
    if (sign_allowed && i < text.size() && (text[i] == '+' || text[i] == '-'))
        d.negative = text[i++] == '-';
    if (i == text.size())
        return std::nullopt;
    std::uint64_t v = 0;
    bool fits = true;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Past the limit the digits are only checked.
        if (fits && (digit > limit || v > (limit - digit) / 10))
            fits = false;
        if (fits)
            v = v * 10 + digit;
    }
    if (fits)
        d.magnitude = v;
    return d;
}
