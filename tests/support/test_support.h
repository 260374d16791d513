#pragma once
// Helpers shared by the tests: temporary folders, child processes, SoftHSM2
// tokens of the test's own, and the worker driver.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program (no shell) with the given standard input, in `cwd` when given,
// with `env` added to this process's environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::string& cwd = "", const std::map<std::string, std::string>& env = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The text of each log entry, without its "YYYY/MM/DD hh:mm:ss " prefix; an
// entry spanning several lines comes back whole, its line breaks inside.
std::vector<std::string> log_entries(const std::string& log);

// SoftHSM2's module on this machine.
std::string softhsm_module();
// The fault-injecting module that forwards to SoftHSM2 (tests/faultmodule).
std::string fault_module();
// quillomat-driver.
std::string driver_program();

// A token folder and SOFTHSM2_CONF of the test's own. Tokens must be made
// before any module is initialized: SoftHSM2 reads its folder once.
class SoftHsm {
public:
    SoftHsm();
    ~SoftHsm();
    const std::string& conf() const { return conf_; }
    const std::string& dir() const { return dir_.path(); }
    // softhsm2-util --init-token --free; returns false when that failed.
    bool init_token(const std::string& label, const std::string& user_pin = "1234",
                    const std::string& so_pin = "12345678");
    // The environment that points a child process at these tokens.
    std::map<std::string, std::string> env() const { return {{"SOFTHSM2_CONF", conf_}}; }

private:
    TempDir dir_;
    std::string conf_;
    std::string old_conf_;
    bool had_conf_ = false;
};

// One run of quillomat-driver: the lines sent, the events printed and the log.
struct DriverRun {
    int status = -1;
    std::vector<std::string> events;   // unescaped
    std::vector<std::string> log;      // log_entries of quillomat.log
    std::string err;
};

DriverRun run_driver(const std::vector<std::string>& lines, const std::string& workdir,
                     const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                     int idle_ms = 1500);

}  // namespace testing_support
