#pragma once
// The Token worker: its record, the command protocol and the command loop.
// Every PKCS#11 call, the request file and the enrolment service run on the
// worker's own thread. The window reaches it through the two channels, save
// for the bundle bytes in `certs`, which its start step writes directly.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "certificate.h"
#include "channel.h"
#include "cryptoki.h"
#include "error.h"
#include "https_client.h"
#include "pkcs11_module.h"
#include "public_key.h"

// One token found by a search.
struct Token {
    std::string lib;   // module path through which the token was found
    CK_SLOT_ID slot = 0;
};

// The bundle bytes: written by the window's start step and by the issue call,
// read by the key search and the import. Guarded so the writes never overlap.
class SharedBytes {
public:
    void set(Bytes b)
    {
        std::lock_guard g(m_);
        v_ = std::move(b);
    }
    Bytes get() const
    {
        std::lock_guard g(m_);
        return v_;
    }

private:
    mutable std::mutex m_;
    Bytes v_;
};

// One command word with the number of argument strings that follow it.
struct CommandWord {
    std::string_view word;
    std::size_t arguments;
};

// A command word with its arguments, as the loop takes them from `master`.
struct Command {
    std::string word;
    std::vector<std::string> args;
};

// Why "saveCSR" and the service calls refuse to go on without a request.
inline constexpr const char* no_request_reason = "no certificate request has been generated";

// The thirteen command words, matched exactly.
extern const CommandWord command_words[13];
std::optional<std::size_t> command_arguments(std::string_view word);

// "openSession"'s argument: digits only, at most 32 bits; any other text is 0,
// an out-of-range number is nothing.
std::optional<unsigned long> parse_token_index(std::string_view text);

struct PKCS11Worker {
    std::string api_key;
    std::string api_host;
    ReceiveEnd master;
    SendEnd slave;
    std::vector<std::string> pkcs11libs;
    std::unique_ptr<pkcs11::Module> pkcs11;
    CK_SLOT_ID slot = 0;
    std::string lib;
    std::string label;
    CK_SESSION_HANDLE session = 0;
    std::string pin;
    Bytes key_label;
    Bytes key_id;
    // `key_id` and `key_label` name a key on the token: one that the last key
    // search found, or the pair last generated.
    bool key_found = false;
    std::optional<PublicKey> pubkey;
    std::string pkcs10;
    SharedBytes certs;
    std::optional<Certificate> ca_cert;
    std::optional<Certificate> cert;
    std::string token_serial;
    std::vector<Token> tokens;

    // The candidate module paths; the fixed path unless a test driver replaces it.
    std::vector<std::string> candidates;
    // The one HTTPS client of the enrolment calls, made once with the record.
    HttpsClient https;
    // Fills a new key identifier, false when it could not; unset, the
    // cryptographic random source does. Tests replace it.
    std::function<bool(Bytes&)> random_bytes;

    PKCS11Worker();
    PKCS11Worker(const PKCS11Worker&) = delete;
    PKCS11Worker& operator=(const PKCS11Worker&) = delete;

    // The command loop: never returns.
    [[noreturn]] void execute_command();
    // Takes one word from `master` and, for a command word, its arguments; an
    // unknown word is logged and gives nothing.
    std::optional<Command> take_command();
    // One word with its arguments, already taken from `master`. An operation
    // that throws is answered with its command's own failure, and logged.
    void run_command(std::string_view word, const std::vector<std::string>& args);
    // The operation that the word names, run to its end.
    void dispatch(std::string_view word, const std::vector<std::string>& args);

    // Discovery.
    void find_pkcs11_lib();
    void find_qscd();
    // Session, login and cleanup.
    void get_token_session();
    void login(const std::string& pin);
    void cleanup();
    // Bundle and key search.
    Status extract_certs();
    void find_key_of_cert();
    // Import.
    void import_certs();
    Status import_cert();
    Status import_ca_cert();
    // Key pairs, requests and the request file.
    void gen_keys(const std::string& algorithm, const std::string& parameter, const std::string& usage);
    void gen_pkcs10();
    void save_csr();
    // Enrolment service.
    void submit_csr(const std::string& authcode);
    void get_cert(const std::string& username, const std::string& enrollment_code);
    void get_api_version();
    // A failure text fit for the log: every occurrence of the API key masked.
    std::string mask_api_key(std::string text) const;

    // An "opFailed" with its three strings.
    void send_op_failed(std::string_view icon, std::string_view title, std::string_view text);
    // The "opFailed" of a token that cannot be reached or read.
    void send_device_failure();
    // Each command's own failure answer, which its operation sends and which
    // also answers the command when its operation throws.
    void send_failure_of(std::string_view word);
    void send_no_token_found();
    void send_login_failure(bool wrong_pin);
    void send_key_not_found();
    void send_import_failure();
    void send_keygen_failure(bool memory_full);
    void send_csr_failure();
    void send_save_failure();
    void send_submit_failure();
    void send_issue_failure();
    void send_version_failure();
    void send(std::string_view s) { slave.send(std::string(s)); }
};
