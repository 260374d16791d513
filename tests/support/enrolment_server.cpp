#include "enrolment_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "bytes.h"
#include "test_support.h"

namespace testing_support {

namespace {

// The build names it whole: __FILE__ may be relative to wherever the compiler ran.
std::string script_path() { return QUILLOMAT_ENROLMENT_SERVER; }

// Compares byte by byte, ignoring ASCII case. Each byte goes through unsigned char so that bytes
// above 127 are valid tolower arguments. Strings of different lengths never match.
bool lower_equal(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// unsetenv is called on each name whether it is set or not, so both the lower-case and upper-case
// spellings are gone afterwards.
void clear_proxy_environment()
{
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
        unsetenv(v);
}

// Example: nested_json(2, true) gives {"a":{"a":0}}, and nested_json(2, false) gives [[0]]. With
// levels 0 the result is just 0.
std::string nested_json(std::size_t levels, bool objects)
{
    std::string open = objects ? "{\"a\":" : "[", close = objects ? "}" : "]", out;
    for (std::size_t i = 0; i < levels; ++i)
        out += open;
    out += "0";
    for (std::size_t i = 0; i < levels; ++i)
        out += close;
    return out;
}

// Scans the headers in recorded order, so when a name repeats the earliest one is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    for (const auto& [k, v] : headers)
        if (lower_equal(k, name))
            return v;
    return std::nullopt;
}

// log_ is set in the initialiser because start() passes it to the server with --log. The script
// file is written into dir before start() so that it exists when the server launches.
EnrolmentServer::EnrolmentServer(const std::string& dir, const std::string& script, const std::string& cert,
                                 const std::string& key, int lifetime_s)
    : log_(dir + "/requests.jsonl")
{
    std::string script_file = dir + "/script.json";
    write_file(script_file, script);
    start({"--cert", cert, "--key", key, "--script", script_file}, lifetime_s);
}

EnrolmentServer::EnrolmentServer(const std::vector<std::string>& args, const std::string& log, int lifetime_s)
    : log_(log)
{
    start(args, lifetime_s);
}

EnrolmentServer EnrolmentServer::proxy(const std::string& dir, int lifetime_s)
{
    return EnrolmentServer(std::vector<std::string>{"--proxy"}, dir + "/proxy.jsonl", lifetime_s);
}

EnrolmentServer EnrolmentServer::refusing_proxy(const std::string& dir, int lifetime_s)
{
    return EnrolmentServer(std::vector<std::string>{"--proxy", "--refuse"}, dir + "/refusing-proxy.jsonl", lifetime_s);
}

// Its own script and log file names keep it from overwriting those of a TLS server started on the
// same dir.
EnrolmentServer EnrolmentServer::plain_http(const std::string& dir, const std::string& script, int lifetime_s)
{
    std::string script_file = dir + "/plain-script.json";
    write_file(script_file, script);
    return EnrolmentServer(std::vector<std::string>{"--plain", "--script", script_file}, dir + "/plain.jsonl",
                           lifetime_s);
}

void EnrolmentServer::start(std::vector<std::string> args, int lifetime_s)
{
    // The fixed arguments come first, then the caller's arguments, in the order given.
    std::vector<std::string> argv{"python3", script_path(), "--log", log_, "--lifetime", std::to_string(lifetime_s)};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    // If pipe or fork fails, pid_ and port_ keep -1 and 0. running() then reports false, and the
    // destructor signals no process.
    if (pipe(in) || pipe(out))
        return;
    pid_t pid = fork();
    if (pid < 0)
        return;
    // In the child, the pipe ends become stdin and stdout and all four originals are closed, so
    // the server holds no stray pipe ends. Exit code 127 marks a failed exec.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        std::vector<char*> a;
        for (auto& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    // The parent keeps stdin's write end open for the object's life and keeps stdout's read end.
    // Closing out[1] here is what lets read() see end of file should the child exit.
    close(in[0]);
    close(out[1]);
    pid_ = pid;
    stdin_fd_ = in[1];

    // The first line is the port; a server that says nothing in time is not running.
    std::string line;
    // Reads one byte at a time up to the newline, waiting at most 15 s for each byte. A timeout,
    // end of file or read error ends the line early.
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0)
            break;
        char c;
        if (read(out[0], &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, which running() treats as not running.
    port_ = std::atoi(line.c_str());
}

// Closing the stdin pipe first gives the server end of file on its input. SIGTERM then ends it,
// and the blocking waitpid reaps it before the object is gone.
EnrolmentServer::~EnrolmentServer()
{
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

// Rereads the whole log on each call, so the result holds every request logged so far. Lines that
// are not JSON are skipped, and missing fields become empty. A body whose Base64 does not decode
// becomes an empty string.
std::vector<RecordedRequest> EnrolmentServer::requests() const
{
    std::vector<RecordedRequest> out;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded())
            continue;
        RecordedRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        for (const auto& h : j.value("headers", nlohmann::json::array()))
            r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        r.body = to_string(base64_decode(j.value("body_b64", "")).value_or(Bytes{}));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace testing_support
