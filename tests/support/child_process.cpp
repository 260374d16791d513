/*
 * Starts a program under test in a forked child with each of its three standard descriptors set to
 * /dev/null, left closed, a pipe whose read end is gone, or a pipe fed with a given text, and lets
 * the test poll, wait for and stop it. The constructor prepares all descriptors before fork, and
 * the child then execs through exec_child. reap keeps the exit status once collected, so running,
 * wait_for_exit and stop can be called repeatedly and in any order.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// A descriptor above the standard ones, closed on exec unless dup2'd there.
int high(int fd)
{
    // Takes the lowest free descriptor at 10 or above, so the child's dup2 onto 0 to 2 cannot
    // overwrite another source; the original is closed even when fcntl fails.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    if (moved < 0)
        throw std::runtime_error("fcntl failed");
    return moved;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::map<std::string, std::string>& env, std::array<StdFd, 3> fds,
                           const std::string& input)
{
    std::array<int, 3> source{-1, -1, -1};
    int input_writer = -1;
    for (int i = 0; i < 3; ++i) {
        switch (fds[i]) {
        case StdFd::null:
            // Standard input is opened for reading, output and error for writing.
            source[i] = high(open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY));
            break;
        case StdFd::closed:
            break;
        case StdFd::broken_pipe: {
            int p[2];
            if (pipe(p) != 0)
                throw std::runtime_error("pipe failed");
            // With the read end closed at once, any write by the child fails with SIGPIPE or
            // EPIPE.
            close(p[0]);
            source[i] = high(p[1]);
            break;
        }
        case StdFd::input: {
            int p[2];
            if (pipe(p) != 0)
                throw std::runtime_error("pipe failed");
            source[i] = high(p[0]);
            // Close-on-exec keeps this writer out of the exec'd child, so the child's input can
            // reach end of file.
            input_writer = high(p[1]);
            break;
        }
        }
    }

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the target, so these copies survive exec while the high
        // ones are dropped.
        for (int i = 0; i < 3; ++i)
            if (source[i] >= 0)
                dup2(source[i], i);
        for (int i = 0; i < 3; ++i)
            if (fds[i] == StdFd::closed)
                close(i);
        // The test process may ignore SIGPIPE; the child starts as a shell would start it.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        exec_child(argv, cwd, env);
    }
    // After this the parent holds no descriptor the child reads from or writes to.
    for (int fd : source)
        if (fd >= 0)
            close(fd);
    if (input_writer >= 0) {
        // Small texts only: the pipe holds them whole.
        (void)!write(input_writer, input.data(), input.size());
        close(input_writer);
    }
}

ChildProcess::~ChildProcess()
{
    if (running())
        stop();
}

void ChildProcess::reap(int options)
{
    if (status_ >= 0)
        return;
    int st = 0;
    // A negative status means not yet collected; a child killed by SIGTERM (15) is recorded as
    // 143.
    if (waitpid(pid_, &st, options) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool ChildProcess::running()
{
    reap(WNOHANG);
    return status_ < 0;
}

bool ChildProcess::wait_for_exit(double seconds)
{
    return wait_until([&] { return !running(); }, seconds);
}

void ChildProcess::stop()
{
    if (!running())
        return;
    kill(pid_, SIGTERM);
    // The child gets ten seconds after SIGTERM, then SIGKILL and a blocking reap.
    if (!wait_for_exit(10)) {
        kill(pid_, SIGKILL);
        reap(0);
    }
}

void exec_child(const std::vector<std::string>& argv, const std::string& cwd,
                const std::map<std::string, std::string>& env)
{
    // Exit code 126 marks a failed chdir and 127 a failed execvp; _exit leaves the forked copy's
    // atexit handlers and buffers alone.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    for (const auto& [k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

bool wait_until(const std::function<bool()>& done, double seconds)
{
    // done is checked before the deadline, so a wait of zero seconds still tests it once.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testing_support
