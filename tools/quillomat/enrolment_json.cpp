#include "enrolment_json.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i)
{
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;   // no overlong forms
        if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;   // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return n;
}

// The answers are read here rather than by the JSON library: its reader refuses
// numbers beyond a double's range and lone surrogate escapes, both well formed,
// and keeping a member's value copies it one call per level of nesting. This
// reader keeps only the values of the fields and merely checks the rest, in a
// loop whose nesting is bounded.
constexpr std::size_t max_depth = 512;  // levels, the answer's object the first of them

void append_utf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One pass over the body; each method reads one token or value and says
// whether it was well formed.
class Reader {
public:
    explicit Reader(std::string_view body) : s_(body) {}

    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool take(char c)
    {
        if (i_ >= s_.size() || s_[i_] != c)
            return false;
        ++i_;
        return true;
    }
    void skip_blank()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
            ++i_;
    }

    // A string; its text goes to `out` when one is given.
    bool string(std::string* out)
    {
        if (!take('"'))
            return false;
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++i_;
                if (!escape(out))
                    return false;
            } else if (c >= 0x80) {
                std::size_t n = utf8_length(s_, i_);
                if (!n)
                    return false;
                if (out)
                    out->append(s_.substr(i_, n));
                i_ += n;
            } else {
                if (out)
                    *out += static_cast<char>(c);
                ++i_;
            }
        }
        return false;
    }

    // A member's name and the colon after it.
    bool name(std::string* out)
    {
        skip_blank();
        if (!string(out))
            return false;
        skip_blank();
        return take(':');
    }

    // Any value, checked and passed over; at most `room` arrays or objects inside one another.
    bool skip_value(std::size_t room)
    {
        std::string open;  // the brackets of the arrays and objects we are inside
        for (;;) {
            skip_blank();
            char c = peek();
            if (c == '{' || c == '[') {
                if (open.size() == room)
                    return false;
                open += c;
                ++i_;
                skip_blank();
                if (!take(c == '{' ? '}' : ']')) {
                    if (c == '{' && !name(nullptr))
                        return false;
                    continue;
                }
                open.pop_back();
            } else if (!scalar()) {
                return false;
            }
            // After a value: close what ends here, up to the next value.
            for (;;) {
                if (open.empty())
                    return true;
                skip_blank();
                if (take(',')) {
                    if (open.back() == '{' && !name(nullptr))
                        return false;
                    break;
                }
                if (!take(open.back() == '{' ? '}' : ']'))
                    return false;
                open.pop_back();
            }
        }
    }

    bool word(std::string_view w)
    {
        if (s_.substr(i_, w.size()) != w)
            return false;
        i_ += w.size();
        return true;
    }

private:
    bool scalar()
    {
        switch (peek()) {
        case '"': return string(nullptr);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }

    bool digits()
    {
        std::size_t from = i_;
        while (peek() >= '0' && peek() <= '9')
            ++i_;
        return i_ > from;
    }

    // Checked for form only: no field takes a number.
    bool number()
    {
        take('-');
        if (!take('0') && !(peek() >= '1' && peek() <= '9' && digits()))
            return false;
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }

    // Four hexadecimal digits at s_[at].
    std::optional<std::uint32_t> hex4(std::size_t at) const
    {
        if (at + 4 > s_.size())
            return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            char c = s_[k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return std::nullopt;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return v;
    }

    // The escape after a backslash.
    bool escape(std::string* out)
    {
        if (i_ >= s_.size())
            return false;
        char c = s_[i_++];
        char plain;
        switch (c) {
        case '"': case '\\': case '/': plain = c; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto unit = hex4(i_);
            if (!unit)
                return false;
            i_ += 4;
            std::uint32_t code = *unit;
            if (code >= 0xD800 && code <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                if (auto low = hex4(i_ + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    i_ += 6;
                }
            }
            // A surrogate without its partner has no character: it reads as U+FFFD.
            if (code >= 0xD800 && code <= 0xDFFF)
                code = 0xFFFD;
            if (out)
                append_utf8(*out, code);
            return true;
        }
        default: return false;
        }
        if (out)
            *out += plain;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

using Target = std::variant<bool*, std::string*, std::vector<std::string>*>;
struct Field {
    const char* name;
    Target target;
};

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// A member's value into its field when it has the field's type; passed over otherwise.
bool store(Reader& in, const Target& target)
{
    const std::size_t room = max_depth - 1;
    if (auto* b = std::get_if<bool*>(&target)) {
        if (in.word("true"))
            **b = true;
        else if (in.word("false"))
            **b = false;
        else
            return in.skip_value(room);
    } else if (auto* s = std::get_if<std::string*>(&target)) {
        if (in.peek() != '"')
            return in.skip_value(room);
        std::string text;
        if (!in.string(&text))
            return false;
        **s = std::move(text);
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
        if (!in.take('['))
            return in.skip_value(room);
        // An element of another type stays empty, as its neighbours still count.
        std::vector<std::string> texts;
        in.skip_blank();
        if (!in.take(']')) {
            do {
                in.skip_blank();
                std::string& text = texts.emplace_back();
                if (!(in.peek() == '"' ? in.string(&text) : in.skip_value(room - 1)))
                    return false;
                in.skip_blank();
            } while (in.take(','));
            if (!in.take(']'))
                return false;
        }
        **list = std::move(texts);
    }
    return true;
}

// Reads the object at the start of the body into the fields; false when the
// body does not start with one whole, well-formed object.
template <std::size_t N>
bool fill(std::string_view body, const Field (&fields)[N])
{
    Reader in(body);
    in.skip_blank();
    if (!in.take('{'))
        return false;
    in.skip_blank();
    if (in.take('}'))
        return true;
    do {
        std::string name;
        if (!in.name(&name))
            return false;
        const Field* match = nullptr;
        for (const auto& f : fields)
            if (name == f.name)
                match = &f;
        for (const auto& f : fields)
            if (!match && equal_ignoring_case(name, f.name))
                match = &f;
        in.skip_blank();
        if (!(match ? store(in, match->target) : in.skip_value(max_depth - 1)))
            return false;
        in.skip_blank();
    } while (in.take(','));
    return in.take('}');
}

}  // namespace

std::string json_quote(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (std::size_t n = utf8_length(text, i)) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                out += "\\ufffd";
                ++i;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string issue_request_json(std::string_view api_key, std::string_view enrollment_code, std::string_view pkcs10,
                               std::string_view username)
{
    return "{\"APIKey\":" + json_quote(api_key) + ",\"EnrollmentCode\":" + json_quote(enrollment_code) +
           ",\"PKCS10\":" + json_quote(pkcs10) + ",\"Username\":" + json_quote(username) + "}";
}

IssueAnswer read_issue_answer(std::string_view body)
{
    IssueAnswer a;
    const Field fields[] = {
        {"Success", &a.Success}, {"Certificate", &a.Certificate}, {"Pkcs7", &a.Pkcs7}, {"Error", &a.Error}};
    if (!fill(body, fields))
        a = IssueAnswer{};
    return a;
}

VersionAnswer read_version_answer(std::string_view body)
{
    VersionAnswer a;
    const Field fields[] = {{"Success", &a.Success}, {"Api", &a.Api}, {"Ca", &a.Ca}, {"Error", &a.Error},
                            {"Messages", &a.Messages}};
    if (!fill(body, fields))
        a = VersionAnswer{};
    return a;
}
