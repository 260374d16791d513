#include "https_client.h"

#include <curl/curl.h>

#include <mutex>

#include "form_encoding.h"

namespace {

// What one exchange gathers from libcurl's callbacks.
struct Transfer {
    std::string body;
    std::string status_text;
    long status = 0;
    bool headers_complete = false;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // CURLOPT_MAXFILESIZE only sees a declared length: a chunked body is capped here.
    if (n > HttpsClient::max_body - t->body.size()) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // Every response of a redirect chain passes here; the last status line counts.
    if (line.rfind("HTTP/", 0) == 0) {
        auto blank = line.find(' ');
        t->status_text = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
        t->status = 0;
        for (std::size_t i = 0; i < 3 && i < t->status_text.size(); ++i) {
            char c = t->status_text[i];
            if (c < '0' || c > '9')
                break;
            t->status = t->status * 10 + (c - '0');
        }
        t->headers_complete = false;
    } else if (line.empty()) {
        t->headers_complete = true;
    }
    return n;
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
    const char* method = body ? "POST" : "GET";
    auto failure = [&](std::string_view why) { return Error{std::string(method) + " " + url + ": " + std::string(why)}; };
    if (!curl_)
        return failure("the HTTPS client could not be started");
    auto* c = static_cast<CURL*>(curl_);
    // Keeps live connections; every option of the last exchange is gone.
    curl_easy_reset(c);

    Transfer t;
    char reason[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    std::string type_header;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // Credentials travel in the bodies and the URL: never in clear, not even after a redirect.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // HTTP/2 has no reason phrase, and the status text carries one.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_requests - 1);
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
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stall_s);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
    if (body) {
        type_header = "Content-Type: " + std::string(content_type);
        headers = curl_slist_append(headers, type_header.c_str());
        // libcurl's own "Expect: 100-continue" is not a header of ours.
        headers = curl_slist_append(headers, "Expect:");
        if (!headers)
            return failure("out of memory");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }

    CURLcode code = curl_easy_perform(c);
    // The options point into this frame: drop them before it goes.
    curl_easy_reset(c);
    curl_slist_free_all(headers);

    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return failure("the answer is larger than " + std::to_string(max_body) + " bytes");
    // A body cut off after a whole header block: what was read counts.
    bool cut_body = (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) && t.headers_complete &&
                    t.status != 0 && !is_redirect(t.status);
    if (code != CURLE_OK && !cut_body)
        return failure(reason[0] ? reason : curl_easy_strerror(code));
    if (t.status == 0)
        return failure("no status line in the answer");

    HttpsAnswer a;
    a.status = t.status;
    a.status_text = std::move(t.status_text);
    a.body = std::move(t.body);
    return a;
}
