/*
 * Gives each FaultModule its own temporary directory holding a rules file, a counts file and a
 * trace file, and names them through three environment variables. env() hands that mapping to a
 * child process; use_in_this_process() sets it in this process, and the destructor unsets it
 * again. set_rules() writes the rules file. counts(), count() and trace() parse the files the
 * module writes, and reset_counts() deletes the counts file.
 */
#include "fault_module.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace testing_support {

namespace {
const char* const variables[] = {"QUILLOMAT_FAULT_RULES", "QUILLOMAT_FAULT_COUNTS", "QUILLOMAT_FAULT_TRACE"};
}

FaultModule::FaultModule() = default;

// Unsets the variables only when use_in_this_process ran, so a FaultModule used only through env()
// leaves this process's environment alone.
FaultModule::~FaultModule()
{
    if (in_this_process_)
        for (const char* v : variables)
            unsetenv(v);
}

std::map<std::string, std::string> FaultModule::env() const
{
    return {{variables[0], dir_.file("rules")}, {variables[1], dir_.file("counts")}, {variables[2], dir_.file("trace")}};
}

void FaultModule::use_in_this_process()
{
    for (const auto& [k, v] : env())
        setenv(k.c_str(), v.c_str(), 1);
    in_this_process_ = true;
}

void FaultModule::set_rules(const std::vector<std::string>& rules) const
{
    std::string text;
    for (const auto& r : rules)
        text += r + "\n";
    // Renamed into place: a module reading at this moment sees the old rules or the new.
    std::string tmp = dir_.file("rules.new");
    write_file(tmp, text);
    std::rename(tmp.c_str(), dir_.file("rules").c_str());
}

// Reads whitespace-separated name and number pairs, stopping at the first pair that does not
// parse. A later pair for the same name overwrites an earlier one.
std::map<std::string, int> FaultModule::counts() const
{
    std::map<std::string, int> out;
    std::istringstream in(read_file(dir_.file("counts")));
    std::string name;
    int n = 0;
    while (in >> name >> n)
        out[name] = n;
    return out;
}

void FaultModule::reset_counts() const { std::remove(dir_.file("counts").c_str()); }

int FaultModule::count(const std::string& function) const
{
    auto all = counts();
    auto it = all.find(function);
    return it == all.end() ? 0 : it->second;
}

std::vector<std::string> FaultModule::trace() const
{
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.file("trace")));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// a is taken by value so that the copy can be overwritten in place. Example: a {X:1, Y:2} merged
// with b {Y:3} gives {X:1, Y:3}.
std::map<std::string, std::string> merged_env(std::map<std::string, std::string> a,
                                              const std::map<std::string, std::string>& b)
{
    for (const auto& [k, v] : b)
        a[k] = v;
    return a;
}

}  // namespace testing_support
