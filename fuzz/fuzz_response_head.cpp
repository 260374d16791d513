// Fuzzes the reading of a response's status line and header block. The input
// is handed over a line at a time, as libcurl does; besides "no crash", the
// outcome must be that of a plain reading of whole blocks: the answer is the
// first whole block whose status line starts with "HTTP/" and whose status is
// 200 or more, and nothing when no such block is whole.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http_response_head.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "oracle failed: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t npos = std::string_view::npos;

struct Answer {
    bool whole = false;
    long status = 0;
    std::string status_text;
};

Answer reference_reading(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == npos ? text.size() : nl + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
    }
    // A block is its first line, whatever that holds, and the lines up to the next empty one.
    for (std::size_t first = 0; first < lines.size();) {
        std::size_t blank = first + 1;
        while (blank < lines.size() && !lines[blank].empty())
            ++blank;
        if (blank == lines.size())
            return {};
        std::string_view status_line = lines[first];
        if (status_line.substr(0, 5) == "HTTP/") {
            std::size_t space = status_line.find(' ');
            std::string_view status_text = space == npos ? std::string_view() : status_line.substr(space + 1);
            std::string_view digits =
                status_text.substr(0, std::min<std::size_t>(status_text.find_first_not_of("0123456789"), 3));
            long status = digits.empty() ? 0 : std::stol(std::string(digits));
            if (status >= 200)
                return {true, status, std::string(status_text)};
        }
        first = blank + 1;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    ResponseHead head;
    for (std::string_view rest = text; !rest.empty();) {
        std::size_t nl = rest.find('\n');
        std::size_t n = nl == npos ? rest.size() : nl + 1;
        head = read_head_line(std::move(head), rest.substr(0, n));
        rest.remove_prefix(n);
        check(head.status >= 0 && head.status <= 999, "a status of more than three digits");
        check(head.status_text.size() < size, "a status text longer than its line");
    }

    const Answer want = reference_reading(text);
    check(head.headers_complete == want.whole, "the reader and the whole-block reading disagree on a whole block");
    if (want.whole) {
        check(head.status == want.status, "the reader and the whole-block reading disagree on the status");
        check(head.status_text == want.status_text,
              "the reader and the whole-block reading disagree on the status text");
    }
    return 0;
}
