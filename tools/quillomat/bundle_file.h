#pragma once
// The outer form of a bundle file: PEM armour or the bytes as they are.

#include <optional>

#include "bytes.h"

// The bundle bytes of a file's content; nothing when the file says it is PEM
// but holds no block that decodes.
std::optional<Bytes> bundle_from_file_bytes(const Bytes& file);
