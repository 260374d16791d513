// Certificate request and request file: "genCSR" and "saveCSR".
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "csr.h"
#include "logger.h"
#include "pkcs11worker.h"
#include "platform.h"
#include "request_signer.h"

namespace {

constexpr const char* csr_title = "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού";
constexpr const char* csr_text = "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού.";
constexpr const char* save_title = "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού";
constexpr const char* save_text = "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού.";

// A single name directly under the working directory, on every platform. A
// NUL would cut the name short in the system's calls; no control byte names a
// folder anyone meant.
bool is_plain_name(const std::string& name)
{
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos &&
           std::none_of(name.begin(), name.end(), control);
}

}  // namespace

void PKCS11Worker::send_csr_failure() { send_op_failed("3", csr_title, csr_text); }

void PKCS11Worker::send_save_failure() { send_op_failed("3", save_title, save_text); }

void PKCS11Worker::gen_pkcs10()
{
    logger::values("Generating CSR");
    // A request that fails leaves none: the earlier one belongs to another key.
    pkcs10.clear();

    auto signer = RequestSigner::make(lib, label, pin, pubkey);
    if (!signer.ok()) {
        logger::values("CSR generation failed");
        logger::values(signer.error());
        send_op_failed("3", csr_title, csr_text);
        return;
    }

    RequestSigner& s = **signer;
    auto der = build_request(to_hex_lower(key_id), token_serial, s.public_key(),
                             [&s](DigestKind kind, const Bytes& digest) { return s.sign(kind, digest); });
    if (!der.ok()) {
        logger::values("CSR generation failed");
        logger::values(der.error());
        send_op_failed("3", csr_title, csr_text);
        return;
    }

    pkcs10 = request_pem(*der);
    logger::entry(pkcs10);
    send("csrGenerated");
    // The signer's session closes only after the answer has gone out.
    signer->reset();
}

void PKCS11Worker::save_csr()
{
    logger::values("Saving CSR");

    auto fail = [this](const std::string& reason) {
        logger::values("Saving CSR failed");
        logger::values(reason);
        send_save_failure();
    };
    if (!is_plain_name(token_serial))
        return fail("the token serial \"" + token_serial + "\" is not a plain folder name");
    // An empty text would replace a request saved before with nothing.
    if (pkcs10.empty())
        return fail(no_request_reason);

    if (!platform::path_status_ok(token_serial) && !platform::make_directory(token_serial, 0777))
        return fail("cannot make the folder " + token_serial + ": " + std::strerror(errno));

    const std::string path = token_serial + platform::path_separator() + to_hex_lower(key_id);
    std::string reason;
    int fd = platform::open_replace(path, 0666, reason);
    if (fd < 0)
        return fail("cannot open " + path + ": " + reason);
    bool written = platform::write_all(fd, pkcs10.data(), pkcs10.size());
    int write_errno = errno;
    platform::close_file(fd);
    if (!written)
        return fail("cannot write " + path + ": " + std::strerror(write_errno));

    send("csrSaved");
}
