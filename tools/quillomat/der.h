#pragma once
// A small strict DER reader: one element at a time, every length checked
// against the data left, nesting bounded so hostile input cannot run deep.
// Its header reader also serves the BER re-encoder, under BER rules.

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

// How strictly a header is read: DER refuses what BER allows, namely
// indefinite lengths and tag numbers or lengths not in their fewest bytes.
enum class Rules { der, ber };

// Why a header could not be read.
enum class HeaderFault {
    none,
    nothing_left,          // no byte at the element's position
    identifier_truncated,  // the data ends inside the identifier octets
    tag_not_minimal,       // DER: a tag number not in its fewest bytes
    tag_too_large,         // DER: a tag number of more than 4 bytes
    length_truncated,      // the data ends before or inside the length octets
    length_too_long,       // more than 4 length bytes
    length_negative,       // BER: 4 length bytes, the first with its top bit set
    length_leading_zero,   // a long form whose first length byte is zero
    length_not_minimal,    // DER: the long form for a length below 128
    indefinite,            // DER: an indefinite length
    indefinite_primitive,  // BER: an indefinite length on a primitive element
    content_truncated,     // the length runs past the end of the data
};

// The identifier and length octets of one element. Positions count from the
// start of the data the header was read from.
struct Header {
    HeaderFault fault = HeaderFault::none;
    std::uint8_t first = 0;     // the first identifier byte
    bool constructed = false;
    std::uint32_t number = 0;   // tag number; a high one only under DER rules
    std::size_t tag_end = 0;    // after the identifier octets
    std::size_t content = 0;    // the first content byte
    std::size_t length = 0;     // of a definite content
    bool indefinite = false;
    bool short_length = false;  // written in one byte

    bool ok() const { return fault == HeaderFault::none; }
    // A definite length written in its fewest bytes.
    bool shortest_length() const { return !indefinite && (short_length || length >= 0x80); }
};

// Reads the header of the element at `pos`; the element may use `data` up to
// its end. Of several faults the first met is named: BER names a zero first
// length byte before a length cut short, DER after it.
Header read_header(Span data, std::size_t pos, Rules rules);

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

    // Reads the next element and moves past it.
    Result<Element> read();
    // Reads the next element, which must have this identifier byte; `what`
    // names it in the error text.
    Result<Element> read(std::uint8_t identifier, const char* what);
    // Reads the next element, which must have this identifier byte, and gives
    // a reader over its content, one level deeper.
    Result<Reader> read_into(std::uint8_t identifier, const char* what);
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
