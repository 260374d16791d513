// The enrolment service's JSON and form encodings, without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enrolment_json.h"
#include "enrolment_server.h"
#include "form_encoding.h"

using testing_support::nested_json;
using Strings = std::vector<std::string>;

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
    // With a null callback and exceptions off, nlohmann's parse returns a discarded value instead
    // of throwing, so the second check fails on any output that is not JSON.
    for (const auto& [in, out] : table) {
        std::string q = json_quote(in);
        EXPECT_EQ(q, out) << in;
        // Whatever went in, the result is JSON.
        EXPECT_FALSE(nlohmann::json::parse(q, nullptr, false).is_discarded()) << q;
    }
}

// issue_request_json writes one compact object with the same four members in the same order
// whatever the values, so the output can be compared byte for byte. Even empty values keep their
// members.
TEST(IssueRequest, CompactInMemberOrder)
{
    std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/==\n-----END CERTIFICATE REQUEST-----";
    EXPECT_EQ(issue_request_json("key-1", "code<&>", pem, "user"),
              "{\"APIKey\":\"key-1\",\"EnrollmentCode\":\"code\\u003c\\u0026\\u003e\",\"PKCS10\":"
              "\"-----BEGIN CERTIFICATE REQUEST-----\\nMIIB+/==\\n-----END CERTIFICATE REQUEST-----\","
              "\"Username\":\"user\"}");
    EXPECT_EQ(issue_request_json("", "", "", ""),
              "{\"APIKey\":\"\",\"EnrollmentCode\":\"\",\"PKCS10\":\"\",\"Username\":\"\"}");

    // The round trip shows that the escapes decode to exactly what went in, including the quote,
    // the backslash, the newlines and the non-ASCII name.
    auto j = nlohmann::json::parse(issue_request_json("k", "e\"\\", pem, "Γιώργος <g>"));
    EXPECT_EQ(j["EnrollmentCode"], "e\"\\");
    EXPECT_EQ(j["PKCS10"], pem);
    EXPECT_EQ(j["Username"], "Γιώργος <g>");
}

// read_issue_answer fills a field only from a top-level member whose name matches
// case-insensitively once its escapes are decoded. Success takes only a boolean and the other
// three only strings; another type, null or absence leaves the field false or empty.
TEST(IssueAnswer, MembersFillTheirFields)
{
    struct Row {
        const char* body;
        bool success;
        const char* certificate;
        const char* pkcs7;
        const char* error;
    };
    // For example, {"Success":"true","Error":"x"} gives Success false but Error "x", and
    // {"Success":1,"Pkcs7":7,"Error":["e"]} leaves everything empty. "Success":true then
    // "success":false ends false, since both names are one field. A number such as 1e400 lies past
    // a double's range but is well-formed, so a member holding it is passed over.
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
        {R"({"Succ\u0065ss":true,"\u0045rror":"escaped names"})", true, "", "", "escaped names"},
        {" {\t\"Success\"\r\n: true ,\"Error\" :\"e\"\n}", true, "", "", "e"},
        // Well-formed members that no field takes do not matter, whatever they hold.
        {R"({"Size":1e400,"Tiny":-1E-400,"Note":"\ud800","Success":true,"Pkcs7":"p"})", true, "", "p", ""},
        {R"({"Odd":["\udfff","\ud800\ud800",{"\udbff":"x"}],"Error":"e"})", false, "", "", "e"},
        {R"({"All":[0,-0,1.5,-2.5e+3,1E-2,12345678901234567890123,true,false,null,"s",{},[],{"a":[{}]}],)"
         R"("Success":true})",
         true, "", "", ""},
        {R"({"Error":"x","Error":1e400,"Success":true})", true, "", "", "x"},
        // A lone surrogate in a text that is read stands as U+FFFD; a pair is one character.
        {R"({"Error":"a\ud800b\udc00c\udbff"})", false, "", "", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
        {R"({"Error":"\ud83d\udd11 \udd11\ud83d \ud800\u0041"})", false, "", "",
         "\xF0\x9F\x94\x91 \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD" "A"},
    };
    for (const auto& row : table) {
        IssueAnswer a = read_issue_answer(row.body);
        EXPECT_EQ(a.Success, row.success) << row.body;
        EXPECT_EQ(a.Certificate, row.certificate) << row.body;
        EXPECT_EQ(a.Pkcs7, row.pkcs7) << row.body;
        EXPECT_EQ(a.Error, row.error) << row.body;
    }
}

// Text after a complete object is ignored. Anything wrong inside the object, or before it such as
// a byte-order mark or a stray letter, gives the default answer. Members no field takes must be
// well-formed too, down to their UTF-8, escapes and number grammar.
TEST(IssueAnswer, AnythingButOneWholeObjectLeavesEverythingEmpty)
{
    for (const char* body : {"", "   ", "<html><body>500 Internal Server Error</body></html>",
                             R"([{"Success":true}])", R"("Success")", "true", "null",
                             R"({"Success":true,"Error":"x")", R"({"Success":true,"Error":"x}")",
                             R"({"Success":tru,"Error":"x"})", R"({"Success":true,"Error":"x",})",
                             R"({"Success":true "Error":"x"})", R"({'Success':true})",
                             "\xEF\xBB\xBF{\"Success\":true}", "x{\"Success\":true}",
                             "{\"Error\":\"\xFF\",\"Success\":true}",
                             // Ill-formed anywhere in the object, also in a member no field takes.
                             "{\"Other\":\"\xFF\",\"Success\":true}", "{\"Other\":\"\xED\xA0\x80\",\"Success\":true}",
                             "{\"Other\":\"tab\there\",\"Success\":true}", R"({"Other":"\x","Success":true})",
                             R"({"Other":"\u12G4","Success":true})", R"({"Other":"\ud800\u","Success":true})",
                             R"({"Other":01,"Success":true})", R"({"Other":1.,"Success":true})",
                             R"({"Other":.5,"Success":true})", R"({"Other":+1,"Success":true})",
                             R"({"Other":-,"Success":true})", R"({"Other":1e,"Success":true})",
                             R"({"Other":1e+,"Success":true})", R"({"Other":NaN,"Success":true})",
                             R"({"Other":-Infinity,"Success":true})", R"({"Other":tRue,"Success":true})",
                             R"({"Other":nul,"Success":true})", R"({"Other":[1,2},"Success":true})",
                             R"({"Other":[1,],"Success":true})", R"({"Other":[1 2],"Success":true})",
                             R"({"Other":{"a"},"Success":true})", R"({"Other":{"a":1,},"Success":true})",
                             R"({"Other":{1:2},"Success":true})", R"({"Other":,"Success":true})",
                             R"({"Success":true,})", R"({,"Success":true})", R"({"Success"true})",
                             R"({"Success":true]})", "{\"Success\":true,\"Error\":\"cut"}) {
        // Defaults are expected even where "Success":true or an Error text came before the fault,
        // so nothing read before it is kept.
        IssueAnswer a = read_issue_answer(body);
        EXPECT_FALSE(a.Success) << body;
        EXPECT_EQ(a.Error, "") << body;
        EXPECT_EQ(a.Certificate, "") << body;
        EXPECT_EQ(a.Pkcs7, "") << body;
    }
}

// The answer's object is level one. So nested_json(511) inside a member makes 512 levels and the
// body is read, while 512 inside makes 513 and the whole body is refused, including the fields met
// before the deep member.
TEST(Answers, NestingDeeperThan512LevelsIsUnreadable)
{
    // The answer's object is the first level; a member's value adds the rest.
    for (bool objects : {false, true}) {
        for (std::size_t levels : {511, 512, 100000}) {
            const bool readable = levels < 512;
            const std::string deep = nested_json(levels, objects);
            const std::string what = (objects ? "objects " : "arrays ") + std::to_string(levels);

            IssueAnswer last = read_issue_answer(R"({"Success":true,"Error":"e","Deep":)" + deep + "}");
            EXPECT_EQ(last.Success, readable) << what;
            EXPECT_EQ(last.Error, readable ? "e" : "") << what;
            // Here the deep value is Error's own. It is not a string, so Error stays empty even
            // when readable, while Pkcs7 after it is read only when the depth fits.
            IssueAnswer first = read_issue_answer(R"({"Error":)" + deep + R"(,"Success":true,"Pkcs7":"p"})");
            EXPECT_EQ(first.Success, readable) << what;
            EXPECT_EQ(first.Pkcs7, readable ? "p" : "") << what;

            // Here the list is the second level.
            VersionAnswer version = read_version_answer(R"({"Success":true,"Api":"1","Messages":["m",)" +
                                                        nested_json(levels - 1, objects) + R"(,"n"]})");
            // Messages adds a level of its own, so levels - 1 inside it gives the same totals as
            // above. The nested element is not a string and takes an empty place between "m" and
            // "n".
            EXPECT_EQ(version.Success, readable) << what;
            EXPECT_EQ(version.Api, readable ? "1" : "") << what;
            EXPECT_EQ(version.Messages, (readable ? Strings{"m", "", "n"} : Strings{})) << what;

            // A boolean or a list field given a nested value passes it over with the same room.
            IssueAnswer boolean = read_issue_answer(R"({"Success":)" + deep + R"(,"Error":"e"})");
            // Success is never set by a nested value, but the Error after it shows that the value
            // still counts toward the depth while it is passed over.
            EXPECT_FALSE(boolean.Success) << what;
            EXPECT_EQ(boolean.Error, readable ? "e" : "") << what;
            VersionAnswer list = read_version_answer(R"({"Messages":)" + deep + R"(,"Success":true,"Api":"1"})");
            EXPECT_EQ(list.Success, readable) << what;
            EXPECT_EQ(list.Api, readable ? "1" : "") << what;
            // Arrays make the list itself, its one element the value passed over.
            EXPECT_EQ(list.Messages, (readable && !objects ? Strings{""} : Strings{})) << what;
        }
    }
    // Beyond the object that is read, nothing counts, however deep.
    EXPECT_TRUE(read_issue_answer(R"({"Success":true})" + nested_json(100000, false)).Success);
}

// The CA member fills the field Ca. A Messages element that is not a string becomes an empty
// string in its place, so four elements give four entries. Members with no field, such as Extra,
// are passed over.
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

    // "messages" is the same field, but a string is not a list, so ["a"] stands. Api given a
    // number stays empty, and without a Success member the answer is not a success.
    VersionAnswer odd = read_version_answer(R"({"Messages":["a"],"messages":"not a list","Api":2})");
    EXPECT_FALSE(odd.Success);
    EXPECT_EQ(odd.Messages, (std::vector<std::string>{"a"}));
    EXPECT_EQ(odd.Api, "");

    // A later list replaces an earlier one whole; a lone surrogate in an element is U+FFFD.
    VersionAnswer twice = read_version_answer(R"({"Messages":["a","b"],"MESSAGES":["\udc00",[["x"]],{"y":1}]})");
    // The later list replaces the earlier one whole: three elements give three entries, with the
    // nested array and object as empty strings.
    EXPECT_EQ(twice.Messages, (std::vector<std::string>{"\xEF\xBF\xBD", "", ""}));
}

// form_escape keeps letters, digits and - _ . ~, and turns a space into '+'. Every other byte
// becomes % and two upper-case hex digits, including NUL, 0xFF and each byte of a multibyte
// character. '+' itself is escaped so that it is not read back as a space.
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

    // Pairs are joined with '&' in the order given, and a pair with an empty value or name is
    // kept, as "name=" or "=".
    EXPECT_EQ(form_encode({{"PKCS10", "-----BEGIN X-----\nMI+/=\n-----END X-----"}, {"authcode", "a&b c"}}),
              "PKCS10=-----BEGIN+X-----%0AMI%2B%2F%3D%0A-----END+X-----&authcode=a%26b+c");
    EXPECT_EQ(form_encode({{"PKCS10", ""}, {"authcode", ""}}), "PKCS10=&authcode=");
    EXPECT_EQ(form_encode({{"", ""}, {"", ""}}), "=&=");
}
