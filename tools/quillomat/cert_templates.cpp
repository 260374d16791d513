/*
 * Builds PKCS#11 attribute templates for certificate objects. Search templates pair CKA_CLASS with
 * one identifying attribute. Creation templates describe a token certificate from a parsed
 * Certificate. SavedObject templates rebuild an object from attributes read earlier, filtered
 * through one of the two type lists. Each builder chains its adds, so the attribute order is the
 * order written.
 */
#include "cert_templates.h"

#include <algorithm>

pkcs11::AttributeTemplate cert_by_id_template(const Bytes& key_id)
{
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, CKO_CERTIFICATE).add_bytes(CKA_ID, key_id);
    return t;
}

pkcs11::AttributeTemplate cert_by_subject_template(const Bytes& subject_der)
{
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, CKO_CERTIFICATE).add_bytes(CKA_SUBJECT, subject_der);
    return t;
}

pkcs11::AttributeTemplate cert_without_id_template(const Bytes& subject_der)
{
    pkcs11::AttributeTemplate t;
    // The empty value goes in as a zero-length CKA_ID, so the search asks for certificates whose
    // ID is empty rather than ignoring the ID.
    t.add_ulong(CKA_CLASS, CKO_CERTIFICATE).add_bytes(CKA_ID, {}).add_bytes(CKA_SUBJECT, subject_der);
    return t;
}

pkcs11::AttributeTemplate end_entity_template(const Certificate& cert, const Bytes& key_id, const Bytes& key_label)
{
    pkcs11::AttributeTemplate t;
    // CKA_TOKEN true makes a persistent token object, and CKA_PRIVATE false lets it be read
    // without a login; CKA_ID carries the key's id, which pairs the certificate with that key.
    t.add_ulong(CKA_CLASS, CKO_CERTIFICATE)
        .add_bool(CKA_PRIVATE, false)
        .add_bytes(CKA_LABEL, key_label)
        .add_bool(CKA_TOKEN, true)
        .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .add_bool(CKA_MODIFIABLE, true)
        .add_bytes(CKA_VALUE, cert.encoding)
        .add_bytes(CKA_SUBJECT, cert.subject_der)
        .add_bytes(CKA_ID, key_id);
    return t;
}

pkcs11::AttributeTemplate ca_template(const Certificate& cert)
{
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, CKO_CERTIFICATE)
        .add_bool(CKA_PRIVATE, false)
        .add_bool(CKA_TOKEN, true)
        .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .add_bool(CKA_MODIFIABLE, true)
        .add_bytes(CKA_VALUE, cert.encoding)
        .add_bytes(CKA_SUBJECT, cert.subject_der);
    return t;
}

// What PKCS#11 v2.40 lets a creation set on an X.509 certificate, but
// CKA_TRUSTED, which only the security officer may set true, and
// CKA_CHECK_VALUE, which the token derives from CKA_VALUE again (SoftHSM2
// refuses it in a template).
const std::vector<CK_ATTRIBUTE_TYPE> restorable_cert_attributes = {
    CKA_CLASS,           CKA_TOKEN,   CKA_PRIVATE,      CKA_MODIFIABLE,
    CKA_LABEL,           CKA_CERTIFICATE_TYPE,          CKA_VALUE,
    CKA_SUBJECT,         CKA_ID,      CKA_ISSUER,       CKA_SERIAL_NUMBER,
    CKA_COPYABLE,        CKA_DESTROYABLE,               CKA_CERTIFICATE_CATEGORY,
    CKA_START_DATE,      CKA_END_DATE,                  CKA_PUBLIC_KEY_INFO,
    CKA_URL,             CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKA_HASH_OF_ISSUER_PUBLIC_KEY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN, CKA_NAME_HASH_ALGORITHM,
};

// Eleven types, each of them also in restorable_cert_attributes.
const std::vector<CK_ATTRIBUTE_TYPE> plain_cert_attributes = {
    CKA_CLASS,  CKA_TOKEN,   CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL,         CKA_CERTIFICATE_TYPE,
    CKA_VALUE,  CKA_SUBJECT, CKA_ID,      CKA_ISSUER,     CKA_SERIAL_NUMBER,
};

// Uses the saved object's own types as the filter, so every saved pair is kept.
pkcs11::AttributeTemplate template_of(const SavedObject& saved) { return template_of(saved, saved.types); }

pkcs11::AttributeTemplate template_of(const SavedObject& saved, const std::vector<CK_ATTRIBUTE_TYPE>& types)
{
    pkcs11::AttributeTemplate t;
    // Stops at the shorter of the two vectors, so a type without a value, or a value without a
    // type, is dropped; the result follows the saved order, not the order of `types`.
    for (std::size_t i = 0; i < saved.types.size() && i < saved.values.size(); ++i)
        if (std::find(types.begin(), types.end(), saved.types[i]) != types.end())
            t.add_bytes(saved.types[i], saved.values[i]);
    return t;
}
