#pragma once
// Base64 in the standard alphabet with "=" padding (RFC 4648, section 4).

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

std::string base64_encode(const Bytes& data);

// Carriage returns and line feeds are skipped anywhere; any other character
// outside the alphabet, or missing or misplaced padding, gives nothing.
std::optional<Bytes> base64_decode(std::string_view text);
