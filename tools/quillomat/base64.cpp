/*
 * Converts bytes to base64 text in the standard alphabet with "=" padding, and back. Encoding
 * packs each three bytes into 24 bits cut into four 6-bit alphabet indices and pads a last group
 * of one or two bytes. Decoding collects four values per group, skips line breaks, and returns
 * nothing on a bad character, misplaced padding or an unfinished group.
 */
#include "base64.h"

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of `alphabet`: 'A' gives 0, 'a' 26, '0' 52; any other character gives -1.
int value_of(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const Bytes& data)
{
    std::string out;
    // Four characters per started group of three bytes: 5 bytes reserve (7 / 3) * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte 0xFF gives v = 0xFF0000, indices 63 and 48, so "/w==".
    if (std::size_t rest = data.size() - i; rest > 0) {
        unsigned v = data[i] << 16;
        if (rest == 2)
            v |= data[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text)
{
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    unsigned quad[4];
    int n = 0;
    int padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // Padding only in the last two places of a quantum.
            if (n < 2)
                return std::nullopt;
            // Padding counts as the value zero, so the bit packing below stays the same.
            quad[n++] = 0;
            ++padding;
        } else {
            int v = value_of(c);
            if (v < 0 || padding > 0)
                return std::nullopt;
            quad[n++] = static_cast<unsigned>(v);
        }
        if (n == 4) {
            unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
            out.push_back(static_cast<std::uint8_t>(v >> 16));
            // Each "=" drops one trailing byte: "/w==" yields the single byte 0xFF.
            if (padding < 2)
                out.push_back(static_cast<std::uint8_t>(v >> 8));
            if (padding < 1)
                out.push_back(static_cast<std::uint8_t>(v));
            n = 0;
            if (padding > 0)
                padding = 3;  // nothing may follow a padded quantum
        }
    }
    // A group of fewer than four characters left at the end is refused.
    if (n != 0)
        return std::nullopt;
    return out;
}
