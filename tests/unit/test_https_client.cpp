// The HTTPS client against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "enrolment_server.h"
#include "https_client.h"
#include "name_lookups.h"
#include "test_support.h"

using namespace testing_support;
using json = nlohmann::json;

namespace {

// Each test gets its own directory and test CA. Proxy variables are cleared first, because a test
// that sets https_proxy leaves it set. ca_file names the test root, so the client accepts the
// scripted server's certificate.
struct HttpsClientTest : ::testing::Test {
    TempDir dir;
    TestPki pki{dir.path()};
    HttpsClient client;

    void SetUp() override
    {
        clear_proxy_environment();
        ASSERT_TRUE(pki.ok) << "the test CA could not be made";
        client.settings.ca_file = pki.root_cert;
    }

    // The script maps request paths to the answers the server gives and is passed to it as JSON
    // text; an empty cert or key means the PKI's server pair. EXPECT is used rather than ASSERT,
    // since gtest's ASSERT macros work only in functions returning void.
    std::unique_ptr<EnrolmentServer> serve(const json& script, const std::string& cert = "",
                                           const std::string& key = "")
    {
        auto s = std::make_unique<EnrolmentServer>(dir.path(), script.dump(), cert.empty() ? pki.server_cert : cert,
                                                   key.empty() ? pki.server_key : key);
        EXPECT_TRUE(s->running());
        return s;
    }
};

// Names are lowercased because HTTP header names are case-insensitive, and the set keeps each name
// once.
std::set<std::string> header_names(const RecordedRequest& r)
{
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) {
        std::string lower;
        for (char c : k)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.insert(lower);
    }
    return names;
}

// What an exchange ended in, for a failure message.
std::string outcome(const Result<HttpsAnswer>& a)
{
    // Only the first 80 characters of the body are kept, to keep failure messages short.
    return a.ok() ? "answer " + a->status_text + ": " + a->body.substr(0, 80) : "failure " + a.error().message;
}

// All that a plain HTTP/1.0 GET of `path` on 127.0.0.1 brings back.
std::string plain_get(int port, const std::string& path)
{
    // A raw socket, outside HttpsClient, proves that the plain server answers. HTTP/1.0 makes the
    // server close after its answer, so the read loop ends when read returns 0. A failed connect
    // or write gives "".
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string got;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
                got.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(s);
    return got;
}

}  // namespace

// get sends no body. post sends the given type and body with its length, and {"a":1} is 7 bytes.
// post_form form-encodes its pairs, so "a b+c" arrives as a+b%2Bc. The server records each
// request's method, path with query, body and headers.
TEST_F(HttpsClientTest, ThreeKindsOfExchangeSendOnlyWhatTheyMust)
{
    auto server = serve({{"/get", {{"body", "hello"}, {"headers", {{"Set-Cookie", "session=1; Path=/"}}}}},
                         {"/post", {{"status", 201}, {"body", "made"}}},
                         {"/form", {{"body", "ok"}}}});
    std::string base = "https://" + server->host();

    auto got = client.get(base + "/get?APIKey=k1");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->status_text, "200 OK");
    EXPECT_EQ(got->body, "hello");

    auto posted = client.post(base + "/post", "application/json", "{\"a\":1}");
    ASSERT_TRUE(posted.ok()) << posted.error().message;
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->status_text, "201 Created");
    EXPECT_EQ(posted->body, "made");

    auto form = client.post_form(base + "/form", {{"PKCS10", "a b+c"}, {"authcode", "x&y"}});
    ASSERT_TRUE(form.ok()) << form.error().message;
    EXPECT_EQ(form->body, "ok");

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/get?APIKey=k1");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "{\"a\":1}");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].header("Content-Length"), "7");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].body, "PKCS10=a+b%2Bc&authcode=x%26y");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/x-www-form-urlencoded");

    // No cookie kept from the first answer, no Expect, no header of ours but the content type.
    const std::set<std::string> allowed{"host", "accept", "content-type", "content-length"};
    // Every header of every request, lowercased, must be in the allowed set, so the Set-Cookie of
    // the first answer never comes back as a Cookie.
    for (const auto& r : seen) {
        for (const auto& name : header_names(r))
            EXPECT_TRUE(allowed.count(name)) << r.path << ": " << name;
    }
    EXPECT_FALSE(seen[0].header("Content-Type"));
}

// status_text is the code and the reason phrase as the server's status line gave them, so a
// made-up phrase comes back unchanged as "500 Kaputt".
TEST_F(HttpsClientTest, StatusTextComesFromTheStatusLine)
{
    auto server = serve({{"/204", {{"status", 204}}},
                         {"/500", {{"status", 500}, {"reason", "Kaputt"}, {"body", "<html>oops</html>"}}},
                         {"/404", {{"status", 404}, {"body", "gone"}}}});
    const struct {
        const char* path;
        long status;
        const char* text;
        const char* body;
    } table[] = {{"/204", 204, "204 No Content", ""},
                 {"/500", 500, "500 Kaputt", "<html>oops</html>"},
                 {"/404", 404, "404 Not Found", "gone"}};
    for (const auto& row : table) {
        auto a = client.get("https://" + server->host() + row.path);
        ASSERT_TRUE(a.ok()) << row.path << ": " << a.error().message;
        EXPECT_EQ(a->status, row.status) << row.path;
        EXPECT_EQ(a->status_text, row.text) << row.path;
        EXPECT_EQ(a->body, row.body) << row.path;
    }
}

// Each exchange takes two requests. After 301, 302 or 303 a POST goes on as a GET without body,
// Content-Length or Content-Type. After 307 or 308 the same POST, with the same body and type,
// goes to the new place.
TEST_F(HttpsClientTest, RedirectsTurnPostIntoGetOnlyFor301To303)
{
    json script = {{"/end", {{"body", "landed"}}}};
    for (int code : {301, 302, 303, 307, 308})
        script["/" + std::to_string(code)] = {{"status", code}, {"location", "/end"}};
    auto server = serve(script);

    for (int code : {301, 302, 303, 307, 308}) {
        auto before = server->requests().size();
        auto a = client.post("https://" + server->host() + "/" + std::to_string(code), "application/json",
                             "{\"k\":\"v\"}");
        ASSERT_TRUE(a.ok()) << code << ": " << a.error().message;
        EXPECT_EQ(a->status_text, "200 OK") << code;
        EXPECT_EQ(a->body, "landed") << code;
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), before + 2) << code;
        const auto& second = seen.back();
        EXPECT_EQ(second.path, "/end");
        if (code == 307 || code == 308) {
            EXPECT_EQ(second.method, "POST") << code;
            EXPECT_EQ(second.body, "{\"k\":\"v\"}") << code;
            EXPECT_EQ(second.header("Content-Type"), "application/json") << code;
        } else {
            EXPECT_EQ(second.method, "GET") << code;
            EXPECT_EQ(second.body, "") << code;
            EXPECT_FALSE(second.header("Content-Length")) << code;
            EXPECT_FALSE(second.header("Content-Type")) << code;
        }
    }

    // A GET stays a GET whatever the code.
    for (int code : {303, 307}) {
        // A GET is followed as a GET after 303 and 307 alike.
        auto a = client.get("https://" + server->host() + "/" + std::to_string(code));
        ASSERT_TRUE(a.ok()) << code << ": " << a.error().message;
        EXPECT_EQ(a->body, "landed");
        EXPECT_EQ(server->requests().back().method, "GET");
    }
}

// Other 3xx codes are not followed even with a Location: the answer is returned with its own
// status and body after exactly one request.
TEST_F(HttpsClientTest, OtherRedirectCodesAreTheAnswerAsTheyStand)
{
    json script = {{"/end", {{"body", "landed"}}}};
    const int codes[] = {300, 304, 305, 306, 399};
    for (int code : codes) {
        // A 304 has no body by its nature.
        script["/" + std::to_string(code)] = {
            {"status", code}, {"location", "/end"}, {"body", code == 304 ? "" : "see /end"}};
    }
    auto server = serve(script);
    for (int code : codes) {
        auto before = server->requests().size();
        auto a = client.post("https://" + server->host() + "/" + std::to_string(code), "application/json",
                             "{\"APIKey\":\"k\"}");
        ASSERT_TRUE(a.ok()) << code << ": " << a.error().message;
        EXPECT_EQ(a->status, code);
        EXPECT_EQ(a->body, code == 304 ? "" : "see /end") << code;
        EXPECT_EQ(server->requests().size(), before + 1) << code << ": the POST went again";
    }
}

// A redirect code without a Location cannot be followed, so the client returns it after one
// request.
TEST_F(HttpsClientTest, RedirectCodesWithoutALocationAreTheAnswerAsTheyStand)
{
    const int codes[] = {301, 302, 303, 307, 308};
    json script;
    for (int code : codes)
        script["/" + std::to_string(code)] = {{"status", code}, {"body", "moved, but not said where"}};
    auto server = serve(script);
    for (int code : codes) {
        auto before = server->requests().size();
        auto a = client.post("https://" + server->host() + "/" + std::to_string(code), "application/json", "{}");
        ASSERT_TRUE(a.ok()) << code << ": " << outcome(a);
        EXPECT_EQ(a->status, code);
        EXPECT_EQ(a->body, "moved, but not said where") << code;
        EXPECT_EQ(server->requests().size(), before + 1) << code;
    }
}

// One exchange sends at most ten requests. /hop/9 needs ten, 9 down to 0, and succeeds. /hop/10
// needs eleven, so it fails after ten and the count goes from 10 to 20. The loop never ends by
// itself and also stops after ten, at 30.
TEST_F(HttpsClientTest, AtMostTenRequestsMakeOneExchange)
{
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    json script = {{"/hop/0", {{"body", "end of chain"}}}, {"/loop", {{"status", 302}, {"location", "/loop"}}}};
    for (int i = 1; i <= 10; ++i)
        script["/hop/" + std::to_string(i)] = {{"status", 302}, {"location", "/hop/" + std::to_string(i - 1)}};
    auto server = serve(script);
    std::string base = "https://" + server->host();

    auto nine = client.get(base + "/hop/9");
    ASSERT_TRUE(nine.ok()) << nine.error().message;
    EXPECT_EQ(nine->body, "end of chain");
    EXPECT_EQ(server->requests().size(), 10u);

    auto ten = client.get(base + "/hop/10");
    EXPECT_FALSE(ten.ok()) << "a redirect answer to the tenth request ends the exchange";
    EXPECT_EQ(server->requests().size(), 20u);

    auto endless = client.get(base + "/loop");
    EXPECT_FALSE(endless.ok());
    EXPECT_EQ(server->requests().size(), 30u);
}

// The plain server is first probed by hand, so a failure below cannot come from a dead server;
// probed is its count after the probe. Both the 307 and the 302 to an http URL fail, and the text
// names the POST and its first URL. The direct http GET fails too, and the plain server's count
// does not move, so no request, APIKey included, went out in clear.
TEST_F(HttpsClientTest, NoRedirectToPlainHttp)
{
    // A plain server that does answer: only the client's rule keeps the request from it.
    auto plain = EnrolmentServer::plain_http(dir.path(), json{{"/land", {{"body", "in clear"}}}}.dump());
    ASSERT_TRUE(plain.running());
    const std::string clear = "http://" + plain.host() + "/land";
    const std::string probe = plain_get(plain.port(), "/land");
    ASSERT_NE(probe.find("\r\n\r\nin clear"), std::string::npos) << "the plain server does not answer: " << probe;
    const auto probed = plain.requests().size();

    auto server =
        serve({{"/307", {{"status", 307}, {"location", clear}}}, {"/302", {{"status", 302}, {"location", clear}}}});
    for (const char* path : {"/307", "/302"}) {
        const std::string url = "https://" + server->host() + path;
        auto a = client.post(url, "application/json", "{\"APIKey\":\"secret\"}");
        ASSERT_FALSE(a.ok()) << path << ": " << outcome(a);
        EXPECT_EQ(a.error().message.rfind("POST " + url + ": ", 0), 0u) << a.error().message;
    }
    EXPECT_EQ(server->requests().size(), 2u);
    auto direct = client.get(clear + "?APIKey=secret");
    EXPECT_FALSE(direct.ok()) << outcome(direct);
    EXPECT_EQ(plain.requests().size(), probed) << "a request went out in clear";
}

// The client must refuse three certificates: one from an unknown CA, one for another host name,
// and the right one checked only against the system's roots. Each fails in the TLS handshake, so
// the server records no request. The same server is accepted once the client has the test root.
TEST_F(HttpsClientTest, ServerCertificateIsVerified)
{
    {
        auto untrusted = serve({{"/", {{"body", "x"}}}}, pki.untrusted_cert, pki.untrusted_key);
        auto a = client.get("https://" + untrusted->host() + "/");
        ASSERT_FALSE(a.ok());
        EXPECT_TRUE(untrusted->requests().empty());
    }
    {
        auto wrong = serve({{"/", {{"body", "x"}}}}, pki.wrong_host_cert, pki.wrong_host_key);
        auto a = client.get("https://" + wrong->host() + "/");
        ASSERT_FALSE(a.ok());
        EXPECT_TRUE(wrong->requests().empty());
    }
    {
        // The system's roots do not know the test CA.
        auto server = serve({{"/", {{"body", "x"}}}});
        HttpsClient system_roots;
        auto a = system_roots.get("https://" + server->host() + "/");
        ASSERT_FALSE(a.ok());
        EXPECT_TRUE(server->requests().empty());
        auto trusted = client.get("https://" + server->host() + "/");
        EXPECT_TRUE(trusted.ok()) << trusted.error().message;
    }
}

// A body of exactly max_body is accepted. Both answers over it fail with "larger than" in the
// text, and the client serves normally afterwards.
TEST_F(HttpsClientTest, BodyIsBounded)
{
    const auto max = static_cast<long>(HttpsClient::max_body);
    auto server = serve({{"/at-limit", {{"fill", max}}},
                         {"/over-chunked", {{"fill", max + 1}}},
                         {"/over-declared", {{"body", "y"}, {"cut", max}}},
                         {"/small", {{"body", std::string(1000, 'y')}}}});
    std::string base = "https://" + server->host();

    auto at = client.get(base + "/at-limit");
    ASSERT_TRUE(at.ok()) << at.error().message;
    EXPECT_EQ(at->body.size(), HttpsClient::max_body);

    auto over = client.get(base + "/over-chunked");
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().message.find("larger than"), std::string::npos) << over.error().message;

    auto declared = client.get(base + "/over-declared");
    ASSERT_FALSE(declared.ok());
    EXPECT_NE(declared.error().message.find("larger than"), std::string::npos) << declared.error().message;

    // After a refused body the same client still serves.
    auto again = client.get(base + "/small");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->body.size(), 1000u);
}

// Once a whole header block has arrived, a fault in the body stream does not fail the exchange:
// the answer keeps its status and the bytes read so far. The chunked rows send one chunk of size
// a, hex for 10, the length of "first part". They then close, reset, send a bad size or send a
// broken trailer.
TEST_F(HttpsClientTest, CutBodyCountsWhatWasRead)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nfirst part\r\n";
    const struct {
        const char* why;
        json answer;
        long status;
    } table[] = {
        {"closed", {{"body", "first part"}, {"cut", 50}}, 200},
        // The header block and part of the body, then a reset instead of the rest.
        {"reset", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part"}, {"reset", true}}, 200},
        {"reset when chunked",
         {{"raw", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\na\r\nfirst part\r\n"}, {"reset", true}},
         500},
        // Any fault of the stream after a whole header block, not only these two.
        {"closed before the last chunk", {{"raw", chunked}}, 200},
        {"bad chunk size", {{"raw", chunked + "zz\r\nmore\r\n"}}, 200},
        {"broken trailer", {{"raw", chunked + "0\r\nno colon here\r\n\r\n"}}, 200},
        {"trailer with a NUL", {{"raw", chunked + "0\r\nX-Sum: a" + std::string(1, '\0') + "b\r\n\r\n"}}, 200},
    };
    json script = {{"/end", {{"body", "landed"}}},
                   {"/redirect", {{"raw", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /end\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n3\r\nbye\r\n0\r\nno colon here\r\n\r\n"}}}};
    for (std::size_t i = 0; i < std::size(table); ++i)
        script["/" + std::to_string(i)] = table[i].answer;
    auto server = serve(script);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        auto url = "https://" + server->host() + "/" + std::to_string(i);
        // The braced list evaluates both results before the loop runs, so each URL gets a GET and
        // then a POST.
        for (const auto& a : {client.get(url), client.post(url, "text/plain", "x")}) {
            EXPECT_TRUE(a.ok()) << table[i].why << ": " << outcome(a);
            if (!a.ok())
                continue;
            EXPECT_EQ(a->status, table[i].status) << table[i].why;
            EXPECT_EQ(a->body, "first part") << table[i].why;
        }
    }
    // A redirect whose body went wrong is still followed.
    auto followed = client.post("https://" + server->host() + "/redirect", "text/plain", "x");
    // The 307's broken trailer does not stop the redirect, which keeps the POST.
    ASSERT_TRUE(followed.ok()) << outcome(followed);
    EXPECT_EQ(followed->body, "landed");
    EXPECT_EQ(server->requests().back().method, "POST");
}

// stall_s is 1 and the server stays silent for 20 seconds. The exchange must fail well within 10,
// so the stall limit, not the server, ended it.
TEST_F(HttpsClientTest, StalledServerEndsTheExchange)
{
    client.settings.stall_s = 1;
    auto server = serve({{"/stall", {{"stall", 20}}}});
    auto start = std::chrono::steady_clock::now();
    auto a = client.get("https://" + server->host() + "/stall");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(a.ok());
    EXPECT_LT(took, std::chrono::seconds(10));
}

// addr{} leaves the port at 0, so bind takes any free port and getsockname reads it back. listen
// lets the kernel finish the TCP handshake while no one accepts or speaks TLS. With
// connect_timeout_s at 1, the exchange still ends in under 10 seconds.
TEST_F(HttpsClientTest, SilentHandshakeEndsTheExchange)
{
    // The kernel completes the TCP handshake on a listening socket; nobody ever speaks TLS.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    client.settings.connect_timeout_s = 1;
    auto start = std::chrono::steady_clock::now();
    auto a = client.get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    auto took = std::chrono::steady_clock::now() - start;
    close(s);
    ASSERT_FALSE(a.ok());
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Binding port 0 and then closing the socket leaves a port nothing listens on, so the connection
// is refused. The text starts with "GET ", the URL and ": ", 6 characters more than the URL, and
// must go on past them with a reason.
TEST_F(HttpsClientTest, FailureTextNamesTheExchange)
{
    // A port that nothing listens on: bind one, then give it up.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(s);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v?APIKey=abc";

    auto a = client.get(url);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message.rfind("GET " + url + ": ", 0), 0u) << a.error().message;
    EXPECT_GT(a.error().message.size(), url.size() + 6);

    // An empty host also fails, with the method and URL at the front of the text.
    auto b = client.post("https:///submit_csr.php", "text/plain", "x");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message.rfind("POST https:///submit_csr.php: ", 0), 0u) << b.error().message;
}

// libcurl reads https_proxy from the environment. The request goes through one CONNECT to the
// server's host and port. status_text comes from the service's own line inside the tunnel, not
// from the proxy's reply to CONNECT.
TEST_F(HttpsClientTest, ProxyFromTheEnvironment)
{
    auto server = serve({{"/via", {{"body", "through"}}}});
    auto proxy = EnrolmentServer::proxy(dir.path());
    ASSERT_TRUE(proxy.running());
    setenv("https_proxy", ("http://" + proxy.host()).c_str(), 1);

    auto a = client.get("https://" + server->host() + "/via");
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->status_text, "200 OK") << "the proxy's own status line is not the answer's";
    EXPECT_EQ(a->body, "through");
    auto tunnels = proxy.requests();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].method, "CONNECT");
    EXPECT_EQ(tunnels[0].path, server->host());
}

// A proxy that refuses the tunnel makes both GET and POST fail rather than return its answer as
// the service's. Each made one CONNECT, and the service saw nothing.
TEST_F(HttpsClientTest, ProxyAnswersAreNotTheServiceAnswer)
{
    auto server = serve({{"/via", {{"body", "through"}}}, {"/reset", {{"reset", true}}}});
    std::string base = "https://" + server->host();
    {
        auto refusing = EnrolmentServer::refusing_proxy(dir.path());
        ASSERT_TRUE(refusing.running());
        setenv("https_proxy", ("http://" + refusing.host()).c_str(), 1);
        auto got = client.get(base + "/via");
        EXPECT_FALSE(got.ok()) << outcome(got);
        auto posted = client.post(base + "/via", "application/json", "{}");
        EXPECT_FALSE(posted.ok()) << outcome(posted);
        EXPECT_EQ(refusing.requests().size(), 2u);
        EXPECT_TRUE(server->requests().empty());
    }
    // The tunnel stands, then the service resets the connection without a word.
    auto proxy = EnrolmentServer::proxy(dir.path());
    ASSERT_TRUE(proxy.running());
    setenv("https_proxy", ("http://" + proxy.host()).c_str(), 1);
    auto reset = client.post_form(base + "/reset", {{"authcode", "a"}});
    EXPECT_FALSE(reset.ok()) << outcome(reset);
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(proxy.requests().size(), 1u);
    unsetenv("https_proxy");
}

// The header block ends with an empty line. Without it the exchange fails, whether the text is cut
// mid-line, has headers but no blank line, or has only an interim 100 Continue. A whole block with
// Connection: close takes the body up to the close.
TEST_F(HttpsClientTest, AnswerMustBringItsWholeHeaderBlock)
{
    const struct {
        const char* raw;  // all the server sends before it closes
        bool answer;
    } table[] = {
        {"HTTP/1.1 200 OK\r\nContent-Le", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},
        {"HTTP/1.1 200 OK\r\n", false},
        {"HTTP/1.1 200 OK", false},
        {"HTTP/1.1 100 Continue\r\n\r\n", false},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},
        {"", false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", true},
    };
    json script;
    for (std::size_t i = 0; i < std::size(table); ++i)
        script["/" + std::to_string(i)] = {{"raw", table[i].raw}};
    auto server = serve(script);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        auto url = "https://" + server->host() + "/" + std::to_string(i);
        for (const auto& a : {client.get(url), client.post(url, "text/plain", "x")}) {
            // Dumping the raw text as JSON prints \r and \n as escapes, so failure messages stay
            // readable.
            EXPECT_EQ(a.ok(), table[i].answer) << json(table[i].raw).dump() << ": " << outcome(a);
            if (a.ok() && table[i].answer) {
                EXPECT_EQ(a->body, "all of it");
            }
        }
    }
}

// The body cap counts every byte received over the whole exchange, not per answer. half is
// max_body / 2 + 1, so the 307's body and the body it leads to make 2 × half, at least max_body +
// 1. If max_body were 1000, 501 twice is 1002. The same half alone fits.
TEST_F(HttpsClientTest, EveryByteOfAnExchangeCountsAgainstTheCap)
{
    const auto half = static_cast<long>(HttpsClient::max_body) / 2 + 1;
    auto server = serve({{"/endless-redirect", {{"status", 302}, {"location", "/end"}, {"endless", true}}},
                         {"/redirect-with-half", {{"status", 307}, {"location", "/half"}, {"fill", half}}},
                         {"/half", {{"fill", half}}},
                         {"/end", {{"body", "landed"}}}});
    std::string base = "https://" + server->host();
    for (const char* path : {"/endless-redirect", "/redirect-with-half"}) {
        auto a = client.post(base + path, "application/json", "{}");
        ASSERT_FALSE(a.ok()) << path << ": " << outcome(a);
        EXPECT_NE(a.error().message.find("larger than"), std::string::npos) << a.error().message;
    }
    auto alone = client.get(base + "/half");
    ASSERT_TRUE(alone.ok()) << alone.error().message;
    EXPECT_EQ(alone->body.size(), static_cast<std::size_t>(half));
}

TEST_F(HttpsClientTest, WholeExchangeEndsWithinItsBound)
{
    EXPECT_EQ(HttpsSettings{}.exchange_s, 120);

    // Each sends quickly enough for the stall limit, but never ends in time.
    client.settings.exchange_s = 2;
    client.settings.stall_s = 1;
    auto server = serve({{"/trickle", {{"trickle", 0.1}}},
                         {"/trickle-redirect", {{"status", 302}, {"location", "/end"}, {"trickle", 0.1}}},
                         {"/hop1", {{"status", 302}, {"location", "/hop2"}, {"delay", 0.8}}},
                         {"/hop2", {{"status", 302}, {"location", "/hop3"}, {"delay", 0.8}}},
                         {"/hop3", {{"body", "late"}, {"delay", 0.8}}},
                         {"/end", {{"body", "landed"}}}});
    for (const char* path : {"/trickle", "/trickle-redirect", "/hop1"}) {
        auto start = std::chrono::steady_clock::now();
        auto a = client.get("https://" + server->host() + path);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(a.ok()) << path << ": " << outcome(a);
        EXPECT_NE(a.error().message.find("longer than 2 s"), std::string::npos) << a.error().message;
        EXPECT_LT(took, std::chrono::seconds(10)) << path;
    }
}

TEST_F(HttpsClientTest, EmptyHostFailsBeforeAnyLookup)
{
    // The recorder sees what libcurl asks for (and refuses it: no query leaves).
    clear_looked_up_names();
    EXPECT_FALSE(client.get("https://lookup.invalid/").ok());
    EXPECT_EQ(looked_up_names(), std::vector<std::string>{"lookup.invalid"});

    const struct {
        const char* method;
        const char* url;
    } table[] = {{"GET", "https:///ca/v1/version?APIKey=k"},
                 {"POST", "https:///ca/v1/issue"},
                 {"POST", "https:///submit_csr.php"},
                 {"GET", "https:////submit_csr.php"},
                 {"GET", "https://"}};
    for (const auto& row : table) {
        clear_looked_up_names();
        auto a = std::string(row.method) == "GET" ? client.get(row.url) : client.post(row.url, "text/plain", "x");
        ASSERT_FALSE(a.ok()) << row.url << ": " << outcome(a);
        EXPECT_EQ(a.error().message.rfind(std::string(row.method) + " " + row.url + ": ", 0), 0u)
            << a.error().message;
        EXPECT_EQ(looked_up_names(), std::vector<std::string>{}) << row.url;
    }
}

// A Location is resolved against the request's URL, and its spaces are encoded as libcurl does:
// %20 in the path, + in the query. "b c" is relative to /dir/, giving /dir/b%20c, and full and
// scheme-relative Locations go to the target. The target starts first because its host and port go
// into those Locations. A 307 keeps the POST and its body.
TEST_F(HttpsClientTest, LocationIsResolvedAndEncodedAsLibcurlFollowsIt)
{
    // The target runs first, so that absolute Locations can name it.
    TempDir target_dir;
    const json landed = {{"/a%20b", {{"body", "landed"}}}, {"/dir/b%20c", {{"body", "landed"}}}};
    EnrolmentServer target(target_dir.path(), landed.dump(), pki.server_cert, pki.server_key);
    ASSERT_TRUE(target.running());
    const struct {
        std::string location;
        bool absolute;  // to the target, not to the redirecting server
        const char* sent;  // the request line's target at the far end
    } table[] = {
        {"/a b?c d", false, "/a%20b?c+d"},
        {"b c", false, "/dir/b%20c"},
        {"https://" + target.host() + "/a b?c d", true, "/a%20b?c+d"},
        {"//" + target.host() + "/a b?c d", true, "/a%20b?c+d"},
    };
    json script = landed;
    for (std::size_t i = 0; i < std::size(table); ++i)
        script["/dir/" + std::to_string(i)] = {{"status", 307}, {"location", table[i].location}};
    auto server = serve(script);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        auto a = client.post("https://" + server->host() + "/dir/" + std::to_string(i), "text/plain", "x");
        ASSERT_TRUE(a.ok()) << table[i].location << ": " << outcome(a);
        EXPECT_EQ(a->body, "landed") << table[i].location;
        auto seen = (table[i].absolute ? target : *server).requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().path, table[i].sent) << table[i].location;
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_EQ(seen.back().body, "x");
    }
}

// Each Location lacks a host, through an empty authority, missing slashes or no authority at all.
// Following it fails with "no host in the URL" before any lookup, so the server sees one request
// per row, five in all.
TEST_F(HttpsClientTest, LocationWithoutHostFailsBeforeAnyLookup)
{
    const char* locations[] = {"https:///x", "https:///", "https://", "https:/x", "///x"};
    json script;
    for (std::size_t i = 0; i < std::size(locations); ++i)
        script["/" + std::to_string(i)] = {{"status", 302}, {"location", locations[i]}};
    auto server = serve(script);
    for (std::size_t i = 0; i < std::size(locations); ++i) {
        clear_looked_up_names();
        auto a = client.get("https://" + server->host() + "/" + std::to_string(i));
        ASSERT_FALSE(a.ok()) << locations[i] << ": " << outcome(a);
        EXPECT_NE(a.error().message.find("no host in the URL"), std::string::npos) << a.error().message;
        EXPECT_EQ(looked_up_names(), std::vector<std::string>{}) << locations[i];
    }
    EXPECT_EQ(server->requests().size(), std::size(locations));
}

// The chain's answers alternate between a 307 back to /chain and a request read whole and left
// without an answer. The exchange fails with no more than max_requests requests recorded. Then a
// GET leaves a connection open, and the POST that dies on it is not sent again: before + 2 counts
// the GET and the POST once each.
TEST_F(HttpsClientTest, EachRequestIsSentOnce)
{
    // Every second request is read whole and then left without an answer, so
    // that a kept connection dies under it.
    json chain = json::array();
    for (int i = 0; i < 2 * HttpsClient::max_requests; ++i)
        chain.push_back(i % 2 ? json{{"raw", ""}} : json{{"status", 307}, {"location", "/chain"}});
    auto server = serve({{"/chain", chain}, {"/first", {{"body", "kept alive"}}}, {"/once", {{"raw", ""}}}});
    std::string base = "https://" + server->host();

    auto a = client.post(base + "/chain", "application/json", "{\"APIKey\":\"k\"}");
    EXPECT_FALSE(a.ok()) << outcome(a);
    EXPECT_LE(server->requests().size(), static_cast<std::size_t>(HttpsClient::max_requests));

    // A connection that an earlier exchange left open does not carry the POST twice.
    auto before = server->requests().size();
    ASSERT_TRUE(client.get(base + "/first").ok());
    auto b = client.post(base + "/once", "application/json", "{\"APIKey\":\"k\"}");
    EXPECT_FALSE(b.ok()) << outcome(b);
    EXPECT_EQ(server->requests().size(), before + 2);
}

// refuses_option is asked about each option the client sets, and makes that option look refused
// when it returns true. Each listed option must be asked about. Refusing it fails the POST with
// the option's name in the text before the request goes out, so the server records nothing.
// CURLOPT_SSL_OPTIONS is tried with system roots, an empty ca_file, since that is where the client
// sets it.
TEST_F(HttpsClientTest, RefusedOptionFailsTheExchangeBeforeAnythingIsSent)
{
    auto server = serve({{"/x", {{"body", "sent"}}}});
    const std::string url = "https://" + server->host() + "/x";
    const struct {
        const char* option;
        bool system_roots;  // the CA option of the program's own settings
    } table[] = {
        {"CURLOPT_PROTOCOLS_STR", false},  {"CURLOPT_SSL_VERIFYPEER", false},
        {"CURLOPT_SSL_VERIFYHOST", false}, {"CURLOPT_CAINFO", false},
        {"CURLOPT_SSL_OPTIONS", true},     {"CURLOPT_CONNECTTIMEOUT", false},
        {"CURLOPT_TIMEOUT_MS", false},     {"CURLOPT_LOW_SPEED_LIMIT", false},
        {"CURLOPT_LOW_SPEED_TIME", false}, {"CURLOPT_MAXFILESIZE_LARGE", false},
        {"CURLOPT_FRESH_CONNECT", false},  {"CURLOPT_SUPPRESS_CONNECT_HEADERS", false},
        {"CURLOPT_HTTPHEADER", false},     {"CURLOPT_POSTFIELDSIZE_LARGE", false},
    };
    for (const auto& row : table) {
        std::set<std::string> asked;
        client.settings.ca_file = row.system_roots ? "" : pki.root_cert;
        client.refuses_option = [&](std::string_view option) {
            asked.insert(std::string(option));
            return option == row.option;
        };
        auto a = client.post(url, "application/json", "{\"APIKey\":\"k\"}");
        ASSERT_TRUE(asked.count(row.option)) << row.option << " is not set at all";
        ASSERT_FALSE(a.ok()) << row.option << ": " << outcome(a);
        EXPECT_EQ(a.error().message.rfind("POST " + url + ": libcurl refused " + row.option + ": ", 0), 0u)
            << a.error().message;
    }
    EXPECT_TRUE(server->requests().empty());

    // With the test root and no hook restored, the same client succeeds.
    client.settings.ca_file = pki.root_cert;
    client.refuses_option = nullptr;
    auto a = client.post(url, "application/json", "{}");
    ASSERT_TRUE(a.ok()) << outcome(a);
    EXPECT_EQ(a->body, "sent");
}

// Settings that libcurl itself refuses (7.88 takes no negative time): the
// exchange fails with libcurl's reason before anything is sent.
TEST_F(HttpsClientTest, SettingsLibcurlRefusesFailTheExchangeBeforeAnythingIsSent)
{
    auto server = serve({{"/x", {{"body", "sent"}}}});
    const std::string url = "https://" + server->host() + "/x";
    // Each row names a setting through a pointer to member of HttpsSettings and sets it to -1 on a
    // fresh client. The expected text ends with libcurl's own message for a bad argument.
    const struct {
        const char* option;
        long HttpsSettings::*setting;
    } table[] = {
        {"CURLOPT_CONNECTTIMEOUT", &HttpsSettings::connect_timeout_s},
        {"CURLOPT_LOW_SPEED_TIME", &HttpsSettings::stall_s},
    };
    for (const auto& row : table) {
        HttpsClient refused;
        refused.settings.ca_file = pki.root_cert;
        refused.settings.*row.setting = -1;
        const std::string why = std::string(": libcurl refused ") + row.option + ": " +
                                curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT);
        // get, post and post_form fail with the same reason, differing only in the method.
        auto get = refused.get(url);
        ASSERT_FALSE(get.ok()) << row.option << ": " << outcome(get);
        EXPECT_EQ(get.error().message, "GET " + url + why);
        auto post = refused.post(url, "application/json", "{}");
        ASSERT_FALSE(post.ok()) << row.option << ": " << outcome(post);
        EXPECT_EQ(post.error().message, "POST " + url + why);
        auto form = refused.post_form(url, {{"PKCS10", ""}, {"authcode", "a"}});
        ASSERT_FALSE(form.ok()) << row.option << ": " << outcome(form);
        EXPECT_EQ(form.error().message, "POST " + url + why);
    }
    EXPECT_TRUE(server->requests().empty());

    // The fixture's client, with its settings unchanged, still reaches the server.
    auto a = client.get(url);
    ASSERT_TRUE(a.ok()) << outcome(a);
    EXPECT_EQ(a->body, "sent");
}
