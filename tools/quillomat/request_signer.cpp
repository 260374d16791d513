/*
 * Signs request digests with a private key on a PKCS#11 token, picked by the public key it pairs
 * with. make loads and initializes the module, finds the token by its label, opens a session, logs
 * in, and finds the private key through the public key's CKA_ID. The RequestSigner it returns owns
 * the module and the session, so the session closes when the signer is destroyed. sign then checks
 * the digest's size, signs it and checks the signature's size. An RSA signature is returned as the
 * token gives it; an ECDSA one is returned DER-encoded.
 */
#include "request_signer.h"

#include <variant>

#include "der_writer.h"
#include "ec_point.h"
#include "key_match.h"

namespace {

// Every error carries the "request signer: " prefix; the second form adds the cause's message
// after a colon.
Error signer_error(const std::string& what) { return Error{"request signer: " + what}; }
Error signer_error(const std::string& what, const Error& e) { return signer_error(what + ": " + e.message); }

// What the key's signature must measure: RSA the modulus, ECDSA r and s of
// the field's size each.
std::size_t signature_length(const PublicKey& key)
{
    // Leading zero bytes of the modulus don't count: a 257-byte modulus starting with 0x00 expects
    // a 256-byte signature.
    if (const auto* rsa = std::get_if<RsaPublicKey>(&key)) {
        std::size_t zeros = 0;
        while (zeros < rsa->modulus.size() && rsa->modulus[zeros] == 0)
            ++zeros;
        return rsa->modulus.size() - zeros;
    }
    // r and s side by side: a field of 32 bytes expects 64.
    return 2 * curve_field_bytes(std::get<EcPublicKey>(key).curve);
}

}  // namespace

// Any kind other than sha384 counts as the 32-byte digest.
std::size_t digest_size(DigestKind kind) { return kind == DigestKind::sha384 ? 48 : 32; }

Bytes digest_info(DigestKind kind, const Bytes& digest)
{
    // These are the NIST object identifiers for SHA-384 and SHA-256; the result is the PKCS#1
    // DigestInfo: the algorithm with a NULL parameter, then the digest.
    Bytes hash = kind == DigestKind::sha384 ? der_writer::oid({2, 16, 840, 1, 101, 3, 4, 2, 2})
                                            : der_writer::oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
    return der_writer::sequence({der_writer::sequence({hash, der_writer::null()}), der_writer::octet_string(digest)});
}

Result<Bytes> ecdsa_der_signature(const Bytes& raw)
{
    // r and s must have equal halves, so an empty or odd-sized signature cannot be split.
    if (raw.empty() || raw.size() % 2 != 0)
        return Error{"the token's ECDSA signature does not split into r and s"};
    // For 64 bytes, r is bytes 0–31 and s is bytes 32–63, each written as an unsigned INTEGER.
    auto mid = raw.begin() + static_cast<std::ptrdiff_t>(raw.size() / 2);
    return der_writer::sequence(
        {der_writer::unsigned_integer(Bytes(raw.begin(), mid)), der_writer::unsigned_integer(Bytes(mid, raw.end()))});
}

Result<std::unique_ptr<RequestSigner>> RequestSigner::make(const std::string& module_path, const std::string& label,
                                                           const std::string& pin,
                                                           const std::optional<PublicKey>& key)
{
    // Checked before any module is loaded.
    if (!key)
        return signer_error("no public key to sign for");
    auto search = public_key_template(*key);
    if (!search.ok())
        return signer_error("public key", search.error());

    auto module = pkcs11::Module::load(module_path);
    if (!module)
        return signer_error("cannot load the PKCS#11 module " + module_path);
    // A module already initialized in this process is used as it is.
    if (Status s = module->initialize(); !s.ok() && s.error().ckr != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return signer_error("initializing the module", s.error());

    std::optional<CK_SLOT_ID> slot;
    // The first slot whose token label matches exactly is taken; a slot whose token information
    // fails ends the search, even if a later slot would match.
    for (CK_SLOT_ID s : module->slot_list()) {
        auto info = module->token_info(s);
        if (!info.ok())
            return signer_error("token information of slot " + std::to_string(s), info.error());
        if (info->label == label) {
            slot = s;
            break;
        }
    }
    if (!slot)
        return signer_error("no token labelled \"" + label + "\"");

    CK_SESSION_HANDLE session = 0;
    if (Status s = module->open_session(*slot, CKF_SERIAL_SESSION, session); !s.ok())
        return signer_error("opening a session", s.error());
    // From here on the signer owns the session: every way out closes it.
    pkcs11::Module& m = *module;
    // The module is moved into the signer, but the object itself stays put, so `m` still refers to
    // it.
    std::unique_ptr<RequestSigner> signer(new RequestSigner(std::move(module), session, pin, *key));

    // The worker's session logged in first: the module may say so.
    if (Status s = m.login_user(session, pin); !s.ok())
        return signer_error("login", s.error());

    // Only the first match is taken.
    auto found = m.find(session, *search, 1);
    if (!found.ok())
        return signer_error("searching for the public key", found.error());
    if (found->empty())
        return signer_error("the public key is not on the token");
    auto id = m.get_attributes(session, found->front(), {CKA_ID});
    if (!id.ok())
        return signer_error("reading the public key's CKA_ID", id.error());

    pkcs11::AttributeTemplate priv;
    // The private key must carry the same CKA_ID as the public key found above.
    priv.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, id->front());
    auto private_key = m.find(session, priv, 1);
    if (!private_key.ok())
        return signer_error("searching for the private key", private_key.error());
    if (private_key->empty())
        return signer_error("no private key carries the public key's CKA_ID");
    signer->private_key_ = private_key->front();

    // A key without the attribute keeps the default; otherwise the flag is true when the first
    // byte is nonzero.
    auto always = m.get_attributes(session, signer->private_key_, {CKA_ALWAYS_AUTHENTICATE});
    if (always.ok())
        signer->always_authenticate_ = !always->front().empty() && always->front()[0] != 0;
    else if (always.error().ckr != CKR_ATTRIBUTE_TYPE_INVALID)
        return signer_error("reading CKA_ALWAYS_AUTHENTICATE", always.error());
    return signer;
}

// A failure to close is ignored.
RequestSigner::~RequestSigner() { (void)module_->close_session(session_); }

Result<Bytes> RequestSigner::sign(DigestKind kind, const Bytes& digest)
{
    // A 48-byte digest given as sha256 is refused before the token is touched.
    if (digest.size() != digest_size(kind))
        return signer_error("the digest has " + std::to_string(digest.size()) + " bytes, not " +
                            std::to_string(digest_size(kind)));
    const bool rsa = std::holds_alternative<RsaPublicKey>(key_);
    // CKM_RSA_PKCS does not hash, so the DigestInfo is built here; CKM_ECDSA signs the digest as
    // given.
    if (Status s = module_->sign_init(session_, rsa ? CKM_RSA_PKCS : CKM_ECDSA, private_key_); !s.ok())
        return signer_error("starting the signature", s.error());
    // A logout would void the key's handle and the worker's login; the key asks
    // for the PIN once more for this one operation instead.
    if (always_authenticate_)
        if (Status s = module_->login(session_, CKU_CONTEXT_SPECIFIC, pin_); !s.ok())
            return signer_error("login for the signature", s.error());
    auto signature = module_->sign(session_, rsa ? digest_info(kind, digest) : digest);
    if (!signature.ok())
        return signer_error("signing", signature.error());
    // A signature of any other size is refused rather than passed on.
    if (std::size_t expected = signature_length(key_); signature->size() != expected)
        return signer_error("the token's signature has " + std::to_string(signature->size()) + " bytes, not the " +
                            std::to_string(expected) + " of the key");
    if (rsa)
        return std::move(*signature);
    return ecdsa_der_signature(*signature);
}
