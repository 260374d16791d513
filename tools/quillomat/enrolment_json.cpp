#include "enrolment_json.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace {

using json = nlohmann::json;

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

// The members of the object at the start of the body, in document order, two
// equal names included; nothing when the body does not start with one whole object.
std::vector<std::pair<std::string, json>> top_members(std::string_view body)
{
    std::size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || body[start] != '{')
        return {};
    // Find where the first value ends, so that what follows it cannot spoil it.
    std::size_t end = 0;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = start; i < body.size() && !end; ++i) {
        char c = body[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            end = i + 1;
        }
    }
    if (!end)
        return {};

    std::vector<std::pair<std::string, json>> members;
    std::string key;
    json::parser_callback_t keep = [&](int level, json::parse_event_t event, json& parsed) {
        if (level == 1) {
            if (event == json::parse_event_t::key)
                key = parsed.get<std::string>();
            else if (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
                     event == json::parse_event_t::array_end)
                members.emplace_back(key, parsed);
        }
        return true;
    };
    json doc = json::parse(body.substr(start, end - start), keep, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object())
        return {};
    return members;
}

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

void store(const Target& target, const json& v)
{
    if (auto* b = std::get_if<bool*>(&target)) {
        if (v.is_boolean())
            **b = v.get<bool>();
    } else if (auto* s = std::get_if<std::string*>(&target)) {
        if (v.is_string())
            **s = v.get<std::string>();
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
        if (!v.is_array())
            return;
        // An element of another type stays empty, as its neighbours still count.
        (*list)->clear();
        for (const auto& e : v)
            (*list)->push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
}

template <std::size_t N>
void fill(std::string_view body, const Field (&fields)[N])
{
    for (const auto& [name, value] : top_members(body)) {
        const Field* match = nullptr;
        for (const auto& f : fields)
            if (name == f.name)
                match = &f;
        for (const auto& f : fields)
            if (!match && equal_ignoring_case(name, f.name))
                match = &f;
        if (match)
            store(match->target, value);
    }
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
    fill(body, fields);
    return a;
}

VersionAnswer read_version_answer(std::string_view body)
{
    VersionAnswer a;
    const Field fields[] = {{"Success", &a.Success}, {"Api", &a.Api}, {"Ca", &a.Ca}, {"Error", &a.Error},
                            {"Messages", &a.Messages}};
    fill(body, fields);
    return a;
}
