/*
 * Builds test keys, certificates and PKCS#7 certificate bundles with OpenSSL, and writes keys and
 * certificates onto SoftHSM tokens through pkcs11-tool. A Key wraps a shared_ptr to an EVP_PKEY,
 * and Key::shared caches one generated key per type and number so that repeated chains reuse keys.
 * make_certificate fills and signs an X.509 v3 certificate, make_chain stacks a root, an issuing
 * CA and an end entity with it, and the DER helpers hex, cat, der_length and tlv build encodings
 * by hand. TestPki writes a set of PEM certificate and key files into a directory.
 */
#include "pki.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkcs11_module.h"

namespace testing_support::pki {

namespace {

// Takes the oldest queued OpenSSL error, if there is one, into the message and clears the queue so
// the next failure starts clean. It always throws std::runtime_error.
[[noreturn]] void fail(const std::string& what)
{
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error("pki: " + what + (e ? std::string(": ") + buf : std::string()));
}

// Each KeyType maps to one EVP_PKEY_Q_keygen call. The RSA bit count is cast to size_t because the
// variadic call reads that type. A value outside the enum gives nullptr, which owned() turns into
// an exception.
EVP_PKEY* new_key(KeyType type)
{
    switch (type) {
    case KeyType::rsa2048: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    case KeyType::p224: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224");
    case KeyType::p256: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyType::p384: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case KeyType::p521: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    case KeyType::ed25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    return nullptr;
}

// Throws on null, so a Key built through this never holds an empty pointer. EVP_PKEY_free runs
// when the last copy goes.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* k)
{
    if (!k)
        fail("key generation");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// i2d is called with a null output pointer, so OpenSSL allocates the buffer. The buffer is copied
// into Bytes and released with OPENSSL_free. A length of zero or less throws.
template <class F>
Bytes encode(F&& i2d)
{
    unsigned char* out = nullptr;
    int n = i2d(&out);
    if (n <= 0)
        fail("encoding failed");
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
}

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// Adds attributes in order at the end of the name. An attribute with join set goes into the
// previous RDN, making it multi-valued; every other attribute starts its own RDN. A field OpenSSL
// rejects throws.
NamePtr make_name(const Name& name)
{
    NamePtr n(X509_NAME_new(), X509_NAME_free);
    for (const auto& a : name)
        if (!X509_NAME_add_entry_by_txt(n.get(), a.field.c_str(), a.string_type,
                                        reinterpret_cast<const unsigned char*>(a.value.data()),
                                        static_cast<int>(a.value.size()), -1, a.join ? -1 : 0))
            fail("bad name attribute " + a.field);
    return n;
}

// The certificate is given as both issuer and subject in the context. X509_add_ext copies the
// extension in, so the local one is freed. A value OpenSSL cannot parse throws.
void add_extension(X509* x, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        fail("extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// Uses BER indefinite length: the tag, a 0x80 length octet, the content, then two zero
// end-of-contents octets. Example: tag 0x30 around content AB gives 30 80 AB 00 00.
Bytes indefinite(std::uint8_t tag, const Bytes& content)
{
    Bytes out{tag, 0x80};
    out.insert(out.end(), content.begin(), content.end());
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

const Bytes oid_signed_data = hex("06 09 2A864886F70D010702");
const Bytes oid_data = hex("06 09 2A864886F70D010701");
const Bytes version_1 = hex("02 01 01");
const Bytes empty_set = hex("31 00");

// Lays out ContentInfo { oid_signed_data, [0] SignedData { version_1, an empty digest algorithm
// set, a content info holding only oid_data, [0] the certificates, an empty signer set } }. With
// ber, every wrapper uses indefinite length, while the certificates themselves stay exactly as
// given.
Bytes signed_data(const std::vector<Bytes>& certs, bool ber)
{
    auto wrap = [ber](std::uint8_t tag, const Bytes& c) { return ber ? indefinite(tag, c) : tlv(tag, c); };
    Bytes body = cat({version_1, empty_set, wrap(0x30, oid_data), wrap(0xA0, cat(certs)), empty_set});
    return wrap(0x30, cat({oid_signed_data, wrap(0xA0, wrap(0x30, body))}));
}

}  // namespace

// Reads hex digits of either case and skips every other character, so spacing is free: "0a B1"
// gives 0A B1. A lone trailing digit throws.
Bytes hex(std::string_view digits)
{
    Bytes out;
    int half = -1;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(half << 4 | v));
            half = -1;
        }
    }
    if (half >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

Bytes cat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Uses the short form below 0x80. Otherwise it writes 0x80 plus the count of minimal big-endian
// length bytes, then those bytes. Example: 200 gives 81 C8, and 0x1234 gives 82 12 34.
Bytes der_length(std::size_t n)
{
    if (n < 0x80)
        return {static_cast<std::uint8_t>(n)};
    Bytes digits;
    for (; n; n >>= 8)
        digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
    return digits;
}

// The identifier is a single byte, so only low-number tags can be built this way.
Bytes tlv(std::uint8_t identifier, const Bytes& content)
{
    return cat({{identifier}, der_length(content.size()), content});
}

Key Key::generate(KeyType type)
{
    Key key;
    key.key_ = owned(new_key(type));
    return key;
}

Key Key::ec(const std::string& curve)
{
    Key key;
    key.key_ = owned(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
    return key;
}

Key Key::public_only(const Bytes& spki_der)
{
    const unsigned char* p = spki_der.data();
    Key key;
    key.key_ = owned(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
    return key;
}

// Generates a key once per (type, n) under a mutex and returns copies that share the same
// EVP_PKEY. A different n gives a distinct key of that type, and the same n returns the same key
// to every caller in the process.
Key Key::shared(KeyType type, int n)
{
    static std::mutex m;
    static std::map<std::pair<KeyType, int>, Key> made;
    std::lock_guard g(m);
    auto it = made.find({type, n});
    if (it == made.end())
        it = made.emplace(std::pair{type, n}, generate(type)).first;
    return it->second;
}

// Encodes the whole key as an unencrypted PKCS#8 PrivateKeyInfo in DER.
Bytes Key::private_der() const
{
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key_.get());
    if (!p8)
        fail("PKCS#8");
    Bytes b = encode([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); });
    PKCS8_PRIV_KEY_INFO_free(p8);
    return b;
}

Bytes Key::public_der() const
{
    return encode([&](unsigned char** out) { return i2d_PUBKEY(key_.get(), out); });
}

// The two presets recurse into the list overload with fixed, critical basic constraints and key
// usage. none, or any value outside the enum, falls through to an empty extension list.
Bytes make_certificate(const Name& subject, const Key& subject_key, const Name& issuer, const Key& issuer_key,
                       long serial, Extensions extensions)
{
    switch (extensions) {
    case Extensions::none:
        break;
    case Extensions::ca:
        return make_certificate(subject, subject_key, issuer, issuer_key, serial,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    case Extensions::end_entity:
        return make_certificate(subject, subject_key, issuer, issuer_key, serial,
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature,nonRepudiation"}});
    }
    return make_certificate(subject, subject_key, issuer, issuer_key, serial, ExtensionList{});
}

Bytes make_certificate(const Name& subject, const Key& subject_key, const Name& issuer, const Key& issuer_key,
                       long serial, const ExtensionList& extensions)
{
    // Version value 2 means X.509 v3. notBefore is set one hour back and notAfter one year ahead
    // of now. make_name's temporaries are freed at the end of the full expression, after the
    // setters have copied them.
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (!x || !X509_set_version(x.get(), 2) || !ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial) ||
        !X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) ||
        !X509_set_subject_name(x.get(), make_name(subject).get()) ||
        !X509_set_issuer_name(x.get(), make_name(issuer).get()) || !X509_set_pubkey(x.get(), subject_key.get()))
        fail("certificate fields");
    for (const auto& [nid, value] : extensions)
        add_extension(x.get(), nid, value.c_str());
    // Ed25519 signs without a separate digest.
    const EVP_MD* md = EVP_PKEY_get_base_id(issuer_key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (X509_sign(x.get(), issuer_key.get(), md) <= 0)
        fail("signing the certificate");
    return encode([&](unsigned char** out) { return i2d_X509(x.get(), out); });
}

Bytes make_self_signed(const Name& name, const Key& key, long serial, Extensions extensions)
{
    return make_certificate(name, key, name, key, serial, extensions);
}

// An Ed25519 end entity is issued by P-256 keys; every other type keeps one key type across the
// chain. The keys use shared numbers 1, 2 and 0, so chains of one type share keys and differ only
// in names through tag. Serials are 1, 2 and 3.
Chain make_chain(KeyType ee_type, const std::string& tag)
{
    KeyType issuer_type = ee_type == KeyType::ed25519 ? KeyType::p256 : ee_type;
    Chain c;
    c.root_name = {{"C", "GR"}, {"O", tag + " Trust"}, {"CN", tag + " Root CA"}};
    c.ca_name = {{"C", "GR"}, {"O", tag + " Trust"}, {"OU", "Qualified"}, {"CN", tag + " Issuing CA"}};
    c.ee_name = {{"C", "GR"}, {"O", tag + " Users"}, {"CN", tag + " Ζωή Παπαδοπούλου"}, {"serialNumber", "PNOGR-1"}};
    c.root_key = Key::shared(issuer_type, 1);
    c.ca_key = Key::shared(issuer_type, 2);
    c.ee_key = Key::shared(ee_type, 0);
    c.root = make_self_signed(c.root_name, c.root_key, 1, Extensions::ca);
    c.ca = make_certificate(c.ca_name, c.ca_key, c.root_name, c.root_key, 2, Extensions::ca);
    c.ee = make_certificate(c.ee_name, c.ee_key, c.ca_name, c.ca_key, 3, Extensions::end_entity);
    return c;
}

Bytes bundle_der(const std::vector<Bytes>& certs) { return signed_data(certs, false); }
Bytes bundle_ber(const std::vector<Bytes>& certs) { return signed_data(certs, true); }

// Parses the certificate and re-encodes only its subject Name as DER. Input that does not parse as
// a certificate throws.
Bytes subject_der(const Bytes& cert)
{
    const unsigned char* p = cert.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())), X509_free);
    if (!x)
        fail("not a certificate");
    X509_NAME* n = X509_get_subject_name(x.get());
    return encode([&](unsigned char** out) { return i2d_X509_NAME(n, out); });
}

namespace {

// pkcs11-tool --write-object, one object of the type ("privkey", "pubkey", "cert").
std::string write_object(const SoftHsm& hsm, const std::string& token_label, const std::string& pin,
                         const std::string& type, const Bytes& der, const Bytes& id, const std::string& label)
{
    // The DER goes to a temporary file that pkcs11-tool reads, and id is passed as lower-case hex.
    // The function returns an empty string on success; otherwise it returns a message with the
    // tool's output.
    TempDir files;
    std::string path = files.file(type + ".der");
    write_file(path, to_string(der));
    auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token_label, "--login",
                          "--pin", pin, "--write-object", path, "--type", type, "--id", to_hex_lower(id), "--label",
                          label},
                         "", "", hsm.env());
    if (r.status != 0)
        return "pkcs11-tool --write-object " + type + " failed: " + r.out + r.err;
    return "";
}

}  // namespace

std::string put_key_on_token(const SoftHsm& hsm, const std::string& token_label, const std::string& pin,
                             const Key& key, const Bytes& id, const std::string& label, bool public_half)
{
    // The public half is written only after the private half succeeds, under the same id and
    // label, so the first error is the one returned.
    std::string e = write_object(hsm, token_label, pin, "privkey", key.private_der(), id, label);
    if (e.empty() && public_half)
        e = write_object(hsm, token_label, pin, "pubkey", key.public_der(), id, label);
    return e;
}

std::string put_cert_on_token(const SoftHsm& hsm, const std::string& token_label, const std::string& pin,
                              const Bytes& cert, const Bytes& id, const std::string& label)
{
    return write_object(hsm, token_label, pin, "cert", cert, id, label);
}

// Counts only slots whose token info can be read; the result is the position among those, and the
// first match wins. Example: slot A fails, B has label x and C has label y, so y gives 1. A load
// or initialize failure gives nothing.
std::optional<std::size_t> token_index(const std::string& module, const std::string& token_label)
{
    auto m = pkcs11::Module::load(module);
    if (!m || !m->initialize().ok())
        return std::nullopt;
    std::optional<std::size_t> found;
    std::size_t index = 0;
    for (CK_SLOT_ID s : m->slot_list()) {
        auto info = m->token_info(s);
        if (!info.ok())
            continue;
        if (info->label == token_label && !found)
            found = index;
        ++index;
    }
    (void)m->finalize();
    return found;
}

// Creates a fresh NSS database with an empty password and adds each certificate with nickname
// certN and empty trust. cmsutil -O then writes a certificates-only message for all of the
// nicknames. A non-zero exit throws with the tool's output.
Bytes nss_certs_only_bundle(const std::vector<Bytes>& certs)
{
    TempDir dir;
    const std::string db = "sql:" + dir.path();
    auto run = [](const std::vector<std::string>& argv) {
        auto r = run_process(argv);
        if (r.status != 0)
            throw std::runtime_error("pki: " + argv[0] + " failed: " + r.out + r.err);
    };
    run({"certutil", "-N", "--empty-password", "-d", db});
    std::string nicknames;
    for (std::size_t i = 0; i < certs.size(); ++i) {
        const std::string nick = "cert" + std::to_string(i);
        write_file(dir.file(nick + ".der"), to_string(certs[i]));
        run({"certutil", "-A", "-d", db, "-n", nick, "-t", ",,", "-i", dir.file(nick + ".der")});
        nicknames += (i ? "," : "") + nick;
    }
    run({"cmsutil", "-O", "-d", db, "-r", nicknames, "-o", dir.file("bundle.p7")});
    return to_bytes(read_file(dir.file("bundle.p7")));
}

// Re-encodes the certificate so that the validity SEQUENCE's length uses the long form 0x81 nn
// instead of the minimal short form. It then signs the new TBSCertificate with issuer_key and
// SHA-256 and keeps the input's signature algorithm field unchanged.
Bytes with_long_validity_length(const Bytes& cert, const Key& issuer_key)
{
    struct Element {
        std::size_t start, content, end;
    };
    // The elements of the DER content [pos, end) of `cert`.
    auto elements = [&cert](std::size_t pos, std::size_t end) {
        std::vector<Element> out;
        while (pos < end) {
            std::size_t p = pos + 1, length = cert.at(p++);
            if (length & 0x80) {
                const std::size_t count = length & 0x7F;
                length = 0;
                for (std::size_t i = 0; i < count; ++i)
                    length = length << 8 | cert.at(p++);
            }
            out.push_back({pos, p, p + length});
            pos = p + length;
        }
        return out;
    };
    auto bytes = [&cert](std::size_t from, std::size_t to) {
        return Bytes(cert.begin() + static_cast<long>(from), cert.begin() + static_cast<long>(to));
    };
    const Element top = elements(0, cert.size()).at(0);
    const auto fields = elements(top.content, top.end);  // TBSCertificate, algorithm, signature
    const auto tbs_fields = elements(fields.at(0).content, fields.at(0).end);
    // TBSCertificate begins with an optional [0] version, then serial, signature algorithm, issuer
    // and validity. So validity sits at index 4 when the first field's tag is 0xA0, and at index 3
    // otherwise.
    const std::size_t validity = cert.at(tbs_fields.at(0).start) == 0xA0 ? 4 : 3;
    Bytes tbs_content;
    for (std::size_t i = 0; i < tbs_fields.size(); ++i) {
        const Element& e = tbs_fields[i];
        if (i != validity) {
            tbs_content = cat({tbs_content, bytes(e.start, e.end)});
            continue;
        }
        // Only content shorter than 0x80 fits one length byte after 0x81. Example: a 30-byte
        // validity becomes 30 81 1E followed by the same 30 bytes.
        if (e.end - e.content >= 0x80)
            fail("validity too long for a one-byte long form");
        tbs_content = cat({tbs_content, {0x30, 0x81, static_cast<std::uint8_t>(e.end - e.content)},
                           bytes(e.content, e.end)});
    }
    // tlv gives the outer TBSCertificate a minimal length again, so the validity is the only
    // non-minimal length.
    const Bytes tbs = tlv(0x30, tbs_content);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    // The first EVP_DigestSign call, with a null buffer, reports the largest signature size. The
    // second call writes after the leading byte and sets size to the real length, which can be
    // shorter for ECDSA's variable-length DER signatures.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, issuer_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, tbs.data(), tbs.size()) != 1)
        fail("signing the certificate");
    Bytes signature(size + 1, 0);  // the BIT STRING's unused-bits byte first
    if (EVP_DigestSign(ctx.get(), signature.data() + 1, &size, tbs.data(), tbs.size()) != 1)
        fail("signing the certificate");
    // Trims the buffer to the real signature length plus the zero unused-bits byte.
    signature.resize(size + 1);
    // Assembles Certificate as SEQUENCE { the new TBSCertificate, the input's algorithm
    // identifier, a BIT STRING holding the signature }.
    return tlv(0x30, cat({tbs, bytes(fields.at(1).start, fields.at(1).end), tlv(0x03, signature)}));
}

}  // namespace testing_support::pki

namespace testing_support {

namespace {

// PEM_write_bio is given an empty header string. BIO_free accepts null, so a file that cannot be
// opened simply yields false.
bool write_pem(const std::string& path, const char* label, const Bytes& der)
{
    BIO* out = BIO_new_file(path.c_str(), "w");
    bool ok = out && PEM_write_bio(out, label, "", der.data(), static_cast<long>(der.size())) > 0;
    BIO_free(out);
    return ok;
}

}  // namespace

TestPki::TestPki(const std::string& dir)
{
    using namespace pki;
    auto f = [&](const std::string& name) { return dir + "/" + name; };
    // Writes NAME.pem and NAME.key.
    auto files = [&](const std::string& name, const Key& key, const Bytes& cert) {
        return write_pem(f(name + ".pem"), "CERTIFICATE", cert) && write_pem(f(name + ".key"), "PRIVATE KEY", key.private_der());
    };
    const Name root{{"CN", "Quillomat Test Root"}};
    const Name ca{{"CN", "Quillomat Test Issuing CA"}};
    const Name local{{"CN", "127.0.0.1"}};
    const Key root_k = Key::generate(KeyType::p256), ca_k = Key::generate(KeyType::p256),
              server_k = Key::generate(KeyType::p256), wrong_k = Key::generate(KeyType::p256),
              untrusted_k = Key::generate(KeyType::p256);
    const ExtensionList leaf{{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "serverAuth"}};
    auto with = [](ExtensionList list, int nid, const std::string& value) {
        list.emplace_back(nid, value);
        return list;
    };
    // The root and untrusted certificates get digitalSignature besides the CA key usages, while
    // the issuing CA's key usage leaves it out.
    const std::string signs = "critical,keyCertSign,cRLSign,digitalSignature";
    ok = files("root", root_k,
               make_certificate(root, root_k, root, root_k, 1,
                                {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, signs}})) &&
         files("ca", ca_k,
               make_certificate(ca, ca_k, root, root_k, 2,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"}})) &&
         files("server", server_k,
               make_certificate(local, server_k, root, root_k, 3, with(leaf, NID_subject_alt_name, "IP:127.0.0.1"))) &&
         files("wrong", wrong_k,
               make_certificate({{"CN", "wrong.example"}}, wrong_k, root, root_k, 4,
                                with(leaf, NID_subject_alt_name, "DNS:wrong.example"))) &&
         files("untrusted", untrusted_k,
               make_certificate(local, untrusted_k, local, untrusted_k, 5,
                                {{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_key_usage, signs}}));
    root_cert = f("root.pem"), root_key = f("root.key");
    ca_cert = f("ca.pem"), ca_key = f("ca.key");
    server_cert = f("server.pem"), server_key = f("server.key");
    wrong_host_cert = f("wrong.pem"), wrong_host_key = f("wrong.key");
    untrusted_cert = f("untrusted.pem"), untrusted_key = f("untrusted.key");
}

}  // namespace testing_support
