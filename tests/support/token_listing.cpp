/*
 * Runs pkcs11-tool -L against the test's own SoftHSM2 tokens and turns its text into ListedToken
 * records, then builds the event and log strings the worker is expected to give for each token.
 * Parsing goes line by line: a "Slot " line starts a record, and the indented label and serial
 * lines that follow fill in the latest one. The manufacturer and model are fixed strings, so the
 * expected strings fit only tokens that report those two values.
 */
#include "token_listing.h"

#include <cstdlib>
#include <sstream>

namespace testing_support {

namespace {

const std::string manufacturer = "SoftHSM project";
const std::string model = "SoftHSM v2";

}  // namespace

std::vector<ListedToken> pkcs11_tool_tokens(const SoftHsm& hsm)
{
    // hsm.env() sets SOFTHSM2_CONF, so the tool lists the test's own token folder.
    auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "-L"}, "", "", hsm.env());
    std::vector<ListedToken> out;
    if (r.status != 0)
        return out;
    // The text after the first ": " of a line; a line without one gives an empty string.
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
            // Parsing starts at "0x", which base 16 accepts, and stops at ')': "Slot 0
            // (0x170d6158)" gives 0x170d6158.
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

std::vector<std::string> qscd_found(const ListedToken& t)
{
    return {"QSCDFound", t.label, manufacturer, model, t.serial};
}

std::string found_entry(const ListedToken& t)
{
    // The slot is written in decimal: label "t1" on slot 5 gives "Found token t1 SoftHSM project
    // SoftHSM v2 on slot 5".
    return "Found token " + t.label + " " + manufacturer + " " + model + " on slot " + std::to_string(t.slot);
}

std::string using_entry(const ListedToken& t)
{
    return "Using token " + t.label + " " + manufacturer + " " + model + " on slot " + std::to_string(t.slot);
}

}  // namespace testing_support
