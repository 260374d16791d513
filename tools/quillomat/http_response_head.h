#pragma once
// The status line and header block of an HTTP/1.x response, read one header
// line at a time as libcurl hands them over. Interim (1xx) blocks come before
// the answer's own; what follows the answer's block (a chunked body's
// trailer) is not read.

#include <string>
#include <string_view>

struct ResponseHead {
    long status = 0;
    std::string status_text;  // from the status line: "200 OK"
    bool in_block = false;    // a status line came, its block's blank line not yet
    bool headers_complete = false;  // the answer's whole block came: status and text are its
};

// The head after one more line, whose line end may be there or not. A block
// that does not begin with "HTTP/" or whose status is below 200 is passed over.
ResponseHead read_head_line(ResponseHead head, std::string_view line);
