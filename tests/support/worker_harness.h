#pragma once
// A PKCS11Worker whose operations a test calls directly on its own thread: the
// events go into a channel the test drains, the log into a file of the test's own.

#include <cstddef>
#include <string>
#include <vector>

#include "channel.h"
#include "log_capture.h"
#include "pkcs11worker.h"
#include "test_support.h"

namespace testing_support {

class WorkerHarness {
public:
    // `room` is the event channel's room: the program's 5 where a test wants
    // the worker to wait for the reader, plenty otherwise.
    explicit WorkerHarness(std::size_t room = 4096);
    ~WorkerHarness();
    WorkerHarness(const WorkerHarness&) = delete;
    WorkerHarness& operator=(const WorkerHarness&) = delete;

    PKCS11Worker worker;
    ReceiveEnd events;

    // Every string sent since the last call.
    std::vector<std::string> take_events();
    // Takes the worker through discovery ("findPKCS11Lib", "findQSCD") with only
    // `module`, then "openSession" on the token with this label and "QSCDLogin";
    // the events they sent are dropped. Empty on success, else what went wrong.
    std::string open_session(const std::string& module, const std::string& token_label, const std::string& pin);
    // The log's entries so far, as log_entries gives them.
    std::vector<std::string> log() const { return log_.entries(); }
    std::string log_text() const { return log_.text(); }
    // The log's entries written since the last call.
    std::vector<std::string> new_log() { return log_.new_entries(); }

private:
    LogCapture log_;
};

}  // namespace testing_support
