/*
 * Checks ber2der, ber_children and definite_lengths against hand-written byte strings and real
 * certificates. The tests cover the exact error text for malformed input, re-encoding of
 * indefinite and long-form lengths into the shortest definite form, the children of an element,
 * length forms at their size limits, byte-for-byte pass-through of DER, and the nesting limit.
 * Inputs are written as spaced hex and decoded with pki::hex; outputs are compared as lowercase
 * hex, so a mismatch prints readably. The last test runs on a thread with a 256 KiB stack and
 * expects very deep input to be refused there.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "ber2der.h"
#include "pki.h"

namespace pki = testing_support::pki;
using pki::cat;
using pki::hex;
using pki::tlv;

TEST(Ber2Der, RefusesMalformedInputWithItsText)
{
    // Input that ends before an identifier, a length or its content is complete gives this same
    // text.
    const std::string end_reached = "ber2der: cannot move offset forward, end of ber data reached";
    struct Case {
        const char* hex;
        std::string error;
    } cases[] = {
        {"30", end_reached},
        {"30 01 05", end_reached},  // the inner element's identifier is its parent's last byte
        {"1F", end_reached},
        {"1F 81", end_reached},      // high-tag identifier cut short
        {"1F 81 05", end_reached},   // high-tag identifier without a length byte
        {"30 81", end_reached},      // long form without its length bytes
        {"30 83 01 02", end_reached},
        {"30 85 01 02 03 04 05", "ber2der: BER tag length too long"},
        {"30 FF", "ber2der: BER tag length too long"},
        {"30 84 80 00 00 00", "ber2der: BER tag length is negative"},
        {"30 84 FF FF FF FF", "ber2der: BER tag length is negative"},
        {"30 81 00", "ber2der: BER tag length has leading zero"},
        {"04 82 00 80", "ber2der: BER tag length has leading zero"},
        {"30 05 01 02", "ber2der: BER tag length is more than available data"},
        {"04 84 7F FF FF FF 00", "ber2der: BER tag length is more than available data"},
        // A child may not run past its parent's end, even when the data goes on.
        {"30 02 04 05 01 02 03 04 05", "ber2der: BER tag length is more than available data"},
        {"04 80 00 00", "ber2der: Indefinite form tag must have constructed encoding"},
        {"", "ber2der: offset is after end of ber data"},
        {"30 80", "ber2der: offset is after end of ber data"},
        {"30 02 24 80 00 00", "ber2der: offset is after end of ber data"},
        {"30 80 04 00", "ber2der: Invalid BER format"},
        {"30 80 04 00 00", "ber2der: Invalid BER format"},
        {"30 80 30 80 04 00 00 00", "ber2der: Invalid BER format"},
        // The end-of-contents bytes lie beyond the definite parent.
        {"30 04 30 80 05 00 00 00", "ber2der: Invalid BER format"},
    };
    // Every case must fail with exactly its text; the input's hex is printed to show which case
    // broke.
    for (const auto& c : cases) {
        auto r = ber2der(hex(c.hex));
        ASSERT_FALSE(r.ok()) << c.hex;
        EXPECT_EQ(r.error().message, c.error) << c.hex;
    }
}

TEST(Ber2Der, ReencodesWithDefiniteShortestLengths)
{
    struct Case {
        const char* ber;
        const char* der;
    } cases[] = {
        {"30 80 02 01 05 00 00", "30 03 02 01 05"},
        {"30 80 30 80 04 01 AA 00 00 00 00", "30 05 30 03 04 01 AA"},
        {"30 80 00 00", "30 00"},
        {"30 80 30 80 00 00 05 00 00 00", "30 04 30 00 05 00"},
        {"24 80 04 02 AB CD 04 01 EF 00 00", "24 07 04 02 AB CD 04 01 EF"},
        {"04 81 03 01 02 03", "04 03 01 02 03"},
        {"30 81 05 04 81 02 AA BB", "30 04 04 02 AA BB"},
        {"30 09 30 80 02 01 01 00 00 05 00", "30 07 30 03 02 01 01 05 00"},
        // Shortest-form parents do not make what lies deeper DER.
        {"30 06 30 04 04 81 01 AA", "30 05 30 03 04 01 AA"},
        {"30 08 30 06 30 80 05 00 00 00", "30 06 30 04 30 02 05 00"},
        // Identifier octets are copied as they stand, high-tag form included.
        {"BF 81 00 80 04 01 AA 00 00", "BF 81 00 03 04 01 AA"},
        {"1F 05 01 AA", "1F 05 01 AA"},
        {"00 00", "00 00"},
        // Bytes after the first element are ignored.
        {"02 01 05 FF FF", "02 01 05"},
        {"30 80 00 00 30 80", "30 00"},
    };
    for (const auto& c : cases) {
        auto r = ber2der(hex(c.ber));
        ASSERT_TRUE(r.ok()) << c.ber << ": " << r.error().message;
        EXPECT_EQ(to_hex_lower(*r), to_hex_lower(hex(c.der))) << c.ber;
        // Feeding the output back must give it unchanged, so every result is already in the form
        // ber2der produces.
        auto again = ber2der(*r);
        ASSERT_TRUE(again.ok()) << c.ber;
        EXPECT_EQ(*again, *r) << "re-encoding the output changes it: " << c.ber;
    }
}

TEST(Ber2Der, ChildrenAsTheyStandInTheInput)
{
    struct Case {
        const char* ber;
        std::vector<const char*> children;
    } cases[] = {
        {"30 06 02 01 05 04 01 41", {"02 01 05", "04 01 41"}},
        {"30 81 07 02 81 01 05 04 01 41 FF", {"02 81 01 05", "04 01 41"}},
        {"30 80 02 01 05 30 80 04 00 00 00 00 00", {"02 01 05", "30 80 04 00 00 00"}},
        {"A0 80 24 80 00 00 00 00", {"24 80 00 00"}},
        {"30 80 00 00", {}},
        {"30 00", {}},
        {"04 01 41", {}},
        // Inside a definite child nothing is read.
        {"30 04 30 02 FF FF", {"30 02 FF FF"}},
    };
    for (const auto& c : cases) {
        const Bytes input = hex(c.ber);  // the spans point into it
        auto r = ber_children(input);
        ASSERT_TRUE(r.ok()) << c.ber << ": " << r.error().message;
        std::vector<std::string> got, want;
        // Each child span is copied into Bytes so it can be printed as hex.
        for (auto child : *r) got.push_back(to_hex_lower(Bytes(child.begin(), child.end())));
        for (const char* w : c.children) want.push_back(to_hex_lower(hex(w)));
        EXPECT_EQ(got, want) << c.ber;
    }
    // For input that fails, ber_children must report the very text ber2der reports for the same
    // bytes.
    for (const char* bad : {"30 80 04 00", "30 05 02 01", "30 80 30 80 04 00 00 00", ""}) {
        auto r = ber_children(hex(bad));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message, ber2der(hex(bad)).error().message) << bad;
    }
}

TEST(Ber2Der, DefiniteLengthsThroughout)
{
    // A long-form length still counts as definite, and bytes after the first element go unread: in
    // "30 81 04 04 81 01 41 FF" the FF lies outside.
    for (const char* yes : {"04 01 41", "30 03 02 01 05", "30 81 04 04 81 01 41 FF", "30 00"})
        EXPECT_TRUE(definite_lengths(hex(yes))) << yes;
    // False for an indefinite element at any depth, a length past the data, a cut-off header and
    // empty input.
    for (const char* no : {"30 80 00 00", "30 06 30 80 05 00 00 00", "30 05 02 01", "30", ""})
        EXPECT_FALSE(definite_lengths(hex(no))) << no;
}

TEST(Ber2Der, LengthFormsAtTheirBoundaries)
{
    // An indefinite element around one OCTET STRING; the string's payload is
    // chosen so that the element's content is 0x7F, 0x80, 0xFF, 0x100 and 0x10000 bytes.
    struct Case {
        std::size_t payload;
        const char* length;
    } cases[] = {{0x7D, "7F"}, {0x7E, "81 80"}, {0xFC, "81 FF"}, {0xFD, "82 01 00"}, {0xFFFC, "83 01 00 00"}};
    for (const auto& c : cases) {
        const Bytes octets = tlv(0x04, Bytes(c.payload, 0x5A));
        // The string is wrapped in an indefinite SEQUENCE so ber2der must compute and write that
        // length itself.
        auto r = ber2der(cat({hex("30 80"), octets, hex("00 00")}));
        ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message;
        EXPECT_EQ(*r, cat({hex("30"), hex(c.length), octets})) << c.payload;
    }
}

TEST(Ber2Der, DerInputComesBackByteForByte)
{
    auto root_key = pki::Key::shared(pki::KeyType::rsa2048);
    auto leaf_key = pki::Key::ec("P-384");
    const pki::Name root{{"C", "GR", V_ASN1_PRINTABLESTRING}, {"CN", "Root"}};
    const Bytes root_cert = pki::make_self_signed(root, root_key);
    const Bytes leaf_cert = pki::make_certificate({{"CN", "Leaf"}}, leaf_key, root, root_key);
    const Bytes bundle = pki::bundle_der({leaf_cert, root_cert});
    // A definite SEQUENCE holding a 70000-byte string (three length bytes) and a constructed [3]
    // around a 200-byte string, so DER with several long-form lengths must also come back
    // unchanged.
    const Bytes big = tlv(0x30, cat({tlv(0x04, Bytes(70000, 1)), tlv(0xA3, tlv(0x04, Bytes(200, 2)))}));

    for (const Bytes* der : {&root_cert, &leaf_cert, &bundle, &big}) {
        auto r = ber2der(*der);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, *der);
        // Trailing bytes, even an unfinished indefinite header, are dropped and the output stays
        // the same.
        Bytes trailing = cat({*der, hex("00 00 30 80")});
        auto t = ber2der(trailing);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(*t, *der);
    }
}

namespace {

// Each level opens with "30 80" and closes with "00 00" around a NULL: nested_indefinite(2) gives
// 30 80 30 80 05 00 00 00 00 00.
Bytes nested_indefinite(int levels)
{
    Bytes b;
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x30, 0x80});
    b.insert(b.end(), {0x05, 0x00});
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x00, 0x00});
    return b;
}

}  // namespace

TEST(Ber2Der, NestingIsBoundedAt32Levels)
{
    // Exactly ber_max_depth levels pass and come back as that many definite SEQUENCEs around 05
    // 00; one level more is refused.
    auto ok = ber2der(nested_indefinite(ber_max_depth));
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    Bytes expected = hex("05 00");
    for (int i = 0; i < ber_max_depth; ++i) expected = tlv(0x30, expected);
    EXPECT_EQ(*ok, expected);

    auto deep = ber2der(nested_indefinite(ber_max_depth + 1));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "ber2der: BER nesting too deep (more than 32 levels)");

    // Definite lengths do not lift the limit: ber_max_depth + 1 [0] wrappers fail with the same
    // text.
    Bytes definite = hex("05 00");
    for (int i = 0; i < ber_max_depth + 1; ++i) definite = tlv(0xA0, definite);
    auto deep_definite = ber2der(definite);
    ASSERT_FALSE(deep_definite.ok());
    EXPECT_EQ(deep_definite.error().message, deep.error().message);
}

TEST(Ber2Der, HugeNestingOnASmallStack)
{
    // Far deeper than any stack could take by recursion; refused on a 256 KiB stack.
    struct Job {
        Bytes input;
        std::string error;
    } job{nested_indefinite(200000), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The stack size is set through pthread attributes because std::thread offers no way to choose
    // it.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      auto r = ber2der(j->input);
                      j->error = r.ok() ? "accepted" : r.error().message;
                      auto children = ber_children(j->input);
                      // ber_children must fail with the same text; any other outcome is written
                      // into error, so the one EXPECT_EQ below reports either mismatch.
                      if (children.ok() || children.error().message != j->error)
                          j->error = "children: " + (children.ok() ? "accepted" : children.error().message);
                      return nullptr;
                  },
                  &job),
              0);
    // The thread is joined before job.error, which it writes, is read.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.error, "ber2der: BER nesting too deep (more than 32 levels)");
}
