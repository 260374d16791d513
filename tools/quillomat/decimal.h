#pragma once
// Decimal integers as the command and event arguments carry them.

#include <cstdint>
#include <optional>
#include <string_view>

struct Decimal {
    bool negative = false;
    std::optional<std::uint64_t> magnitude;  // nothing when above the limit
};

// A sign where `sign_allowed`, then one digit or more and nothing else;
// nothing for any other text, however many digits stand before a stray byte.
std::optional<Decimal> parse_decimal(std::string_view text, bool sign_allowed, std::uint64_t limit);
