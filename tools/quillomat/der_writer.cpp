/*
 * Builds DER encodings from the inside out. Each helper returns one finished element, and sequence
 * and set join parts that are already encoded as their content, so nesting is written by passing
 * inner results outward. Every length goes through append_length in its shortest form.
 */
#include "der_writer.h"

namespace der_writer {

namespace {

// Below 128 the length takes one byte; otherwise it is 0x80 plus the byte count, then the
// big-endian bytes, so 300 gives 82 01 2C.
void append_length(Bytes& out, std::size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    Bytes digits;
    for (; n > 0; n >>= 8)
        digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

Bytes joined(std::uint8_t identifier, std::initializer_list<Bytes> parts)
{
    Bytes content;
    for (const auto& p : parts)
        content.insert(content.end(), p.begin(), p.end());
    return element(identifier, content);
}

void append_base128(Bytes& out, std::uint64_t v)
{
    // The last base-128 digit has its top bit clear and the earlier ones have it set, so 840 gives
    // 86 48 and 0 gives a single 00.
    Bytes digits{static_cast<std::uint8_t>(v & 0x7F)};
    for (v >>= 7; v > 0; v >>= 7)
        digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), digits.begin(), digits.end());
}

}  // namespace

Bytes element(std::uint8_t identifier, const Bytes& content)
{
    Bytes out{identifier};
    append_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes sequence(std::initializer_list<Bytes> parts) { return joined(0x30, parts); }
Bytes set(std::initializer_list<Bytes> parts) { return joined(0x31, parts); }

Bytes unsigned_integer(const Bytes& magnitude)
{
    Bytes content = without_leading_zeros(magnitude);
    // An empty magnitude becomes 02 01 00, and a magnitude of 80 becomes 02 02 00 80.
    if (content.empty() || (content[0] & 0x80))
        content.insert(content.begin(), 0x00);
    return element(0x02, content);
}

Bytes small_integer(unsigned value)
{
    Bytes magnitude;
    // Zero leaves the magnitude empty, which unsigned_integer turns into INTEGER 0.
    for (; value > 0; value >>= 8)
        magnitude.insert(magnitude.begin(), static_cast<std::uint8_t>(value & 0xFF));
    return unsigned_integer(magnitude);
}

Bytes oid(std::initializer_list<std::uint32_t> arcs)
{
    Bytes content;
    auto it = arcs.begin();
    std::uint64_t first = it != arcs.end() ? *it++ : 0;
    std::uint64_t second = it != arcs.end() ? *it++ : 0;
    // The first two arcs share one subidentifier, so 1.2 becomes 1*40+2 = 42.
    append_base128(content, first * 40 + second);
    for (; it != arcs.end(); ++it)
        append_base128(content, *it);
    return element(0x06, content);
}

Bytes null() { return Bytes{0x05, 0x00}; }
Bytes octet_string(const Bytes& content) { return element(0x04, content); }

Bytes bit_string(const Bytes& content)
{
    // The leading 00 is the count of unused bits in the last byte.
    Bytes c{0x00};
    c.insert(c.end(), content.begin(), content.end());
    return element(0x03, c);
}

Bytes printable_string(std::string_view text) { return element(0x13, to_bytes(text)); }
Bytes utf8_string(std::string_view text) { return element(0x0C, to_bytes(text)); }

}  // namespace der_writer
