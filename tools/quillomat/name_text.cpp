/*
 * Turns a DER-encoded Name into one line of text. It walks every RDN and attribute, checking their
 * structure, and keeps the string values of nine known types grouped by type in the table's order.
 * It then writes each group as TYPE=value joined by '+', with the groups joined by ','.
 */
#include "name_text.h"

#include <array>
#include <optional>
#include <vector>

#include "der.h"

namespace {

// One known attribute type: its text label, the last arc of its OID, and whether a repeat replaces
// earlier values.
struct AttributeType {
    const char* label;
    std::uint8_t last_arc;  // 2.5.4.<last_arc>
    bool single;            // only the last value met counts
};

// In the order the text lists them.
constexpr std::array<AttributeType, 9> types{{
    {"SERIALNUMBER", 5, true},
    {"CN", 3, true},
    {"OU", 11, false},
    {"O", 10, false},
    {"POSTALCODE", 17, false},
    {"STREET", 9, false},
    {"L", 7, false},
    {"ST", 8, false},
    {"C", 6, false},
}};

// The content 55 04 X encodes OID 2.5.4.X; for example, 55 04 03 matches the CN row at index 1.
// Any other OID gives nothing.
std::optional<std::size_t> type_index(der::Span oid)
{
    if (oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x04) return std::nullopt;
    for (std::size_t i = 0; i < types.size(); ++i)
        if (types[i].last_arc == oid[2]) return i;
    return std::nullopt;
}

// Only these five string tags count; a value with any other tag is skipped.
bool counted_string(const der::Element& v)
{
    for (std::uint8_t t : {der::tag_printable_string, der::tag_numeric_string, der::tag_ia5_string,
                           der::tag_teletex_string, der::tag_utf8_string})
        if (v.is(t)) return true;
    return false;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::span<const std::uint8_t> s)
{
    // `s` must not be empty; the caller passes only positions inside the value.
    const std::uint8_t b = s[0];
    std::size_t n;
    std::uint32_t min;
    std::uint32_t cp;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) n = 2, min = 0x80, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) n = 3, min = 0x800, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) n = 4, min = 0x10000, cp = b & 0x07;
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms, code points past U+10FFFF and surrogates: C0 80 decodes to 0, below
    // the two-byte minimum 0x80, so it gives 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string escape_name_value(std::span<const std::uint8_t> value)
{
    std::string out;
    for (std::size_t k = 0; k < value.size();) {
        const std::size_t n = utf8_sequence(value.subspan(k));
        // An invalid or truncated sequence becomes one U+FFFD, and only its first byte is
        // consumed, so decoding resumes at the very next byte.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++k;
            continue;
        }
        if (n == 1) {
            const char c = static_cast<char>(value[k]);
            bool escape = false;
            switch (c) {
            case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
                escape = true;
                break;
            case ' ':
                // A blank is escaped only as the value's first or last byte.
                escape = k == 0 || k == value.size() - 1;
                break;
            case '#':
                escape = k == 0;
                break;
            }
            if (escape) out += '\\';
        }
        out.append(value.begin() + k, value.begin() + k + n);
        k += n;
    }
    return out;
}

Result<std::string> name_text(std::span<const std::uint8_t> name_der)
{
    std::array<std::vector<der::Span>, types.size()> values;

    der::Reader top(name_der);
    auto rdns = top.read_into(der::tag_sequence, "Name");
    if (!rdns.ok()) return rdns.error();
    while (!rdns->at_end()) {
        auto atvs = rdns->read_into(der::tag_set, "RelativeDistinguishedName");
        if (!atvs.ok()) return atvs.error();
        while (!atvs->at_end()) {
            auto fields = atvs->read_into(der::tag_sequence, "AttributeTypeAndValue");
            if (!fields.ok()) return fields.error();
            auto type = fields->read(der::tag_oid, "attribute type");
            if (!type.ok()) return type.error();
            if (Status s = der::check_oid(type->content); !s.ok()) return s.error();
            auto value = fields->read();
            if (!value.ok()) return value.error();
            if (!fields->at_end()) return Error{"der: unexpected data after attribute value"};

            // Structure errors above fail the whole name, even for attributes this filter would
            // then drop.
            auto index = type_index(type->content);
            if (!index || !counted_string(*value)) continue;
            auto& kept = values[*index];
            // For a single type, only the last value met survives, even across separate RDNs.
            if (types[*index].single) kept.clear();
            kept.push_back(value->content);
        }
    }

    std::string text;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const auto& kept = values[i];
        // A single type whose kept value is empty is left out altogether; an empty value of
        // another type is still written.
        if (kept.empty() || (types[i].single && kept.front().empty())) continue;
        // Example: OU values "a" then "b" and a C value "X" give "OU=a+OU=b,C=X".
        if (!text.empty()) text += ',';
        for (std::size_t j = 0; j < kept.size(); ++j) {
            if (j > 0) text += '+';
            text += types[i].label;
            text += '=';
            text += escape_name_value(kept[j]);
        }
    }
    return text;
}
