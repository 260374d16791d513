// Certificate import onto the token: "importCertificate".
#include "cert_templates.h"
#include "logger.h"
#include "pkcs11worker.h"

namespace {

// All attributes in one read; when the module refuses that for one it lacks,
// one at a time, leaving out the ones it lacks.
Result<SavedObject> save_object(pkcs11::Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    SavedObject saved;
    if (auto all = module.get_attributes(session, object, restorable_cert_attributes);
        all.ok() && all->size() == restorable_cert_attributes.size()) {
        saved.types = restorable_cert_attributes;
        saved.values = std::move(*all);
        return saved;
    }
    for (CK_ATTRIBUTE_TYPE type : restorable_cert_attributes) {
        auto v = module.get_attributes(session, object, {type});
        if (!v.ok() || v->size() != 1) {
            // Without its class or value the object could not be put back.
            if (type == CKA_CLASS || type == CKA_VALUE)
                return v.ok() ? Error{"the certificate's attributes cannot be read"} : v.error();
            continue;
        }
        saved.types.push_back(type);
        saved.values.push_back(std::move(v->front()));
    }
    return saved;
}

}  // namespace

void PKCS11Worker::send_import_failure()
{
    send_op_failed("3", "Αποτυχία εισαγωγής πιστοποιητικού", "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ.");
}

void PKCS11Worker::import_certs()
{
    logger::values("Extracting the CA and end entity certificates");
    Status s = extract_certs();
    if (s.ok() && !cert)
        s = Error{"the bundle holds no end entity certificate"};
    if (s.ok() && (!pkcs11 || pkcs11->released()))
        s = Error{"no open session on a token"};
    // Without a key the identifier and label would name nothing on this token.
    if (s.ok() && !key_found)
        s = Error{"no key has been found or generated for the certificate"};
    if (s.ok()) {
        logger::values("Importing the end entity certificate");
        s = import_cert();
    }
    if (s.ok()) {
        logger::values("Importing the CA certificate");
        s = import_ca_cert();
    }
    if (s.ok()) {
        logger::values("All certificates have been successfully imported");
        send("certsImported");
        return;
    }
    logger::values("Certificate import failed");
    logger::values(s.error());
    send_import_failure();
}

Status PKCS11Worker::import_cert()
{
    if (!cert)
        return Error{"the bundle holds no end entity certificate"};
    if (!pkcs11)
        return Error{"no open session on a token"};

    // Without an identifier every certificate that carries none would match,
    // the CA's among them: the end entity's subject names the old one then,
    // unless the bundle's CA has that subject too.
    std::optional<CK_OBJECT_HANDLE> existing;
    if (!key_id.empty())
        existing = pkcs11->find_first(session, cert_by_id_template(key_id));
    else if (!ca_cert || ca_cert->subject_der != cert->subject_der)
        existing = pkcs11->find_first(session, cert_without_id_template(cert->subject_der));

    std::optional<SavedObject> old;
    if (existing) {
        logger::values("Found existing certificate on the token. Will replace it.");
        auto saved = save_object(*pkcs11, session, *existing);
        if (!saved.ok()) {
            // Destroying what cannot be put back could lose it: keep it instead.
            logger::values("Failed to read the old certificate");
            return saved.error();
        }
        if (Status d = pkcs11->destroy_object(session, *existing); !d.ok()) {
            logger::values("Failed to remove the old certificate");
            return d;
        }
        old = std::move(*saved);
    }

    auto tmpl = end_entity_template(*cert, key_id, key_label);
    auto created = pkcs11->create_object(session, tmpl);
    if (created.ok())
        return Status::success();
    if (old) {
        auto back = template_of(*old);
        auto restored = pkcs11->create_object(session, back);
        if (!restored.ok()) {
            // A token may refuse attributes it does not keep: the plain certificate then.
            auto plain = template_of(*old, plain_cert_attributes);
            restored = pkcs11->create_object(session, plain);
        }
        if (restored.ok()) {
            logger::values("Restored the old certificate on the token");
        } else {
            logger::values("Failed to restore the old certificate");
            logger::values(restored.error());
        }
    }
    return created.error();
}

Status PKCS11Worker::import_ca_cert()
{
    if (!ca_cert) {
        logger::values("The bundle holds no CA certificate");
        return Status::success();
    }
    if (!pkcs11)
        return Error{"no open session on a token"};
    if (pkcs11->find_first(session, cert_by_subject_template(ca_cert->subject_der))) {
        logger::values("Found CA certificate on the token");
        return Status::success();
    }
    auto tmpl = ca_template(*ca_cert);
    return pkcs11->create_object(session, tmpl).status();
}
