/*
 * Runs child processes and sets up test state: temporary directories removed on destruction, a
 * poll-based runner feeding stdin and collecting stdout and stderr, a splitter for timestamped
 * logs, and a SoftHSM2 configuration set through SOFTHSM2_CONF. run_driver combines these: it runs
 * the driver on input lines, unescapes each output line into an event and reads the log left in
 * the working directory.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "../driver/driver_escaping.h"
#include "child_process.h"

namespace testing_support {

TempDir::TempDir()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillomat-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Errors are swallowed so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                          const std::map<std::string, std::string>& env)
{
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The pipe ends become fds 0, 1 and 2, and every original descriptor is closed so that stdin
    // reaches EOF when the parent closes its end.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        exec_child(argv, cwd, env);
    }
    // Without these closes, out and err would never reach EOF while a write end stayed open here.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Ignored process-wide, so writing to a child that has exited fails as k <= 0 below instead of
    // killing the tests.
    signal(SIGPIPE, SIG_IGN);

    ProcessResult r;
    std::size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    bool out_open = true, err_open = true;
    // Polling all three keeps a child with a full output pipe from stalling the input. A poll
    // error ends the loop early with whatever was read.
    while (out_open || err_open || in[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in[1]) {
                ssize_t k = write(in[1], input.data() + written, input.size() - written);
                if (k > 0)
                    written += static_cast<std::size_t>(k);
                // A failed write gives up on the rest of the input.
                if (k <= 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            if (k <= 0) {
                close(fds[i].fd);
                (fds[i].fd == out[0] ? out_open : err_open) = false;
            } else {
                (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number: SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// An entry starts at each line beginning with the 20-character stamp and takes in the following
// lines that lack one. The stamp and one final newline are dropped, and inner newlines are kept.
// Text before the first stamp yields no entries.
std::vector<std::string> log_entries(const std::string& log)
{
    // Every entry starts with "YYYY/MM/DD hh:mm:ss " at the start of a line.
    auto is_prefix = [&](std::size_t i) {
        static const char shape[] = "dddd/dd/dd dd:dd:dd ";
        if (i + 20 > log.size())
            return false;
        for (std::size_t k = 0; k < 20; ++k) {
            char c = log[i + k];
            if (shape[k] == 'd' ? !(c >= '0' && c <= '9') : c != shape[k])
                return false;
        }
        return true;
    };
    std::vector<std::string> entries;
    std::size_t i = 0;
    while (i < log.size()) {
        if (!is_prefix(i))
            break;
        std::size_t start = i + 20, j = start;
        for (;;) {
            std::size_t nl = log.find('\n', j);
            if (nl == std::string::npos) {
                j = log.size();
                break;
            }
            j = nl + 1;
            if (j >= log.size() || is_prefix(j))
                break;
        }
        std::string text = log.substr(start, j - start);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        entries.push_back(text);
        i = j;
    }
    return entries;
}

std::string softhsm_module()
{
    // If no path is readable, the first one is returned anyway.
    for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
        if (access(p, R_OK) == 0)
            return p;
    return "/usr/lib/softhsm/libsofthsm2.so";
}

std::string fault_module() { return QUILLOMAT_FAULT_MODULE; }
std::string driver_program() { return QUILLOMAT_DRIVER; }

// The variable is set for the whole process, so SoftHSM loaded here and children started later use
// these tokens.
SoftHsm::SoftHsm()
{
    std::filesystem::create_directories(dir_.path() + "/tokens");
    conf_ = dir_.file("softhsm2.conf");
    write_file(conf_, "directories.tokendir = " + dir_.path() + "/tokens\nobjectstore.backend = file\n"
                      "log.level = ERROR\nslots.removable = false\n");
    // The destructor restores this earlier value.
    if (const char* old = std::getenv("SOFTHSM2_CONF")) {
        had_conf_ = true;
        old_conf_ = old;
    }
    setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
}

SoftHsm::~SoftHsm()
{
    if (had_conf_)
        setenv("SOFTHSM2_CONF", old_conf_.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
}

bool SoftHsm::init_token(const std::string& label, const std::string& user_pin, const std::string& so_pin)
{
    // --free lets softhsm2-util choose the slot. Only the exit status counts.
    auto r = run_process({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", so_pin, "--pin",
                          user_pin},
                         "", "", env());
    return r.status == 0;
}

DriverRun run_driver(const std::vector<std::string>& lines, const std::string& workdir,
                     const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     int idle_ms)
{
    std::vector<std::string> argv{driver_program(), "--idle-ms", std::to_string(idle_ms)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string input;
    // Every line, the last one too, ends in a newline.
    for (const auto& l : lines)
        input += l + "\n";
    auto r = run_process(argv, input, workdir, env);
    DriverRun d;
    d.status = r.status;
    d.err = r.err;
    std::istringstream out(r.out);
    for (std::string l; std::getline(out, l);)
        d.events.push_back(driver_escaping::unescape(l));
    // A missing log file gives an empty string and so no entries.
    d.log = log_entries(read_file(workdir + "/quillomat.log"));
    return d;
}

}  // namespace testing_support
