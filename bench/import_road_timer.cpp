// Times one import road through the worker's own channels, as the window
// drives it: discovery first (not timed), then "openSession" to
// "certsImported", then "restart". Prints one line of figures.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bundle_file.h"
#include "channel.h"
#include "logger.h"
#include "pkcs11worker.h"

namespace {

// The --pin value may be left out; only --module, --token and --bundle are required by the check
// further down.
const char* usage =
    "usage: import_road_timer --module PATH --token LABEL --pin PIN --bundle FILE [--mark FILE]\n"
    "\n"
    "  --mark FILE  appends \"== road\" and \"== restart\" lines to FILE where those\n"
    "               parts begin, so a pkcs11-spy log can be cut into them\n";

using clock_type = std::chrono::steady_clock;

// Ends the process at once with std::_Exit, so destructors and atexit handlers are skipped while
// the detached worker thread may still be running.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "import_road_timer: %s\n", what.c_str());
    std::_Exit(1);
}

// An empty file name means no marking. Each call opens, appends and closes the file, so the marker
// is in place before the next command is sent. The leading newline keeps the marker on its own
// line even when the log's last line is unfinished.
void mark(const std::string& file, const char* line)
{
    if (file.empty())
        return;
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot open " + file);
    std::string text = std::string("\n") + line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("cannot write " + file);
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string module, token, pin, bundle_path, mark_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as this option's value and advances i, so the loop skips
        // it.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--module")
            module = next();
        else if (a == "--token")
            token = next();
        else if (a == "--pin")
            pin = next();
        else if (a == "--bundle")
            bundle_path = next();
        else if (a == "--mark")
            mark_file = next();
        else {
            // An unknown option prints the usage and returns 64, the sysexits usage code.
            std::fputs(usage, stderr);
            return 64;
        }
    }
    if (module.empty() || token.empty() || bundle_path.empty()) {
        std::fputs(usage, stderr);
        return 64;
    }

    // Reads the whole file with no size bound; a path that cannot be opened gives empty bytes,
    // which the check below refuses.
    std::ifstream f(bundle_path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto bundle = bundle_from_file_bytes(file);
    if (file.empty() || !bundle)
        fail("no bundle in " + bundle_path);

    // The log goes to the file only, as in a windowed start.
    int log_fd = open("quillomat.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (log_fd < 0)
        fail("cannot open quillomat.log");
    logger::set_destinations(-1, log_fd);

    // Lives until the process ends, as the program's record does.
    auto* worker = new PKCS11Worker();
    worker->candidates = {module};
    // Commands go to the worker over master, and answers come back over slave.
    auto master = make_channel(3);
    auto slave = make_channel(5);
    worker->master = master.receiver;
    worker->slave = slave.sender;
    // The thread is detached and the worker is never deleted, so the process ends through _Exit
    // rather than by joining.
    std::thread([worker] { worker->execute_command(); }).detach();

    // On a wrong answer, this collects every further answer that arrives within 200 ms of the last
    // one and puts them in the message.
    auto expect = [&](const char* word) {
        std::string got = slave.receiver.receive();
        if (got != word) {
            std::string rest;
            while (auto more = slave.receiver.receive_for(std::chrono::milliseconds(200)))
                rest += " [" + *more + "]";
            fail(std::string("expected ") + word + ", got [" + got + "]" + rest);
        }
    };

    // Discovery; the second "findPKCS11Lib" marks the end of the token list.
    master.sender.send("findPKCS11Lib");
    expect("pkcs11libsFound");
    // The token records answering findQSCD arrive before the answer to this second findPKCS11Lib,
    // which ends the loop.
    master.sender.send("findQSCD");
    master.sender.send("findPKCS11Lib");
    long index = -1, count = 0;
    for (;;) {
        std::string e = slave.receiver.receive();
        if (e == "pkcs11libsFound")
            break;
        if (e == "QSCDFound") {
            // Each QSCDFound is followed by a label and three more lines, which are skipped. The
            // index is the position of the first token with that label among all found, so for
            // tokens A, B, A and --token A it is 0.
            std::string label = slave.receiver.receive();
            for (int k = 0; k < 3; ++k)
                (void)slave.receiver.receive();
            if (label == token && index < 0)
                index = count;
            ++count;
        }
    }
    if (index < 0)
        fail("no token " + token);
    // The bundle is handed over before the clock starts, so reading it is not timed.
    worker->certs.set(std::move(*bundle));

    mark(mark_file, "== road");
    struct Step {
        const char* name;
        std::vector<std::string> send;
        const char* answer;
        double ms = 0;
    };
    std::vector<Step> steps{
        {"openSession", {"openSession", std::to_string(index)}, "sessionOpened"},
        {"QSCDLogin", {"QSCDLogin", pin}, "loginSuccess"},
        {"findPrivateKey", {"findPrivateKey"}, "keyFound"},
        {"importCertificate", {"importCertificate"}, "certsImported"},
    };
    // Each step runs from the previous answer to its own. For answers at 10, 25, 27 and 60 ms, the
    // steps take 10, 15, 2 and 33 ms, and the total is 60 ms.
    const auto start = clock_type::now();
    auto last = start;
    for (auto& step : steps) {
        for (const auto& s : step.send)
            master.sender.send(s);
        expect(step.answer);
        auto now = clock_type::now();
        step.ms = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
    }
    const double total = std::chrono::duration<double, std::milli>(last - start).count();

    mark(mark_file, "== restart");
    master.sender.send("restart");
    // The restart has no answer of its own, so the answer to this command shows that it has
    // finished.
    master.sender.send("findPKCS11Lib");  // answered once the restart is done
    expect("pkcs11libsFound");
    mark(mark_file, "== end");

    std::printf("road_ms=%.3f", total);
    for (const auto& step : steps)
        std::printf(" %s_ms=%.3f", step.name, step.ms);
    std::printf("\n");
    // std::_Exit does not flush stdio, so the figures are flushed first.
    std::fflush(stdout);
    std::_Exit(0);
}
