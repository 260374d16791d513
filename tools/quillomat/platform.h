#pragma once
// The one place that knows which operating system we run on: module loading,
// the fixed module path, file status, folders, file permissions and separators.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Path of the token vendor's PKCS#11 module.
const char* fixed_module_path();

// Loads a shared library; nullptr when it cannot be loaded. Libraries are never
// unloaded: a module may keep threads or exit handlers of its own.
void* load_library(const std::string& path);
void* library_symbol(void* library, const char* name);

// True only when the file, or a folder on its path, does not exist. Any other
// answer (access denied, for one) counts as present.
bool file_does_not_exist(const std::string& path);

// True when the file system can tell anything about the path.
bool path_status_ok(const std::string& path);

// Makes one folder with the given permission bits; false when it failed.
bool make_directory(const std::string& path, unsigned mode);

// Opens for writing only, appending, created with `mode` when missing.
// Returns -1 and sets `error` to the system's reason on failure.
int open_append(const std::string& path, unsigned mode, std::string& error);

// Opens for reading and writing, created when missing, emptied when present.
int open_replace(const std::string& path, unsigned mode, std::string& error);

// One unbuffered write of the whole range (repeated only on short writes).
bool write_all(int fd, const void* data, std::size_t size);
void close_file(int fd);

// Makes a write to a pipe whose reader is gone fail like any other write
// instead of ending the process. Call at start-up, before any thread starts.
void ignore_broken_pipes();

// From this call on, SIGTERM, SIGINT and SIGHUP (the terminal is gone) ask for
// an orderly quit instead of ending the process at once: each makes the
// returned descriptor readable.
// -1 where there is no such signal to catch (Windows: a windowed program).
int catch_quit_signals();
// Takes what the signals left on that descriptor, so that it waits for the next.
void clear_quit_signals(int fd);
// Those signals end the process again, as before catch_quit_signals.
void release_quit_signals();

// A lock held by one process at a time, by name, across this machine's
// processes; the system lets go of it when its holder ends, however it ends.
class NamedLock {
public:
    enum class State {
        held,
        busy,         // another process held it for the whole wait
        unavailable,  // no lock of that name can be had here
    };
    NamedLock(const std::string& name, std::chrono::milliseconds wait);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    State state() const { return state_; }

private:
    State state_ = State::unavailable;
    std::intptr_t handle_ = -1;
};

// Points each closed standard descriptor (0 to 2) at the null device, so that
// no file opened later takes its number and gets the console's copy too.
void fill_closed_standard_descriptors();

// Standard output and standard error as file descriptors.
int stdout_fd();
int stderr_fd();

std::tm local_time(std::time_t t);

// Separator between a folder and a file name.
char path_separator();

}  // namespace platform
