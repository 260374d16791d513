#pragma once
// The one-line text form of an X.501 Name, through which certificate names
// are compared: nine attribute types in a fixed order, other attributes and
// non-string values left out, so that names differing only there are equal.

#include <span>
#include <string>

#include "error.h"

// `name_der` is the whole Name element (tag and length included).
Result<std::string> name_text(std::span<const std::uint8_t> name_der);

// A value as the text form writes it: UTF-8 with invalid bytes as U+FFFD,
// special characters preceded by a backslash.
std::string escape_name_value(std::span<const std::uint8_t> value);
