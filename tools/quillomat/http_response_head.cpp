#include "http_response_head.h"

ResponseHead read_head_line(ResponseHead head, std::string_view line)
{
    // What follows a whole header block is the trailer of a chunked body.
    if (head.headers_complete)
        return head;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (!head.in_block) {
        // Each block begins with its status line.
        head.in_block = true;
        head.status = 0;
        head.status_text.clear();
        if (line.rfind("HTTP/", 0) != 0)
            return head;
        auto blank = line.find(' ');
        head.status_text = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
        for (std::size_t i = 0; i < 3 && i < head.status_text.size(); ++i) {
            char c = head.status_text[i];
            if (c < '0' || c > '9')
                break;
            head.status = head.status * 10 + (c - '0');
        }
    } else if (line.empty()) {
        // A 1xx block is not the answer: the final one comes after it.
        head.in_block = false;
        head.headers_complete = head.status >= 200;
        if (!head.headers_complete)
            head.status = 0;
    }
    return head;
}
