#pragma once
// The templates with which the import searches for and creates certificate
// objects; attribute order matters to some modules, so it is fixed here.

#include <vector>

#include "bytes.h"
#include "certificate.h"
#include "cryptoki.h"
#include "pkcs11_module.h"

// CKA_CLASS = CKO_CERTIFICATE, CKA_ID = `key_id`.
pkcs11::AttributeTemplate cert_by_id_template(const Bytes& key_id);
// CKA_CLASS = CKO_CERTIFICATE, CKA_SUBJECT = `subject_der`.
pkcs11::AttributeTemplate cert_by_subject_template(const Bytes& subject_der);
// CKA_CLASS = CKO_CERTIFICATE, CKA_ID empty, CKA_SUBJECT = `subject_der`.
pkcs11::AttributeTemplate cert_without_id_template(const Bytes& subject_der);

// The end-entity object: class, private, label, token, type, modifiable,
// value, subject, id.
pkcs11::AttributeTemplate end_entity_template(const Certificate& cert, const Bytes& key_id, const Bytes& key_label);
// The CA object: the end-entity template without label and id.
pkcs11::AttributeTemplate ca_template(const Certificate& cert);

// What an existing certificate object is made of, read before it is destroyed
// so that it can be put back. Attributes the object lacks are left out.
struct SavedObject {
    std::vector<CK_ATTRIBUTE_TYPE> types;
    std::vector<Bytes> values;
};
// The attributes read from a certificate object to put it back: all that a
// creation may set on an X.509 certificate.
extern const std::vector<CK_ATTRIBUTE_TYPE> restorable_cert_attributes;
// The plain certificate, for a token that refuses some of the others.
extern const std::vector<CK_ATTRIBUTE_TYPE> plain_cert_attributes;
pkcs11::AttributeTemplate template_of(const SavedObject& saved);
// Only the saved attributes of these types.
pkcs11::AttributeTemplate template_of(const SavedObject& saved, const std::vector<CK_ATTRIBUTE_TYPE>& types);
