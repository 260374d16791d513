#include "worker_harness.h"

#include <chrono>

namespace testing_support {

WorkerHarness::WorkerHarness(std::size_t room)
{
    auto channel = make_channel(room);
    worker.slave = channel.sender;
    events = channel.receiver;
}

WorkerHarness::~WorkerHarness() = default;

std::vector<std::string> WorkerHarness::take_events()
{
    std::vector<std::string> out;
    while (auto s = events.receive_for(std::chrono::milliseconds(0)))
        out.push_back(std::move(*s));
    return out;
}

}  // namespace testing_support
