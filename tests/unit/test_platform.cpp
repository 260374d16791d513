// The platform layer's lock between processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform.h"

using namespace std::chrono_literals;
using State = platform::NamedLock::State;

namespace {

std::string lock_path(const std::string& name)
{
    return "/tmp/quillomat-" + std::to_string(geteuid()) + "-" + name + ".lock";
}

}  // namespace

// Held by one at a time: another waits its time and is told the lock is busy;
// a holder that is killed lets go of it.
TEST(NamedLock, OneHolderAtATimeAndAKilledHolderLetsGo)
{
    const std::string name = "test-" + std::to_string(getpid());
    {
        platform::NamedLock first(name, 0ms);
        ASSERT_EQ(first.state(), State::held);
        auto t0 = std::chrono::steady_clock::now();
        platform::NamedLock second(name, 200ms);
        EXPECT_EQ(second.state(), State::busy);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    }
    EXPECT_EQ(platform::NamedLock(name, 0ms).state(), State::held) << "let go when its holder went";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::NamedLock held(name, 0ms);
        char byte = held.state() == State::held ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(platform::NamedLock(name, 50ms).state(), State::busy);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(platform::NamedLock(name, 0ms).state(), State::held);
    unlink(lock_path(name).c_str());
}

// A file of the lock's name that another user made could be held by them for
// ever: it is no lock at all, and nothing waits on it.
TEST(NamedLock, AFileOfAnotherUserIsNoLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const std::string name = "test-foreign-" + std::to_string(getpid());
    const std::string path = lock_path(name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0) << "as the stranger would hold it";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::NamedLock(name, 2s).state(), State::unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    close(fd);
    unlink(path.c_str());
}
