// The enrolment service's JSON and form encodings, without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enrolment_json.h"
#include "form_encoding.h"

TEST(JsonQuote, EscapesAndUtf8)
{
    const std::pair<std::string, std::string> table[] = {
        {"", "\"\""},
        {"plain text 123", "\"plain text 123\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"l1\nl2\r\t\b\f", "\"l1\\nl2\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"<script>&amp;</script>", "\"\\u003cscript\\u003e\\u0026amp;\\u003c/script\\u003e\""},
        {"Ελληνικά €", "\"Ελληνικά €\""},
        {"\xF0\x9F\x94\x91 key", "\"\xF0\x9F\x94\x91 key\""},
        // Not UTF-8: each stray byte is replaced, the rest stands.
        {"a\xFF" "b", "\"a\\ufffdb\""},
        {"cut \xCE", "\"cut \\ufffd\""},
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},            // overlong
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xCE\xB1\xCE", "\"\xCE\xB1\\ufffd\""},
    };
    for (const auto& [in, out] : table) {
        std::string q = json_quote(in);
        EXPECT_EQ(q, out) << in;
        // Whatever went in, the result is JSON.
        EXPECT_FALSE(nlohmann::json::parse(q, nullptr, false).is_discarded()) << q;
    }
}

TEST(IssueRequest, CompactInMemberOrder)
{
    std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/==\n-----END CERTIFICATE REQUEST-----";
    EXPECT_EQ(issue_request_json("key-1", "code<&>", pem, "user"),
              "{\"APIKey\":\"key-1\",\"EnrollmentCode\":\"code\\u003c\\u0026\\u003e\",\"PKCS10\":"
              "\"-----BEGIN CERTIFICATE REQUEST-----\\nMIIB+/==\\n-----END CERTIFICATE REQUEST-----\","
              "\"Username\":\"user\"}");
    EXPECT_EQ(issue_request_json("", "", "", ""),
              "{\"APIKey\":\"\",\"EnrollmentCode\":\"\",\"PKCS10\":\"\",\"Username\":\"\"}");

    auto j = nlohmann::json::parse(issue_request_json("k", "e\"\\", pem, "Γιώργος <g>"));
    EXPECT_EQ(j["EnrollmentCode"], "e\"\\");
    EXPECT_EQ(j["PKCS10"], pem);
    EXPECT_EQ(j["Username"], "Γιώργος <g>");
}

TEST(IssueAnswer, MembersFillTheirFields)
{
    struct Row {
        const char* body;
        bool success;
        const char* certificate;
        const char* pkcs7;
        const char* error;
    };
    const Row table[] = {
        {R"({"Success":true,"Certificate":"c","Pkcs7":"p","Error":"e"})", true, "c", "p", "e"},
        {" \r\n\t{\"Success\":true}", true, "", "", ""},
        {R"({"success":true,"certificate":"c","pkcs7":"p","error":"e"})", true, "c", "p", "e"},
        {R"({"SUCCESS":true,"CERTIFICATE":"c","PKCS7":"p","ERROR":"e"})", true, "c", "p", "e"},
        {R"({"Success":"true","Error":"x"})", false, "", "", "x"},
        {R"({"Success":1,"Pkcs7":7,"Error":["e"]})", false, "", "", ""},
        // Members count in document order, the last of two for a field wins...
        {R"({"Error":"a","Error":"b"})", false, "", "", "b"},
        {R"({"Success":true,"success":false})", false, "", "", ""},
        {R"({"success":false,"Success":true})", true, "", "", ""},
        // ...but one of another type or null leaves what an earlier one set.
        {R"({"Error":"a","Error":null})", false, "", "", "a"},
        {R"({"Success":true,"Success":"no"})", true, "", "", ""},
        // Nested members are not the answer's.
        {R"({"Result":{"Success":true,"Error":"inner"},"Other":[1,{"Error":"x"}]})", false, "", "", ""},
        {R"({"Error":{"text":"e"},"Certificate":"c"})", false, "c", "", ""},
        // Braces and quotes inside strings do not end the object.
        {R"({"Error":"a}b{\"}","Success":true})", true, "", "", "a}b{\"}"},
        // Only the first value counts; what follows it does not matter.
        {R"({"Success":true,"Error":"first"}{"Success":false,"Error":"second"})", true, "", "", "first"},
        {R"({"Success":true} trailing <html> {)", true, "", "", ""},
        {"{\"Error\":\"\\u00e9\\u003c\"}", false, "", "", "é<"},
    };
    for (const auto& row : table) {
        IssueAnswer a = read_issue_answer(row.body);
        EXPECT_EQ(a.Success, row.success) << row.body;
        EXPECT_EQ(a.Certificate, row.certificate) << row.body;
        EXPECT_EQ(a.Pkcs7, row.pkcs7) << row.body;
        EXPECT_EQ(a.Error, row.error) << row.body;
    }
}

TEST(IssueAnswer, AnythingButOneWholeObjectLeavesEverythingEmpty)
{
    for (const char* body : {"", "   ", "<html><body>500 Internal Server Error</body></html>",
                             R"([{"Success":true}])", R"("Success")", "true", "null",
                             R"({"Success":true,"Error":"x")", R"({"Success":true,"Error":"x}")",
                             R"({"Success":tru,"Error":"x"})", R"({"Success":true,"Error":"x",})",
                             R"({"Success":true "Error":"x"})", R"({'Success':true})",
                             "\xEF\xBB\xBF{\"Success\":true}", "x{\"Success\":true}",
                             "{\"Error\":\"\xFF\",\"Success\":true}"}) {
        IssueAnswer a = read_issue_answer(body);
        EXPECT_FALSE(a.Success) << body;
        EXPECT_EQ(a.Error, "") << body;
        EXPECT_EQ(a.Certificate, "") << body;
        EXPECT_EQ(a.Pkcs7, "") << body;
    }
}

TEST(VersionAnswer, FieldsAndMessages)
{
    VersionAnswer a = read_version_answer(
        R"({"Success":true,"Api":"2.1","CA":"EJBCA 8","error":"","Messages":["up",1,null,"down"],"Extra":{}})");
    EXPECT_TRUE(a.Success);
    EXPECT_EQ(a.Api, "2.1");
    EXPECT_EQ(a.Ca, "EJBCA 8");
    EXPECT_EQ(a.Error, "");
    EXPECT_EQ(a.Messages, (std::vector<std::string>{"up", "", "", "down"}));

    VersionAnswer bare = read_version_answer(R"({"Success":true})");
    EXPECT_TRUE(bare.Success);
    EXPECT_EQ(bare.Api, "");
    EXPECT_EQ(bare.Ca, "");

    VersionAnswer odd = read_version_answer(R"({"Messages":["a"],"messages":"not a list","Api":2})");
    EXPECT_FALSE(odd.Success);
    EXPECT_EQ(odd.Messages, (std::vector<std::string>{"a"}));
    EXPECT_EQ(odd.Api, "");
}

TEST(FormEncoding, EscapesEveryByteButTheUnreserved)
{
    const std::pair<std::string, std::string> table[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"+/=", "%2B%2F%3D"},
        {"<>&", "%3C%3E%26"},
        {"l1\nl2\r", "l1%0Al2%0D"},
        {"%?#!*'()", "%25%3F%23%21%2A%27%28%29"},
        {"Ωμ", "%CE%A9%CE%BC"},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(form_escape(in), out) << in;

    EXPECT_EQ(form_encode({{"PKCS10", "-----BEGIN X-----\nMI+/=\n-----END X-----"}, {"authcode", "a&b c"}}),
              "PKCS10=-----BEGIN+X-----%0AMI%2B%2F%3D%0A-----END+X-----&authcode=a%26b+c");
    EXPECT_EQ(form_encode({{"PKCS10", ""}, {"authcode", ""}}), "PKCS10=&authcode=");
    EXPECT_EQ(form_encode({{"", ""}, {"", ""}}), "=&=");
}
