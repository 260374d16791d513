#pragma once
// Every log entry goes to a file of the test's own while the object lives.

#include <cstddef>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return path_; }
    std::string text() const;
    // The entries so far, as log_entries gives them.
    std::vector<std::string> entries() const;
    // The entries written since the last call.
    std::vector<std::string> new_entries();

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::size_t seen_ = 0;
};

}  // namespace testing_support
