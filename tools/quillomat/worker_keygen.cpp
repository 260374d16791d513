// Key-pair generation: "keygen".
#include <openssl/rand.h>

#include "ec_point.h"
#include "keygen_templates.h"
#include "logger.h"
#include "pkcs11worker.h"

namespace {

constexpr const char* keygen_title = "Αποτυχία δημιουργίας κλειδιών";

// The new pair's public key from the value read back from the token.
Result<PublicKey> public_key_of(bool rsa, const std::string& parameter, const Bytes& value)
{
    if (rsa) {
        if (value.empty())
            return Error{"the token gave an empty modulus"};
        return PublicKey(RsaPublicKey{value, Bytes{0x01, 0x00, 0x01}});
    }
    auto ec = decode_ec_point(value, parameter == "P-384" ? Curve::P384 : Curve::P256);
    if (!ec.ok())
        return ec.error();
    return PublicKey(std::move(*ec));
}

}  // namespace

void PKCS11Worker::send_keygen_failure(bool memory_full)
{
    send_op_failed("3", keygen_title,
                   memory_full ? "Η μνήμη της ΕΔΔΥ έχει εξαντληθεί!" : "Απέτυχε η δημιουργία των κλειδιών.");
}

void PKCS11Worker::gen_keys(const std::string& algorithm, const std::string& parameter, const std::string& usage)
{
    logger::values("Starting key generation");

    // Without fresh bytes every pair would share one identifier (all zero
    // from a source that wrote nothing), and an import could pick the wrong
    // key: no pair then, and the one in use stays so.
    Bytes id(8, 0x00);
    if (!(random_bytes ? random_bytes(id) : RAND_bytes(id.data(), static_cast<int>(id.size())) == 1)) {
        logger::values("Key generation failed");
        logger::values("the random source gave no key identifier");
        send_keygen_failure(false);
        return;
    }
    key_id = id;
    key_label = to_bytes(label_from_id(key_id));
    key_found = false;
    // The earlier pair's public key no longer belongs to `key_id`: a request
    // made for it now would carry the wrong key under the new name.
    pubkey.reset();

    auto request = keygen_request(algorithm, parameter, usage, key_label, key_id);
    if (!request) {
        send_op_failed("3", keygen_title, "Άγνωστος αλγόριθμος.");
        return;
    }
    logger::formatted("Generating keys %s Label %s ID %s", algorithm, to_string(key_label), to_hex_lower(key_id));

    // Without a session's context the module is not called at all.
    auto pair = (pkcs11 && !pkcs11->released())
                    ? pkcs11->generate_key_pair(session, request->mechanism, request->public_template,
                                                request->private_template)
                    : Result<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>>(Error{"no open session on a token"});
    if (!pair.ok()) {
        logger::values("Key generation failed");
        logger::values(pair.error());
        send_keygen_failure(pair.error().ckr == CKR_DEVICE_MEMORY);
        return;
    }
    // The pair is on the token under `key_id`, whatever its public key reads.
    key_found = true;

    auto values = pkcs11->get_attributes(session, pair->first, {request->public_value});
    auto key = values.ok() ? public_key_of(algorithm == "RSA", parameter, values->at(0))
                           : Result<PublicKey>(values.error());
    if (!key.ok()) {
        // The pair exists on the token, but no request can be made for it.
        logger::values("Key generation succeeded but the public key cannot be read; the key pair stays on the token");
        logger::values(key.error());
        send_op_failed("3", keygen_title,
                       "Τα κλειδιά δημιουργήθηκαν στην ΕΔΔΥ, αλλά δεν ήταν δυνατή η ανάγνωση του δημοσίου κλειδιού.");
        return;
    }
    pubkey = std::move(*key);
    logger::values("Key generation succeeded");
    send("keysGenerated");
}
