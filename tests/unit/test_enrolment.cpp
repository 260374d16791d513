// The three enrolment calls of the worker against a scripted service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "enrolment_json.h"
#include "enrolment_server.h"
#include "name_lookups.h"
#include "pkcs11worker.h"
#include "test_support.h"
#include "worker_harness.h"

using namespace testing_support;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

// Titles and texts that the worker puts into its events. An "opFailed" event is four strings: the
// event name, a code ("2" when no answer came or nothing was sent, "3" when an answer came and
// said no or could not be used), one of these titles and a text, so tests compare whole event
// lists against them.
const char issue_title[] = "Έκδοση πιστοποιητικού";
const char refused_title[] = "Σφάλμα στην έκδοση του πιστοποιητικού";
const char send_failed_text[] = "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.";
const char wrong_login[] = "Λανθασμένος συνδυασμός username/enrollment code!";
const char already_issued[] = "Έχει ήδη εκδοθεί ένα έγκυρο πιστοποιητικό!";
const char unreadable_certs[] = "Δεν ήταν δυνατή η ανάγνωση των πιστοποιητικών που επιστράφηκαν.";
const char version_title[] = "Σφάλμα στη σύνδεση με το API";
// The version call has two failure texts: this one when the exchange itself failed (untrusted or
// wrong-host certificate, stall), and version_no_info below when an answer came but was unreadable
// or said Success false.
const char version_no_connection[] =
    "Δεν ήταν δυνατή η σύνδεση με το API.\nH έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί.";
const char version_no_info[] =
    "Δεν ήταν δυνατή η λήψη πληροφοριών σχετικά με το API.\nH έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί.";

// Set as the worker's pkcs10 in SetUp. Its newlines and its '+', '/' and '=' characters let the
// issue test check JSON escaping and the legacy test check form encoding.
const char request_pem[] =
    "-----BEGIN CERTIFICATE REQUEST-----\nMIIBZjCCAQwCAQAwGzEZMBcGA1UEAwwQMDEyMzQ1Njc4OWFiY2RlZjBZMBMGByqG\n"
    "SM49AgEGCCqGSM49AwEHA0IABA+/=\n-----END CERTIFICATE REQUEST-----";

// Base64 broken into lines of `width` characters with `eol` after each.
std::string wrapped_base64(const Bytes& data, std::size_t width, const std::string& eol)
{
    // Every line, the last and shorter one included, ends with eol; empty data gives an empty
    // string. For example, ten Base64 characters at width 4 give "abcd", "efgh" and "ij", each
    // followed by eol.
    std::string flat = base64_encode(data), out;
    for (std::size_t i = 0; i < flat.size(); i += width)
        out += flat.substr(i, width) + eol;
    return out;
}

// The service's two layers: the Base64 of the Base64 text of the bundle.
std::string double_base64(const Bytes& bundle)
{
    // For the 700-byte sample bundle, the inner text is 936 Base64 characters in 15 lines of 64
    // with "\n" (951 bytes). Its outer Base64 is 1268 characters in 17 lines of 76 with "\r\n".
    return wrapped_base64(to_bytes(wrapped_base64(bundle, 64, "\n")), 76, "\r\n");
}

// 700 bytes, each i*7+3 cut to 8 bits (i = 40 gives 283, stored as 27). The issue tests expect
// these bytes stored exactly as decoded, so the worker does not need them to be real certificates.
Bytes sample_bundle()
{
    Bytes b;
    for (int i = 0; i < 700; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    return b;
}

// One scripted answer for the test server: a status (200 unless given), a JSON content type and a
// body with Success true, a Certificate text and the Pkcs7 string. Tests pass 500 or 300 to show
// that the status does not decide the outcome.
json issued(const std::string& pkcs7, int status = 200)
{
    return {{"status", status},
            {"headers", {{"Content-Type", "application/json"}}},
            {"body", json{{"Success", true}, {"Certificate", "Certificate:\n  Subject: CN=test"}, {"Pkcs7", pkcs7}}
                         .dump()}};
}

// A refusal: Success false with the service's Error text and no headers. The status is 200 unless
// a test passes another.
json refused(const std::string& error, int status = 200)
{
    return {{"status", status}, {"body", json{{"Success", false}, {"Error", error}}.dump()}};
}

// Each test gets a fresh directory, a test PKI made inside it, and a worker from the harness.
// Members are built in declaration order, so dir must stay before pki, which takes its path.
struct EnrolmentTest : ::testing::Test {
    TempDir dir;
    TestPki pki{dir.path()};
    WorkerHarness h;
    PKCS11Worker& worker = h.worker;
    std::unique_ptr<EnrolmentServer> server;
    // Stored as the worker's bundle in SetUp. Every failure case then checks that this bundle is
    // still there, proving that a failed call never overwrites it.
    const Bytes old_bundle = to_bytes("the bundle from before");

    void SetUp() override
    {
        // Some tests set https_proxy. Clearing the proxy variables first makes requests go
        // straight to the test server.
        clear_proxy_environment();
        ASSERT_TRUE(pki.ok) << "the test CA could not be made";
        // Only the test root is trusted. The untrusted and wrong-host server certificates used by
        // some tests then make the TLS exchange fail.
        worker.https.settings.ca_file = pki.root_cert;
        worker.api_key = "k3y-S3cret";
        worker.pkcs10 = request_pem;
        worker.certs.set(old_bundle);
    }

    // The script maps a path to one answer, or to a list of answers given to that path's requests
    // in turn. An empty cert or key means the test server certificate issued under the trusted
    // root.
    void serve(const json& script, const std::string& cert = "", const std::string& key = "")
    {
        // The previous server is dropped before the next one starts in the same directory.
        // requests() then counts only the new server's requests.
        server.reset();
        server = std::make_unique<EnrolmentServer>(dir.path(), script.dump(), cert.empty() ? pki.server_cert : cert,
                                                   key.empty() ? pki.server_key : key);
        ASSERT_TRUE(server->running());
        // The worker is pointed at whatever host the new server reports, so each serve() call also
        // moves the worker to it.
        worker.api_host = server->host();
    }

    // take_events drains what was collected, so each comparison sees only the events of the call
    // just made.
    Strings events() { return h.take_events(); }
    // The log entries written since the last call.
    Strings new_log() { return h.new_log(); }

    // Zero when no server was started, as in the tests where the call must fail before sending
    // anything.
    std::size_t requests() const { return server ? server->requests().size() : 0; }
};

}  // namespace

TEST_F(EnrolmentTest, IssueStoresTheBundleOfBothBase64Layers)
{
    const Bytes bundle = sample_bundle();
    // One answer for one call. The log's third entry is the Certificate text from the answer.
    serve({{"/ca/v1/issue", issued(double_base64(bundle))}});
    worker.get_cert("al<i>ce&", "c<o>de&1");

    EXPECT_EQ(events(), Strings{"certificateReceived"});
    EXPECT_EQ(worker.certs.get(), bundle);
    EXPECT_EQ(new_log(), (Strings{"Sending certificate request for al<i>ce&", "Received certificate",
                                  "Certificate:\n  Subject: CN=test"}));

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/ca/v1/issue");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, "{\"APIKey\":\"k3y-S3cret\",\"EnrollmentCode\":\"c\\u003co\\u003ede\\u00261\","
                            "\"PKCS10\":\"-----BEGIN CERTIFICATE REQUEST-----\\nMIIBZjCCAQwCAQAwGzEZMBcGA1UEAwwQ"
                            "MDEyMzQ1Njc4OWFiY2RlZjBZMBMGByqG\\nSM49AgEGCCqGSM49AwEHA0IABA+/=\\n"
                            "-----END CERTIFICATE REQUEST-----\",\"Username\":\"al\\u003ci\\u003ece\\u0026\"}");
}

// Five answers, consumed by five get_cert calls in this order: a 500 with Success true, lower-case
// members, an empty Pkcs7, Success as the string "true", and an HTML error page.
TEST_F(EnrolmentTest, IssueAnswerIsReadWhateverTheStatus)
{
    const Bytes bundle = sample_bundle();
    const std::string pkcs7 = double_base64(bundle);
    json lower_case = {{"body", json{{"success", true}, {"PKCS7", pkcs7}, {"certificate", "lower"}}.dump()}};
    serve({{"/ca/v1/issue",
            {issued(pkcs7, 500), lower_case, issued(""),
             {{"status", 200}, {"body", R"({"Success":"true","Pkcs7":"AAAA"})"}},
             {{"status", 500},
              {"headers", {{"Content-Type", "text/html"}}},
              {"body", "<html><body><h1>500 Internal Server Error</h1></body></html>"}}}}});

    // 500 with Success true: issued.
    worker.get_cert("u", "e");
    EXPECT_EQ(events(), Strings{"certificateReceived"});
    EXPECT_EQ(worker.certs.get(), bundle);
    // Called only to drop this call's entries, so the next comparison starts clean.
    new_log();

    // Members in other case fill the fields.
    worker.certs.set(old_bundle);
    worker.get_cert("u", "e");
    EXPECT_EQ(events(), Strings{"certificateReceived"});
    EXPECT_EQ(worker.certs.get(), bundle);
    // The last entry is the Certificate text, taken here from the lower-case "certificate" member.
    EXPECT_EQ(new_log().back(), "lower");

    // An empty Pkcs7 is an empty bundle, as the service said.
    worker.get_cert("u", "e");
    EXPECT_EQ(events(), Strings{"certificateReceived"});
    EXPECT_TRUE(worker.certs.get().empty());
    new_log();

    // Success as a string is not success; an HTML page says nothing at all.
    worker.certs.set(old_bundle);
    // The last two answers. Both are treated like a refusal with no Error text: code "3", an empty
    // text, an empty third log entry and the bundle left as it was.
    for (int i = 0; i < 2; ++i) {
        worker.get_cert("u", "e");
        EXPECT_EQ(events(), (Strings{"opFailed", "3", refused_title, ""})) << i;
        EXPECT_EQ(new_log(), (Strings{"Sending certificate request for u", "Certificate issuance failed", ""})) << i;
        EXPECT_EQ(worker.certs.get(), old_bundle) << i;
    }
}

// A known error gets its own text only on an exact match. For the invalid-password and GENERATED
// errors, that match includes the user name sent with the request plus a full stop. Every other
// variant in the table is passed on unchanged as the event text.
TEST_F(EnrolmentTest, KnownServiceErrorsGetTextsOfTheirOwn)
{
    const std::string invalid = "(soap:Server) Got request for user with invalid password: ";
    const std::string generated =
        "(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: ";
    const struct {
        std::string user;
        std::string error;
        std::string text;
    } table[] = {
        {"alice", "(soap:Server) Wrong username or password", wrong_login},
        {"bob", "(soap:Server) Wrong username or password", wrong_login},
        {"alice", invalid + "alice.", wrong_login},
        {"alice", generated + "alice.", already_issued},
        {"Γιώργος <g>", generated + "Γιώργος <g>.", already_issued},
        // Another user, a trailing blank, other case, no full stop: passed on as they are.
        {"alice", invalid + "bob.", invalid + "bob."},
        {"alice", invalid + "alice. ", invalid + "alice. "},
        {"alice", invalid + "Alice.", invalid + "Alice."},
        {"alice", generated + "alice", generated + "alice"},
        {"alice", "(SOAP:SERVER) WRONG USERNAME OR PASSWORD", "(SOAP:SERVER) WRONG USERNAME OR PASSWORD"},
        {"alice", "(soap:Server) Wrong username or password ", "(soap:Server) Wrong username or password "},
        {"alice", "Quota exceeded\nTry tomorrow", "Quota exceeded\nTry tomorrow"},
    };
    // One refusal with status 400 per row, in table order, so the i-th call below receives the
    // i-th row's error.
    json answers = json::array();
    for (const auto& row : table)
        answers.push_back(refused(row.error, 400));
    serve({{"/ca/v1/issue", answers}});

    // The log always keeps the raw Error text as its third entry, even when the event shows a
    // replacement text.
    for (const auto& row : table) {
        worker.get_cert(row.user, "code");
        EXPECT_EQ(events(), (Strings{"opFailed", "3", refused_title, row.text})) << row.error;
        EXPECT_EQ(new_log(), (Strings{"Sending certificate request for " + row.user, "Certificate issuance failed",
                                      row.error}));
        EXPECT_EQ(worker.certs.get(), old_bundle);
    }
}

// The first two rows break the outer Base64 (plainly invalid, or missing its first character). The
// last two decode on the outside but not on the inside (asterisks, or a stray trailing '='). The
// fourth log entry must name which layer failed.
TEST_F(EnrolmentTest, FaultyBase64KeepsTheOldBundle)
{
    const Bytes bundle = sample_bundle();
    const struct {
        std::string pkcs7;
        std::string layer;
    } table[] = {
        {"not base64 at all!", "outer layer"},
        {double_base64(bundle).substr(1), "outer layer"},
        {base64_encode(to_bytes("inner*layer*is*broken")), "inner layer"},
        {base64_encode(to_bytes(base64_encode(bundle) + "=")), "inner layer"},
    };
    json answers = json::array();
    for (const auto& row : table)
        answers.push_back(issued(row.pkcs7));
    serve({{"/ca/v1/issue", answers}});

    for (const auto& row : table) {
        worker.get_cert("u", "e");
        // The answer itself was read, so this is code "3" with the refusal title, not a failed
        // exchange.
        EXPECT_EQ(events(), (Strings{"opFailed", "3", refused_title, unreadable_certs})) << row.pkcs7;
        // The certificate's text may be the only copy of what the service issued.
        EXPECT_EQ(new_log(), (Strings{"Sending certificate request for u", "Received certificate",
                                      "Certificate:\n  Subject: CN=test",
                                      "The returned certificates are not valid Base64: " + row.layer}));
        EXPECT_EQ(worker.certs.get(), old_bundle);
    }
}

// The answers carry extra members that no field reads: numbers beyond double range, lone surrogate
// escapes, and a list holding both. Reading Success, Certificate, Pkcs7, Api and Ca must still
// work.
TEST_F(EnrolmentTest, MembersNoFieldTakesDoNotSpoilTheAnswer)
{
    const Bytes bundle = sample_bundle();
    const std::string odd = R"("Size":1e400,"Tiny":-1e-400,"Note":"\ud800","List":[1e999,"\udc00x"],)";
    serve({{"/ca/v1/issue",
            {{"body", "{" + odd + R"("Success":true,"Certificate":"issued","Pkcs7":)" +
                          json(double_base64(bundle)).dump() + "}"}}},
           {"/ca/v1/version", {{"body", R"({"Success":true,)" + odd + R"("Api":"2","Ca":"CA \ud800"})"}}}});

    worker.get_cert("u", "e");
    EXPECT_EQ(events(), Strings{"certificateReceived"});
    EXPECT_EQ(worker.certs.get(), bundle);
    EXPECT_EQ(new_log(), (Strings{"Sending certificate request for u", "Received certificate", "issued"}));

    worker.get_api_version();
    // The lone surrogate inside Ca reaches the event as the UTF-8 bytes of U+FFFD.
    EXPECT_EQ(events(), (Strings{"apiVersion", "2", "CA \xEF\xBF\xBD"}));
}

// Without a key, the issue call fails with code "2" and logs one entry before any request is made,
// so the server sees nothing.
TEST_F(EnrolmentTest, IssueWithoutKeyOrWithoutAnswer)
{
    serve({{"/ca/v1/issue", issued(double_base64(sample_bundle()))}});
    worker.api_key.clear();
    worker.get_cert("u", "e");
    EXPECT_EQ(events(), (Strings{"opFailed", "2", issue_title,
                                 "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών."}));
    EXPECT_EQ(new_log(), Strings{"API key not set"});
    EXPECT_EQ(requests(), 0u);

    // A server that the client does not trust gives no answer.
    serve({{"/ca/v1/issue", issued(double_base64(sample_bundle()))}}, pki.untrusted_cert, pki.untrusted_key);
    worker.api_key = "k3y-S3cret";
    // The TLS handshake fails against the untrusted server certificate. That is a failed exchange
    // with code "2", and its third log entry starts with the method and full URL.
    worker.get_cert("u", "e");
    EXPECT_EQ(events(), (Strings{"opFailed", "2", issue_title, send_failed_text}));
    auto log = new_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "Sending certificate request for u");
    EXPECT_EQ(log[1], "Failed to send the certificate request");
    // rfind with position 0 checks that the entry starts with the prefix; the error detail after
    // it may vary.
    EXPECT_EQ(log[2].rfind("POST https://" + server->host() + "/ca/v1/issue: ", 0), 0u) << log[2];
    EXPECT_EQ(worker.certs.get(), old_bundle);
}

// Four answers for four version calls: a full answer, lower-case success with no fields, a 503
// refusal, and a body that is not JSON.
TEST_F(EnrolmentTest, VersionQuery)
{
    serve({{"/ca/v1/version",
            {{{"body", R"({"Success":true,"Api":"2.1","Ca":"EJBCA 8.0","Messages":["ok"]})"}},
             {{"body", R"({"success":true})"}},
             {{"status", 503}, {"body", R"({"Success":false,"Error":"down"})"}},
             {{"body", "not json"}}}}});

    worker.get_api_version();
    EXPECT_EQ(events(), (Strings{"apiVersion", "2.1", "EJBCA 8.0"}));
    worker.get_api_version();
    // Lower-case success counts as success; the missing Api and Ca come through as empty strings.
    EXPECT_EQ(events(), (Strings{"apiVersion", "", ""}));
    for (int i = 0; i < 2; ++i) {
        worker.get_api_version();
        EXPECT_EQ(events(), (Strings{"apiVersionFail", version_title, version_no_info})) << i;
    }
    // Each version call logs one entry, whatever its outcome, as long as the exchange happened.
    EXPECT_EQ(new_log(), Strings(4, "Getting API version"));

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "GET");
    // The version call is a GET with the key in the query string. It has no body and no
    // Content-Type header.
    EXPECT_EQ(seen[0].path, "/ca/v1/version?APIKey=k3y-S3cret");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].header("Content-Type"));

    // No key: two entries, no event, no request.
    worker.api_key.clear();
    worker.get_api_version();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(new_log(), (Strings{"Getting API version", "API key not set"}));
    // The count is still 4, so the call without a key sent nothing.
    EXPECT_EQ(requests(), 4u);
}

// A certificate for another host fails the exchange. The logged URL must show the key as
// asterisks, and the key must appear nowhere in the log.
TEST_F(EnrolmentTest, VersionFailureLogsTheUrlWithTheKeyMasked)
{
    serve({{"/ca/v1/version", {{"body", R"({"Success":true})"}}}}, pki.wrong_host_cert, pki.wrong_host_key);
    worker.api_key = "k3y-S3cret";
    worker.get_api_version();
    EXPECT_EQ(events(), (Strings{"apiVersionFail", version_title, version_no_connection}));
    auto log = new_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "Getting API version");
    EXPECT_EQ(log[1], "Failed to get API version");
    EXPECT_EQ(log[2].rfind("GET https://" + server->host() + "/ca/v1/version?APIKey=********: ", 0), 0u) << log[2];
    EXPECT_EQ(h.log_text().find("k3y-S3cret"), std::string::npos);
}

// Every occurrence of the key becomes exactly eight asterisks, whatever the key's length. Trace
// for "ab-aab-abab-b": "ab" becomes eight asterisks, "aab" becomes "a" plus eight, "abab" becomes
// sixteen, and "-b" is kept.
TEST_F(EnrolmentTest, MaskReplacesEveryOccurrence)
{
    worker.api_key = "ab";
    EXPECT_EQ(worker.mask_api_key("ab-aab-abab-b"), "********-a********-****************-b");
    EXPECT_EQ(worker.mask_api_key(""), "");
    worker.api_key.clear();
    // With an empty key, the text is returned unchanged.
    EXPECT_EQ(worker.mask_api_key("ab"), "ab");
}

// Only a 200 counts as submitted, with the body as the third log entry. 201, 204 and 500 are
// failures whose text is the status, the reason phrase (standard or scripted), a colon and the
// body.
TEST_F(EnrolmentTest, LegacySubmission)
{
    serve({{"/submit_csr.php",
            {{{"body", "queued as 42"}},
             {{"body", ""}},
             {{"status", 201}, {"body", "made"}},
             {{"status", 204}},
             {{"status", 500}, {"reason", "Server Trouble"}, {"body", "try\nlater"}}}}});

    worker.submit_csr("a<b>&c d");
    EXPECT_EQ(events(), Strings{"CSRsubmitted"});
    EXPECT_EQ(new_log(), (Strings{"Submitting CSR to the legacy RA", "CSR submitted", "queued as 42"}));

    worker.submit_csr("x");
    EXPECT_EQ(events(), Strings{"CSRsubmitted"});
    EXPECT_EQ(new_log(), (Strings{"Submitting CSR to the legacy RA", "CSR submitted", ""}));

    for (const char* text : {"201 Created: made", "204 No Content: ", "500 Server Trouble: try\nlater"}) {
        worker.submit_csr("x");
        EXPECT_EQ(events(), (Strings{"opFailed", "3", "Σφάλμα στην υποβολή του CSR", text}));
        EXPECT_EQ(new_log(), (Strings{"Submitting CSR to the legacy RA", "CSR submission failed", text}));
    }

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/submit_csr.php");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // Form encoding: spaces become '+', newlines "%0A", and '+', '/', '=', '<', '>' and '&' become
    // percent escapes. The code is sent last as authcode.
    EXPECT_EQ(seen[0].body,
              "PKCS10=-----BEGIN+CERTIFICATE+REQUEST-----%0AMIIBZjCCAQwCAQAwGzEZMBcGA1UEAwwQMDEyMzQ1Njc4OWFiY2RlZjBZ"
              "MBMGByqG%0ASM49AgEGCCqGSM49AwEHA0IABA%2B%2F%3D%0A-----END+CERTIFICATE+REQUEST-----"
              "&authcode=a%3Cb%3E%26c+d");
    EXPECT_EQ(seen[0].body.find("k3y"), std::string::npos) << "the legacy endpoint gets no API key";
}

TEST_F(EnrolmentTest, LegacySubmissionWithNothingSet)
{
    // No host, no key: still posted, and the exchange fails at once.
    worker.api_key.clear();
    worker.api_host.clear();
    worker.submit_csr("");
    EXPECT_EQ(events(), (Strings{"opFailed", "2", "Υποβολή CSR", send_failed_text}));
    auto log = new_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "Submitting CSR to the legacy RA");
    EXPECT_EQ(log[1], "Failed to submit the CSR");
    EXPECT_EQ(log[2].rfind("POST https:///submit_csr.php: ", 0), 0u) << log[2];
}

TEST_F(EnrolmentTest, OversizedAnswerIsAFailedExchange)
{
    // The scripted answer asks for a body 4096 bytes over HttpsClient::max_body. The client must
    // give up and report it as a failed exchange, not as a refusal.
    serve({{"/ca/v1/issue", {{"fill", static_cast<long>(HttpsClient::max_body) + 4096}}}});
    worker.get_cert("u", "e");
    EXPECT_EQ(events(), (Strings{"opFailed", "2", issue_title, send_failed_text}));
    auto log = new_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[2].find("larger than"), std::string::npos) << log[2];
    EXPECT_EQ(worker.certs.get(), old_bundle);
}

TEST_F(EnrolmentTest, StalledServiceReleasesTheWorker)
{
    // The server stalls for 20 seconds while the client's stall limit is 1 second. The call must
    // come back well within 10 seconds and report no connection.
    worker.https.settings.stall_s = 1;
    serve({{"/ca/v1/version", {{"stall", 20}}}});
    auto start = std::chrono::steady_clock::now();
    worker.get_api_version();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(events(), (Strings{"apiVersionFail", version_title, version_no_connection}));
    auto log = new_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "Failed to get API version");
}

// With no options, host and key are empty. getAPIVersion logs two entries and raises no event;
// issueCertificate raises the "key not set" failure.
TEST(EnrolmentDriver, ProgramDefaultsLeaveHostAndKeyEmpty)
{
    clear_proxy_environment();
    TempDir work;
    auto run = run_driver({"getAPIVersion", "issueCertificate", "u", "e"}, work.path(), {}, {}, 300);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.events, (Strings{"opFailed", "2", issue_title,
                                   "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών."}));
    EXPECT_EQ(run.log, (Strings{"Getting API version", "API key not set", "API key not set"}));

    auto help = run_process({driver_program(), "--help"});
    // The help text must list the three options that set host, key and CA file.
    for (const char* option : {"--api-host HOST", "--api-key KEY", "--ca-file FILE"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Through the worker's own thread: an answer nested far too deep is unreadable,
// and the worker goes on with the next command.
TEST(EnrolmentDriver, DeeplyNestedAnswersAreUnreadable)
{
    clear_proxy_environment();
    TempDir dir, work;
    TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok);
    // Each path gets three answers: one with a very deep array member after the fields, one with a
    // very deep object member before them, and a plain one. The first two must read as unreadable;
    // the third must succeed.
    const std::string arrays = nested_json(100000, false), objects = nested_json(100000, true);
    json script = {
        {"/ca/v1/issue",
         {{{"body", R"({"Success":true,"Certificate":"c","Pkcs7":"","Deep":)" + arrays + "}"}},
          {{"body", R"({"Deep":)" + objects + R"(,"Success":true,"Certificate":"c","Pkcs7":""})"}},
          {{"body", R"({"Success":true,"Certificate":"c","Pkcs7":""})"}}}},
        {"/ca/v1/version",
         {{{"body", R"({"Success":true,"Api":"1","Ca":"2","Messages":)" + arrays + "}"}},
          {{"body", R"({"Messages":)" + objects + R"(,"Success":true,"Api":"1","Ca":"2"})"}},
          {{"body", R"({"Success":true,"Api":"1","Ca":"2"})"}}}},
    };
    EnrolmentServer server(dir.path(), script.dump(), pki.server_cert, pki.server_key);
    ASSERT_TRUE(server.running());
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("deep"));

    // The issue call sends only a request that the worker has made.
    auto run = run_driver({"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin", "1234", "keygen", "ECDSA",
                           "P-256", "s", "genCSR", "issueCertificate", "u", "e", "issueCertificate", "u", "e",
                           "getAPIVersion", "getAPIVersion", "getAPIVersion", "issueCertificate", "u", "e"},
                          work.path(),
                          {"--module", softhsm_module(), "--api-host", server.host(), "--api-key", "k", "--ca-file",
                           pki.root_cert},
                          hsm.env(), 3000);
    ASSERT_EQ(run.status, 0) << run.err;
    // Only events after "csrGenerated" are compared, which skips the token setup events.
    auto made = std::find(run.events.begin(), run.events.end(), "csrGenerated");
    ASSERT_NE(made, run.events.end()) << run.err;
    // The deep issue answers fail like a refusal with no text; the deep version answers fail as
    // "no info". The plain answers then succeed, showing the worker thread went on.
    EXPECT_EQ(Strings(made + 1, run.events.end()),
              (Strings{"opFailed", "3", refused_title, "", "opFailed", "3", refused_title, "", "apiVersionFail",
                       version_title, version_no_info, "apiVersionFail", version_title, version_no_info, "apiVersion",
                       "1", "2", "certificateReceived"}));
    // The log is compared from the first issue request on.
    auto sent = std::find(run.log.begin(), run.log.end(), "Sending certificate request for u");
    ASSERT_NE(sent, run.log.end());
    EXPECT_EQ(Strings(sent, run.log.end()), (Strings{"Sending certificate request for u", "Certificate issuance failed", "",
                                "Sending certificate request for u", "Certificate issuance failed", "",
                                "Getting API version", "Getting API version", "Getting API version",
                                "Sending certificate request for u", "Received certificate", "c"}));
}

// Key pair, request, issue by the service and import, all through the driver.
TEST(EnrolmentDriver, IssuedCertificateGoesOntoTheToken)
{
    clear_proxy_environment();
    TempDir dir, work;
    TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok);
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("enrol"));
    // The "issue" answer asks the test server to sign the posted request with the test CA and
    // return the chain. The version and legacy paths give fixed answers.
    json script = {
        {"/ca/v1/version", {{"body", R"({"Success":true,"Api":"1.4","Ca":"Test CA 2"})"}}},
        {"/ca/v1/issue", {{"issue", {{"ca_cert", pki.ca_cert}, {"ca_key", pki.ca_key},
                                     {"chain", {pki.ca_cert, pki.root_cert}}}}}},
        {"/submit_csr.php", {{"body", "accepted"}}},
    };
    EnrolmentServer server(dir.path(), script.dump(), pki.server_cert, pki.server_key);
    ASSERT_TRUE(server.running());

    // The driver runs, in order, token setup, key generation, the request, the version query,
    // issue, key search, import, the legacy submission and "auth".
    Strings lines{"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin", "1234",
                  "keygen", "ECDSA", "P-256", "s", "genCSR", "getAPIVersion",
                  "issueCertificate", "alice", "e-code", "findPrivateKey", "importCertificate", "submitCSR", "auth"};
    auto run = run_driver(lines, work.path(),
                          {"--module", softhsm_module(), "--api-host", server.host(), "--api-key", "road-key",
                           "--ca-file", pki.root_cert},
                          hsm.env(), 3000);
    ASSERT_EQ(run.status, 0) << run.err;
    auto login = std::find(run.events.begin(), run.events.end(), "loginSuccess");
    ASSERT_NE(login, run.events.end()) << run.err;
    EXPECT_EQ(Strings(login + 1, run.events.end()),
              (Strings{"keysGenerated", "csrGenerated", "apiVersion", "1.4", "Test CA 2", "certificateReceived",
                       "keyFound", "certsImported", "CSRsubmitted"}))
        << run.err;

    // The service got the request that the worker built, and the key.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // Requests arrive in call order: the version query, then issue, then the legacy submission, so
    // the issue body is seen[1].
    auto issue = json::parse(seen[1].body);
    EXPECT_EQ(issue["APIKey"], "road-key");
    EXPECT_EQ(issue["Username"], "alice");
    EXPECT_EQ(issue["EnrollmentCode"], "e-code");
    // The request the worker built is logged as a PEM entry. The PKCS10 sent to the service must
    // be exactly that text.
    auto pem = std::find_if(run.log.begin(), run.log.end(),
                            [](const std::string& e) { return e.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0) == 0; });
    ASSERT_NE(pem, run.log.end());
    EXPECT_EQ(issue["PKCS10"], *pem);
    EXPECT_EQ(seen[2].body.rfind("PKCS10=-----BEGIN+CERTIFICATE+REQUEST-----%0A", 0), 0u);

    // The new certificate sits on the token under the generated key's identifier, the CA beside it.
    auto generated = std::find_if(run.log.begin(), run.log.end(),
                                  [](const std::string& e) { return e.rfind("Generating keys ECDSA", 0) == 0; });
    ASSERT_NE(generated, run.log.end());
    // The key identifier is the last word of the "Generating keys ECDSA" log entry. The imported
    // certificate must carry the same ID on the token.
    std::string id = generated->substr(generated->rfind(' ') + 1);
    auto objects = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", "enrol",
                                "--list-objects", "--type", "cert"},
                               "", "", hsm.env());
    ASSERT_EQ(objects.status, 0) << objects.err;
    // The spacing after "ID:" matches the listing format of pkcs11-tool.
    EXPECT_NE(objects.out.find("ID:         " + id), std::string::npos) << objects.out;
    EXPECT_NE(objects.out.find("Quillomat Test Issuing CA"), std::string::npos) << objects.out;
    // The key passed with --api-key must never reach the log file.
    EXPECT_EQ(read_file(work.file("quillomat.log")).find("road-key"), std::string::npos);
}

namespace {

// The three calls, each with what it says when no answer came.
struct Call {
    const char* path;
    void (*run)(PKCS11Worker&);
    Strings no_answer;
    const char* first_entry;
    const char* failed_entry;
    const char* failure_without_host;  // how the failure's text begins when `api_host` is empty
};

// The lambdas capture nothing, so they convert to the plain function pointer in Call::run.
const Call calls[] = {
    {"/ca/v1/issue", [](PKCS11Worker& w) { w.get_cert("u", "e"); },
     Strings{"opFailed", "2", issue_title, send_failed_text}, "Sending certificate request for u",
     "Failed to send the certificate request", "POST https:///ca/v1/issue: "},
    {"/ca/v1/version", [](PKCS11Worker& w) { w.get_api_version(); },
     Strings{"apiVersionFail", version_title, version_no_connection}, "Getting API version",
     "Failed to get API version", "GET https:///ca/v1/version?APIKey=********: "},
    {"/submit_csr.php", [](PKCS11Worker& w) { w.submit_csr("a"); },
     Strings{"opFailed", "2", "Υποβολή CSR", send_failed_text}, "Submitting CSR to the legacy RA",
     "Failed to submit the CSR", "POST https:///submit_csr.php: "},
};

struct EnrolmentTransportTest : EnrolmentTest {
    // Every path gets the same answer or list of answers; each path works through its own copy of
    // the list.
    void serve_on_every_path(const json& answer)
    {
        json script;
        for (const auto& c : calls)
            script[c.path] = answer;
        serve(script);
    }

    // The call takes its failure step for no answer; the bundle stays. The third entry is returned.
    std::string expect_no_answer(const Call& c, const std::string& why)
    {
        c.run(worker);
        EXPECT_EQ(events(), c.no_answer) << c.path << ", " << why;
        auto log = new_log();
        EXPECT_EQ(log.size(), 3u) << c.path << ", " << why;
        // Trimmed or padded to three entries after the size check, so the indexing below stays in
        // range even when that check fails.
        log.resize(3);
        EXPECT_EQ(log[0], c.first_entry);
        EXPECT_EQ(log[1], c.failed_entry) << c.path << ", " << why;
        EXPECT_EQ(worker.certs.get(), old_bundle);
        return log[2];
    }
};

}  // namespace

TEST_F(EnrolmentTransportTest, BrokenAnswersAreNoAnswerOnEveryCall)
{
    // A one-second bound on the whole exchange. This is what ends the endless redirect body and
    // the trickling body.
    worker.https.settings.exchange_s = 1;
    const struct {
        const char* why;
        json answer;
    } table[] = {
        {"closed inside the header block", {{"raw", "HTTP/1.1 200 OK\r\nContent-Le"}}},
        {"reset after the request", {{"reset", true}}},
        {"redirect with an endless body", {{"status", 302}, {"location", "/elsewhere"}, {"endless", true}}},
        {"body that trickles past the bound", {{"trickle", 0.1}}},
    };
    // Each path answers its requests with the rows in turn.
    json answers = json::array();
    for (const auto& row : table)
        answers.push_back(row.answer);
    // The loops below run rows on the outside and calls on the inside. Each path's k-th request
    // therefore gets row k.
    serve_on_every_path(answers);
    for (const auto& row : table) {
        for (const auto& c : calls)
            expect_no_answer(c, row.why);
    }
    // One request per row and path: 4 rows times 3 calls gives 12.
    EXPECT_EQ(requests(), std::size(table) * std::size(calls));
}

// The target server resets every connection. Through the refusing proxy, nothing reaches it;
// through the tunnelling proxy, each call reaches it once and is reset there. Both cases count as
// no answer.
TEST_F(EnrolmentTransportTest, ProxyAnswersAreNoAnswerOnEveryCall)
{
    serve_on_every_path({{"reset", true}});
    auto through = [&](const EnrolmentServer& proxy, const char* why) {
        ASSERT_TRUE(proxy.running());
        // setenv's last argument 1 overwrites any earlier value, so the second proxy replaces the
        // first.
        setenv("https_proxy", ("http://" + proxy.host()).c_str(), 1);
        for (const auto& c : calls)
            expect_no_answer(c, why);
        EXPECT_EQ(proxy.requests().size(), std::size(calls));
    };
    through(EnrolmentServer::refusing_proxy(dir.path()), "tunnel refused");
    // The refused tunnel means the target server saw no request at all.
    EXPECT_EQ(requests(), 0u);
    through(EnrolmentServer::proxy(dir.path()), "reset inside the tunnel");
    // Counts are cumulative: the three requests here all come from the tunnelling round.
    EXPECT_EQ(requests(), std::size(calls));
    unsetenv("https_proxy");
}

TEST_F(EnrolmentTransportTest, EmptyHostFailsAtOnceOnEveryCall)
{
    worker.api_host.clear();
    // The record of name lookups is cleared, so the final check sees only lookups made by these
    // calls. With no host there must be none.
    clear_looked_up_names();
    for (const auto& c : calls) {
        auto text = expect_no_answer(c, "no host");
        EXPECT_EQ(text.rfind(c.failure_without_host, 0), 0u) << text;
    }
    EXPECT_EQ(looked_up_names(), Strings{});
}

// Statuses 300, 399 and 305 carry a Location but are not followed. Each answer is read as it
// stands, and "/elsewhere" is never requested.
TEST_F(EnrolmentTransportTest, OtherRedirectCodesAreTheAnswerOnEveryCall)
{
    const Bytes bundle = sample_bundle();
    json issue = issued(double_base64(bundle), 300);
    issue["location"] = "/elsewhere";
    serve({{"/ca/v1/issue", issue},
           {"/ca/v1/version", {{"status", 399}, {"location", "/elsewhere"}, {"body", R"({"Success":true,"Api":"a"})"}}},
           {"/submit_csr.php", {{"status", 305}, {"location", "/elsewhere"}, {"body", "use the proxy"}}},
           {"/elsewhere", refused("followed")}});

    worker.get_cert("u", "e");
    EXPECT_EQ(events(), Strings{"certificateReceived"});
    EXPECT_EQ(worker.certs.get(), bundle);
    worker.get_api_version();
    // The version answer has Api but no Ca, so the Ca string comes through empty.
    EXPECT_EQ(events(), (Strings{"apiVersion", "a", ""}));
    worker.submit_csr("a");
    EXPECT_EQ(events(), (Strings{"opFailed", "3", "Σφάλμα στην υποβολή του CSR", "305 Use Proxy: use the proxy"}));
    EXPECT_EQ(requests(), 3u) << "nothing was sent again";
}

// Each path's first answer is a 500 with an empty JSON body. Its outcome is discarded below.
TEST_F(EnrolmentTransportTest, RequestOnAConnectionThatDiesIsNotSentAgain)
{
    // The first request of each path is answered, the connection left open;
    // the second is read whole and left without an answer; a copy sent again
    // would get the service's refusal of a duplicate.
    const json first = {{"status", 500}, {"body", "{}"}}, dropped = {{"raw", ""}};
    // Returned only if the issue request were sent a third time. Reaching it would change the
    // expected no-answer outcome.
    const json second_copy_refused =
        refused("(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: u.");
    serve({{"/ca/v1/issue", {first, dropped, second_copy_refused}},
           {"/ca/v1/version", {first, dropped, {{"body", R"({"Success":true,"Api":"again","Ca":"again"})"}}}},
           {"/submit_csr.php", {first, dropped, {{"status", 409}, {"body", "duplicate"}}}}});
    for (const auto& c : calls) {
        // The first call of each path gets an answer; its events and log are drained so
        // expect_no_answer sees only the second call.
        c.run(worker);
        events();
        new_log();
        expect_no_answer(c, "connection closed after the request");
    }
    auto seen = server->requests();
    // Exactly two requests per path. A resend after the dropped connection would make it three.
    ASSERT_EQ(seen.size(), 2 * std::size(calls));
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        // Requests are recorded in call order, so each pair belongs to one path. Both copies of a
        // pair must carry the same request.
        EXPECT_EQ(seen[2 * i].path, seen[2 * i + 1].path);
        EXPECT_EQ(seen[2 * i].body, seen[2 * i + 1].body);
    }
}
