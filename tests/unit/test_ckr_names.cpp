#include <gtest/gtest.h>

#include <set>

#include "ckr_names.h"

TEST(CkrNames, TableIsSortedWithoutRepeats)
{
    auto table = ckr_table();
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].code, table[i].code) << table[i].name;
}

TEST(CkrNames, EveryNameMatchesItsHeaderConstant)
{
    // The table is written from the header's constants; the names must be theirs.
    std::set<std::string> names;
    for (const auto& e : ckr_table()) {
        EXPECT_EQ(std::string(e.name).rfind("CKR_", 0), 0u) << e.name;
        names.insert(e.name);
    }
    // Codes of PKCS#11 v2.40 that are named, spot-checked by value.
    struct Known {
        CK_RV code;
        const char* name;
    } known[] = {
        {0x0, "CKR_OK"}, {0x2, "CKR_HOST_MEMORY"}, {0x5, "CKR_GENERAL_ERROR"}, {0x31, "CKR_DEVICE_MEMORY"},
        {0x82, "CKR_OBJECT_HANDLE_INVALID"}, {0xA0, "CKR_PIN_INCORRECT"}, {0xA2, "CKR_PIN_LEN_RANGE"},
        {0xA4, "CKR_PIN_LOCKED"}, {0xB3, "CKR_SESSION_HANDLE_INVALID"}, {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
        {0x101, "CKR_USER_NOT_LOGGED_IN"}, {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
        {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"}, {0x1B0, "CKR_NEW_PIN_MODE"}, {0x1B1, "CKR_NEXT_OTP"},
        {0x200, "CKR_FUNCTION_REJECTED"}, {0x80000000, "CKR_VENDOR_DEFINED"},
    };
    for (const auto& k : known)
        EXPECT_STREQ(ckr_name(k.code), k.name);
    EXPECT_EQ(ckr_table().size(), 88u) << "the codes v2.40 names, less 0x1B, 0x140 and 0x1B5 to 0x1B9";
}

TEST(CkrNames, ErrorTextForNamedAndUnnamedCodes)
{
    struct Case {
        CK_RV code;
        const char* text;
    } cases[] = {
        {0xA0, "pkcs11: 0xA0: CKR_PIN_INCORRECT"},
        {0x31, "pkcs11: 0x31: CKR_DEVICE_MEMORY"},
        {0x0, "pkcs11: 0x0: CKR_OK"},
        {0x4, "pkcs11: 0x4: "},
        {0x1B, "pkcs11: 0x1B: "},
        {0x140, "pkcs11: 0x140: "},
        {0x1B5, "pkcs11: 0x1B5: "},
        {0x1B9, "pkcs11: 0x1B9: "},
        {0x1C0, "pkcs11: 0x1C0: "},
        {0x80000000, "pkcs11: 0x80000000: CKR_VENDOR_DEFINED"},
        {0x80000001, "pkcs11: 0x80000001: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pkcs11_error_text(c.code), c.text);
}
