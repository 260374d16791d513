#pragma once
// The one HTTPS client of the process (libcurl): a GET, a POST of a body with
// its content type, and a POST of form fields. An exchange ends in an answer
// (status, status text, body) or in a failure with a text that says why.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

struct HttpsAnswer {
    long status = 0;
    std::string status_text;  // from the status line: "200 OK"
    std::string body;
};

// The program keeps these defaults; tests shorten the limits and trust a CA of
// their own.
struct HttpsSettings {
    std::string ca_file;          // when set: trusted instead of the system's roots
    long connect_timeout_s = 30;  // connect and TLS handshake
    long stall_s = 60;            // below 1 byte/s for this long ends the exchange
    long exchange_s = 120;        // the whole exchange, every request and body of it
};

class HttpsClient {
public:
    // Well above any real bundle: more body bytes in one exchange, redirect
    // bodies included, is a failed exchange.
    static constexpr std::size_t max_body = 8u << 20;
    // At most this many requests make one exchange, redirects included.
    static constexpr long max_requests = 10;

    HttpsClient();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    Result<HttpsAnswer> get(const std::string& url);
    Result<HttpsAnswer> post(const std::string& url, std::string_view content_type, std::string_view body);
    Result<HttpsAnswer> post_form(const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& fields);

    HttpsSettings settings;
    // Tests only: an option (by its libcurl name, "CURLOPT_...") for which this
    // says true is refused as libcurl refuses one it does not know.
    std::function<bool(std::string_view option)> refuses_option;

private:
    Result<HttpsAnswer> exchange(const std::string& url, std::string_view content_type, const std::string_view* body);

    void* curl_ = nullptr;  // one easy handle for every call
};
