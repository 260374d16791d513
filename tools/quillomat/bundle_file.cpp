/*
 * Gives the bundle bytes of a file: text holding a PKCS7 PEM header yields the content of the
 * first decoded block, and anything else comes back unchanged.
 */
#include "bundle_file.h"

#include <string_view>

#include "pem.h"

std::optional<Bytes> bundle_from_file_bytes(const Bytes& file)
{
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    if (text.find("-----BEGIN PKCS7-----") == std::string_view::npos)
        return file;
    auto block = pem_first_block(text);
    if (!block)
        return std::nullopt;
    return std::move(block->content);
}
