#include "cert_templates.h"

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
    t.add_ulong(CKA_CLASS, CKO_CERTIFICATE).add_bytes(CKA_ID, {}).add_bytes(CKA_SUBJECT, subject_der);
    return t;
}

pkcs11::AttributeTemplate end_entity_template(const Certificate& cert, const Bytes& key_id, const Bytes& key_label)
{
    pkcs11::AttributeTemplate t;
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

// What a user may set when creating a certificate; values the token derives
// itself (unique id, check value, trust set by the officer) are not included.
const std::vector<CK_ATTRIBUTE_TYPE> restorable_cert_attributes = {
    CKA_CLASS,  CKA_TOKEN,   CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL,         CKA_CERTIFICATE_TYPE,
    CKA_VALUE,  CKA_SUBJECT, CKA_ID,      CKA_ISSUER,     CKA_SERIAL_NUMBER,
};

pkcs11::AttributeTemplate template_of(const SavedObject& saved)
{
    pkcs11::AttributeTemplate t;
    for (std::size_t i = 0; i < saved.types.size() && i < saved.values.size(); ++i)
        t.add_bytes(saved.types[i], saved.values[i]);
    return t;
}
