#pragma once
// Signs certificate requests with a private key on the token, on a read-only
// session of its own beside the worker's. The module stays initialized by the
// worker's session, so the signer never finalizes it, and it never logs out:
// a login belongs to the whole token, the worker's session included, and a
// logout voids every handle to a private object.

#include <memory>
#include <optional>
#include <string>

#include "bytes.h"
#include "cryptoki.h"
#include "error.h"
#include "pkcs11_module.h"
#include "public_key.h"

enum class DigestKind { sha256, sha384 };

// Output size of the digest, in bytes.
std::size_t digest_size(DigestKind kind);

// The PKCS#1 v1.5 DigestInfo: the hash's AlgorithmIdentifier and the digest.
Bytes digest_info(DigestKind kind, const Bytes& digest);

// An ECDSA signature as the token gives it (r and s, two halves of equal
// length) re-encoded as the DER SEQUENCE of two INTEGERs.
Result<Bytes> ecdsa_der_signature(const Bytes& raw);

class RequestSigner {
public:
    // Finds the token by its label, logs in with the PIN and finds the private
    // key whose public key is `key`.
    static Result<std::unique_ptr<RequestSigner>> make(const std::string& module_path, const std::string& label,
                                                       const std::string& pin, const std::optional<PublicKey>& key);

    RequestSigner(const RequestSigner&) = delete;
    RequestSigner& operator=(const RequestSigner&) = delete;
    // Closes the session only; its answer is ignored.
    ~RequestSigner();

    const PublicKey& public_key() const { return key_; }
    // PKCS#1 v1.5 for RSA, ECDSA in DER for EC; a digest of the wrong size is refused.
    Result<Bytes> sign(DigestKind kind, const Bytes& digest);

private:
    RequestSigner(std::unique_ptr<pkcs11::Module> module, CK_SESSION_HANDLE session, std::string pin, PublicKey key)
        : module_(std::move(module)), session_(session), pin_(std::move(pin)), key_(std::move(key))
    {
    }

    std::unique_ptr<pkcs11::Module> module_;
    CK_SESSION_HANDLE session_;
    std::string pin_;
    PublicKey key_;
    CK_OBJECT_HANDLE private_key_ = 0;
    bool always_authenticate_ = false;
};
