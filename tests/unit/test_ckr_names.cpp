/*
 * Checks the table and the lookup that name PKCS#11 return codes. The table must be sorted by code
 * with no repeats. It must name exactly the listed codes, each by the spelling of its header
 * constant, and each constant must hold its listed value. pkcs11_error_text formats a code as
 * "pkcs11: 0x", then uppercase hexadecimal with no leading zeros, then ": " and the name, or
 * nothing when the code is unnamed.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

#include "ckr_names.h"

TEST(CkrNames, TableIsSortedWithoutRepeats)
{
    // Strict less-than between neighbours proves order and the absence of repeats in one pass, and
    // the message names the second entry of a bad pair.
    auto table = ckr_table();
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].code, table[i].code) << table[i].name;
}

// Every code that v2.40 names, with its value there: the header's constant
// must be that value, and the table must name exactly these codes, each by
// its own name. Left out on purpose: 0x1B, 0x140 and 0x1B5 to 0x1B9.
TEST(CkrNames, EveryNamedCodeAgainstItsHeaderConstant)
{
    // Each row pairs the literal value with the constant and the constant's own spelling, so a
    // constant and its expected name cannot drift apart.
    struct Named {
        CK_RV value;
        CK_RV constant;
        const char* name;
    };
// #constant turns the identifier into text, so CKR_PIN_INCORRECT is expected to be named
// "CKR_PIN_INCORRECT".
#define V(value, constant) Named{value, constant, #constant}
    const Named named[] = {
        V(0x0, CKR_OK), V(0x1, CKR_CANCEL), V(0x2, CKR_HOST_MEMORY), V(0x3, CKR_SLOT_ID_INVALID),
        V(0x5, CKR_GENERAL_ERROR), V(0x6, CKR_FUNCTION_FAILED), V(0x7, CKR_ARGUMENTS_BAD), V(0x8, CKR_NO_EVENT),
        V(0x9, CKR_NEED_TO_CREATE_THREADS), V(0xA, CKR_CANT_LOCK), V(0x10, CKR_ATTRIBUTE_READ_ONLY),
        V(0x11, CKR_ATTRIBUTE_SENSITIVE), V(0x12, CKR_ATTRIBUTE_TYPE_INVALID), V(0x13, CKR_ATTRIBUTE_VALUE_INVALID),
        V(0x20, CKR_DATA_INVALID), V(0x21, CKR_DATA_LEN_RANGE), V(0x30, CKR_DEVICE_ERROR),
        V(0x31, CKR_DEVICE_MEMORY), V(0x32, CKR_DEVICE_REMOVED), V(0x40, CKR_ENCRYPTED_DATA_INVALID),
        V(0x41, CKR_ENCRYPTED_DATA_LEN_RANGE), V(0x50, CKR_FUNCTION_CANCELED), V(0x51, CKR_FUNCTION_NOT_PARALLEL),
        V(0x54, CKR_FUNCTION_NOT_SUPPORTED), V(0x60, CKR_KEY_HANDLE_INVALID), V(0x62, CKR_KEY_SIZE_RANGE),
        V(0x63, CKR_KEY_TYPE_INCONSISTENT), V(0x64, CKR_KEY_NOT_NEEDED), V(0x65, CKR_KEY_CHANGED),
        V(0x66, CKR_KEY_NEEDED), V(0x67, CKR_KEY_INDIGESTIBLE), V(0x68, CKR_KEY_FUNCTION_NOT_PERMITTED),
        V(0x69, CKR_KEY_NOT_WRAPPABLE), V(0x6A, CKR_KEY_UNEXTRACTABLE), V(0x70, CKR_MECHANISM_INVALID),
        V(0x71, CKR_MECHANISM_PARAM_INVALID), V(0x82, CKR_OBJECT_HANDLE_INVALID), V(0x90, CKR_OPERATION_ACTIVE),
        V(0x91, CKR_OPERATION_NOT_INITIALIZED), V(0xA0, CKR_PIN_INCORRECT), V(0xA1, CKR_PIN_INVALID),
        V(0xA2, CKR_PIN_LEN_RANGE), V(0xA3, CKR_PIN_EXPIRED), V(0xA4, CKR_PIN_LOCKED), V(0xB0, CKR_SESSION_CLOSED),
        V(0xB1, CKR_SESSION_COUNT), V(0xB3, CKR_SESSION_HANDLE_INVALID), V(0xB4, CKR_SESSION_PARALLEL_NOT_SUPPORTED),
        V(0xB5, CKR_SESSION_READ_ONLY), V(0xB6, CKR_SESSION_EXISTS), V(0xB7, CKR_SESSION_READ_ONLY_EXISTS),
        V(0xB8, CKR_SESSION_READ_WRITE_SO_EXISTS), V(0xC0, CKR_SIGNATURE_INVALID), V(0xC1, CKR_SIGNATURE_LEN_RANGE),
        V(0xD0, CKR_TEMPLATE_INCOMPLETE), V(0xD1, CKR_TEMPLATE_INCONSISTENT), V(0xE0, CKR_TOKEN_NOT_PRESENT),
        V(0xE1, CKR_TOKEN_NOT_RECOGNIZED), V(0xE2, CKR_TOKEN_WRITE_PROTECTED),
        V(0xF0, CKR_UNWRAPPING_KEY_HANDLE_INVALID), V(0xF1, CKR_UNWRAPPING_KEY_SIZE_RANGE),
        V(0xF2, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT), V(0x100, CKR_USER_ALREADY_LOGGED_IN),
        V(0x101, CKR_USER_NOT_LOGGED_IN), V(0x102, CKR_USER_PIN_NOT_INITIALIZED), V(0x103, CKR_USER_TYPE_INVALID),
        V(0x104, CKR_USER_ANOTHER_ALREADY_LOGGED_IN), V(0x105, CKR_USER_TOO_MANY_TYPES),
        V(0x110, CKR_WRAPPED_KEY_INVALID), V(0x112, CKR_WRAPPED_KEY_LEN_RANGE),
        V(0x113, CKR_WRAPPING_KEY_HANDLE_INVALID), V(0x114, CKR_WRAPPING_KEY_SIZE_RANGE),
        V(0x115, CKR_WRAPPING_KEY_TYPE_INCONSISTENT), V(0x120, CKR_RANDOM_SEED_NOT_SUPPORTED),
        V(0x121, CKR_RANDOM_NO_RNG), V(0x130, CKR_DOMAIN_PARAMS_INVALID), V(0x150, CKR_BUFFER_TOO_SMALL),
        V(0x160, CKR_SAVED_STATE_INVALID), V(0x170, CKR_INFORMATION_SENSITIVE), V(0x180, CKR_STATE_UNSAVEABLE),
        V(0x190, CKR_CRYPTOKI_NOT_INITIALIZED), V(0x191, CKR_CRYPTOKI_ALREADY_INITIALIZED), V(0x1A0, CKR_MUTEX_BAD),
        V(0x1A1, CKR_MUTEX_NOT_LOCKED), V(0x1B0, CKR_NEW_PIN_MODE), V(0x1B1, CKR_NEXT_OTP),
        V(0x200, CKR_FUNCTION_REJECTED), V(0x80000000, CKR_VENDOR_DEFINED),
    };
#undef V
    // Guards the list itself: a line added or dropped by mistake changes the count before any
    // lookup is compared.
    ASSERT_EQ(std::size(named), 88u);

    std::map<CK_RV, std::string> expected;
    for (const auto& n : named) {
        // Compares the header's constant with the literal, so a header that gives a code another
        // value fails here and not in a lookup.
        EXPECT_EQ(n.constant, n.value) << n.name << ": the header's constant";
        EXPECT_STREQ(ckr_name(n.constant), n.name);
        // Keyed by the constant's value: two rows with one value would collapse into one entry,
        // and the size check that follows catches it.
        expected[n.constant] = n.name;
    }
    ASSERT_EQ(expected.size(), std::size(named)) << "two names for one code";

    // Each table entry must be one of the expected codes and carry the same name. With the final
    // size check and the table's lack of repeats, the table is exactly the expected set.
    for (const auto& e : ckr_table()) {
        auto it = expected.find(e.code);
        if (it == expected.end())
            ADD_FAILURE() << "the table names a code that v2.40 leaves unnamed: " << e.name;
        else
            EXPECT_EQ(it->second, e.name);
    }
    EXPECT_EQ(ckr_table().size(), expected.size());
}

// The cases cover a named code, a code that formats without a leading zero (0x31), zero itself,
// gaps between named codes, a code between the last low name and 0x200, the vendor base, and one
// past it. Each unnamed case leaves the text ending in ": ".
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
    // Compares whole strings, so a missing space or a lowercase hex digit fails as much as a wrong
    // name.
    for (const auto& c : cases)
        EXPECT_EQ(pkcs11_error_text(c.code), c.text);
}
