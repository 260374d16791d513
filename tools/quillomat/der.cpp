/*
 * Reads BER or DER element headers with every length checked against the bytes left, and builds a
 * DER reader on top of them. Reader::read turns a header fault into an error text and moves past
 * the element. The identifier-checked reads, read_into and enter all build on it, and each entered
 * reader carries its depth, so nesting stops at max_depth. The content checks test INTEGER and
 * OBJECT IDENTIFIER encodings for minimal form.
 */
#include "der.h"

#include <cstdio>
#include <string>

namespace der {

namespace {

Error fail(const char* text) { return Error{std::string("der: ") + text}; }

}  // namespace

Header read_header(Span d, std::size_t pos, Rules rules)
{
    const bool strict = rules == Rules::der;
    Header h;
    // Each fault returns the header as filled so far, with the fault set.
    auto fault = [&h](HeaderFault f) {
        h.fault = f;
        return h;
    };
    if (pos >= d.size()) return fault(HeaderFault::nothing_left);

    std::size_t p = pos;
    h.first = d[p++];
    // Bit 0x20 marks a constructed element; in the low five bits, 0x1F means the tag number
    // follows in more identifier bytes.
    h.constructed = (h.first & 0x20) != 0;
    h.number = h.first & 0x1F;
    if (h.number == 0x1F) {
        // High-tag-number form: base 128; DER wants the fewest bytes, at most 28 bits.
        std::uint32_t n = 0;
        int count = 0;
        for (;;) {
            if (p >= d.size()) return fault(HeaderFault::identifier_truncated);
            const std::uint8_t b = d[p++];
            if (strict) {
                // A first byte of 0x80 would be a leading zero digit in base 128.
                if (count == 0 && b == 0x80) return fault(HeaderFault::tag_not_minimal);
                if (++count > 4) return fault(HeaderFault::tag_too_large);
            }
            n = (n << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        // Numbers below 31 fit in the first byte, so under DER the long form for them is not
        // minimal.
        if (strict && n < 0x1F) return fault(HeaderFault::tag_not_minimal);
        h.number = n;
    }
    h.tag_end = p;

    if (p >= d.size()) return fault(HeaderFault::length_truncated);
    const std::uint8_t l = d[p++];
    // A lone 0x80 is the indefinite form, which BER allows only on constructed elements; the
    // length then stays 0.
    if (l == 0x80) {
        if (strict) return fault(HeaderFault::indefinite);
        if (!h.constructed) return fault(HeaderFault::indefinite_primitive);
        h.indefinite = true;
    } else if (l > 0x80) {
        // The low seven bits count the length bytes that follow; for example, 82 01 2C is a length
        // of 300.
        const std::size_t count = l & 0x7F;
        if (count > 4) return fault(HeaderFault::length_too_long);
        if (p >= d.size()) return fault(HeaderFault::length_truncated);
        if (!strict) {
            // Under BER, a four-byte length whose top bit is set is refused, which keeps a length
            // below 2^31.
            if (count == 4 && d[p] > 0x7F) return fault(HeaderFault::length_negative);
            if (d[p] == 0) return fault(HeaderFault::length_leading_zero);
        }
        if (count > d.size() - p) return fault(HeaderFault::length_truncated);
        if (d[p] == 0) return fault(HeaderFault::length_leading_zero);
        for (std::size_t i = 0; i < count; ++i) h.length = (h.length << 8) | d[p++];
        // For example, 81 05 is refused under DER, because 05 fits the short form.
        if (strict && h.length < 0x80) return fault(HeaderFault::length_not_minimal);
    } else {
        h.length = l;
        h.short_length = true;
    }
    // Subtracting from the size, rather than adding to p, keeps the comparison from overflowing.
    if (h.length > d.size() - p) return fault(HeaderFault::content_truncated);
    h.content = p;
    return h;
}

Result<Element> Reader::read()
{
    const Header h = read_header(data_, pos_, Rules::der);
    switch (h.fault) {
    case HeaderFault::none: break;
    case HeaderFault::nothing_left: return fail("data truncated: element expected");
    case HeaderFault::identifier_truncated: return fail("data truncated in identifier octets");
    case HeaderFault::tag_not_minimal: return fail("non-minimal tag number");
    case HeaderFault::tag_too_large: return fail("tag number too large");
    case HeaderFault::length_truncated: return fail("data truncated in length octets");
    case HeaderFault::indefinite: return fail("indefinite length (not DER)");
    case HeaderFault::length_too_long: return fail("length too large");
    case HeaderFault::content_truncated: return fail("data truncated: length exceeds the data left");
    // Under DER rules only length_leading_zero and length_not_minimal reach here, since the
    // BER-only faults cannot arise.
    default: return fail("non-minimal length");  // a leading zero or the long form below 128
    }

    Element e;
    e.tag_class = h.first & 0xC0;
    e.constructed = h.constructed;
    e.number = h.number;
    e.content = data_.subspan(h.content, h.length);
    // The whole span runs from the identifier byte to the end of the content, so whole[0] is the
    // first identifier byte.
    e.whole = data_.subspan(pos_, h.content + h.length - pos_);
    pos_ = h.content + h.length;
    return e;
}

Result<Element> Reader::read(std::uint8_t identifier, const char* what)
{
    const std::size_t start = pos_;
    auto e = read();
    if (!e.ok()) return Error{e.error().message + " (" + what + ")"};
    if (!e->is(identifier)) {
        // On a mismatch the position goes back so the caller can try another read; a failed read()
        // never moves it.
        pos_ = start;
        char text[96];
        // The text shows only the first identifier byte, even for a multi-byte tag.
        std::snprintf(text, sizeof text, "der: %s expected, found identifier 0x%02X", what, e->whole[0]);
        return Error{text};
    }
    return e;
}

Result<Reader> Reader::read_into(std::uint8_t identifier, const char* what)
{
    auto e = read(identifier, what);
    if (!e.ok()) return e.error();
    return enter(*e);
}

bool Reader::next_is(std::uint8_t identifier) const
{
    // A copy reads ahead, so this reader's position stays unchanged; a malformed next element
    // gives false.
    Reader probe = *this;
    auto e = probe.read();
    return e.ok() && e->is(identifier);
}

Result<Reader> Reader::enter(const Element& e) const
{
    if (!e.constructed) return fail("constructed element expected");
    // A reader made at depth 0 can enter up to 32 levels before this refuses.
    if (depth_ >= max_depth)
        return Error{"der: nesting too deep (more than " + std::to_string(max_depth) + " levels)"};
    return Reader(e.content, depth_ + 1);
}

Status check_integer(Span c)
{
    if (c.empty()) return fail("empty INTEGER");
    // For example, 00 7F and FF 80 waste their first byte, while 00 80 needs it to stay positive.
    if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80)))
        return fail("non-minimal INTEGER");
    return Status::success();
}

Status check_oid(Span c)
{
    if (c.empty()) return fail("empty OBJECT IDENTIFIER");
    // Each subidentifier ends on a byte with the top bit clear, so a set top bit at the end means
    // the last one is cut off.
    if (c.back() & 0x80) return fail("truncated OBJECT IDENTIFIER");
    bool start = true;
    for (std::uint8_t b : c) {
        // A 0x80 opening a subidentifier is a leading zero digit in base 128.
        if (start && b == 0x80) return fail("non-minimal OBJECT IDENTIFIER");
        start = (b & 0x80) == 0;
    }
    return Status::success();
}

}  // namespace der
