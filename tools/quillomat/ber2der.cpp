#include "ber2der.h"

#include <string>

namespace {

const Error end_reached{"ber2der: cannot move offset forward, end of ber data reached"};
const Error after_end{"ber2der: offset is after end of ber data"};
const Error invalid_format{"ber2der: Invalid BER format"};

void put_length(Bytes& out, std::size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    std::uint8_t digits[sizeof n];
    int count = 0;
    for (; n != 0; n >>= 8) digits[count++] = static_cast<std::uint8_t>(n);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) out.push_back(digits[--count]);
}

struct Converter {
    std::span<const std::uint8_t> ber;

    bool end_of_contents(std::size_t pos) const { return ber[pos] == 0 && ber[pos + 1] == 0; }

    // True when the elements in [pos, end) are already DER as written here
    // (definite lengths in their shortest form, within the nesting bound), so
    // that they come out unchanged. Anything else, errors included, is false
    // and left to `element`, which then re-encodes it or names the fault.
    bool canonical(std::size_t pos, std::size_t end, int depth) const
    {
        while (pos < end) {
            const std::uint8_t first = ber[pos++];
            if (pos >= end) return false;
            if ((first & 0x1F) == 0x1F) {
                while (ber[pos] & 0x80)
                    if (++pos >= end) return false;
                if (++pos >= end) return false;
            }
            const std::uint8_t l = ber[pos++];
            std::size_t length = l;
            if (l == 0x80) return false;
            if (l > 0x80) {
                const std::size_t count = l & 0x7F;
                if (count > 4 || count > end - pos || ber[pos] == 0) return false;
                if (count == 4 && ber[pos] > 0x7F) return false;
                length = 0;
                for (std::size_t i = 0; i < count; ++i) length = (length << 8) | ber[pos++];
                if (length < 0x80) return false;
            }
            if (length > end - pos) return false;
            if ((first & 0x20) != 0 && (depth >= ber_max_depth || !canonical(pos, pos + length, depth + 1)))
                return false;
            pos += length;
        }
        return true;
    }

    // Re-encodes the element at `pos` onto `out`; `end` bounds the data the
    // element may use (its parent's content), `depth` counts the constructed
    // elements around it. Gives the position after the element.
    Result<std::size_t> element(std::size_t pos, std::size_t end, int depth, Bytes& out) const
    {
        if (pos >= end) return after_end;
        const std::size_t tag_start = pos;
        const std::uint8_t first = ber[pos++];
        if (pos >= end) return end_reached;
        if ((first & 0x1F) == 0x1F) {
            while (ber[pos] & 0x80)
                if (++pos >= end) return end_reached;
            if (++pos >= end) return end_reached;
        }
        const std::size_t tag_end = pos;
        const bool constructed = (first & 0x20) != 0;

        const std::uint8_t l = ber[pos++];
        std::size_t length = 0;
        bool indefinite = false;
        if (l > 0x80) {
            const std::size_t count = l & 0x7F;
            if (count > 4) return Error{"ber2der: BER tag length too long"};
            if (pos >= end) return end_reached;
            if (count == 4 && ber[pos] > 0x7F) return Error{"ber2der: BER tag length is negative"};
            if (ber[pos] == 0) return Error{"ber2der: BER tag length has leading zero"};
            if (count > end - pos) return end_reached;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | ber[pos++];
        } else if (l == 0x80) {
            indefinite = true;
        } else {
            length = l;
        }
        if (length > end - pos) return Error{"ber2der: BER tag length is more than available data"};
        if (indefinite && !constructed)
            return Error{"ber2der: Indefinite form tag must have constructed encoding"};

        out.insert(out.end(), ber.begin() + tag_start, ber.begin() + tag_end);
        if (!constructed) {
            put_length(out, length);
            out.insert(out.end(), ber.begin() + pos, ber.begin() + pos + length);
            return pos + length;
        }
        if (depth >= ber_max_depth)
            return Error{"ber2der: BER nesting too deep (more than " + std::to_string(ber_max_depth) + " levels)"};

        // Content that is DER already is copied whole: re-encoding it level by
        // level would copy each byte once for every element around it.
        if (!indefinite && (l < 0x80 || length >= 0x80) && canonical(pos, pos + length, depth + 1)) {
            out.insert(out.end(), ber.begin() + tag_end, ber.begin() + pos + length);
            return pos + length;
        }

        Bytes inner;
        if (!indefinite) {
            const std::size_t content_end = pos + length;
            while (pos < content_end) {
                auto next = element(pos, content_end, depth + 1, inner);
                if (!next.ok()) return next;
                pos = *next;
            }
        } else {
            if (pos >= end) return after_end;
            // Two zero bytes right away close an empty element.
            if (!(end - pos >= 2 && end_of_contents(pos))) {
                for (;;) {
                    auto next = element(pos, end, depth + 1, inner);
                    if (!next.ok()) return next;
                    pos = *next;
                    if (end - pos < 2) return invalid_format;
                    if (end_of_contents(pos)) break;
                }
            }
            pos += 2;
        }
        put_length(out, inner.size());
        out.insert(out.end(), inner.begin(), inner.end());
        return pos;
    }
};

}  // namespace

Result<Bytes> ber2der(std::span<const std::uint8_t> ber)
{
    Bytes out;
    auto end = Converter{ber}.element(0, ber.size(), 0, out);
    if (!end.ok()) return end.error();
    return out;
}
