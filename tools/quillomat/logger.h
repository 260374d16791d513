#pragma once
// The one logger of the process. Each entry is "YYYY/MM/DD hh:mm:ss " and its
// text, ending with one line break; it is written whole, under one lock, to the
// console and then to the log file. Both threads log through it.

#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "error.h"

namespace logger {

// Where entries go; -1 for nowhere. The program sends the console copy to
// standard output; the test driver to standard error.
void set_destinations(int console_fd, int file_fd);
void set_file(int file_fd);

// Writes one entry with the given text; adds the line break only when missing.
void entry(std::string_view text);

// The whole entry as it would be written, for a given time.
std::string build_entry(std::string_view text, std::time_t when);

namespace detail {
inline std::string text_of(std::string_view s) { return std::string(s); }
inline std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string text_of(const std::string& s) { return s; }
inline std::string text_of(const Error& e) { return e.message; }
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
std::string text_of(T v) { return std::to_string(v); }

// One argument of a format entry: %s takes a text, %d a number.
struct FormatArg {
    FormatArg(std::string_view s) : text(s), is_number(false) {}
    FormatArg(const std::string& s) : text(s), is_number(false) {}
    FormatArg(const char* s) : text(s ? s : ""), is_number(false) {}
    template <std::integral T>
        requires(!std::same_as<T, char> && !std::same_as<T, bool>)
    FormatArg(T v) : text(std::to_string(v)), is_number(true) {}
    std::string text;
    bool is_number;
};
}  // namespace detail

// Fills %s and %d in order; "%%" is a percent sign.
std::string format(std::string_view fmt, std::initializer_list<detail::FormatArg> args);

// A values entry: the values' text forms joined by single blanks.
template <class... A>
void values(const A&... a)
{
    std::string text;
    bool first = true;
    ((text += (first ? "" : " "), text += detail::text_of(a), first = false), ...);
    entry(text);
}

// A format entry.
template <class... A>
void formatted(std::string_view fmt, const A&... a)
{
    entry(format(fmt, {detail::FormatArg(a)...}));
}

}  // namespace logger
