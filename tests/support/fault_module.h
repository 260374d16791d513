#pragma once
// The fault-injecting PKCS#11 module (tests/faultmodule) from a test's side:
// the files it reads and writes, the environment that points it at them, its
// rules and the calls that reached it. Rules syntax: tests/faultmodule/fault_module.cpp,
// for example "C_Login CKR_PIN_LOCKED", "C_GetTokenInfo CKR_DEVICE_REMOVED label=second",
// "C_CreateObject CKR_DEVICE_MEMORY call=2", "C_FindObjects CKR_GENERAL_ERROR from=1",
// "C_CreateObject CKR_OK delay=1000" (a slow token).

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

class FaultModule {
public:
    FaultModule();
    ~FaultModule();
    FaultModule(const FaultModule&) = delete;
    FaultModule& operator=(const FaultModule&) = delete;

    // The module file to load instead of SoftHSM2.
    std::string path() const { return fault_module(); }

    // The variables for a child process (merge with SoftHsm::env()).
    std::map<std::string, std::string> env() const;
    // Sets them in this process, for a module loaded here; undone when this goes.
    void use_in_this_process();

    // Replaces the rules whole; the module reads them again at its next call.
    void set_rules(const std::vector<std::string>& rules) const;

    // Calls that reached the module, faulted ones included, per function name.
    std::map<std::string, int> counts() const;
    // Starts every count from 0 again, the calls that rules count included.
    void reset_counts() const;
    int count(const std::string& function) const;
    // Every call in order, as "C_Name 0xRV" (the answer in upper-case hexadecimal).
    std::vector<std::string> trace() const;

private:
    TempDir dir_;
    bool in_this_process_ = false;
};

// Both environments in one; the second wins where they share a name.
std::map<std::string, std::string> merged_env(std::map<std::string, std::string> a,
                                              const std::map<std::string, std::string>& b);

}  // namespace testing_support
