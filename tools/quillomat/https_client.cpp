#include "https_client.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>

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

// What a whole header block does not outlive: the client's own bounds and the
// faults of the secure channel. Any other fault only cuts the body short.
bool ends_without_answer(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:  // the exchange's time or the stall limit
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WRITE_ERROR:  // on_body's cap
    case CURLE_OUT_OF_MEMORY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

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

// A Location that names a scheme, or begins with "//", names a host of its own
// and must spell it.
bool spells_no_host(std::string_view location)
{
    auto end = location.find_first_of(":/?#");
    bool scheme = end != std::string_view::npos && end > 0 && location[end] == ':' &&
                  std::isalpha(static_cast<unsigned char>(location[0])) &&
                  location.substr(0, end).find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                      std::string_view::npos;
    if (scheme)
        return location.substr(end + 1, 2) != "//" || authority(location).empty();
    if (location.substr(0, 2) != "//")
        return false;
    location.remove_prefix(2);
    return location.substr(0, location.find_first_of("/?#")).empty();
}

// The next URL as libcurl's own following makes it: the Location resolved
// against the current URL, with what a URL cannot hold encoded ("a b?c d"
// becomes "a%20b?c+d").
Result<std::string> redirect_target(const std::string& current, const std::string& location)
{
    if (spells_no_host(location))
        return Error{"no host in the URL " + location + " to which the answer redirects"};
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u)
        return Error{"out of memory"};
    CURLUcode code = curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0);
    if (code == CURLUE_OK)
        code = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    char* next = nullptr;
    if (code == CURLUE_OK)
        code = curl_url_get(u.get(), CURLUPART_URL, &next, 0);
    if (code != CURLUE_OK)
        return Error{"the redirect to " + location + " cannot be followed: " + curl_url_strerror(code)};
    std::string out = next;
    curl_free(next);
    return out;
}

// libcurl's process-wide start, made once; nothing works without it.
CURLcode global_start()
{
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// Sets the options of one request and keeps the first that libcurl refused:
// a request that lacks one of them is not sent.
struct Options {
    CURL* c;
    const std::function<bool(std::string_view)>& refuses;
    std::string refused;  // the option and libcurl's reason

    template <class T>
    void set(CURLoption option, T value)
    {
        if (!refused.empty())
            return;
        auto name = [option] {
            const curl_easyoption* known = curl_easy_option_by_id(option);
            return "CURLOPT_" + (known ? std::string(known->name) : std::to_string(option));
        };
        CURLcode code = refuses && refuses(name()) ? CURLE_UNKNOWN_OPTION : curl_easy_setopt(c, option, value);
        if (code != CURLE_OK)
            refused = "libcurl refused " + name() + ": " + curl_easy_strerror(code);
    }
};

// However a request ends: no option points into its frame, and its header list is gone.
struct RequestScope {
    CURL* c;
    curl_slist* headers = nullptr;
    ~RequestScope()
    {
        curl_easy_reset(c);
        curl_slist_free_all(headers);
    }
};

struct Performed {
    CURLcode code = CURLE_OK;
    std::string reason;
    std::string refused;   // an option that libcurl refused: nothing was sent
    std::string location;  // the response's Location, as it stands
};

// One request of an exchange; following a redirect is the exchange's affair.
Performed perform(CURL* c, const HttpsClient& client, const std::string& url, std::string_view content_type,
                  const std::string_view* body, long time_left_ms, Transfer& t)
{
    const HttpsSettings& settings = client.settings;
    Performed p;
    char reason[CURL_ERROR_SIZE] = {};
    std::string type_header;
    RequestScope scope{c};
    Options o{c, client.refuses_option, {}};

    o.set(CURLOPT_URL, url.c_str());
    o.set(CURLOPT_NOSIGNAL, 1L);
    o.set(CURLOPT_ERRORBUFFER, reason);
    o.set(CURLOPT_WRITEFUNCTION, on_body);
    o.set(CURLOPT_WRITEDATA, &t);
    o.set(CURLOPT_HEADERFUNCTION, on_header);
    o.set(CURLOPT_HEADERDATA, &t);
    // A connection of its own for each request: libcurl sends a request again
    // by itself when a kept connection dies under it, and the service may
    // have read the first copy.
    o.set(CURLOPT_FRESH_CONNECT, 1L);
    o.set(CURLOPT_FORBID_REUSE, 1L);
    // A proxy's answer to CONNECT is not the service's.
    o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Credentials travel in the bodies and the URL: never in clear, not even after a redirect.
    o.set(CURLOPT_PROTOCOLS_STR, "https");
    // HTTP/2 has no reason phrase, and the status text carries one.
    o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    o.set(CURLOPT_SSL_VERIFYPEER, 1L);
    o.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
        o.set(CURLOPT_CAINFO, settings.ca_file.c_str());
        o.set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else {
        // The operating system's store where libcurl has one to ask (Windows); else its system bundle.
        o.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    o.set(CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    o.set(CURLOPT_TIMEOUT_MS, time_left_ms);
    o.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    o.set(CURLOPT_LOW_SPEED_TIME, settings.stall_s);
    // 0 would mean no limit; a smaller budget left is caught by on_body.
    auto body_left = static_cast<curl_off_t>(HttpsClient::max_body - t.body_bytes);
    o.set(CURLOPT_MAXFILESIZE_LARGE, body_left > 0 ? body_left : curl_off_t{1});
    if (body) {
        type_header = "Content-Type: " + std::string(content_type);
        scope.headers = curl_slist_append(nullptr, type_header.c_str());
        // libcurl's own "Expect: 100-continue" is not a header of ours.
        curl_slist* more = scope.headers ? curl_slist_append(scope.headers, "Expect:") : nullptr;
        if (!more) {
            p.code = CURLE_OUT_OF_MEMORY;
            p.reason = "out of memory";
            return p;
        }
        o.set(CURLOPT_HTTPHEADER, scope.headers);
        o.set(CURLOPT_POST, 1L);
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        o.set(CURLOPT_POSTFIELDS, body->data());
    }
    if (!o.refused.empty()) {
        p.refused = std::move(o.refused);
        return p;
    }

    p.code = curl_easy_perform(c);
    p.reason = reason[0] ? reason : curl_easy_strerror(p.code);
    // The first Location of the final response, as libcurl's own following takes it.
    curl_header* location = nullptr;
    if (curl_easy_header(c, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location->value)
        p.location = location->value;
    return p;
}

}  // namespace

HttpsClient::HttpsClient()
{
    if (global_start() == CURLE_OK)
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
    if (global_start() != CURLE_OK)
        return failure(std::string("curl_global_init failed: ") + curl_easy_strerror(global_start()));
    if (!curl_)
        return failure("the HTTPS client could not be started");
    if (authority(url).empty())
        return failure("no host in the URL");
    const auto deadline = clock::now() + std::chrono::seconds(settings.exchange_s);
    const std::string too_slow = "the exchange took longer than " + std::to_string(settings.exchange_s) + " s";

    Transfer t;
    std::string target = url;
    // Each request goes on a connection of its own, so each call of perform sends it once.
    for (long request = 1;; ++request) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return failure(too_slow);
        t.next_response();
        Performed p = perform(static_cast<CURL*>(curl_), *this, target, content_type, body, static_cast<long>(left), t);

        if (!p.refused.empty())
            return failure(p.refused);
        if (!t.too_large.empty())
            return failure(t.too_large);
        if (p.code == CURLE_FILESIZE_EXCEEDED)
            return failure(bodies_too_large());
        // libcurl's own clock may end the request a hair before ours says it is time.
        if (p.code == CURLE_OPERATION_TIMEDOUT && clock::now() + std::chrono::milliseconds(100) >= deadline)
            return failure(too_slow);
        // After a whole header block the answer stands, and what was read of its body counts.
        bool cut_body = t.headers_complete && !ends_without_answer(p.code);
        if (p.code != CURLE_OK && !cut_body)
            return failure(p.reason);
        if (!t.headers_complete)
            return failure("the answer ended before its header block did");
        if (!followed(t.status) || p.location.empty()) {
            HttpsAnswer a;
            a.status = t.status;
            a.status_text = std::move(t.status_text);
            a.body = std::move(t.body);
            return a;
        }
        if (request == max_requests)
            return failure("a redirect answered request " + std::to_string(max_requests) + ", the last one allowed");
        auto next = redirect_target(target, p.location);
        if (!next)
            return failure(next.error().message);
        if (continues_as_get(t.status))
            body = nullptr;
        target = std::move(*next);
    }
}
