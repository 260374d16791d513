/*
 * Tests name_text, which turns a DER Name into one line of text, and escape_name_value, which
 * escapes one value. The Names are built by hand from tlv, cat and hex, one RDN per attribute or
 * grouped, with any tag on any value. The expected strings show the rules. Known types are written
 * in a fixed order and others are left out. SERIALNUMBER and CN keep only their last counted
 * value, while other repeated types are joined with "+". Only some string tags count. Special
 * characters are escaped with a backslash and invalid UTF-8 becomes U+FFFD. Malformed encodings
 * are errors, not empty text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "der.h"
#include "name_text.h"
#include "pki.h"

using testing_support::pki::cat;
using testing_support::pki::hex;
using testing_support::pki::tlv;

namespace {

// Attribute type OIDs (content bytes).
const char* const SERIAL = "55 04 05";
const char* const CN = "55 04 03";
const char* const OU = "55 04 0B";
const char* const O = "55 04 0A";
const char* const POSTAL = "55 04 11";
const char* const STREET = "55 04 09";
const char* const L = "55 04 07";
const char* const ST = "55 04 08";
const char* const C = "55 04 06";
const char* const EMAIL = "2A 86 48 86 F7 0D 01 09 01";
// GIVEN_NAME, ORG_ID and DC, like EMAIL, are used here only as types that name_text leaves out of
// its text.
const char* const GIVEN_NAME = "55 04 2A";
const char* const ORG_ID = "55 04 61";
const char* const DC = "09 92 26 89 93 F2 2C 64 01 19";

struct Atv {
    const char* oid;
    std::string value;
    // The tag defaults to UTF8String. Changing it wraps the same value bytes in another string
    // type, which is how the tests tell counted tags from left-out ones.
    std::uint8_t tag = der::tag_utf8_string;
};
using Rdn = std::vector<Atv>;

// Builds the SEQUENCE (0x30) of the OID (0x06) and the value under a.tag.
Bytes atv_der(const Atv& a) { return tlv(0x30, cat({tlv(0x06, hex(a.oid)), tlv(a.tag, to_bytes(a.value))})); }

// Each RDN becomes a SET (0x31) whose members keep the given order, all inside one SEQUENCE. An
// empty list gives the empty Name 30 00.
Bytes name_der(const std::vector<Rdn>& rdns)
{
    Bytes content;
    for (const auto& rdn : rdns) {
        Bytes set;
        for (const auto& a : rdn) set = cat({set, atv_der(a)});
        content = cat({content, tlv(0x31, set)});
    }
    return tlv(0x30, content);
}

// One attribute per RDN, as most certificates have it.
Bytes flat_name(const std::vector<Atv>& atvs)
{
    std::vector<Rdn> rdns;
    for (const auto& a : atvs) rdns.push_back({a});
    return name_der(rdns);
}

// A parse failure is recorded as a test failure, and "<error>" is returned so that the comparison
// that follows also fails while the test goes on.
std::string text_of(const Bytes& der_bytes)
{
    auto t = name_text(der_bytes);
    EXPECT_TRUE(t.ok()) << t.error().message;
    return t.ok() ? *t : "<error>";
}

}  // namespace

TEST(NameText, TypesInFixedOrderOthersLeftOut)
{
    // The input order C, O, OU, OU, CN comes out as CN, OU, O, C. The two OUs are joined with "+"
    // and the email is dropped.
    EXPECT_EQ(text_of(flat_name({{C, "GR", der::tag_printable_string}, {O, "Org"}, {OU, "A"}, {OU, "B"},
                                 {CN, "Root"}, {EMAIL, "root@example.org", der::tag_ia5_string}})),
              "CN=Root,OU=A+OU=B,O=Org,C=GR");

    EXPECT_EQ(text_of(flat_name({{C, "GR"}, {ST, "Attica"}, {L, "Athens"}, {STREET, "Odos 1"}, {POSTAL, "10558"},
                                 {O, "Org"}, {OU, "Unit"}, {CN, "Name"}, {SERIAL, "123"}, {GIVEN_NAME, "Given"},
                                 {ORG_ID, "VATGR-1"}, {DC, "example", der::tag_ia5_string}})),
              "SERIALNUMBER=123,CN=Name,OU=Unit,O=Org,POSTALCODE=10558,STREET=Odos 1,L=Athens,ST=Attica,C=GR");

    // Both an empty Name and a Name of only left-out types give empty text.
    EXPECT_EQ(text_of(name_der({})), "");
    EXPECT_EQ(text_of(flat_name({{EMAIL, "a@b", der::tag_ia5_string}})), "");
}

TEST(NameText, NamesDifferingOnlyInLeftOutPartsOrOrderAreEqual)
{
    const std::string base = text_of(flat_name({{C, "GR"}, {O, "Org"}, {CN, "CA"}}));
    EXPECT_EQ(text_of(flat_name({{C, "GR"}, {O, "Org"}, {CN, "CA"}, {EMAIL, "ca@example.org", der::tag_ia5_string}})),
              base);
    EXPECT_EQ(text_of(flat_name({{CN, "CA"}, {C, "GR"}, {O, "Org"}})), base);
    // CN and O share one SET here, yet the text equals the one-per-RDN form.
    EXPECT_EQ(text_of(name_der({{{CN, "CA"}, {O, "Org"}}, {{C, "GR"}}})), base) << "multi-valued RDN";
    EXPECT_EQ(text_of(flat_name({{C, "GR"}, {O, "Org"}, {CN, "CA"}, {OU, "x", der::tag_bmp_string}})), base);
    EXPECT_NE(text_of(flat_name({{C, "GR"}, {O, "Org2"}, {CN, "CA"}})), base);
}

TEST(NameText, SingleAndRepeatedValues)
{
    struct Case {
        std::vector<Atv> atvs;
        const char* text;
    } cases[] = {
        {{{CN, "First"}, {CN, "Last"}}, "CN=Last"},
        {{{SERIAL, "1"}, {CN, "X"}, {SERIAL, "2"}}, "SERIALNUMBER=2,CN=X"},
        // The last CN is empty, so no CN is written at all.
        {{{CN, "First"}, {CN, ""}, {O, "Org"}}, "O=Org"},
        {{{SERIAL, ""}, {CN, ""}}, ""},
        // Other types keep every value, empty ones too, in the order met.
        {{{OU, "B"}, {OU, "A"}}, "OU=B+OU=A"},
        {{{OU, ""}, {C, "GR"}}, "OU=,C=GR"},
        {{{O, "1"}, {CN, "X"}, {O, "2"}, {O, "3"}}, "CN=X,O=1+O=2+O=3"},
        // A left-out value does not replace a counted one.
        {{{CN, "Kept"}, {CN, "Dropped", der::tag_bmp_string}}, "CN=Kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(flat_name(c.atvs)), c.text);
}

TEST(NameText, OnlyTheListedStringTypesCount)
{
    struct Case {
        std::uint8_t tag;
        bool counted;
    } cases[] = {
        {0x13, true},   // PrintableString
        {0x12, true},   // NumericString
        {0x16, true},   // IA5String
        {0x14, true},   // TeletexString
        {0x0C, true},   // UTF8String
        {0x1E, false},  // BMPString
        {0x1C, false},  // UniversalString
        {0x1A, false},  // VisibleString
        {0x04, false},  // OCTET STRING
        {0x2C, false},  // UTF8String in constructed form
        {0x8C, false},  // context tag number 12
    };
    for (const auto& c : cases) {
        const std::string text = text_of(flat_name({{O, "Org"}, {CN, "val", c.tag}}));
        EXPECT_EQ(text, c.counted ? "CN=val,O=Org" : "O=Org") << std::hex << int(c.tag);
    }
    // TeletexString bytes are taken as they are, read as UTF-8.
    EXPECT_EQ(text_of(flat_name({{CN, "\xCE\xB1\xE9", der::tag_teletex_string}})), "CN=\xCE\xB1\xEF\xBF\xBD");
}

TEST(NameText, Escaping)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string value;
        std::string escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a,b", "a\\,b"},
        {"a+b", "a\\+b"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"<a>", "\\<a\\>"},
        {"a;b", "a\\;b"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {" ", "\\ "},
        {"in side", "in side"},
        {"#first", "\\#first"},
        {"not#first", "not#first"},
        {"=", "="},
        {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1"},
        {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC0\xAF", fffd + fffd},                   // overlong
        {"\xE2\x82", fffd + fffd},                   // cut short
        {"\xED\xA0\x80", fffd + fffd + fffd},        // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80,", fffd + "\\,"},
        // A blank after an invalid byte is still the value's last byte.
        {"\xFF ", fffd + "\\ "},
    };
    for (const auto& c : cases) {
        // The same expectation is checked on escape_name_value alone and through a whole Name, so
        // both paths must escape alike.
        EXPECT_EQ(escape_name_value(to_bytes(c.value)), c.escaped) << c.value;
        EXPECT_EQ(text_of(flat_name({{CN, c.value}})), "CN=" + c.escaped) << c.value;
    }
}

TEST(NameText, MalformedNamesAreErrors)
{
    const Bytes good_atv = atv_der({CN, "x"});
    const Bytes cases[] = {
        {},
        hex("31 00"),                                                         // not a SEQUENCE
        tlv(0x30, tlv(0x30, good_atv)),                                       // RDN not a SET
        tlv(0x30, tlv(0x31, tlv(0x31, tlv(0x06, hex(CN))))),                  // AttributeTypeAndValue not a SEQUENCE
        tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, hex(CN))))),                  // no value
        tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x02, hex("01")), tlv(0x0C, hex("41"))})))),  // type not an OID
        tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, hex(CN)), tlv(0x0C, hex("41")), hex("05 00")})))),
        tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, hex("55 84")), tlv(0x0C, hex("41"))})))),  // OID cut short
        hex("30 03 31 01 30"),
    };
    for (const auto& c : cases) EXPECT_FALSE(name_text(c).ok()) << to_hex_lower(c);
}
