#include "ber2der.h"

#include "der.h"

#include <optional>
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
            const der::Header h = der::read_header(ber.first(end), pos, der::Rules::ber);
            if (!h.ok() || !h.shortest_length()) return false;
            if (h.constructed && (depth >= ber_max_depth || !canonical(h.content, h.content + h.length, depth + 1)))
                return false;
            pos = h.content + h.length;
        }
        return true;
    }

    // The identifier and length octets of the element at `pos`, checked
    // against `end`, the end of the data the element may use.
    Result<der::Header> header(std::size_t pos, std::size_t end) const
    {
        der::Header h = der::read_header(ber.first(end), pos, der::Rules::ber);
        switch (h.fault) {
        case der::HeaderFault::none: return h;
        case der::HeaderFault::nothing_left: return after_end;
        case der::HeaderFault::length_too_long: return Error{"ber2der: BER tag length too long"};
        case der::HeaderFault::length_negative: return Error{"ber2der: BER tag length is negative"};
        case der::HeaderFault::length_leading_zero: return Error{"ber2der: BER tag length has leading zero"};
        case der::HeaderFault::content_truncated:
            return Error{"ber2der: BER tag length is more than available data"};
        case der::HeaderFault::indefinite_primitive:
            return Error{"ber2der: Indefinite form tag must have constructed encoding"};
        default: return end_reached;  // the identifier or length octets are cut short
        }
    }

    // Re-encodes the element at `pos` onto `out`; `end` bounds the data the
    // element may use (its parent's content), `depth` counts the constructed
    // elements around it. Gives the position after the element. Without
    // `out` it only finds that position, reading no more than it needs to.
    Result<std::size_t> element(std::size_t pos, std::size_t end, int depth, Bytes* out) const
    {
        auto h = header(pos, end);
        if (!h.ok()) return h.error();
        if (out) out->insert(out->end(), ber.begin() + pos, ber.begin() + h->tag_end);
        if (!h->constructed) {
            if (out) {
                put_length(*out, h->length);
                out->insert(out->end(), ber.begin() + h->content, ber.begin() + h->content + h->length);
            }
            return h->content + h->length;
        }
        if (depth >= ber_max_depth)
            return Error{"ber2der: BER nesting too deep (more than " + std::to_string(ber_max_depth) + " levels)"};

        // Content that is DER already is copied whole: re-encoding it level by
        // level would copy each byte once for every element around it.
        if (!h->indefinite &&
            (!out || (h->shortest_length() && canonical(h->content, h->content + h->length, depth + 1)))) {
            if (out) out->insert(out->end(), ber.begin() + h->tag_end, ber.begin() + h->content + h->length);
            return h->content + h->length;
        }

        Bytes inner;
        auto after = children(*h, end, depth, out ? &inner : nullptr, [](std::size_t, std::size_t) {});
        if (!after.ok()) return after;
        if (out) {
            put_length(*out, inner.size());
            out->insert(out->end(), inner.begin(), inner.end());
        }
        return after;
    }

    // The position after the element at `pos` when it and every element
    // inside it have definite lengths; nothing otherwise.
    std::optional<std::size_t> definite(std::size_t pos, std::size_t end, int depth) const
    {
        auto h = header(pos, end);
        if (!h.ok() || h->indefinite) return std::nullopt;
        const std::size_t content_end = h->content + h->length;
        if (h->constructed) {
            if (depth >= ber_max_depth) return std::nullopt;
            for (std::size_t p = h->content; p < content_end;) {
                auto next = definite(p, content_end, depth + 1);
                if (!next) return std::nullopt;
                p = *next;
            }
        }
        return content_end;
    }

    // Takes the elements inside the constructed element of header `h` in
    // turn, re-encoding each onto `out` when it is given, and tells `each`
    // where each one stands. Gives the position after the content, end of
    // contents included.
    template <class Each>
    Result<std::size_t> children(const der::Header& h, std::size_t end, int depth, Bytes* out, Each&& each) const
    {
        std::size_t pos = h.content;
        if (!h.indefinite) {
            const std::size_t content_end = pos + h.length;
            while (pos < content_end) {
                auto next = element(pos, content_end, depth + 1, out);
                if (!next.ok()) return next;
                each(pos, *next);
                pos = *next;
            }
            return pos;
        }
        if (pos >= end) return after_end;
        // Two zero bytes right away close an empty element.
        if (!(end - pos >= 2 && end_of_contents(pos))) {
            for (;;) {
                auto next = element(pos, end, depth + 1, out);
                if (!next.ok()) return next;
                each(pos, *next);
                pos = *next;
                if (end - pos < 2) return invalid_format;
                if (end_of_contents(pos)) break;
            }
        }
        return pos + 2;
    }
};

}  // namespace

Result<Bytes> ber2der(std::span<const std::uint8_t> ber)
{
    Bytes out;
    auto end = Converter{ber}.element(0, ber.size(), 0, &out);
    if (!end.ok()) return end.error();
    return out;
}

Result<std::vector<std::span<const std::uint8_t>>> ber_children(std::span<const std::uint8_t> ber)
{
    const Converter c{ber};
    auto h = c.header(0, ber.size());
    if (!h.ok()) return h.error();
    std::vector<std::span<const std::uint8_t>> found;
    if (!h->constructed) return found;
    auto end = c.children(*h, ber.size(), 0, nullptr,
                          [&](std::size_t from, std::size_t to) { found.push_back(ber.subspan(from, to - from)); });
    if (!end.ok()) return end.error();
    return found;
}

bool definite_lengths(std::span<const std::uint8_t> ber)
{
    return Converter{ber}.definite(0, ber.size(), 0).has_value();
}
