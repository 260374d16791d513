// The fixed module path reaches the code byte for byte as configured. This
// copy of the header was made with the Windows value, single backslashes and all.
#include <gtest/gtest.h>

#include <string>

#include "module_path.h"

TEST(ModulePath, TheWindowsValueKeepsItsBackslashes)
{
    const std::string expected = R"(C:\Windows\System32\eTPKCS11.dll)";
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(std::string(configured::pkcs11_module, sizeof configured::pkcs11_module - 1), expected);
}
