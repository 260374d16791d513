/*
 * Connects a PKCS11Worker's outgoing events to a channel whose receiving end the test reads on its
 * own thread, and drives the worker from discovery to login in one call. take_events empties the
 * channel without waiting. open_session drains it before and after each step, so each check sees
 * only the events that step sent.
 */
#include "worker_harness.h"

#include <chrono>
#include <optional>

namespace testing_support {

WorkerHarness::WorkerHarness(std::size_t room)
{
    auto channel = make_channel(room);
    // Everything the worker sends lands in `events`; `room` bounds how many strings wait there
    // unread.
    worker.slave = channel.sender;
    events = channel.receiver;
}

WorkerHarness::~WorkerHarness() = default;

std::vector<std::string> WorkerHarness::take_events()
{
    std::vector<std::string> out;
    // With a zero timeout the call returns at once when nothing is queued, so the loop ends at the
    // first empty poll.
    while (auto s = events.receive_for(std::chrono::milliseconds(0)))
        out.push_back(std::move(*s));
    return out;
}

std::string WorkerHarness::open_session(const std::string& module, const std::string& token_label,
                                        const std::string& pin)
{
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& e : v)
            s += "[" + e + "]";
        return s;
    };
    take_events();
    worker.candidates = {module};
    worker.find_pkcs11_lib();
    worker.find_qscd();
    auto found = take_events();
    std::optional<std::size_t> index;
    std::size_t n = 0;
    // n counts QSCDFound events in order, and index keeps the count at the first one followed by
    // the label: events QSCDFound,a,…,QSCDFound,b,… with label b give index 1. The i + 1 bound
    // guards the look-ahead.
    for (std::size_t i = 0; i + 1 < found.size(); ++i) {
        if (found[i] != "QSCDFound")
            continue;
        if (found[i + 1] == token_label && !index)
            index = n;
        ++n;
    }
    if (!index)
        return "no token " + token_label + " among " + joined(found);
    worker.run_command("openSession", {std::to_string(*index)});
    // Anything but exactly one "sessionOpened", extra events included, is a failure.
    if (auto e = take_events(); e != std::vector<std::string>{"sessionOpened"})
        return "openSession: " + joined(e);
    worker.login(pin);
    if (auto e = take_events(); e != std::vector<std::string>{"loginSuccess"})
        return "QSCDLogin: " + joined(e);
    return "";
}

}  // namespace testing_support
