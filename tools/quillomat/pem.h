#pragma once
// PEM armour (RFC 7468 text encoding) read the lenient way bundle files need:
// the first block that decodes wins, whatever its label.

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

struct PemBlock {
    std::string label;
    Bytes content;
};

// The first block of `text`, searched from its first byte, whose armour is
// whole and whose body decodes; a broken block is passed over. Nothing when
// no block decodes. Linear in the text's size, whatever its shape: the window
// reads the file on its own thread.
std::optional<PemBlock> pem_first_block(std::string_view text);
