// Fuzzes the reader of the enrolment service's answers, with a strict JSON
// reader (nlohmann_json) as the reference. Where that reader takes the body's
// first value, the two answer records must be what the member rules make of
// its members; where it refuses the body for a fault of form, both records
// must stay empty. Its two refusals of well-formed text (numbers beyond a
// double and lone surrogate escapes) are left out, and so is what ours refuses
// on purpose: a byte order mark and more than 512 levels. Also: whatever is
// quoted for a request is JSON, and reads back as it was when it was UTF-8.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "enrolment_json.h"

namespace {

using json = nlohmann::json;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "oracle failed: %s\n", what);
        std::abort();
    }
}

// A member of the first value's object, with what a field could take of it.
struct Member {
    std::string name;
    enum Kind { other, boolean, text, texts } kind = other;
    bool flag = false;
    std::string str;
    std::vector<std::string> list;  // of an array: its strings, "" for any other element
};

// What the strict reader sees of the body's first value; nested values are
// only counted in depth.
class FirstValue : public nlohmann::json_sax<json> {
public:
    bool object = false;
    std::size_t deepest = 0;
    std::vector<Member> members;
    std::string error;

    bool null() override { return value(Member::other); }
    bool boolean(bool b) override { return value(Member::boolean, b); }
    bool number_integer(number_integer_t) override { return value(Member::other); }
    bool number_unsigned(number_unsigned_t) override { return value(Member::other); }
    bool number_float(number_float_t, const string_t&) override { return value(Member::other); }
    bool string(string_t& s) override { return value(Member::text, false, &s); }
    bool binary(binary_t&) override { return value(Member::other); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        if (depth_ == 1 && object)
            members.emplace_back().name = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        error = e.what();
        return false;
    }

private:
    // Only the members of an object at the top are kept.
    bool value(Member::Kind kind, bool flag = false, const std::string* s = nullptr)
    {
        if (object && depth_ == 1) {
            Member& m = members.back();
            m.kind = kind;
            m.flag = flag;
            if (s)
                m.str = *s;
        } else if (object && depth_ == 2 && in_list_) {
            members.back().list.push_back(s ? *s : std::string());
        }
        return true;
    }
    bool open(bool is_object)
    {
        if (depth_ == 0) {
            object = is_object;
        } else if (object && depth_ == 1) {
            members.back().kind = is_object ? Member::other : Member::texts;
            in_list_ = !is_object;
        } else if (object && depth_ == 2 && in_list_) {
            members.back().list.emplace_back();
        }
        deepest = std::max(deepest, ++depth_);
        return true;
    }
    bool close()
    {
        if (--depth_ == 1)
            in_list_ = false;
        return true;
    }

    std::size_t depth_ = 0;  // arrays and objects open
    bool in_list_ = false;   // the member's value that is open is an array
};

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// The field a member goes to: the one of its exact name, else one of its name in another case.
std::string_view field_of(std::string_view name, const std::vector<std::string_view>& fields)
{
    for (auto f : fields)
        if (f == name)
            return f;
    for (auto f : fields)
        if (same_ignoring_case(f, name))
            return f;
    return {};
}

IssueAnswer expected_issue(const std::vector<Member>& members)
{
    IssueAnswer a;
    for (const auto& m : members) {
        auto f = field_of(m.name, {"Success", "Certificate", "Pkcs7", "Error"});
        if (f == "Success" && m.kind == Member::boolean)
            a.Success = m.flag;
        else if (m.kind == Member::text && f == "Certificate")
            a.Certificate = m.str;
        else if (m.kind == Member::text && f == "Pkcs7")
            a.Pkcs7 = m.str;
        else if (m.kind == Member::text && f == "Error")
            a.Error = m.str;
    }
    return a;
}

VersionAnswer expected_version(const std::vector<Member>& members)
{
    VersionAnswer a;
    for (const auto& m : members) {
        auto f = field_of(m.name, {"Success", "Api", "Ca", "Error", "Messages"});
        if (f == "Success" && m.kind == Member::boolean)
            a.Success = m.flag;
        else if (m.kind == Member::text && f == "Api")
            a.Api = m.str;
        else if (m.kind == Member::text && f == "Ca")
            a.Ca = m.str;
        else if (m.kind == Member::text && f == "Error")
            a.Error = m.str;
        else if (m.kind == Member::texts && f == "Messages")
            a.Messages = m.list;
    }
    return a;
}

bool same(const IssueAnswer& a, const IssueAnswer& b)
{
    return a.Success == b.Success && a.Certificate == b.Certificate && a.Pkcs7 == b.Pkcs7 && a.Error == b.Error;
}

bool same(const VersionAnswer& a, const VersionAnswer& b)
{
    return a.Success == b.Success && a.Api == b.Api && a.Ca == b.Ca && a.Error == b.Error && a.Messages == b.Messages;
}

bool utf8(const std::string& s)
{
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const IssueAnswer issue = read_issue_answer(body);
    const VersionAnswer version = read_version_answer(body);

    for (const auto* text : {&issue.Certificate, &issue.Pkcs7, &issue.Error, &version.Api, &version.Ca, &version.Error})
        check(text->size() <= size, "a field longer than the body");
    check(version.Messages.size() <= size, "more messages than bytes in the body");

    FirstValue first;
    const bool taken = json::sax_parse(body, &first, json::input_format_t::json, /*strict=*/false);
    const bool well_formed_but_refused =
        first.error.find("number overflow") != std::string::npos || first.error.find("surrogate") != std::string::npos;
    const bool byte_order_mark = body.rfind("\xEF\xBB\xBF", 0) == 0;
    if (taken && first.object && !byte_order_mark && first.deepest <= 512) {
        check(same(issue, expected_issue(first.members)), "the issue answer is not what the strict reader reads");
        check(same(version, expected_version(first.members)), "the version answer is not what the strict reader reads");
    } else if (taken || !well_formed_but_refused) {
        check(same(issue, IssueAnswer{}), "an issue answer from a body that holds no readable object");
        check(same(version, VersionAnswer{}), "a version answer from a body that holds no readable object");
    }

    const std::string quoted = json_quote(body);
    const json parsed = json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    check(parsed.is_string(), "a quoted text is not a JSON string");
    const std::string back = parsed.get<std::string>();
    check(!utf8(body) || back == body, "a quoted UTF-8 text does not read back as it was");
    check(read_issue_answer("{\"Error\":" + quoted + "}").Error == back,
          "a quoted text reads otherwise than the strict reader reads it");
    return 0;
}
