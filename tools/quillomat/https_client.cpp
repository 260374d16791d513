#include "https_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "form_encoding.h"
#include "http_response_head.h"

namespace {

// What one exchange gathers from libcurl's callbacks, over all its requests.
// The latest response: only a whole status line and header block make an answer.
struct Transfer : ResponseHead {
    std::string body;
    // The whole exchange.
    std::size_t body_bytes = 0;
    std::string too_large;  // why the exchange was cut off, when it was

    void next_response()
    {
        body.clear();
        static_cast<ResponseHead&>(*this) = ResponseHead{};
    }
};

std::string bodies_too_large()
{
    return "the bodies of the answers are larger than " + std::to_string(HttpsClient::max_body) + " bytes";
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // CURLOPT_MAXFILESIZE only sees a declared length: a chunked body is capped here.
    if (n > HttpsClient::max_body - t->body_bytes) {
        t->too_large = bodies_too_large();
        return 0;
    }
    t->body_bytes += n;
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    ResponseHead& head = *t;
    head = read_head_line(std::move(head), std::string_view(data, n));
    return n;
}

// The codes followed, and the three after which a POST goes on as a GET.
bool followed(long status) { return (status >= 301 && status <= 303) || status == 307 || status == 308; }
bool continues_as_get(long status) { return status >= 301 && status <= 303; }

// The host part as the URL spells it: empty in "https:///x", which libcurl
// would take for host "x" and look up.
std::string_view authority(std::string_view url)
{
    auto at = url.find("://");
    if (at == std::string_view::npos)
        return {};
    url.remove_prefix(at + 3);
    return url.substr(0, url.find_first_of("/?#"));
}

struct Performed {
    CURLcode code = CURLE_OK;
    std::string reason;
    std::string location;  // absolute, when the response names one
};

// One request of an exchange; following a redirect is the exchange's affair.
Performed perform(CURL* c, const HttpsSettings& settings, const std::string& url, std::string_view content_type,
                  const std::string_view* body, long time_left_ms, Transfer& t)
{
    Performed p;
    char reason[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    std::string type_header;
    // Keeps live connections; every option of the last request is gone.
    curl_easy_reset(c);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // A proxy's answer to CONNECT is not the service's.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Credentials travel in the bodies and the URL: never in clear, not even after a redirect.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // HTTP/2 has no reason phrase, and the status text carries one.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else {
        // The operating system's store where libcurl has one to ask (Windows); else its system bundle.
        curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, time_left_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stall_s);
    // 0 would mean no limit; a smaller budget left is caught by on_body.
    auto body_left = static_cast<curl_off_t>(HttpsClient::max_body - t.body_bytes);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, body_left > 0 ? body_left : curl_off_t{1});
    if (body) {
        type_header = "Content-Type: " + std::string(content_type);
        headers = curl_slist_append(headers, type_header.c_str());
        // libcurl's own "Expect: 100-continue" is not a header of ours.
        if (headers)
            headers = curl_slist_append(headers, "Expect:");
        if (!headers) {
            p.code = CURLE_OUT_OF_MEMORY;
            p.reason = "out of memory";
            return p;
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }

    p.code = curl_easy_perform(c);
    p.reason = reason[0] ? reason : curl_easy_strerror(p.code);
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        p.location = location;
    // The options point into this frame: drop them before it goes.
    curl_easy_reset(c);
    curl_slist_free_all(headers);
    return p;
}

}  // namespace

HttpsClient::HttpsClient()
{
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
}

HttpsClient::~HttpsClient()
{
    if (curl_)
        curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<HttpsAnswer> HttpsClient::get(const std::string& url) { return exchange(url, {}, nullptr); }

Result<HttpsAnswer> HttpsClient::post(const std::string& url, std::string_view content_type, std::string_view body)
{
    return exchange(url, content_type, &body);
}

Result<HttpsAnswer> HttpsClient::post_form(const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string body = form_encode(fields);
    return post(url, "application/x-www-form-urlencoded", body);
}

Result<HttpsAnswer> HttpsClient::exchange(const std::string& url, std::string_view content_type,
                                          const std::string_view* body)
{
    using clock = std::chrono::steady_clock;
    const char* method = body ? "POST" : "GET";
    auto failure = [&](std::string_view why) { return Error{std::string(method) + " " + url + ": " + std::string(why)}; };
    if (!curl_)
        return failure("the HTTPS client could not be started");
    if (authority(url).empty())
        return failure("no host in the URL");
    const auto deadline = clock::now() + std::chrono::seconds(settings.exchange_s);
    const std::string too_slow = "the exchange took longer than " + std::to_string(settings.exchange_s) + " s";

    Transfer t;
    std::string target = url;
    for (long request = 1;; ++request) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return failure(too_slow);
        t.next_response();
        Performed p =
            perform(static_cast<CURL*>(curl_), settings, target, content_type, body, static_cast<long>(left), t);

        if (!t.too_large.empty())
            return failure(t.too_large);
        if (p.code == CURLE_FILESIZE_EXCEEDED)
            return failure(bodies_too_large());
        // libcurl's own clock may end the request a hair before ours says it is time.
        if (p.code == CURLE_OPERATION_TIMEDOUT && clock::now() + std::chrono::milliseconds(100) >= deadline)
            return failure(too_slow);
        bool redirect = t.headers_complete && followed(t.status) && !p.location.empty();
        // A body cut off after a whole header block: what was read counts.
        bool cut_body = (p.code == CURLE_PARTIAL_FILE || p.code == CURLE_RECV_ERROR) && t.headers_complete && !redirect;
        if (p.code != CURLE_OK && !cut_body)
            return failure(p.reason);
        if (!t.headers_complete)
            return failure("the answer ended before its header block did");
        if (!redirect) {
            HttpsAnswer a;
            a.status = t.status;
            a.status_text = std::move(t.status_text);
            a.body = std::move(t.body);
            return a;
        }
        if (request == max_requests)
            return failure("a redirect answered request " + std::to_string(max_requests) + ", the last one allowed");
        if (continues_as_get(t.status))
            body = nullptr;
        target = std::move(p.location);
    }
}
