#include "worker_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "logger.h"

namespace testing_support {

WorkerHarness::WorkerHarness(std::size_t room)
{
    log_fd_ = open(dir_.file("quillomat.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logger::set_destinations(-1, log_fd_);
    auto channel = make_channel(room);
    worker.slave = channel.sender;
    events = channel.receiver;
}

WorkerHarness::~WorkerHarness()
{
    logger::set_destinations(-1, -1);
    if (log_fd_ >= 0)
        close(log_fd_);
}

std::vector<std::string> WorkerHarness::take_events()
{
    std::vector<std::string> out;
    while (auto s = events.receive_for(std::chrono::milliseconds(0)))
        out.push_back(std::move(*s));
    return out;
}

std::vector<std::string> WorkerHarness::log() const { return log_entries(log_text()); }

std::string WorkerHarness::log_text() const { return read_file(dir_.file("quillomat.log")); }

}  // namespace testing_support
