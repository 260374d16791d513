/*
 * Percent-encodes text for a form body and joins name=value pairs with "&", producing the body
 * that post_form sends as application/x-www-form-urlencoded.
 */
#include "form_encoding.h"

std::string form_escape(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble first, then low: the byte 0x26 ("&") becomes "%26" and 0xC3 becomes
            // "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    bool first = true;
    for (const auto& [name, value] : fields) {
        // The separator goes before every pair but the first, so an empty list gives an empty
        // body.
        if (!first)
            out += '&';
        first = false;
        out += form_escape(name);
        out += '=';
        out += form_escape(value);
    }
    return out;
}
