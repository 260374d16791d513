// quillomat-driver: speaks the worker command protocol over standard input and
// output, so that tests (or a person) can drive the real worker.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bundle_file.h"
#include "channel.h"
#include "driver_escaping.h"
#include "logger.h"
#include "pkcs11worker.h"
#include "platform.h"

namespace {

const char* usage =
    "usage: quillomat-driver [--module PATH] [--idle-ms N] [--api-host HOST]\n"
    "                        [--api-key KEY] [--ca-file FILE]\n"
    "\n"
    "Runs the token worker's command loop on its own thread and speaks its\n"
    "protocol: each line of standard input is one string sent to the worker\n"
    "(escapes: \\\\ for a backslash, \\n for a line feed); every string that the\n"
    "worker sends back is printed on standard output, one per line, escaped the\n"
    "same way. A command goes to the worker once all its arguments have come;\n"
    "when the input ends inside one, that command is not sent, and the driver\n"
    "says so on standard error.\n"
    "\n"
    "  @bundle PATH   is not sent: the file is read, its bundle bytes taken as the\n"
    "                 window does (PEM armour or raw bytes) and stored in the\n"
    "                 worker record before the first command written after this\n"
    "                 line runs; a command written before it never sees it\n"
    "  --module PATH  replaces the fixed PKCS#11 module path\n"
    "  --idle-ms N    after the input ends, how long no event may arrive before\n"
    "                 the driver sends \"restart\" and exits 0 (default 3000)\n"
    "  --api-host HOST  the enrolment service's host (the program leaves it empty)\n"
    "  --api-key KEY    the enrolment service's API key (likewise empty)\n"
    "  --ca-file FILE   the HTTPS client trusts this CA file instead of the\n"
    "                   system's roots\n"
    "\n"
    "The log goes to quillomat.log in the working directory; its console copy\n"
    "goes to standard error, so standard output holds events only.\n";

// The bundles of "@bundle" lines, each stored by the worker's own thread just
// before the first command written after its line runs: commands written
// earlier may still wait in the channel or run when the line is read.
class PendingBundles {
public:
    // `words_before`: how many words were written before the line.
    void add(std::size_t words_before, Bytes bundle)
    {
        std::lock_guard g(m_);
        queue_.emplace_back(words_before, std::move(bundle));
    }
    // Before the word numbered `word` (the first is 1) runs.
    void store_before(std::size_t word, PKCS11Worker& worker)
    {
        std::lock_guard g(m_);
        while (!queue_.empty() && queue_.front().first < word) {
            worker.certs.set(std::move(queue_.front().second));
            queue_.pop_front();
        }
    }

private:
    std::mutex m_;
    std::deque<std::pair<std::size_t, Bytes>> queue_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string module;
    long idle_ms = 3000;
    std::string api_host, api_key, ca_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (a == "--idle-ms" && i + 1 < argc) {
            idle_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--api-host" && i + 1 < argc) {
            api_host = argv[++i];
        } else if (a == "--api-key" && i + 1 < argc) {
            api_key = argv[++i];
        } else if (a == "--ca-file" && i + 1 < argc) {
            ca_file = argv[++i];
        } else {
            std::fprintf(stderr, "quillomat-driver: unknown argument %s\n\n%s", a.c_str(), usage);
            return 64;
        }
    }

    // As the program does: a console that is gone neither ends the driver nor
    // shares the log's number.
    platform::ignore_broken_pipes();
    platform::fill_closed_standard_descriptors();

    std::string reason;
    int log_fd = platform::open_append("quillomat.log", 0640, reason);
    if (log_fd < 0) {
        std::fprintf(stderr, "quillomat.log: %s\n", reason.c_str());
        return 2;
    }
    logger::set_destinations(platform::stderr_fd(), log_fd);

    // Lives until the process ends, as the program's record does.
    auto* worker = new PKCS11Worker();
    if (!module.empty())
        worker->candidates = {module};
    worker->api_host = api_host;
    worker->api_key = api_key;
    worker->https.settings.ca_file = ca_file;
    auto master = make_channel(3);
    auto slave = make_channel(5);
    worker->master = master.receiver;
    worker->slave = slave.sender;
    auto* bundles = new PendingBundles();
    // The command loop as execute_command runs it, with the bundles stored
    // between taking a word and running it.
    std::thread([worker, bundles] {
        for (std::size_t word = 1;; ++word) {
            auto command = worker->take_command();
            bundles->store_before(word, *worker);
            if (command)
                worker->run_command(command->word, command->args);
        }
    }).detach();

    using clock = std::chrono::steady_clock;
    std::atomic<clock::rep> last_event{clock::now().time_since_epoch().count()};
    ReceiveEnd events = slave.receiver;
    std::thread([events, &last_event] {
        for (;;) {
            std::string s = events.receive();
            std::string line = driver_escaping::escape(s) + "\n";
            (void)platform::write_all(platform::stdout_fd(), line.data(), line.size());
            last_event = clock::now().time_since_epoch().count();
        }
    }).detach();

    // The strings of the command being written, sent once its arguments have all come.
    std::vector<std::string> command;
    std::size_t arguments = 0, words = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("@bundle ", 0) == 0) {
            std::ifstream f(line.substr(8), std::ios::binary);
            Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (!f.good() && !f.eof()) {
                std::fprintf(stderr, "quillomat-driver: cannot read %s\n", line.substr(8).c_str());
                continue;
            }
            auto bundle = bundle_from_file_bytes(file);
            if (!bundle) {
                std::fprintf(stderr, "quillomat-driver: no PEM block decodes in %s\n", line.substr(8).c_str());
                continue;
            }
            bundles->add(words, std::move(*bundle));
            continue;
        }
        std::string s = driver_escaping::unescape(line);
        if (command.empty()) {
            ++words;
            arguments = command_arguments(s).value_or(0);
        }
        command.push_back(std::move(s));
        if (command.size() == arguments + 1) {
            for (auto& part : command)
                master.sender.send(std::move(part));
            command.clear();
        }
    }
    if (!command.empty())
        std::fprintf(stderr,
                     "quillomat-driver: the input ended inside a command: \"%s\" has %zu of its %zu arguments"
                     " and was not sent\n",
                     driver_escaping::escape(command[0]).c_str(), command.size() - 1, arguments);

    auto quiet = std::chrono::milliseconds(idle_ms);
    for (;;) {
        auto since = clock::now() - clock::time_point(clock::duration(last_event.load()));
        if (since >= quiet)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The module is finalized before the process goes, as the window's quit does.
    master.sender.send("restart");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fflush(stdout);
    std::_Exit(0);
}
