/*
 * Puts the operating-system calls behind one set of functions, with a Windows branch and a POSIX
 * branch chosen at compile time by _WIN32. On POSIX, catch_quit_signals makes one non-blocking
 * pipe and installs a handler that writes a byte per quit signal. The caller waits on its read
 * end, drains it with clear_quit_signals, and gives the signals back with release_quit_signals.
 * NamedLock takes a session mutex on Windows or a per-user lock file on POSIX, and its destructor
 * lets go only of a lock it holds.
 */
#include "platform.h"

#include "module_path.h"

#include <cerrno>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

const char* fixed_module_path() { return configured::pkcs11_module; }

#ifdef _WIN32

void* load_library(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }

void* library_symbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool file_does_not_exist(const std::string& path)
{
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_BAD_NETPATH;
}

bool path_status_ok(const std::string& path)
{
    struct _stat64 st;
    return _stat64(path.c_str(), &st) == 0;
}

bool make_directory(const std::string& path, unsigned) { return _mkdir(path.c_str()) == 0; }

static int open_with(const std::string& path, int flags, unsigned mode, std::string& error)
{
    // Windows keeps only read-only or read-write, so the owner-write bit of the POSIX mode
    // decides: 0600 gives read-write, 0400 read-only. _O_BINARY stops newline translation.
    int fd = _open(path.c_str(), flags | _O_BINARY, (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
    if (fd < 0)
        error = std::strerror(errno);
    return fd;
}

int open_append(const std::string& path, unsigned mode, std::string& error)
{
    return open_with(path, _O_WRONLY | _O_APPEND | _O_CREAT, mode, error);
}

int open_replace(const std::string& path, unsigned mode, std::string& error)
{
    return open_with(path, _O_RDWR | _O_CREAT | _O_TRUNC, mode, error);
}

bool write_all(int fd, const void* data, std::size_t size)
{
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        int n = _write(fd, p, static_cast<unsigned>(size));
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void close_file(int fd)
{
    if (fd >= 0)
        _close(fd);
}

// No signal for a broken pipe here.
void ignore_broken_pipes() {}

// A windowed program gets no console signals; closing its window is the way out.
int catch_quit_signals() { return -1; }
void clear_quit_signals(int) {}
void release_quit_signals() {}

// A mutex of the session's namespace; one whose holder ended is handed on.
NamedLock::NamedLock(const std::string& name, std::chrono::milliseconds wait)
{
    // "Local\\" confines the name to this login session; a mutex of that name that already exists
    // is opened rather than made, and FALSE leaves it unowned.
    HANDLE h = CreateMutexA(nullptr, FALSE, ("Local\\quillomat-" + name).c_str());
    if (!h)
        return;
    DWORD r = WaitForSingleObject(h, static_cast<DWORD>(wait.count()));
    // WAIT_ABANDONED means the previous holder ended without releasing; the mutex then passes to
    // this caller, so it counts as held.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        handle_ = reinterpret_cast<std::intptr_t>(h);
        state_ = State::held;
        return;
    }
    CloseHandle(h);
    // WAIT_FAILED leaves the state unavailable.
    if (r == WAIT_TIMEOUT)
        state_ = State::busy;
}

NamedLock::~NamedLock()
{
    if (state_ != State::held)
        return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    ReleaseMutex(h);
    CloseHandle(h);
}

// The C runtime holds 0 to 2 even without a console, so no file takes them.
void fill_closed_standard_descriptors() {}

int stdout_fd() { return 1; }
int stderr_fd() { return 2; }

std::tm local_time(std::time_t t)
{
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

char path_separator() { return '\\'; }

#else

// RTLD_NOW resolves every symbol at load, so a module with a missing dependency fails here and not
// at a later call.
void* load_library(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

bool file_does_not_exist(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return false;
    // ENOTDIR means a component of the path is a file, so the path cannot exist.
    return errno == ENOENT || errno == ENOTDIR;
}

bool path_status_ok(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool make_directory(const std::string& path, unsigned mode) { return mkdir(path.c_str(), mode) == 0; }

static int open_with(const std::string& path, int flags, unsigned mode, std::string& error)
{
    // O_CLOEXEC keeps the descriptor out of any program this process later executes.
    int fd = open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        error = std::strerror(errno);
    return fd;
}

int open_append(const std::string& path, unsigned mode, std::string& error)
{
    return open_with(path, O_WRONLY | O_APPEND | O_CREAT, mode, error);
}

int open_replace(const std::string& path, unsigned mode, std::string& error)
{
    return open_with(path, O_RDWR | O_CREAT | O_TRUNC, mode, error);
}

bool write_all(int fd, const void* data, std::size_t size)
{
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        // A write interrupted by a signal is retried; a zero-byte write counts as failure so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void close_file(int fd)
{
    if (fd >= 0)
        close(fd);
}

void ignore_broken_pipes()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

int quit_pipe[2] = {-1, -1};
// SIGQUIT keeps its default: it asks for a forced end.
constexpr int quit_signals[] = {SIGTERM, SIGINT, SIGHUP};

// Only what is safe in a signal handler: one write, errno as it was.
extern "C" void on_quit_signal(int)
{
    // errno is saved because write may change it while the interrupted code is about to read it.
    int saved = errno;
    char byte = 1;
    (void)!write(quit_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int catch_quit_signals()
{
    // The pipe is made on the first call only; later calls reuse it and just install the handlers
    // again.
    if (quit_pipe[0] < 0) {
        int p[2];
        if (pipe(p) != 0)
            return -1;
        for (int fd : p) {
            (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
            // A full pipe already says "quit"; the handler must never block.
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        quit_pipe[0] = p[0];
        quit_pipe[1] = p[1];
    }
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : quit_signals)
        (void)sigaction(sig, &sa, nullptr);
    return quit_pipe[0];
}

void clear_quit_signals(int fd)
{
    char buffer[64];
    // The read end is non-blocking, so an empty pipe returns -1 and ends the loop instead of
    // waiting.
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

void release_quit_signals()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : quit_signals)
        (void)sigaction(sig, &sa, nullptr);
}

// A file lock of this user's in the machine's temporary folder. A file of that
// name that another user made is no lock of ours: the import then goes on
// alone rather than wait on a stranger's file.
NamedLock::NamedLock(const std::string& name, std::chrono::milliseconds wait)
{
    // The effective user id in the name gives each user a separate file; user 1000 and name
    // "import" give /tmp/quillomat-1000-import.lock.
    const std::string path = "/tmp/quillomat-" + std::to_string(geteuid()) + "-" + name + ".lock";
    // O_NOFOLLOW makes open fail when the last component is a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    // The check runs on the open descriptor itself, so the file cannot be swapped between the
    // check and the lock.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The lock is polled every 20 ms until the deadline. With a zero wait there is one try: if
        // it fails, now is already past the deadline, so the state becomes busy. Any error other
        // than EWOULDBLOCK or EINTR leaves it unavailable.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            handle_ = fd;
            state_ = State::held;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            state_ = State::busy;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
}

// Closing the file lets go of the lock.
NamedLock::~NamedLock()
{
    if (state_ == State::held)
        close(static_cast<int>(handle_));
}

void fill_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as EBADF is closed; open ones are left alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, once those below it are taken.
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // If /dev/null cannot be opened, the descriptor stays closed.
        if (null_fd >= 0 && null_fd != fd) {
            (void)dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

int stdout_fd() { return STDOUT_FILENO; }
int stderr_fd() { return STDERR_FILENO; }

std::tm local_time(std::time_t t)
{
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

char path_separator() { return '/'; }

#endif

}  // namespace platform
