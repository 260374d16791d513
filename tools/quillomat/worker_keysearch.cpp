// Bundle parsing and key matching: "findPrivateKey".
#include "cert_choice.h"
#include "ec_point.h"
#include "key_match.h"
#include "logger.h"
#include "pkcs11worker.h"
#include "pkcs7.h"

namespace {

constexpr const char* bundle_title = "Αποτυχία φόρτωσης πιστοποιητικών";
constexpr const char* key_title = "Αποτυχία αναζήτησης ιδιωτικού κλειδιού";

// Standard PKCS#11 keeps the point only on the public key: the private key
// is the one that shares its identifier. An identifier is no proof of a pair,
// so an empty one pairs nothing, and the key must be the only EC private key
// under it and lie on the certificate's curve.
std::optional<CK_OBJECT_HANDLE> ec_private_key_of_public(pkcs11::Module& module, CK_SESSION_HANDLE session,
                                                         const KeySearch& search, Curve curve)
{
    // Only the first public key that matches the search is considered; a second one with the same
    // point is never tried.
    auto pub = module.find_first(session, ec_public_key_template(search));
    if (!pub)
        return std::nullopt;
    auto id = module.get_attributes(session, *pub, {CKA_ID});
    if (!id.ok() || id->size() != 1 || id->front().empty())
        return std::nullopt;
    auto tmpl = ec_private_key_by_id_template(id->front());
    // Asking for at most two handles is enough to tell a single match from several. Two EC private
    // keys under one identifier make the pairing ambiguous, so nothing is returned.
    auto found = module.find(session, tmpl, 2);
    if (!found.ok() || found->size() != 1)
        return std::nullopt;
    auto params = module.get_attributes(session, found->front(), {CKA_EC_PARAMS});
    // The stored parameters must equal curve_params byte for byte, so a token that encodes the
    // same curve differently is not matched.
    if (!params.ok() || params->size() != 1 || params->front() != curve_params(curve))
        return std::nullopt;
    return found->front();
}

}  // namespace

// Both are cleared first, so a bundle that fails to parse leaves no certificate from an earlier
// bundle behind.
Status PKCS11Worker::extract_certs()
{
    cert.reset();
    ca_cert.reset();
    auto parsed = parse_bundle(certs.get());
    if (!parsed.ok())
        return parsed.error();
    CertChoice choice = choose_certs(*parsed);
    ca_cert = std::move(choice.ca_cert);
    cert = std::move(choice.cert);
    return Status::success();
}

void PKCS11Worker::send_key_not_found()
{
    send_op_failed("3", key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ.");
}

void PKCS11Worker::find_key_of_cert()
{
    // Cleared before anything else, so every early return leaves no key marked as found, which
    // import_certs checks before writing.
    key_found = false;
    logger::values("Extracting the end entity certificate");
    if (Status s = extract_certs(); !s.ok()) {
        logger::values("Cert extraction failed");
        send_op_failed("3", bundle_title, s.error().message);
        return;
    }
    logger::values("Searching for the private key of the certificate");
    if (!cert) {
        logger::values("The bundle holds no end entity certificate");
        send_op_failed("3", bundle_title, "Το αρχείο δεν περιέχει πιστοποιητικό τελικής οντότητας.");
        return;
    }
    // An empty result means the certificate's key type has no search template.
    auto search = key_search_for(cert->public_key);
    if (!search) {
        logger::values("Unsupported public key algorithm");
        send_op_failed("3", key_title,
                       "Δεν υποστηρίζεται ο αλγόριθμος δημοσίου κλειδιού του κλειδιού του πιστοποιητικού.");
        return;
    }

    // Without a session's context nothing is searched and no key is found.
    std::optional<CK_OBJECT_HANDLE> key;
    // The direct private-key search comes first, and the EC fallback runs only when it finds
    // nothing. A search type of CKA_EC_POINT is taken to mean the certificate holds an
    // EcPublicKey, which std::get requires.
    if (pkcs11) {
        key = pkcs11->find_first(session, private_key_template(*search));
        if (!key && search->type == CKA_EC_POINT)
            key = ec_private_key_of_public(*pkcs11, session, *search,
                                           std::get<EcPublicKey>(*cert->public_key).curve);
    }
    if (!key) {
        logger::values("Private key not found");
        send_key_not_found();
        return;
    }

    auto attrs = pkcs11->get_attributes(session, *key, {CKA_ID, CKA_LABEL});
    // Both the identifier and the label must come back; with either missing, the key cannot be
    // named for the import, so it is reported as unreadable.
    if (!attrs.ok() || attrs->size() != 2) {
        logger::values("Failed to read the ID and label of the private key");
        if (!attrs.ok())
            logger::values(attrs.error());
        send_op_failed("3", key_title, "Δεν ήταν δυνατή η ανάγνωση του αναγνωριστικού και της ετικέτας του "
                                       "ιδιωτικού κλειδιού από την ΕΔΔΥ.");
        return;
    }
    key_id = std::move((*attrs)[0]);
    key_label = std::move((*attrs)[1]);
    // The flag is set only after both values are stored, so it never describes a half-read key.
    key_found = true;
    logger::formatted("Found %s key with Label %s and ID %s", search->kind, to_string(key_label),
                      to_hex_lower(key_id));
    send("keyFound");
}
