#pragma once
// A child process whose standard descriptors the test chooses, for how a
// program copes with a console that is gone: a pipe whose reader has closed,
// or no descriptor at all.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

enum class StdFd {
    null,         // the null device
    closed,       // not open in the child
    broken_pipe,  // a pipe whose reader has closed before the child starts
    input,        // a pipe that gives the `input` text, then its end
};

class ChildProcess {
public:
    // Starts argv[0] (no shell) in `cwd`, with `env` added to this process's
    // environment and SIGPIPE at its default action.
    ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::map<std::string, std::string>& env, std::array<StdFd, 3> fds,
                 const std::string& input = "");
    ~ChildProcess();  // a child still running is killed
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    // Waits at most `seconds` for the child to end; true when it did.
    bool wait_for_exit(double seconds);
    // Ends a running child with SIGTERM and waits for it.
    void stop();
    // Exit status, or 128 + signal; -1 while running.
    int status() const { return status_; }
    pid_t pid() const { return pid_; }

private:
    void reap(int options);
    pid_t pid_ = -1;
    int status_ = -1;
};

// In a child just forked: goes to `cwd` (when given), adds `env` and runs
// argv[0], found on PATH like a shell would; exits 126 or 127 when it cannot.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::map<std::string, std::string>& env);

// Checks `done` every 20 ms for at most `seconds`; true as soon as it holds.
bool wait_until(const std::function<bool()>& done, double seconds = 20);

}  // namespace testing_support
