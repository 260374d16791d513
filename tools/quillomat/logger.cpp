/*
 * Keeps the process's two log descriptors behind one mutex, stamps each entry with the local time
 * and writes it to the console descriptor and then the file descriptor while holding that lock;
 * format expands placeholders before a formatted entry reaches entry.
 */
#include "logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform.h"

namespace logger {
namespace {

std::mutex& lock()
{
    static std::mutex m;
    return m;
}
// -1 means no destination; both are read and changed only under lock().
int console = -1;
int file = -1;

}  // namespace

void set_destinations(int console_fd, int file_fd)
{
    std::lock_guard g(lock());
    console = console_fd;
    file = file_fd;
}

void set_file(int file_fd)
{
    std::lock_guard g(lock());
    file = file_fd;
}

std::string build_entry(std::string_view text, std::time_t when)
{
    std::tm tm = platform::local_time(when);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(prefix);
    out.append(text);
    // An empty text still gets its line break; a text already ending in one gets no second.
    if (text.empty() || text.back() != '\n')
        out.push_back('\n');
    return out;
}

static void write_locked(const std::string& e)
{
    // A failed write is ignored and does not keep the entry from the other destination.
    (void)platform::write_all(console, e.data(), e.size());
    (void)platform::write_all(file, e.data(), e.size());
}

void entry(std::string_view text)
{
    std::lock_guard g(lock());
    write_locked(build_entry(text, std::time(nullptr)));
}

std::string format(std::string_view fmt, std::initializer_list<detail::FormatArg> args)
{
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A '%' as the last character, or one followed by anything but '%', 's' or 'd', is copied
        // as it stands: format("%d%% %x", {7}) gives "7% %x".
        if (c == '%' && i + 1 < fmt.size()) {
            char k = fmt[i + 1];
            if (k == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
            if (k == 's' || k == 'd') {
                // A placeholder with no argument left expands to nothing, and extra arguments are
                // dropped; %s and %d both take the argument's text whatever its kind.
                if (next != args.end())
                    out += (next++)->text;
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace logger
