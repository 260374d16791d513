#include "token_listing.h"

#include <cstdlib>
#include <sstream>

namespace testing_support {

std::vector<ListedToken> pkcs11_tool_tokens(const SoftHsm& hsm)
{
    auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "-L"}, "", "", hsm.env());
    std::vector<ListedToken> out;
    if (r.status != 0)
        return out;
    auto value = [](const std::string& line) {
        auto colon = line.find(": ");
        return colon == std::string::npos ? std::string() : line.substr(colon + 2);
    };
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // "Slot 0 (0x170d6158): SoftHSM slot ID 0x170d6158"
        if (line.rfind("Slot ", 0) == 0) {
            auto open = line.find("(0x");
            if (open == std::string::npos)
                continue;
            ListedToken t;
            t.slot = std::strtoul(line.c_str() + open + 1, nullptr, 16);
            out.push_back(t);
        } else if (!out.empty() && line.rfind("  token label ", 0) == 0) {
            out.back().label = value(line);
            out.back().initialized = true;
        } else if (!out.empty() && line.rfind("  serial num ", 0) == 0) {
            out.back().serial = value(line);
        }
    }
    return out;
}

}  // namespace testing_support
