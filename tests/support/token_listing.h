#pragma once
// The slots and tokens of a SoftHsm folder as OpenSC's pkcs11-tool lists them:
// an independent view to hold the worker's findings against, and the words the
// worker is to find them with.

#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

struct ListedToken {
    unsigned long slot = 0;
    std::string label;   // empty for an uninitialized token
    std::string serial;  // empty for an uninitialized token
    bool initialized = false;
};

// In slot-list order (pkcs11-tool -L on SoftHSM2); empty when the tool failed.
std::vector<ListedToken> pkcs11_tool_tokens(const SoftHsm& hsm);

// What the worker says of such a token when it finds it: the "QSCDFound"
// event, and the log entries "Found token ..." and "Using token ...".
std::vector<std::string> qscd_found(const ListedToken& t);
std::string found_entry(const ListedToken& t);
std::string using_entry(const ListedToken& t);

}  // namespace testing_support
