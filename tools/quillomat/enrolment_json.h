#pragma once
// The enrolment service's JSON: the issue request we write and the two answer
// records we read.

#include <string>
#include <string_view>
#include <vector>

// A JSON string literal: standard escapes, and <, > and & as \u003c, \u003e,
// \u0026 so that the text is safe inside HTML. Bytes that are not UTF-8 become
// \ufffd, so the body stays valid JSON.
std::string json_quote(std::string_view text);

// {"APIKey":..,"EnrollmentCode":..,"PKCS10":..,"Username":..}, compact.
std::string issue_request_json(std::string_view api_key, std::string_view enrollment_code, std::string_view pkcs10,
                               std::string_view username);

struct IssueAnswer {
    bool Success = false;
    std::string Certificate;
    std::string Pkcs7;
    std::string Error;
};

struct VersionAnswer {
    bool Success = false;
    std::string Api;
    std::string Ca;
    std::string Error;
    std::vector<std::string> Messages;
};

// Only the first JSON value of the body is read, and only when it is one whole,
// well-formed object no more than 512 levels deep; otherwise every field stays
// false or empty. Members go to the field of the same name (exact, else without
// regard to ASCII case), in document order; one of another type, or null, leaves
// its field. A lone surrogate escape in a text that is kept reads as U+FFFD.
IssueAnswer read_issue_answer(std::string_view body);
VersionAnswer read_version_answer(std::string_view body);
