// Fuzzes the bundle parser. Besides "no crash", it checks what must hold for
// every input: the re-encoder's output is a fixed point, DER input comes back
// unchanged, and each certificate's bytes are bytes of the input or of its
// re-encoding, and re-encoded they are bytes of the re-encoded bundle.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ber2der.h"
#include "certificate.h"
#include "der.h"
#include "name_text.h"
#include "pkcs7.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "oracle failed: %s\n", what);
        std::abort();
    }
}

bool contains(der::Span hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// True when every element in `r` is DER: definite lengths in shortest form,
// children filling their parents exactly, within the nesting bound.
bool all_der(der::Reader r)
{
    while (!r.at_end()) {
        auto e = r.read();
        if (!e.ok()) return false;
        if (e->constructed) {
            auto inner = r.enter(*e);
            if (!inner.ok() || !all_der(*inner)) return false;
        }
    }
    return true;
}

// The size of the first element when it is DER throughout, else 0.
std::size_t der_prefix(der::Span data)
{
    der::Reader r(data);
    auto first = r.read();
    if (!first.ok()) return 0;
    if (first->constructed) {
        auto inner = r.enter(*first);
        if (!inner.ok() || !all_der(*inner)) return 0;
    }
    return first->whole.size();
}

bool valid_utf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes input(data, data + size);
    const der::Span in(input);

    auto der_bytes = ber2der(input);
    const std::size_t der_size = der_prefix(in);
    if (der_size > 0) {
        check(der_bytes.ok(), "DER input refused by the re-encoder");
        check(*der_bytes == Bytes(input.begin(), input.begin() + static_cast<long>(der_size)),
              "DER input does not come back byte for byte");
    }
    if (der_bytes.ok()) {
        auto again = ber2der(*der_bytes);
        check(again.ok() && *again == *der_bytes, "re-encoding the output changes it");
    } else {
        check(!der_bytes.error().message.empty(), "re-encoder error without text");
    }

    auto bundle = parse_bundle(input);
    if (bundle.ok()) {
        check(der_bytes.ok(), "a bundle parsed that the re-encoder refuses");
        for (const auto& c : *bundle) {
            check(contains(in, c.encoding) || contains(*der_bytes, c.encoding),
                  "certificate bytes are neither bytes of the input nor of its re-encoding");
            if (der_size > 0) check(contains(in.first(der_size), c.encoding), "certificate bytes changed in a DER bundle");
            auto cert_der = ber2der(c.encoding);
            check(cert_der.ok() && contains(*der_bytes, *cert_der),
                  "a certificate's re-encoding is not bytes of the re-encoded bundle");
            check(contains(*cert_der, c.subject_der), "subject bytes are not bytes of the certificate");
        }
    } else {
        check(!bundle.error().message.empty(), "bundle error without text");
    }

    // The pieces on their own, for inputs that are a certificate or a name.
    auto cert = parse_certificate(input);
    if (cert.ok()) check(cert->encoding == input, "certificate bytes changed");
    auto text = name_text(input);
    if (text.ok()) check(valid_utf8(*text), "name text is not valid UTF-8");
    return 0;
}
