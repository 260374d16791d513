// The bundle parser: BER to DER, then ContentInfo and SignedData (RFC 2315)
// read with our own DER reader. Signatures are not checked: the token
// receives the certificates and the key search proves which one is ours.
#include "pkcs7.h"

#include <algorithm>
#include <optional>

#include "ber2der.h"
#include "der.h"

namespace {

using der::Reader;
using der::Span;

// Contents of the content-type OIDs, 1.2.840.113549.1.7.x.
constexpr std::uint8_t oid_signed_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::uint8_t oid_enveloped_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
constexpr std::uint8_t oid_encrypted_data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};

template <std::size_t N>
bool same(Span a, const std::uint8_t (&b)[N])
{
    return std::equal(a.begin(), a.end(), b, b + N);
}

struct ContentInfo {
    Span type;                  // the OID's content
    std::optional<Span> content; // the content of [0] EXPLICIT
};

Result<ContentInfo> read_content_info(Reader& r)
{
    auto fields = r.read_into(der::tag_sequence, "ContentInfo");
    if (!fields.ok()) return fields.error();
    auto type = fields->read(der::tag_oid, "contentType");
    if (!type.ok()) return type.error();
    if (Status s = der::check_oid(type->content); !s.ok()) return s.error();
    ContentInfo out{type->content, std::nullopt};
    if (!fields->at_end()) {
        auto content = fields->read(der::tag_context_0, "content [0]");
        if (!content.ok()) return content.error();
        out.content = content->content;
    }
    if (!fields->at_end()) return Error{"der: unexpected data after ContentInfo content"};
    return out;
}

Status read_integer(Reader& r, const char* what)
{
    auto e = r.read(der::tag_integer, what);
    if (!e.ok()) return e.error();
    return der::check_integer(e->content);
}

Status read_oid(Reader& r, const char* what)
{
    auto e = r.read(der::tag_oid, what);
    if (!e.ok()) return e.error();
    return der::check_oid(e->content);
}

// Parameters, if any, are not looked at.
Status read_algorithm(Reader& r, const char* what)
{
    auto fields = r.read_into(der::tag_sequence, what);
    if (!fields.ok()) return fields.error();
    return read_oid(*fields, what);
}

// Fields after the known ones are allowed: later versions add them at the end.
Status read_encrypted_content_info(Reader& r)
{
    auto fields = r.read_into(der::tag_sequence, "EncryptedContentInfo");
    if (!fields.ok()) return fields.error();
    if (Status s = read_oid(*fields, "contentType"); !s.ok()) return s;
    if (Status s = read_algorithm(*fields, "contentEncryptionAlgorithm"); !s.ok()) return s;
    if (!fields->at_end()) {
        // encryptedContent [0] IMPLICIT OCTET STRING, primitive or constructed.
        auto c = fields->read();
        if (!c.ok()) return c.error();
        if (c->tag_class != 0x80 || c->number != 0) return Error{"der: encryptedContent [0] expected"};
    }
    return Status::success();
}

Status read_recipient_info(Reader& r)
{
    auto fields = r.read_into(der::tag_sequence, "RecipientInfo");
    if (!fields.ok()) return fields.error();
    if (Status s = read_integer(*fields, "RecipientInfo version"); !s.ok()) return s;
    auto ias_fields = fields->read_into(der::tag_sequence, "issuerAndSerialNumber");
    if (!ias_fields.ok()) return ias_fields.error();
    if (auto issuer = ias_fields->read(der::tag_sequence, "issuer"); !issuer.ok()) return issuer.error();
    if (Status s = read_integer(*ias_fields, "serialNumber"); !s.ok()) return s;
    if (Status s = read_algorithm(*fields, "keyEncryptionAlgorithm"); !s.ok()) return s;
    if (auto key = fields->read(der::tag_octet_string, "encryptedKey"); !key.ok()) return key.error();
    return Status::success();
}

Status decode_enveloped_data(Span content)
{
    Reader outer(content);
    auto fields = outer.read_into(der::tag_sequence, "EnvelopedData");
    if (!fields.ok()) return fields.error();
    if (Status s = read_integer(*fields, "EnvelopedData version"); !s.ok()) return s;
    auto recipients = fields->read_into(der::tag_set, "recipientInfos");
    if (!recipients.ok()) return recipients.error();
    while (!recipients->at_end())
        if (Status s = read_recipient_info(*recipients); !s.ok()) return s;
    return read_encrypted_content_info(*fields);
}

Status decode_encrypted_data(Span content)
{
    Reader outer(content);
    auto fields = outer.read_into(der::tag_sequence, "EncryptedData");
    if (!fields.ok()) return fields.error();
    if (Status s = read_integer(*fields, "EncryptedData version"); !s.ok()) return s;
    return read_encrypted_content_info(*fields);
}

// What SignedData yields when decoded as far as it goes.
struct SignedDataParts {
    std::optional<Span> encapsulated;   // content of the inner ContentInfo's [0]
    std::optional<Span> certificates;   // content of certificates [0]
};

// A field that does not decode ends the decoding without an error: the
// fields before it keep what they hold and the rest count as absent.
SignedDataParts decode_signed_data(Span content)
{
    SignedDataParts parts;
    Reader outer(content);
    auto fields = outer.read_into(der::tag_sequence, "SignedData");
    if (!fields.ok()) return parts;
    if (!read_integer(*fields, "SignedData version").ok()) return parts;
    auto digests = fields->read_into(der::tag_set, "digestAlgorithms");
    if (!digests.ok()) return parts;
    while (!digests->at_end())
        if (!read_algorithm(*digests, "digestAlgorithm").ok()) return parts;
    auto inner = read_content_info(*fields);
    if (!inner.ok()) return parts;
    parts.encapsulated = inner->content;
    if (fields->next_is(der::tag_context_0)) parts.certificates = fields->read()->content;
    return parts;
}

Result<std::vector<Certificate>> read_certificates(Span content)
{
    std::vector<Certificate> certs;
    Reader r(content);
    while (!r.at_end()) {
        auto e = r.read();
        if (!e.ok()) return e.error();
        auto c = parse_certificate(Bytes(e->whole.begin(), e->whole.end()));
        if (!c.ok()) return c.error();
        certs.push_back(std::move(*c));
    }
    return certs;
}

// The certificates' own bytes in the bundle as it came. The re-encoder keeps
// every element and the order of each one's children, so the path to the
// certificates in the DER form leads to them in the input too: ContentInfo's
// content [0], the SignedData in it, its fourth field (certificates [0]), its
// elements.
Result<std::vector<Span>> certificates_as_they_came(Span bundle)
{
    Span at = bundle;
    for (std::size_t index : {1, 0, 3}) {
        auto children = ber_children(at);
        if (!children.ok()) return children.error();
        if (index >= children->size()) return Error{"pkcs7: certificates not found in the bundle"};
        at = (*children)[index];
    }
    return ber_children(at);
}

// The encapsulated content is not used, but it must be well formed. An
// OCTET STRING in constructed form is a run of segments, and a run of none is
// an empty string: NSS writes its empty content so.
Status check_encapsulated(Span content)
{
    if (content.empty()) return Status::success();
    Reader r(content);
    auto value = r.read();
    if (!value.ok()) return value.error();
    if (value->constructed && value->number == 4) {
        auto inner = r.enter(*value);
        if (!inner.ok()) return inner.error();
        if (inner->at_end()) return Status::success();
        if (auto octets = inner->read(der::tag_octet_string, "OCTET STRING"); !octets.ok())
            return octets.error();
    }
    return Status::success();
}

}  // namespace

Result<std::vector<Certificate>> parse_bundle(const Bytes& bundle)
{
    if (bundle.empty()) return Error{"pkcs7: input data is empty"};
    auto der_bytes = ber2der(bundle);
    if (!der_bytes.ok()) return der_bytes.error();

    Reader top(*der_bytes);
    auto info = read_content_info(top);
    if (!info.ok()) return info.error();
    const Span content = info->content.value_or(Span());

    if (same(info->type, oid_enveloped_data) || same(info->type, oid_encrypted_data)) {
        Status s = same(info->type, oid_enveloped_data) ? decode_enveloped_data(content)
                                                        : decode_encrypted_data(content);
        if (!s.ok()) return s.error();
        return std::vector<Certificate>();
    }
    if (!same(info->type, oid_signed_data)) return Error{"pkcs7: cannot parse data: unimplemented content type"};

    SignedDataParts parts = decode_signed_data(content);
    std::vector<Certificate> certs;
    if (parts.certificates) {
        auto read = read_certificates(*parts.certificates);
        if (!read.ok()) return read.error();
        auto originals = certificates_as_they_came(bundle);
        if (!originals.ok()) return originals.error();
        if (originals->size() != read->size()) return Error{"pkcs7: certificates not found in the bundle"};
        certs = std::move(*read);
        // A certificate keeps the bytes its issuer signed: those it came in,
        // non-minimal lengths and all. Indefinite lengths are never signed;
        // they come from a writer that re-encoded the bundle around bytes
        // signed in DER, so such a certificate keeps its DER form.
        for (std::size_t i = 0; i < certs.size(); ++i) {
            const Span original = (*originals)[i];
            Bytes& encoding = certs[i].encoding;
            if (!std::equal(original.begin(), original.end(), encoding.begin(), encoding.end()) &&
                definite_lengths(original))
                encoding.assign(original.begin(), original.end());
        }
    }
    if (parts.encapsulated) {
        if (Status s = check_encapsulated(*parts.encapsulated); !s.ok()) return s.error();
    }
    return certs;
}
