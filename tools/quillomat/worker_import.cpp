// Certificate import onto the token: "importCertificate".
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "cert_templates.h"
#include "logger.h"
#include "pkcs11worker.h"
#include "platform.h"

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

// More than any token keeps under one identifier or subject.
constexpr CK_ULONG search_room = 64;

// One import per token at a time, across the program's windows: two at once
// would each write the certificates. The wait covers a slow token's writes.
constexpr std::chrono::seconds token_lock_wait(30);

// A failed search counts as finding nothing.
std::vector<CK_OBJECT_HANDLE> find_all(pkcs11::Module& module, CK_SESSION_HANDLE session, pkcs11::AttributeTemplate tmpl)
{
    auto found = module.find(session, tmpl, search_room);
    return found.ok() ? std::move(*found) : std::vector<CK_OBJECT_HANDLE>{};
}

std::vector<CK_OBJECT_HANDLE> without(std::vector<CK_OBJECT_HANDLE> all, const std::vector<CK_OBJECT_HANDLE>& these)
{
    std::erase_if(all, [&](CK_OBJECT_HANDLE h) { return std::find(these.begin(), these.end(), h) != these.end(); });
    return all;
}

// Copies of one certificate beyond the first are what a doubled run left.
void remove_extra_copies(pkcs11::Module& module, CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& copies)
{
    for (std::size_t i = 1; i < copies.size(); ++i)
        if (Status d = module.destroy_object(session, copies[i]); !d.ok()) {
            logger::values("Failed to remove a second copy of the certificate");
            logger::values(d.error());
        }
}

void take_out_new(pkcs11::Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    if (Status back = module.destroy_object(session, object); !back.ok() && back.error().ckr != CKR_OBJECT_HANDLE_INVALID) {
        logger::values("Failed to remove the new certificate");
        logger::values(back.error());
    }
}

// A module may answer success to a creation that wrote nothing: the object
// must be there, with the certificate under the key's identifier. One that
// fails the check goes again, so that a failed import leaves the token as it
// found it.
Status check_written(pkcs11::Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const Certificate& cert, const Bytes& key_id)
{
    const Error absent{"the new certificate is not on the token after its creation"};
    auto v = module.get_attributes(session, object, {CKA_VALUE, CKA_ID});
    // A handle that names nothing: there is no object to take out.
    if (!v.ok() && v.error().ckr == CKR_OBJECT_HANDLE_INVALID)
        return absent;
    if (v.ok() && v->size() == 2 && (*v)[0] == cert.encoding && (*v)[1] == key_id)
        return Status::success();
    take_out_new(module, session, object);
    return v.ok() ? Status(absent) : Status(v.error());
}

// The token's name for the lock: its label and serial number, whichever
// module path reaches it.
std::string token_lock_name(const std::string& label, const std::string& serial)
{
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : label + '\n' + serial)
        h = (h ^ c) * 1099511628211ull;
    Bytes b(8);
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
    return "token-" + to_hex_lower(b);
}

// For a token that takes no second certificate beside the old one: the old
// one goes first, and is put back when the new one cannot be created.
Status replace_in_place(pkcs11::Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE existing,
                        const Certificate& cert, const Bytes& key_id, const Bytes& key_label)
{
    auto saved = save_object(module, session, existing);
    if (!saved.ok()) {
        // Destroying what cannot be put back could lose it: keep it instead.
        logger::values("Failed to read the old certificate");
        return saved.error();
    }
    if (Status d = module.destroy_object(session, existing); !d.ok()) {
        logger::values("Failed to remove the old certificate");
        return d;
    }
    auto tmpl = end_entity_template(cert, key_id, key_label);
    auto created = module.create_object(session, tmpl);
    Status written = created.ok() ? check_written(module, session, *created, cert, key_id) : created.status();
    if (written.ok())
        return Status::success();
    auto back = template_of(*saved);
    auto restored = module.create_object(session, back);
    if (!restored.ok()) {
        // A token may refuse attributes it does not keep: the plain certificate then.
        auto plain = template_of(*saved, plain_cert_attributes);
        restored = module.create_object(session, plain);
    }
    if (restored.ok()) {
        logger::values("Restored the old certificate on the token");
    } else {
        logger::values("Failed to restore the old certificate");
        logger::values(restored.error());
    }
    return written;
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
        // Where no lock can be had at all, the import goes on alone.
        platform::NamedLock lock(token_lock_name(label, token_serial), token_lock_wait);
        if (lock.state() == platform::NamedLock::State::busy)
            s = Error{"another import on this token did not end in time"};
        if (s.ok()) {
            logger::values("Importing the end entity certificate");
            s = import_cert();
        }
        if (s.ok()) {
            logger::values("Importing the CA certificate");
            s = import_ca_cert();
        }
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

// The new certificate is written before the old one goes, so that however
// the process ends the key keeps one of them; a run that ended between the
// two, or two at once, leave a copy of the new one, which the next run takes
// for its own write.
Status PKCS11Worker::import_cert()
{
    if (!cert)
        return Error{"the bundle holds no end entity certificate"};
    if (!pkcs11)
        return Error{"no open session on a token"};
    pkcs11::Module& module = *pkcs11;

    // Without an identifier every certificate that carries none would match,
    // the CA's among them: the end entity's subject names the key's own then.
    // When the bundle's CA has that subject too, only copies of the new one
    // are known to be the key's.
    auto own = [&] {
        return key_id.empty() ? cert_without_id_template(cert->subject_der) : cert_by_id_template(key_id);
    };
    const bool others_unknown = key_id.empty() && ca_cert && ca_cert->subject_der == cert->subject_der;
    std::vector<CK_OBJECT_HANDLE> found = find_all(module, session, own());
    std::vector<CK_OBJECT_HANDLE> copies;
    if (!found.empty()) {
        auto tmpl = own();
        tmpl.add_bytes(CKA_VALUE, cert->encoding).add_bytes(CKA_LABEL, key_label);
        copies = find_all(module, session, std::move(tmpl));
    }
    std::vector<CK_OBJECT_HANDLE> others = others_unknown ? std::vector<CK_OBJECT_HANDLE>{} : without(found, copies);
    // At most one other certificate is replaced per run: the first found.
    std::optional<CK_OBJECT_HANDLE> existing;
    if (!others.empty())
        existing = others.front();

    if (!copies.empty()) {
        logger::values("The certificate is on the token already");
        remove_extra_copies(module, session, copies);
        if (!existing)
            return Status::success();
        logger::values("Found existing certificate on the token. Will replace it.");
        if (Status d = module.destroy_object(session, *existing); !d.ok()) {
            logger::values("Failed to remove the old certificate");
            return d;
        }
        return Status::success();
    }

    if (existing) {
        logger::values("Found existing certificate on the token. Will replace it.");
        // A module that cannot destroy would keep both: nothing is written then.
        if (!module.has(&CK_FUNCTION_LIST::C_DestroyObject)) {
            logger::values("Failed to remove the old certificate");
            return module.destroy_object(session, *existing);
        }
    }
    auto tmpl = end_entity_template(*cert, key_id, key_label);
    auto created = module.create_object(session, tmpl);
    if (!created.ok()) {
        // Without a create function the old one could not be put back.
        if (!existing || !module.has(&CK_FUNCTION_LIST::C_CreateObject))
            return created.error();
        logger::values("The token refused the new certificate beside the old one. Will remove the old one first.");
        return replace_in_place(module, session, *existing, *cert, key_id, key_label);
    }
    if (Status w = check_written(module, session, *created, *cert, key_id); !w.ok())
        return w;
    if (!existing)
        return Status::success();
    if (Status d = module.destroy_object(session, *existing); !d.ok()) {
        logger::values("Failed to remove the old certificate");
        // As the failure says: nothing changed.
        take_out_new(module, session, *created);
        return d;
    }
    return Status::success();
}

Status PKCS11Worker::import_ca_cert()
{
    if (!ca_cert) {
        logger::values("The bundle holds no CA certificate");
        return Status::success();
    }
    if (!pkcs11)
        return Error{"no open session on a token"};
    pkcs11::Module& module = *pkcs11;
    std::vector<CK_OBJECT_HANDLE> found = find_all(module, session, cert_by_subject_template(ca_cert->subject_der));
    // An end entity of the CA's subject: its certificate is no CA's.
    if (!found.empty() && cert && cert->subject_der == ca_cert->subject_der) {
        auto ee = cert_by_subject_template(ca_cert->subject_der);
        ee.add_bytes(CKA_VALUE, cert->encoding);
        found = without(found, find_all(module, session, std::move(ee)));
    }
    if (!found.empty()) {
        logger::values("Found CA certificate on the token");
        if (found.size() > 1) {
            // Copies as this import writes them, left by a doubled run.
            auto copies = cert_by_subject_template(ca_cert->subject_der);
            copies.add_bytes(CKA_VALUE, ca_cert->encoding).add_bytes(CKA_ID, {}).add_bytes(CKA_LABEL, {});
            remove_extra_copies(module, session, find_all(module, session, std::move(copies)));
        }
        return Status::success();
    }
    auto tmpl = ca_template(*ca_cert);
    return module.create_object(session, tmpl).status();
}
