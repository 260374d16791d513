#include "der.h"

#include <cstdio>
#include <string>

namespace der {

namespace {

Error fail(const char* text) { return Error{std::string("der: ") + text}; }

}  // namespace

Result<Element> Reader::read()
{
    Span d = data_;
    std::size_t p = pos_;
    if (p >= d.size()) return fail("data truncated: element expected");

    Element e;
    const std::uint8_t first = d[p++];
    e.tag_class = first & 0xC0;
    e.constructed = (first & 0x20) != 0;
    e.number = first & 0x1F;
    if (e.number == 0x1F) {
        // High-tag-number form: base 128, fewest bytes, at most 28 bits.
        std::uint32_t n = 0;
        int count = 0;
        for (;;) {
            if (p >= d.size()) return fail("data truncated in identifier octets");
            const std::uint8_t b = d[p++];
            if (count == 0 && b == 0x80) return fail("non-minimal tag number");
            if (++count > 4) return fail("tag number too large");
            n = (n << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        if (n < 0x1F) return fail("non-minimal tag number");
        e.number = n;
    }

    if (p >= d.size()) return fail("data truncated in length octets");
    const std::uint8_t l = d[p++];
    std::uint64_t length = l;
    if (l == 0x80) return fail("indefinite length (not DER)");
    if (l > 0x80) {
        const std::size_t count = l & 0x7F;
        if (count > 4) return fail("length too large");
        if (count > d.size() - p) return fail("data truncated in length octets");
        if (d[p] == 0) return fail("non-minimal length");
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | d[p++];
        if (length < 0x80) return fail("non-minimal length");
    }
    if (length > d.size() - p) return fail("data truncated: length exceeds the data left");

    e.content = d.subspan(p, static_cast<std::size_t>(length));
    e.whole = d.subspan(pos_, p - pos_ + static_cast<std::size_t>(length));
    pos_ = p + static_cast<std::size_t>(length);
    return e;
}

Result<Element> Reader::read(std::uint8_t identifier, const char* what)
{
    const std::size_t start = pos_;
    auto e = read();
    if (!e.ok()) return Error{e.error().message + " (" + what + ")"};
    if (!e->is(identifier)) {
        pos_ = start;
        char text[96];
        std::snprintf(text, sizeof text, "der: %s expected, found identifier 0x%02X", what, e->whole[0]);
        return Error{text};
    }
    return e;
}

bool Reader::next_is(std::uint8_t identifier) const
{
    Reader probe = *this;
    auto e = probe.read();
    return e.ok() && e->is(identifier);
}

Result<Reader> Reader::enter(const Element& e) const
{
    if (!e.constructed) return fail("constructed element expected");
    if (depth_ >= max_depth)
        return Error{"der: nesting too deep (more than " + std::to_string(max_depth) + " levels)"};
    return Reader(e.content, depth_ + 1);
}

Status check_integer(Span c)
{
    if (c.empty()) return fail("empty INTEGER");
    if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80)))
        return fail("non-minimal INTEGER");
    return Status::success();
}

Status check_oid(Span c)
{
    if (c.empty()) return fail("empty OBJECT IDENTIFIER");
    if (c.back() & 0x80) return fail("truncated OBJECT IDENTIFIER");
    bool start = true;
    for (std::uint8_t b : c) {
        if (start && b == 0x80) return fail("non-minimal OBJECT IDENTIFIER");
        start = (b & 0x80) == 0;
    }
    return Status::success();
}

}  // namespace der
