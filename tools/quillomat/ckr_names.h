#pragma once
// Names of PKCS#11 return codes, as PKCS#11 v2.40 gives them.

#include <cstddef>
#include <span>
#include <string>

#include "cryptoki.h"

struct CkrName {
    CK_RV code;
    const char* name;
};

// The table, sorted by code; exposed for its test.
std::span<const CkrName> ckr_table();

// The code's name, or "" when v2.40 names none.
const char* ckr_name(CK_RV code);

// "pkcs11: 0x%X: %s": the code in upper-case hexadecimal and its name.
std::string pkcs11_error_text(CK_RV code);
