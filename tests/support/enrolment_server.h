#pragma once
// A stand-in enrolment service on 127.0.0.1 (tests/support/enrolment_server.py);
// the test CA whose certificates it serves is pki.h's TestPki.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pki.h"

namespace testing_support {

// Unsets the proxy variables, so that the machine's own cannot leak into a test.
void clear_proxy_environment();

// A JSON value of `levels` arrays or objects, one inside the other, around a 0.
std::string nested_json(std::size_t levels, bool objects);

struct RecordedRequest {
    std::string method;
    std::string path;  // with its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of the first header of that name (any case); nothing when absent.
    std::optional<std::string> header(const std::string& name) const;
};

// The server runs while the object lives; it also ends by itself after
// `lifetime_s`, should the test go without a word.
class EnrolmentServer {
public:
    // `script`: the JSON object of answers per path (see the script's own text).
    EnrolmentServer(const std::string& dir, const std::string& script, const std::string& cert,
                    const std::string& key, int lifetime_s = 120);
    ~EnrolmentServer();
    EnrolmentServer(const EnrolmentServer&) = delete;
    EnrolmentServer& operator=(const EnrolmentServer&) = delete;

    // A CONNECT proxy on 127.0.0.1 that records each tunnel instead.
    static EnrolmentServer proxy(const std::string& dir, int lifetime_s = 120);
    // One that records each CONNECT and refuses it with 403 and a body.
    static EnrolmentServer refusing_proxy(const std::string& dir, int lifetime_s = 120);
    // The same script served over plain HTTP, for what must never be asked there.
    static EnrolmentServer plain_http(const std::string& dir, const std::string& script, int lifetime_s = 120);

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<RecordedRequest> requests() const;

private:
    EnrolmentServer(const std::vector<std::string>& args, const std::string& log, int lifetime_s);
    void start(std::vector<std::string> args, int lifetime_s);

    std::string log_;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace testing_support
