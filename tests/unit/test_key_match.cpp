// The attribute that finds a certificate's private key.
#include <gtest/gtest.h>

#include "key_match.h"

namespace {

Bytes repeat(std::uint8_t v, std::size_t n) { return Bytes(n, v); }

// Joins the parts in order; for example, cat({{0x00}, high}) is 257 bytes, a zero followed by
// high.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(KeyMatch, RsaModulusWithoutLeadingZeros)
{
    Bytes high = cat({{0xC3}, repeat(0x5A, 255)});  // top byte >= 0x80: no sign byte added
    struct {
        const char* what;
        Bytes modulus;
        Bytes expected;
    } cases[] = {
        {"top byte 0xC3", high, high},
        {"a leading zero as a DER integer would carry it", cat({{0x00}, high}), high},
        {"several leading zeros", cat({{0x00, 0x00, 0x00}, {0x7F, 0x01}}), Bytes{0x7F, 0x01}},
        {"top byte below 0x80", Bytes{0x01, 0x00, 0x01}, Bytes{0x01, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        // The exponent is the same in every case; only the modulus, with its leading zeros
        // dropped, ends up as the search value. For example, {0, 0, 0, 0x7F, 0x01} becomes {0x7F,
        // 0x01}.
        auto s = key_search_for(PublicKey{RsaPublicKey{c.modulus, {0x01, 0x00, 0x01}}});
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(s->type, static_cast<CK_ATTRIBUTE_TYPE>(CKA_MODULUS)) << c.what;
        EXPECT_EQ(s->kind, "RSA") << c.what;
        EXPECT_EQ(s->value, c.expected) << c.what;
    }
}

TEST(KeyMatch, EcPointPerCurve)
{
    struct {
        Curve curve;
        Bytes header;     // OCTET STRING tag and length, then the uncompressed marker
        std::size_t size; // bytes per coordinate
        // Two bytes of tag and length, the one-byte marker, then both coordinates: P-256 gives 2 +
        // 1 + 64 = 67. P-521's 1 + 132 = 133 value bytes exceed 127, so its length takes the long
        // form 0x81 0x85 and the total is 136.
        std::size_t total;
    } cases[] = {
        {Curve::P224, {0x04, 0x39, 0x04}, 28, 59},
        {Curve::P256, {0x04, 0x41, 0x04}, 32, 67},
        {Curve::P384, {0x04, 0x61, 0x04}, 48, 99},
        {Curve::P521, {0x04, 0x81, 0x85, 0x04}, 66, 136},
    };
    for (const auto& c : cases) {
        // x starts with 0x9F and y with 0x01, so neither has a leading zero to strip.
        Bytes x = cat({{0x9F}, repeat(0x11, c.size - 1)});
        Bytes y = cat({{0x01}, repeat(0x22, c.size - 1)});
        auto s = key_search_for(PublicKey{EcPublicKey{c.curve, x, y}});
        ASSERT_TRUE(s) << c.total;
        EXPECT_EQ(s->type, static_cast<CK_ATTRIBUTE_TYPE>(CKA_EC_POINT));
        EXPECT_EQ(s->kind, "ECDSA");
        EXPECT_EQ(s->value, cat({c.header, x, y}));
        EXPECT_EQ(s->value.size(), c.total);

        // Short coordinates are padded on the left; extra leading zeros dropped.
        Bytes short_x{0x05};
        Bytes long_y = cat({{0x00, 0x00}, y});
        auto p = key_search_for(PublicKey{EcPublicKey{c.curve, short_x, long_y}});
        ASSERT_TRUE(p);
        // For P-256, x {0x05} becomes 31 zeros followed by 0x05, and y loses the two zeros put in
        // front of it.
        EXPECT_EQ(p->value, cat({c.header, repeat(0, c.size - 1), {0x05}, y}));

        // A coordinate that cannot be on the curve gives no search at all.
        EXPECT_FALSE(key_search_for(PublicKey{EcPublicKey{c.curve, repeat(0xFF, c.size + 1), y}}));
    }
}

TEST(KeyMatch, NoKeyGivesNoSearch) { EXPECT_FALSE(key_search_for(std::nullopt)); }

TEST(KeyMatch, SearchTemplates)
{
    KeySearch s{CKA_EC_POINT, {0x04, 0x01, 0x04}, "ECDSA"};
    auto priv = private_key_template(s);
    ASSERT_EQ(priv.size(), 2u);
    EXPECT_EQ(priv.type(0), static_cast<CK_ATTRIBUTE_TYPE>(CKA_CLASS));
    CK_ULONG cls = CKO_PRIVATE_KEY;
    // Compares the CK_ULONG as its in-memory bytes, so the expected value follows the host's byte
    // order and word size.
    EXPECT_EQ(priv.value(0), Bytes(reinterpret_cast<std::uint8_t*>(&cls), reinterpret_cast<std::uint8_t*>(&cls + 1)));
    EXPECT_EQ(priv.type(1), static_cast<CK_ATTRIBUTE_TYPE>(CKA_EC_POINT));
    EXPECT_EQ(priv.value(1), s.value);

    // The public-key and by-ID templates hold three entries each; only the last one, which tells
    // keys apart, is checked.
    auto pub = ec_public_key_template(s);
    ASSERT_EQ(pub.size(), 3u);
    EXPECT_EQ(pub.type(2), static_cast<CK_ATTRIBUTE_TYPE>(CKA_EC_POINT));
    auto by_id = ec_private_key_by_id_template({0xAB});
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id.type(2), static_cast<CK_ATTRIBUTE_TYPE>(CKA_ID));
    EXPECT_EQ(by_id.value(2), Bytes{0xAB});
}
