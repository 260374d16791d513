// Fuzzes the PEM reader and the outer form of a bundle file. Besides "no
// crash", it checks that the reader gives the same block as the plain
// reference reader, that the block is no more than the input could hold, and
// that a bundle file is PEM exactly when it carries the PKCS7 marker.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bundle_file.h"
#include "pem.h"
#include "pem_reference.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "oracle failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto got = pem_first_block(text);
    auto want = testing_support::pem_reference::first_block(text);
    check(got.has_value() == want.has_value(), "the reader and the reference disagree on whether a block decodes");
    if (got) {
        check(got->label == want->label, "the reader and the reference disagree on the label");
        check(got->content == want->content, "the reader and the reference disagree on the content");
        check(text.find("-----BEGIN " + got->label + "-----") != std::string_view::npos,
              "the label is not that of a BEGIN line of the input");
        check(got->content.size() <= size / 4 * 3, "more content than the input's Base64 could hold");
    }

    const Bytes file(data, data + size);
    auto bundle = bundle_from_file_bytes(file);
    if (text.find("-----BEGIN PKCS7-----") == std::string_view::npos) {
        check(bundle && *bundle == file, "a file without the marker does not stand as it is");
    } else {
        check(bundle.has_value() == got.has_value(), "a file with the marker is not read as PEM");
        if (bundle)
            check(*bundle == got->content, "a PEM file's bundle is not its first block's content");
    }
    return 0;
}
