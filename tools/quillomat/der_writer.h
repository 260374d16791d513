#pragma once
// A small DER writer for the few element types that a certificate request and
// an ECDSA signature need. Every length is written in its shortest form.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "bytes.h"

namespace der_writer {

// Identifier, length and content.
Bytes element(std::uint8_t identifier, const Bytes& content);
// The parts' encodings, one after another, as a SEQUENCE or SET content.
Bytes sequence(std::initializer_list<Bytes> parts);
Bytes set(std::initializer_list<Bytes> parts);

// An INTEGER from an unsigned big-endian magnitude: leading zero bytes dropped,
// one zero byte put back when the top bit would read as a sign.
Bytes unsigned_integer(const Bytes& magnitude);
Bytes small_integer(unsigned value);
// An OBJECT IDENTIFIER from its arcs (written for constants only: at least two
// arcs, the first below 3).
Bytes oid(std::initializer_list<std::uint32_t> arcs);
Bytes null();
Bytes octet_string(const Bytes& content);
// A BIT STRING with no unused bits.
Bytes bit_string(const Bytes& content);
Bytes printable_string(std::string_view text);
Bytes utf8_string(std::string_view text);

}  // namespace der_writer
