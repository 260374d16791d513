/*
 * Opens an append-only file in a temporary directory and passes it to the logger as the second
 * destination, with -1 as the first. The destructor sets both destinations to -1 before closing
 * the descriptor. new_entries() counts how many entries it has already returned.
 */
#include "log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "logger.h"

namespace testing_support {

LogCapture::LogCapture() : path_(dir_.file("quillomat.log"))
{
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logger::set_destinations(-1, fd_);
}

LogCapture::~LogCapture()
{
    logger::set_destinations(-1, -1);
    if (fd_ >= 0)
        ::close(fd_);
}

std::string LogCapture::text() const { return read_file(path_); }

std::vector<std::string> LogCapture::entries() const { return log_entries(text()); }

std::vector<std::string> LogCapture::new_entries()
{
    auto all = entries();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return out;
}

}  // namespace testing_support
