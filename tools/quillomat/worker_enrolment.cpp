// Enrolment service client: "getAPIVersion", "issueCertificate" and "submitCSR".
#include <optional>
#include <utility>

#include "base64.h"
#include "enrolment_json.h"
#include "logger.h"
#include "pkcs11worker.h"

namespace {

const char issue_title[] = "Έκδοση πιστοποιητικού";
const char refused_title[] = "Σφάλμα στην έκδοση του πιστοποιητικού";
const char wrong_login_text[] = "Λανθασμένος συνδυασμός username/enrollment code!";
const char version_fail_title[] = "Σφάλμα στη σύνδεση με το API";

// The box text for a refused issue: the service's known errors get a text of our own.
std::string refusal_text(const std::string& error, const std::string& username)
{
    // The match is exact, so any other wording reaches the user as the service's own text. This
    // error and the next two are compared only after the username is spliced into them: for user
    // "anna", the next one must read "(soap:Server) Got request for user with invalid password:
    // anna.", period included.
    if (error == "(soap:Server) Wrong username or password")
        return wrong_login_text;
    if (error == "(soap:Server) Got request for user with invalid password: " + username + ".")
        return wrong_login_text;
    // This refusal depends on the account's status rather than on the credentials, so it gets its
    // own text saying a valid certificate already exists.
    if (error == "(soap:Server) Got request with status GENERATED (40), NEW, FAILED or INPROCESS required: " +
                     username + ".")
        return "Έχει ήδη εκδοθεί ένα έγκυρο πιστοποιητικό!";
    return error;
}

// Nothing is sent without a request: "genCSR" empties it when it fails.
Error no_request() { return Error{no_request_reason}; }

}  // namespace

// Every occurrence of the key becomes eight asterisks. For key "ab" and text "xabyab", the first
// hit at 1 gives "x********yab". The search then resumes at 9, past the mask, and finds the key at
// 10, giving "x********y********". Without the empty-key return, find would match the empty key at
// every position and the loop would never end.
std::string PKCS11Worker::mask_api_key(std::string text) const
{
    if (api_key.empty())
        return text;
    static const std::string mask = "********";
    for (std::size_t at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + mask.size()))
        text.replace(at, api_key.size(), mask);
    return text;
}

void PKCS11Worker::send_submit_failure()
{
    send_op_failed("2", "Υποβολή CSR", "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.");
}

void PKCS11Worker::send_issue_failure()
{
    send_op_failed("2", issue_title, "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.");
}

// Three sends in order, the event name, then the box title, then its text; the successful version
// reply also sends three.
void PKCS11Worker::send_version_failure()
{
    send("apiVersionFail");
    send(version_fail_title);
    send("Δεν ήταν δυνατή η σύνδεση με το API.\nH έκδοση πιστοποιητικού ενδεχομένως να μην λειτουργεί.");
}

void PKCS11Worker::submit_csr(const std::string& authcode)
{
    const std::vector<std::pair<std::string, std::string>> form{{"PKCS10", pkcs10}, {"authcode", authcode}};
    logger::values("Submitting CSR to the legacy RA");
    // An empty request yields a failed result without any network call, so it takes the same
    // failure path and logs no_request_reason.
    auto answer = pkcs10.empty() ? Result<HttpsAnswer>(no_request())
                                 : https.post_form("https://" + api_host + "/submit_csr.php", form);
    if (!answer) {
        logger::values("Failed to submit the CSR");
        logger::values(mask_api_key(answer.error().message));
        send_submit_failure();
        return;
    }
    // Only status 200 counts as submitted. Any other status is shown to the user as its status
    // text and body, and only the logged copy is masked.
    if (answer->status == 200) {
        logger::values("CSR submitted");
        logger::values(mask_api_key(answer->body));
        send("CSRsubmitted");
        return;
    }
    std::string text = answer->status_text + ": " + answer->body;
    logger::values("CSR submission failed");
    logger::values(mask_api_key(text));
    send_op_failed("3", "Σφάλμα στην υποβολή του CSR", text);
}

void PKCS11Worker::get_cert(const std::string& username, const std::string& enrollment_code)
{
    // The key is checked before the request, so without a key the user is asked to set one even
    // when no request exists yet.
    if (api_key.empty()) {
        logger::values("API key not set");
        send_op_failed("2", issue_title,
                       "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών.");
        return;
    }
    logger::values("Sending certificate request for", username);
    auto answer = pkcs10.empty() ? Result<HttpsAnswer>(no_request())
                                 : https.post("https://" + api_host + "/ca/v1/issue", "application/json",
                                              issue_request_json(api_key, enrollment_code, pkcs10, username));
    if (!answer) {
        logger::values("Failed to send the certificate request");
        logger::values(mask_api_key(answer.error().message));
        send_issue_failure();
        return;
    }
    // Whatever the status: the service says in its answer whether it issued.
    IssueAnswer record = read_issue_answer(answer->body);
    // A body that says nothing of success is treated as a refusal, and its Error text, possibly
    // empty, goes through refusal_text.
    if (!record.Success) {
        logger::values("Certificate issuance failed");
        logger::values(mask_api_key(record.Error));
        send_op_failed("3", refused_title, refusal_text(record.Error, username));
        return;
    }
    logger::values("Received certificate");
    // Logged before the bundle is looked at: it may be the only copy of what was issued.
    logger::values(mask_api_key(record.Certificate));
    // Base64 of the Base64 text of the bundle.
    std::optional<Bytes> outer = base64_decode(record.Pkcs7);
    // The outer Base64 is decoded, its bytes are read as text, and that text is decoded again. A
    // failure at either layer leaves no bundle, and the log names the layer that failed.
    std::optional<Bytes> bundle = outer ? base64_decode(to_string(*outer)) : std::nullopt;
    if (!bundle) {
        // A cut bundle would only fail later, at the key search, with the old one gone.
        logger::values("The returned certificates are not valid Base64:", outer ? "inner layer" : "outer layer");
        send_op_failed("3", refused_title, "Δεν ήταν δυνατή η ανάγνωση των πιστοποιητικών που επιστράφηκαν.");
        return;
    }
    // The stored bundle is replaced only after both layers have decoded, so a bad answer keeps the
    // previous bundle.
    certs.set(std::move(*bundle));
    send("certificateReceived");
}

void PKCS11Worker::get_api_version()
{
    logger::values("Getting API version");
    // Unlike get_cert, a missing key sends nothing to the user here; it is only logged.
    if (api_key.empty()) {
        logger::values("API key not set");
        return;
    }
    // The key travels in the query string, so a transport error that quotes the URL is masked
    // before it is logged.
    auto answer = https.get("https://" + api_host + "/ca/v1/version?APIKey=" + api_key);
    if (!answer) {
        logger::values("Failed to get API version");
        logger::values(mask_api_key(answer.error().message));
        send_version_failure();
        return;
    }
    VersionAnswer record = read_version_answer(answer->body);
    // A reply that arrives but does not report success gets a text of its own, distinct from the
    // connection failure in send_version_failure.
    if (record.Success) {
        send("apiVersion");
        send(record.Api);
        send(record.Ca);
    } else {
        send("apiVersionFail");
        send(version_fail_title);
        send("Δεν ήταν δυνατή η λήψη πληροφοριών σχετικά με το API.\nH έκδοση πιστοποιητικού ενδεχομένως να μην "
             "λειτουργεί.");
    }
}
