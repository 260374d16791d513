/*
 * Tests for the der::Reader element parser and the der::check_integer and der::check_oid content
 * checks. The reader reads one tag-length-value element at a time, and enter() gives a new reader
 * over a constructed element's content. The tests check the parsed fields of good input, the exact
 * error message for each malformed header, and that a refused element stays unread. They also
 * check the limit on nesting depth and which INTEGER and OID contents are accepted.
 */
#include <gtest/gtest.h>

#include "der.h"
#include "pki.h"

using testing_support::pki::hex;

TEST(DerReader, ReadsElementsOneAfterAnother)
{
    // A SEQUENCE holding INTEGER 5, then a context-class element with tag number 128 in high-tag
    // form, then an OCTET STRING header with the one-byte long-form length 0x80.
    const Bytes data = hex("30 03 02 01 05  9F 81 00 01 AA  04 81 80") ;
    Bytes with_long = data;
    // Supplies the 0x80 content bytes that the last header announces, so that it reads as complete
    // and the reader ends exactly at the end.
    with_long.resize(with_long.size() + 0x80, 0x11);
    der::Reader r(with_long);

    auto seq = r.read(der::tag_sequence, "SEQUENCE");
    ASSERT_TRUE(seq.ok()) << seq.error().message;
    EXPECT_TRUE(seq->constructed);
    EXPECT_EQ(seq->number, 16u);
    // whole spans the two header bytes plus the three content bytes.
    EXPECT_EQ(seq->whole.size(), 5u);
    auto inner = r.enter(*seq);
    ASSERT_TRUE(inner.ok());
    auto i = inner->read(der::tag_integer, "INTEGER");
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(Bytes(i->content.begin(), i->content.end()), hex("05"));
    EXPECT_TRUE(inner->at_end());

    auto high = r.read();
    ASSERT_TRUE(high.ok()) << high.error().message;
    EXPECT_EQ(high->tag_class, 0x80);
    EXPECT_FALSE(high->constructed);
    EXPECT_EQ(high->number, 128u);
    // The identifier's first byte is 0x9F, but the tag number needs further octets, so the element
    // must not compare equal to that single byte.
    EXPECT_FALSE(high->is(0x9F)) << "a high tag never matches a one-byte identifier";
    EXPECT_EQ(high->content.size(), 1u);

    auto octets = r.read();
    ASSERT_TRUE(octets.ok()) << octets.error().message;
    EXPECT_EQ(octets->content.size(), 0x80u);
    EXPECT_TRUE(r.at_end());
}

TEST(DerReader, RefusesMalformedHeaders)
{
    // Each input is a lone header with one defect: a tag number in high form that has a leading
    // 0x80 octet, fits below 31, or overflows; an indefinite length; a long-form length that is
    // not needed or has a leading zero; five length octets; or a length that is cut short or
    // longer than the data.
    struct Case {
        const char* hex;
        const char* error;
    } cases[] = {
        {"", "der: data truncated: element expected"},
        {"30", "der: data truncated in length octets"},
        {"1F", "der: data truncated in identifier octets"},
        {"1F 81", "der: data truncated in identifier octets"},
        {"1F 80 20 00", "der: non-minimal tag number"},
        {"1F 1E 00", "der: non-minimal tag number"},
        {"1F 81 81 81 81 01 00", "der: tag number too large"},
        {"30 80 00 00", "der: indefinite length (not DER)"},
        {"04 81 05 0102030405", "der: non-minimal length"},
        {"04 82 00 80", "der: non-minimal length"},
        {"04 85 0100000000", "der: length too large"},
        {"04 82 01", "der: data truncated in length octets"},
        {"04 03 0102", "der: data truncated: length exceeds the data left"},
        // A four-byte length near 2^32 must not wrap around the bounds check.
        {"04 84 FFFFFFFF 00", "der: data truncated: length exceeds the data left"},
        {"04 84 7FFFFFFF 00", "der: data truncated: length exceeds the data left"},
    };
    // Only the first element is read, and the message must match exactly, so a change of wording
    // fails here.
    for (const auto& c : cases) {
        const Bytes data = hex(c.hex);
        der::Reader r(data);
        auto e = r.read();
        ASSERT_FALSE(e.ok()) << c.hex;
        EXPECT_EQ(e.error().message, c.error) << c.hex;
    }
}

TEST(DerReader, ExpectedIdentifierAndNesting)
{
    const Bytes data = hex("04 00");
    der::Reader r(data);
    auto e = r.read(der::tag_sequence, "Name");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "der: Name expected, found identifier 0x04");
    EXPECT_FALSE(r.at_end()) << "a refused element is not consumed";
    auto primitive = r.read();
    ASSERT_TRUE(primitive.ok());
    // enter() refuses a primitive element.
    EXPECT_FALSE(r.enter(*primitive).ok());

    // 33 nested SEQUENCEs: the reader enters 32 and refuses the last.
    Bytes nested;
    // Each pass wraps the previous bytes in a new SEQUENCE, so the innermost one is empty and
    // there are 33 levels in all.
    for (int i = 0; i < 33; ++i) nested = testing_support::pki::tlv(0x30, nested);
    der::Reader level(nested);
    int entered = 0;
    for (;;) {
        auto s = level.read();
        ASSERT_TRUE(s.ok());
        auto next = level.enter(*s);
        if (!next.ok()) {
            EXPECT_EQ(next.error().message, "der: nesting too deep (more than 32 levels)");
            break;
        }
        // Replacing the reader with the inner one is what lets the depth count grow from level to
        // level.
        level = *next;
        ++entered;
    }
    EXPECT_EQ(entered, der::max_depth);
}

TEST(DerReader, IntegerAndOidContents)
{
    // The checks differ on "00 80", a positive integer that needs its leading zero but an OID
    // whose last subidentifier never ends, and on "00 7F" and "FF 80", integers with a redundant
    // leading byte. "2A 86" ends inside a subidentifier and "2A 80 01" starts one with a padding
    // octet. Empty content fails both checks.
    struct Case {
        const char* hex;
        bool integer_ok;
        bool oid_ok;
    } cases[] = {
        {"", false, false},
        {"00", true, true},
        {"7F", true, true},
        {"00 80", true, false},
        {"00 7F", false, true},
        {"FF 80", false, false},
        {"FF 7F", true, true},
        {"2A 86 48", true, true},
        {"2A 86", true, false},
        {"2A 80 01", true, false},
    };
    for (const auto& c : cases) {
        const Bytes data = hex(c.hex);
        EXPECT_EQ(der::check_integer(data).ok(), c.integer_ok) << c.hex;
        EXPECT_EQ(der::check_oid(data).ok(), c.oid_ok) << c.hex;
    }
}
