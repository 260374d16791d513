#pragma once
// A small strict DER reader: one element at a time, every length checked
// against the data left, nesting bounded so hostile input cannot run deep.

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

namespace der {

using Span = std::span<const std::uint8_t>;

// Constructed levels a reader may enter; a bundle needs about ten.
inline constexpr int max_depth = 32;

// Single identifier bytes of the tags that the parsers look for.
enum : std::uint8_t {
    tag_integer = 0x02,
    tag_octet_string = 0x04,
    tag_oid = 0x06,
    tag_utf8_string = 0x0C,
    tag_numeric_string = 0x12,
    tag_printable_string = 0x13,
    tag_teletex_string = 0x14,
    tag_ia5_string = 0x16,
    tag_bmp_string = 0x1E,
    tag_sequence = 0x30,
    tag_set = 0x31,
    tag_context_0 = 0xA0,  // [0], constructed
};

struct Element {
    std::uint8_t tag_class = 0;     // top two bits of the first identifier byte
    bool constructed = false;
    std::uint32_t number = 0;       // tag number
    Span whole;                     // identifier, length and content
    Span content;

    // True when the element's identifier is exactly this one byte.
    bool is(std::uint8_t identifier) const { return number < 31 && whole[0] == identifier; }
};

class Reader {
public:
    explicit Reader(Span data, int depth = 0) : data_(data), depth_(depth) {}

    bool at_end() const { return pos_ >= data_.size(); }
    Span rest() const { return data_.subspan(pos_); }
    int depth() const { return depth_; }

    // Reads the next element and moves past it.
    Result<Element> read();
    // Reads the next element, which must have this identifier byte; `what`
    // names it in the error text.
    Result<Element> read(std::uint8_t identifier, const char* what);
    // The next element's identifier byte when it is a one-byte identifier.
    bool next_is(std::uint8_t identifier) const;

    // A reader over a constructed element's content, one level deeper.
    Result<Reader> enter(const Element& e) const;

private:
    Span data_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Content checks for the primitive types that the parsers read.
Status check_integer(Span content);
Status check_oid(Span content);

}  // namespace der
