// The certificate request: the DER writer, the request's encoding checked by
// OpenSSL, the PEM text, "genCSR" and "saveCSR" in the worker, and the whole
// road on SoftHSM2 with openssl and pkcs11-tool as independent judges.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "csr.h"
#include "der_writer.h"
#include "enrolment_server.h"
#include "fault_module.h"
#include "pki.h"
#include "test_support.h"
#include "token_objects.h"
#include "worker_harness.h"

using namespace testing_support;
namespace dw = der_writer;

namespace {

// The title and text that follow "opFailed" and "3" when genCSR fails.
const char* const csr_title = "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού";
const char* const csr_text = "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού.";
// The title and text that follow "opFailed" and "3" when saveCSR fails.
const char* const save_title = "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού";
const char* const save_text = "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού.";

// A key made by OpenSSL in the test, standing in for the token.
struct SoftwareKey {
    EVP_PKEY* pkey = nullptr;
    PublicKey public_key;

    explicit SoftwareKey(const char* curve)
    {
        // A null curve makes a 2048-bit RSA key; otherwise an EC key is made on the named curve.
        pkey = curve ? EVP_EC_gen(curve) : EVP_RSA_gen(2048);
        if (!curve) {
            BIGNUM *n = nullptr, *e = nullptr;
            // The modulus and exponent come out as big-endian magnitudes without leading zero
            // bytes.
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
            Bytes nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
            BN_bn2bin(n, nb.data());
            BN_bn2bin(e, eb.data());
            BN_free(n);
            BN_free(e);
            public_key = RsaPublicKey{nb, eb};
        } else {
            // 200 bytes hold the uncompressed point of every curve used here: P-521's takes 1 + 2
            // × 66 = 133.
            Bytes point(200);
            std::size_t len = 0;
            EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
            // An uncompressed point is 0x04 followed by X and Y of equal length. For P-256 the
            // length is 65, so each coordinate is (65 − 1) / 2 = 32 bytes.
            std::size_t n = (len - 1) / 2;
            // Any curve name other than "P-384" or "P-521" is taken as P-256.
            Curve c = std::string(curve) == "P-384" ? Curve::P384 : std::string(curve) == "P-521" ? Curve::P521
                                                                                                 : Curve::P256;
            public_key = EcPublicKey{c, Bytes(point.begin() + 1, point.begin() + 1 + n),
                                     Bytes(point.begin() + 1 + n, point.begin() + 1 + 2 * n)};
        }
    }
    ~SoftwareKey() { EVP_PKEY_free(pkey); }
    SoftwareKey(const SoftwareKey&) = delete;
    SoftwareKey& operator=(const SoftwareKey&) = delete;

    // The returned signer captures this, so the key must outlive it. When asked is given, it
    // records every digest kind requested, which lets a test see whether signing happened and with
    // which digest.
    SignDigest signer(std::vector<DigestKind>* asked = nullptr)
    {
        return [this, asked](DigestKind kind, const Bytes& digest) -> Result<Bytes> {
            if (asked)
                asked->push_back(kind);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
            EVP_PKEY_sign_init(ctx);
            // For RSA, PKCS#1 v1.5 padding with the signature digest set makes OpenSSL wrap the
            // digest in its DigestInfo before signing. EC keys sign the raw digest.
            if (std::holds_alternative<RsaPublicKey>(public_key)) {
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
                EVP_PKEY_CTX_set_signature_md(ctx, kind == DigestKind::sha384 ? EVP_sha384() : EVP_sha256());
            }
            std::size_t len = 0;
            // The first call with a null buffer gives the largest signature length. The second
            // call sets the actual length, which for ECDSA can be shorter, hence the resize.
            EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
            Bytes sig(len);
            int ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
            EVP_PKEY_CTX_free(ctx);
            if (ok != 1)
                return Error{"software signature failed"};
            sig.resize(len);
            return sig;
        };
    }
};

// The subject's entries as OpenSSL reads them: NID, ASN.1 string type, text.
struct NameEntry {
    int nid;
    int type;
    std::string text;
    bool operator==(const NameEntry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const NameEntry& e) { return o << e.nid << "/" << e.type << "/" << e.text; }

// Returns the subject's entries in the order the request holds them.
std::vector<NameEntry> entries_of(X509_REQ* req)
{
    std::vector<NameEntry> out;
    X509_NAME* name = X509_REQ_get_subject_name(req);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
        out.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), ASN1_STRING_type(s),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<std::size_t>(ASN1_STRING_length(s)))});
    }
    return out;
}

X509_REQ* parse_request(const Bytes& der)
{
    // d2i advances p past what it decoded.
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    // Requiring p to land at the end refuses DER with trailing bytes, so data that parses only as
    // a prefix counts as no request.
    return req && p == der.data() + der.size() ? req : nullptr;
}

// Runs the test in a working directory of its own (each test is a process of its own).
struct InWorkDir {
    TempDir dir;
    std::filesystem::path old = std::filesystem::current_path();
    InWorkDir() { std::filesystem::current_path(dir.path()); }
    // The destructor body restores the old directory before dir is destroyed, so the temporary
    // folder is no longer the current one when it goes.
    ~InWorkDir() { std::filesystem::current_path(old); }
};

}  // namespace

TEST(DerWriter, LengthsIntegersAndIdentifiers)
{
    // The length octets after tag 04. Up to 127 the length is one byte. From 128 on, the first
    // byte is 0x80 plus the count of length bytes: 128 becomes 81 80, 256 becomes 82 01 00, and
    // 65536 becomes 83 01 00 00.
    const std::pair<std::size_t, std::string> lengths[] = {
        {0, "0400"}, {127, "047f"}, {128, "048180"}, {255, "0481ff"}, {256, "04820100"}, {65536, "0483010000"}};
    for (auto [n, head] : lengths) {
        Bytes e = dw::octet_string(Bytes(n, 0x5A));
        // Only the tag and length head is compared; the size check shows the content follows
        // whole.
        EXPECT_EQ(to_hex_lower(Bytes(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(head.size() / 2))), head) << n;
        EXPECT_EQ(e.size(), head.size() / 2 + n);
    }
    // unsigned_integer strips leading zeros and adds one 00 when the top bit would otherwise read
    // as a sign. {0x80} becomes 02 02 00 80 and {0xFF, 0xFF} becomes 02 03 00 ff ff, while an
    // empty or all-zero magnitude encodes zero as 02 01 00.
    const std::pair<Bytes, std::string> integers[] = {
        {{}, "020100"}, {{0, 0}, "020100"}, {{0x7F}, "02017f"}, {{0x80}, "02020080"},
        {{0, 0, 0x01, 0x00}, "02020100"}, {{0xFF, 0xFF}, "020300ffff"},
    };
    for (const auto& [magnitude, hex] : integers)
        EXPECT_EQ(to_hex_lower(dw::unsigned_integer(magnitude)), hex) << to_hex_lower(magnitude);
    EXPECT_EQ(to_hex_lower(dw::small_integer(0)), "020100");
    // small_integer(65537) gives the three bytes 01 00 01 under tag 02.
    EXPECT_EQ(to_hex_lower(dw::small_integer(65537)), "0203010001");
    // The first two arcs share one byte, 40 × 1 + 2 = 0x2a. Larger arcs are cut into 7-bit groups
    // with the high bit set on all but the last, so 840 = 6 × 128 + 72 becomes 86 48.
    EXPECT_EQ(to_hex_lower(dw::oid({1, 2, 840, 10045, 3, 1, 7})), "06082a8648ce3d030107");
    EXPECT_EQ(to_hex_lower(dw::oid({1, 3, 132, 0, 34})), "06052b81040022");
    EXPECT_EQ(to_hex_lower(dw::oid({1, 2, 840, 113549, 1, 1, 11})), "06092a864886f70d01010b");
    EXPECT_EQ(to_hex_lower(dw::oid({2, 5, 4, 5})), "0603550405");
    // A BIT STRING's content starts with its count of unused bits, here 00.
    EXPECT_EQ(to_hex_lower(dw::bit_string({0xAB})), "030200ab");
}

TEST(RequestText, LinesOf64AndNoLineFeedAfterTheEndLine)
{
    // Lines are joined by "\n" with none at the end: 129 characters give two full lines and a
    // third of one character, and empty text stays empty.
    EXPECT_EQ(cut_lines(std::string(64, 'A'), 64), std::string(64, 'A'));
    EXPECT_EQ(cut_lines(std::string(65, 'A'), 64), std::string(64, 'A') + "\nA");
    EXPECT_EQ(cut_lines(std::string(128, 'A'), 64), std::string(64, 'A') + "\n" + std::string(64, 'A'));
    EXPECT_EQ(cut_lines(std::string(129, 'A'), 64), std::string(64, 'A') + "\n" + std::string(64, 'A') + "\nA");
    EXPECT_EQ(cut_lines("", 64), "");

    const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n", end = "\n-----END CERTIFICATE REQUEST-----";
    // The begin line ends in a newline and the end line starts with one, so an empty body leaves
    // an empty line between them.
    EXPECT_EQ(request_pem({}), begin + end) << "an empty request: the first line, an empty line and the end line";
    // 48 bytes are 64 Base64 characters; 49 bytes are 68.
    EXPECT_EQ(request_pem(Bytes(48, 0xFF)), begin + std::string(64, '/') + end);
    // The first 48 bytes make one full line, and the 49th makes "/w==" on a second.
    EXPECT_EQ(request_pem(Bytes(49, 0xFF)), begin + std::string(64, '/') + "\n/w==" + end);
    // 0xFB encodes as "+w==", so the standard Base64 alphabet with '+' and '/' is used.
    EXPECT_EQ(request_pem(Bytes(1, 0xFB)), begin + "+w==" + end);
}

TEST(RequestSubject, PrintableStringWhenItFitsElseUtf8)
{
    // PrintableString takes letters, digits, the blank and ' ( ) + , - . / : = ?, and empty text
    // counts as printable. An underscore, '*', '@', '&', non-ASCII text or a tab falls back to
    // UTF8String.
    const std::pair<const char*, bool> strings[] = {
        {"0123456789abcdef", true}, {"ABC xyz '()+,-./:=?", true}, {"", true},
        {"serial_1", false},        {"a*b", false},                {"a@b", false},
        {"a&b", false},             {"Ελλάδα", false},             {"tab\t", false},
    };
    for (auto [text, printable] : strings) {
        EXPECT_EQ(is_printable_string(text), printable) << '"' << text << '"';
        // The first byte of directory_string is the tag: 0x13 for PrintableString, 0x0C for
        // UTF8String.
        EXPECT_EQ(directory_string(text)[0], printable ? 0x13 : 0x0C) << '"' << text << '"';
    }
    const Bytes cn = dw::set({dw::sequence({dw::oid({2, 5, 4, 3}), dw::printable_string("0123456789abcdef")})});
    // "SN_1" has an underscore, so its value is a UTF8String.
    const Bytes sn = dw::set({dw::sequence({dw::oid({2, 5, 4, 5}), dw::utf8_string("SN_1")})});
    auto joined = [](const Bytes& a, const Bytes& b) {
        Bytes c = a;
        c.insert(c.end(), b.begin(), b.end());
        return dw::element(0x30, c);
    };
    EXPECT_EQ(request_subject("0123456789abcdef", "SN_1"), joined(cn, sn));
    // An empty serial leaves its SET out entirely rather than encoding an empty string.
    EXPECT_EQ(request_subject("0123456789abcdef", ""), dw::element(0x30, cn));
    // With both empty, the subject is the bare SEQUENCE 30 00.
    EXPECT_EQ(request_subject("", ""), (Bytes{0x30, 0x00}));
}

TEST(BuildRequest, OpenSslAcceptsEachKindOfKey)
{
    struct Case {
        const char* curve;
        int signature_nid;
        DigestKind digest;
    };
    // RSA signs with SHA-256, P-256 with ECDSA over SHA-256, and P-384 with ECDSA over SHA-384.
    const Case cases[] = {{nullptr, NID_sha256WithRSAEncryption, DigestKind::sha256},
                          {"P-256", NID_ecdsa_with_SHA256, DigestKind::sha256},
                          {"P-384", NID_ecdsa_with_SHA384, DigestKind::sha384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.curve ? c.curve : "RSA");
        SoftwareKey key(c.curve);
        std::vector<DigestKind> asked;
        auto der = build_request("0123456789abcdef", "A1_b", key.public_key, key.signer(&asked));
        ASSERT_TRUE(der.ok()) << der.error().message;
        // The signer is asked exactly once, with the digest that matches the key.
        EXPECT_EQ(asked, std::vector<DigestKind>{c.digest});
        X509_REQ* req = parse_request(*der);
        ASSERT_NE(req, nullptr);
        // Version 0 is how the first request version is encoded, and the request carries no
        // attributes.
        EXPECT_EQ(X509_REQ_get_version(req), 0);
        EXPECT_EQ(X509_REQ_get_signature_nid(req), c.signature_nid);
        EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
        EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(pub, key.pkey), 1) << "the request carries the key that signed it";
        EXPECT_EQ(X509_REQ_verify(req, pub), 1);
        // The common name fits PrintableString, while "A1_b", with its underscore, is kept as
        // UTF8String.
        EXPECT_EQ(entries_of(req), (std::vector<NameEntry>{{NID_commonName, V_ASN1_PRINTABLESTRING, "0123456789abcdef"},
                                                           {NID_serialNumber, V_ASN1_UTF8STRING, "A1_b"}}));
        // The ECDSA signatures carry no parameters; RSA's carry NULL.
        const X509_ALGOR* alg = nullptr;
        X509_REQ_get0_signature(req, nullptr, &alg);
        int ptype = 0;
        X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
        // The RSA algorithm identifier carries an explicit NULL parameter, while the ECDSA ones
        // omit it.
        EXPECT_EQ(ptype, c.curve ? V_ASN1_UNDEF : V_ASN1_NULL);
        X509_REQ_free(req);
    }

    SoftwareKey p521("P-521");
    // P-521 has a key and a signer but no signature algorithm, so the request is refused.
    EXPECT_FALSE(build_request("cn", "sn", p521.public_key, p521.signer()).ok()) << "no signature algorithm for P-521";
    SoftwareKey p256("P-256");
    auto failing = [](DigestKind, const Bytes&) -> Result<Bytes> { return Error{"token refused"}; };
    // A signer's error comes back with its message unchanged.
    auto refused = build_request("cn", "sn", p256.public_key, failing);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "token refused");
    // An RSA key with an empty modulus is refused.
    EXPECT_FALSE(build_request("cn", "sn", RsaPublicKey{{}, {1, 0, 1}}, p256.signer()).ok()) << "no modulus";
}

// A signature that does not hold over the request makes none, whatever its
// length: another key's, one bit changed, or one of another digest.
TEST(BuildRequest, ASignatureThatDoesNotVerifyMakesNoRequest)
{
    // For RSA and P-256, three signers return a signature that is well formed but does not hold
    // over the request: another key's, the right key's with its last bit flipped, and one over
    // other data.
    for (const char* curve : {static_cast<const char*>(nullptr), "P-256"}) {
        SCOPED_TRACE(curve ? curve : "RSA");
        SoftwareKey key(curve), other(curve);
        auto flipped = [&key](DigestKind kind, const Bytes& digest) -> Result<Bytes> {
            auto sig = key.signer()(kind, digest);
            if (sig.ok())
                sig->back() ^= 0x01;
            return sig;
        };
        auto wrong_digest = [&key](DigestKind, const Bytes& digest) {
            // A real SHA-384 signature over 48 copies of the digest's first byte, so only the
            // signed data is wrong.
            return key.signer()(DigestKind::sha384, Bytes(48, digest[0]));
        };
        const SignDigest signers[] = {other.signer(), flipped, wrong_digest};
        for (const auto& sign : signers) {
            auto der = build_request("cn", "sn", key.public_key, sign);
            ASSERT_FALSE(der.ok());
            // Each one gets the same refusal, so build_request checks its own signature against
            // the public key before it returns a request.
            EXPECT_EQ(der.error().message, "the request's signature does not verify with its own public key");
        }
    }
}

// A serial that OpenSSL's name reader cannot take makes no request, and the
// token is not asked to sign one.
TEST(BuildRequest, ASerialThatIsNotUtf8IsRefusedBeforeSigning)
{
    // The good serials are multi-byte UTF-8 sequences; each bad one breaks UTF-8 in a different
    // way.
    const std::pair<std::string, bool> serials[] = {
        {"\xCE\x95\xCE\x94_1", true},      {"key \xF0\x9F\x94\x91", true}, {"AB\xFF", false},
        {"S\xE9rie", false} /* Latin-1 */, {"\xC0\xAF", false} /* overlong */, {"\xED\xA0\x80", false} /* surrogate */,
        {"\xF4\x90\x80\x80", false},      {"cut \xCE", false},
    };
    SoftwareKey key("P-256");
    for (const auto& [serial, good] : serials) {
        SCOPED_TRACE(to_hex_lower(to_bytes(serial)));
        // What the request's subject would carry, given to OpenSSL's own reader.
        Bytes name = request_subject("", serial);
        const unsigned char* p = name.data();
        X509_NAME* read = d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size()));
        EXPECT_EQ(read != nullptr, good) << "OpenSSL's reader";
        X509_NAME_free(read);

        std::vector<DigestKind> asked;
        auto der = build_request("0123456789abcdef", serial, key.public_key, key.signer(&asked));
        if (!good) {
            // The refusal comes before signing, so the signer is never called.
            EXPECT_TRUE(asked.empty()) << "signed all the same";
            ASSERT_FALSE(der.ok()) << "a request that cannot be read";
            // The message gives the serial's bytes as lowercase hex.
            EXPECT_EQ(der.error().message, "the serial number is not UTF-8 text: " + to_hex_lower(to_bytes(serial)));
            continue;
        }
        ASSERT_TRUE(der.ok()) << der.error().message;
        X509_REQ* req = parse_request(*der);
        ASSERT_NE(req, nullptr);
        // The second entry is the serial, kept as UTF8String byte for byte.
        EXPECT_EQ(entries_of(req)[1], (NameEntry{NID_serialNumber, V_ASN1_UTF8STRING, serial}));
        X509_REQ_free(req);
    }
}

TEST(GenCsrWorker, ASignerThatCannotBeMadeLeavesNoRequest)
{
    WorkerHarness h;
    // A stale request and key id that a failed genCSR must not leave behind.
    h.worker.pkcs10 = "earlier request";
    h.worker.key_id = {1, 2};
    h.worker.lib = "/no/such/module.so";
    // Two ways a signer cannot be made: no public key at all, and a module path that cannot be
    // loaded.
    const std::pair<std::optional<PublicKey>, std::string> cases[] = {
        {std::nullopt, "request signer: no public key to sign for"},
        {RsaPublicKey{{0xC1}, {1, 0, 1}}, "request signer: cannot load the PKCS#11 module /no/such/module.so"},
    };
    std::vector<std::string> expected_log;
    for (const auto& [key, error] : cases) {
        h.worker.pubkey = key;
        h.worker.gen_pkcs10();
        EXPECT_EQ(h.take_events(), (std::vector<std::string>{"opFailed", "3", csr_title, csr_text}));
        EXPECT_EQ(h.worker.pkcs10, "") << "the earlier key's request would go out under the new key's name";
        // Restores the stale request, so the next case starts from the same state.
        h.worker.pkcs10 = "earlier request";
        // Each failure adds three log entries: the start, the failure and the reason.
        expected_log.insert(expected_log.end(), {"Generating CSR", "CSR generation failed", error});
    }
    EXPECT_EQ(h.log(), expected_log);
    // The failed module load leaves worker.pkcs11 empty.
    EXPECT_FALSE(h.worker.pkcs11) << "the worker's own context is untouched";
}

TEST(SaveCsrWorker, WritesTheTextUnderSerialAndKeyId)
{
    InWorkDir cwd;
    WorkerHarness h;
    // The file's path is the serial as a folder and the key id in lowercase hex as the file name.
    h.worker.token_serial = "1f93978dfd8c251a";
    h.worker.key_id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const std::string path = "1f93978dfd8c251a/0123456789abcdef";
    // The shorter second text must replace the longer first one whole, so the file is truncated
    // rather than written over in place.
    for (const char* text : {"-----BEGIN CERTIFICATE REQUEST-----\nfirst, the longer one\n-----END CERTIFICATE REQUEST-----",
                             "second"}) {
        h.worker.pkcs10 = text;
        h.worker.save_csr();
        EXPECT_EQ(h.take_events(), std::vector<std::string>{"csrSaved"});
        EXPECT_EQ(read_file(path), text) << "replaced whole, nothing before or after";
    }
    // The serial's folder is made under the working directory.
    EXPECT_TRUE(std::filesystem::is_directory("1f93978dfd8c251a"));
    // Each save logs one entry and nothing on success.
    EXPECT_EQ(h.log(), std::vector<std::string>(2, "Saving CSR"));
}

TEST(SaveCsrWorker, WhatCannotBeSavedIsReportedAndNothingIsWritten)
{
    InWorkDir cwd;
    WorkerHarness h;
    // A file, an empty folder and a dangling symbolic link to trip the save in different ways.
    write_file("plainfile", "keep");
    std::filesystem::create_directory("existing");
    std::filesystem::create_symlink("nowhere", "dangling");
    struct Case {
        std::string serial;
        Bytes key_id;
        std::string pkcs10;
        std::string reason_start;
    };
    const Bytes id{0xAB, 0xCD};
    // In order, the cases cover: serials that are empty, dot names, or hold '/', '\' or ':', all
    // refused before any folder is made; no request to save; a serial that names a plain file, so
    // opening a path beneath it fails; a dangling link, so the folder cannot be made; and an empty
    // key id, which leaves the file name empty.
    const Case cases[] = {
        {"", id, "text", "the token serial \"\" is not a plain folder name"},
        {".", id, "text", "the token serial \".\" is not a plain folder name"},
        {"..", id, "text", "the token serial \"..\" is not a plain folder name"},
        {"a/b", id, "text", "the token serial \"a/b\" is not a plain folder name"},
        {"a\\b", id, "text", "the token serial \"a\\b\" is not a plain folder name"},
        {"c:x", id, "text", "the token serial \"c:x\" is not a plain folder name"},
        {"existing", id, "", "no certificate request has been generated"},
        {"plainfile", id, "text", "cannot open plainfile/abcd: "},
        {"dangling", id, "text", "cannot make the folder dangling: "},
        {"existing", {}, "text", "cannot open existing/: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        h.worker.token_serial = c.serial;
        h.worker.key_id = c.key_id;
        h.worker.pkcs10 = c.pkcs10;
        // Counts the earlier entries, so each case's own entries can be read after it.
        auto before = h.log().size();
        h.worker.save_csr();
        EXPECT_EQ(h.take_events(), (std::vector<std::string>{"opFailed", "3", save_title, save_text}));
        auto log = h.log();
        ASSERT_EQ(log.size(), before + 3);
        EXPECT_EQ(log[before], "Saving CSR");
        EXPECT_EQ(log[before + 1], "Saving CSR failed");
        // rfind at position 0 is a prefix test, since the system's error text after the colon
        // varies.
        EXPECT_EQ(log[before + 2].rfind(c.reason_start, 0), 0u) << log[before + 2];
    }
    // After every case, the file keeps its text, the folder stays empty and no new name appears in
    // the working directory.
    EXPECT_EQ(read_file("plainfile"), "keep");
    EXPECT_TRUE(std::filesystem::is_empty("existing"));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("."))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "existing", "plainfile"}));
}

namespace {

// The worker logs each request's PEM text whole, so those entries are the requests made, in order.
std::vector<std::string> request_texts(const std::vector<std::string>& log)
{
    std::vector<std::string> out;
    for (const auto& e : log)
        if (e.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0) == 0)
            out.push_back(e);
    return out;
}

// The last word of each "Generating keys" entry is the key id, the same text that names the saved
// file and that pkcs11-tool takes as --id.
std::vector<std::string> generated_ids(const std::vector<std::string>& log)
{
    std::vector<std::string> out;
    for (const auto& e : log)
        if (e.rfind("Generating keys ", 0) == 0)
            out.push_back(e.substr(e.rfind(' ') + 1));
    return out;
}

// The CKA_EC_POINT that pkcs11-tool lists for the public key with this id.
std::string ec_point_listed(const SoftHsm& hsm, const std::string& id)
{
    auto list = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", "road", "--list-objects",
                             "--type", "pubkey"},
                            "", "", hsm.env());
    std::istringstream in(list.out);
    std::string point;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "EC_POINT:")
            point = value;
        else if (key == "ID:" && value == id)
            return point;
    }
    return {};
}

// Returns null when the text holds no request that OpenSSL can read.
X509_REQ* parse_pem_request(const std::string& text)
{
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return req;
}

// Through the driver, from the token search to "saveCSR" for a new P-256 pair,
// on the token "road" whose serial the fault module makes the bytes `hex`.
struct SerialRoad {
    DriverRun run;
    std::optional<std::string> serial;  // as "QSCDFound" carried it
    std::vector<std::string> after_login;
};

SerialRoad serial_road(const SoftHsm& hsm, FaultModule& fault, const std::string& hex, const TempDir& work)
{
    // The rule lets C_GetTokenInfo succeed but rewrites the token's serial and label, so any byte
    // string can reach the worker as a serial.
    fault.set_rules({"C_GetTokenInfo CKR_OK serial=" + hex + " label=road"});
    const std::vector<std::string> lines{"findPKCS11Lib", "findQSCD", "openSession", "0",     "QSCDLogin",
                                         "1234",          "keygen",   "ECDSA",       "P-256", "s",
                                         "genCSR",        "saveCSR"};
    SerialRoad road{run_driver(lines, work.path(), {"--module", fault.path()}, merged_env(hsm.env(), fault.env()),
                               1000),
                    std::nullopt,
                    {}};
    const auto& events = road.run.events;
    // The serial is three places after the label, following the manufacturer and the model. The
    // difference check requires it to be present and is zero when "road" is missing.
    if (auto found = std::find(events.begin(), events.end(), "road"); events.end() - found > 3)
        road.serial = *(found + 3);
    // Everything answered after the login: the keygen, genCSR and saveCSR events.
    if (auto login = std::find(events.begin(), events.end(), "loginSuccess"); login != events.end())
        road.after_login.assign(login + 1, events.end());
    return road;
}

}  // namespace

TEST(CsrOnToken, RequestsForRsaP256AndP384ThatOpensslAccepts)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("road"));
    TempDir work;
    std::vector<std::string> lines{"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin", "1234"};
    // "s" marks a key that may sign.
    lines.insert(lines.end(), {"keygen", "RSA", "2048", "s", "genCSR", "saveCSR"});
    // Twice for one key: the file holds the second request.
    lines.insert(lines.end(), {"keygen", "ECDSA", "P-256", "s", "genCSR", "saveCSR", "genCSR", "saveCSR"});
    lines.insert(lines.end(), {"keygen", "ECDSA", "P-384", "s", "genCSR", "saveCSR"});
    // A key that may not sign: the request cannot be signed.
    lines.insert(lines.end(), {"keygen", "ECDSA", "P-256", "e", "genCSR"});
    // SoftHSM2 is loaded directly here, with no fault module in between.
    auto run = run_driver(lines, work.path(), {"--module", softhsm_module()}, hsm.env(), 4000);
    ASSERT_EQ(run.status, 0) << run.err;

    auto login = std::find(run.events.begin(), run.events.end(), "loginSuccess");
    ASSERT_NE(login, run.events.end());
    // Every key that may sign gets a request and a saved file. The key made with "e" answers
    // keysGenerated and then a genCSR failure.
    EXPECT_EQ(std::vector<std::string>(login + 1, run.events.end()),
              (std::vector<std::string>{"keysGenerated", "csrGenerated", "csrSaved", "keysGenerated", "csrGenerated",
                                        "csrSaved", "csrGenerated", "csrSaved", "keysGenerated", "csrGenerated",
                                        "csrSaved", "keysGenerated", "opFailed", "3", csr_title, csr_text}));
    // The log entry after the failure carries the module's return code name for the refused
    // signature.
    auto failed = std::find(run.log.begin(), run.log.end(), "CSR generation failed");
    ASSERT_NE(failed, run.log.end());
    ASSERT_NE(failed + 1, run.log.end());
    EXPECT_NE((failed + 1)->find("CKR_KEY_FUNCTION_NOT_PERMITTED"), std::string::npos) << *(failed + 1);

    // "QSCDFound", label, manufacturer, model, serial.
    auto found = std::find(run.events.begin(), run.events.end(), "road");
    ASSERT_LT(found + 3, run.events.end());
    const std::string serial = *(found + 3);
    ASSERT_FALSE(serial.empty());
    // Four keys are generated (RSA, P-256, P-384 and the one that may not sign), and four requests
    // are made, two of them for the same P-256 key.
    auto ids = generated_ids(run.log);
    auto texts = request_texts(run.log);
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_EQ(texts.size(), 4u);
    // ECDSA signatures are randomized, so the second request for one key differs from the first.
    EXPECT_NE(texts[1], texts[2]) << "a fresh ECDSA signature each time";

    // The P-256 key's file holds its second request, texts[2], which overwrote the first.
    const std::pair<std::string, std::string> files[] = {{ids[0], texts[0]}, {ids[1], texts[2]}, {ids[2], texts[3]}};
    const int signature_nids[] = {NID_sha256WithRSAEncryption, NID_ecdsa_with_SHA256, NID_ecdsa_with_SHA384};
    for (int i = 0; i < 3; ++i) {
        const auto& [id, text] = files[i];
        SCOPED_TRACE(id);
        const std::string path = work.file(serial + "/" + id);
        const std::string content = read_file(path);
        EXPECT_EQ(content, text);
        // The file is written without carriage returns and without a final line feed, as
        // request_pem makes it.
        EXPECT_EQ(content.find('\r'), std::string::npos);
        ASSERT_FALSE(content.empty());
        EXPECT_NE(content.back(), '\n');

        // openssl checks the request's signature on its own, apart from this program's code.
        auto verify = run_process({"openssl", "req", "-verify", "-noout", "-in", path});
        EXPECT_EQ(verify.status, 0) << verify.err;
        EXPECT_NE((verify.out + verify.err).find("verify OK"), std::string::npos);

        // The request's key against the token's, read by pkcs11-tool.
        auto pem_key = run_process({"openssl", "req", "-pubkey", "-noout", "-in", path});
        // Turns the request's public key into DER SubjectPublicKeyInfo, so it can be compared byte
        // for byte with the object that pkcs11-tool exports.
        auto der_key = run_process({"openssl", "pkey", "-pubin", "-outform", "DER"}, pem_key.out);
        ASSERT_FALSE(der_key.out.empty());
        if (i < 2) {
            const std::string token_key = work.file(id + ".der");
            auto read = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", "road",
                                     "--read-object", "--type", "pubkey", "--id", id, "-o", token_key},
                                    "", "", hsm.env());
            ASSERT_EQ(read.status, 0) << read.err;
            EXPECT_EQ(der_key.out, read_file(token_key));
        } else {
            // This pkcs11-tool cannot export a P-384 key; its listing shows the point.
            auto point = ec_point_listed(hsm, id);
            // The listed point is the DER OCTET STRING, 04 61 followed by 0x61 = 97 bytes (04 + 48
            // + 48), which is 99 bytes or 198 hex digits. The last 97 bytes of the
            // SubjectPublicKeyInfo are that same uncompressed point.
            ASSERT_EQ(point.size(), 2u * 99);
            EXPECT_EQ(point, "0461" + to_hex_lower(Bytes(der_key.out.end() - 97, der_key.out.end())));
        }

        X509_REQ* req = parse_pem_request(content);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(X509_REQ_get_signature_nid(req), signature_nids[i]);
        // The common name is the key id. SoftHSM2's serial fits PrintableString, so it is encoded
        // as one.
        EXPECT_EQ(entries_of(req), (std::vector<NameEntry>{{NID_commonName, V_ASN1_PRINTABLESTRING, id},
                                                           {NID_serialNumber, V_ASN1_PRINTABLESTRING, serial}}));
        X509_REQ_free(req);
    }
    // The key that may not sign never got a file.
    EXPECT_FALSE(std::filesystem::exists(work.file(serial + "/" + ids[3])));
}

// After a request that failed, nothing is left to save or to send, though an
// earlier key's request was made in the same session.
TEST(CsrOnToken, AFailedRequestLeavesNothingToSaveOrSend)
{
    clear_proxy_environment();
    TempDir dir, work;
    TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok);
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("after"));
    // The service would accept a submission and answer an issue call, so an empty request list
    // shows that the worker sent nothing.
    EnrolmentServer server(dir.path(),
                           R"({"/submit_csr.php": {"body": "accepted"},
                               "/ca/v1/issue": {"body": "{\"Success\": false, \"Error\": \"refused\"}"}})",
                           pki.server_cert, pki.server_key);
    ASSERT_TRUE(server.running());

    std::vector<std::string> lines{"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin", "1234"};
    lines.insert(lines.end(), {"keygen", "ECDSA", "P-256", "s", "genCSR"});
    // A key that may not sign: its request cannot be signed.
    lines.insert(lines.end(), {"keygen", "ECDSA", "P-256", "e", "genCSR", "saveCSR", "submitCSR", "auth",
                               "issueCertificate", "alice", "e-code"});
    auto run = run_driver(lines, work.path(),
                          {"--module", softhsm_module(), "--api-host", server.host(), "--api-key", "k3y", "--ca-file",
                           pki.root_cert},
                          hsm.env(), 2000);
    ASSERT_EQ(run.status, 0) << run.err;
    const char* const send_failed = "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.";
    auto login = std::find(run.events.begin(), run.events.end(), "loginSuccess");
    ASSERT_NE(login, run.events.end());
    // The first key's request is made, then the second key's fails. After that, saveCSR, submitCSR
    // and issueCertificate each fail, because the failed genCSR cleared the earlier request.
    EXPECT_EQ(std::vector<std::string>(login + 1, run.events.end()),
              (std::vector<std::string>{"keysGenerated", "csrGenerated", "keysGenerated", "opFailed", "3", csr_title,
                                        csr_text, "opFailed", "3", save_title, save_text, "opFailed", "2",
                                        "Υποβολή CSR", send_failed, "opFailed", "2", "Έκδοση πιστοποιητικού",
                                        send_failed}));
    const std::string none = "no certificate request has been generated";
    // The three refusals give the same reason, each after its own start and failure entries.
    const std::vector<std::string> refusals[] = {
        {"Saving CSR", "Saving CSR failed", none},
        {"Submitting CSR to the legacy RA", "Failed to submit the CSR", none},
        {"Sending certificate request for alice", "Failed to send the certificate request", none},
    };
    for (const auto& entries : refusals)
        EXPECT_NE(std::search(run.log.begin(), run.log.end(), entries.begin(), entries.end()), run.log.end())
            << entries[0];

    EXPECT_TRUE(server.requests().empty()) << "a request reached the service";
    // No folder shows that nothing was saved under the serial.
    for (const auto& e : std::filesystem::directory_iterator(work.path()))
        EXPECT_FALSE(e.is_directory()) << "a request folder was made: " << e.path();
}

// The token's serial goes into the request: one that is not UTF-8 makes none,
// a UTF-8 one that is no PrintableString makes one that openssl reads.
TEST(CsrOnToken, ATokenSerialThatIsNotUtf8MakesNoRequest)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("road"));
    FaultModule fault;
    // The first serial is not UTF-8; the second is UTF-8 but not PrintableString.
    const std::pair<std::string, bool> serials[] = {{"4142ff", false}, {"ce95ce945f31", true}};
    for (const auto& [hex, good] : serials) {
        SCOPED_TRACE(hex);
        // The serial's bytes, which "QSCDFound" and the request must carry unchanged.
        const std::string serial = to_string(pki::hex(hex));
        TempDir work;
        auto [run, found_serial, after] = serial_road(hsm, fault, hex, work);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(found_serial, serial) << "the module gave the token this serial";
        ASSERT_FALSE(after.empty()) << "no login";
        auto ids = generated_ids(run.log);
        ASSERT_EQ(ids.size(), 1u);
        if (!good) {
            // No request is made, and saveCSR then finds nothing to save.
            EXPECT_EQ(after, (std::vector<std::string>{"keysGenerated", "opFailed", "3", csr_title, csr_text, "opFailed",
                                                       "3", save_title, save_text}));
            const std::vector<std::string> refused{"Generating CSR", "CSR generation failed",
                                                   "the serial number is not UTF-8 text: " + hex};
            EXPECT_NE(std::search(run.log.begin(), run.log.end(), refused.begin(), refused.end()), run.log.end());
            // No request text was logged, so nothing was signed.
            EXPECT_TRUE(request_texts(run.log).empty());
            continue;
        }
        EXPECT_EQ(after, (std::vector<std::string>{"keysGenerated", "csrGenerated", "csrSaved"}));
        // Options that print the subject in UTF-8, so the serial's own bytes can be found in the
        // output.
        auto text = run_process({"openssl", "req", "-noout", "-text", "-nameopt", "utf8,sep_multiline",
                                 "-in", work.file(serial + "/" + ids[0])});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("serialNumber=" + serial), std::string::npos) << text.out;
    }
}

// Some middleware pads its token fields with NULs: trailing ones are padding,
// like blanks. Any other NUL or control byte keeps the serial out of a path,
// where the system's calls would cut the name at the first NUL.
TEST(CsrOnToken, NulAndControlBytesInTheTokenSerial)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("road"));
    FaultModule fault;
    struct Case {
        const char* hex;     // the serial's bytes; the module pads them with blanks
        std::string serial;  // as "QSCDFound" and the request carry it
        const char* saved;   // the folder the request is written in, or none
    };
    // Trailing NUL and blank bytes are dropped as padding, so "SER1" and "SER2" are saved under
    // their trimmed names. A NUL or a control byte inside the serial stays in the request but
    // keeps the serial from naming a folder.
    const Case cases[] = {
        // Names a file in the working directory: nothing is written there.
        {"766963 74696d2e747874 000000000000", "victim.txt", nullptr},
        {"5345523100", "SER1", "SER1"},
        {"53455232000020000000", "SER2", "SER2"},
        {"6162006364", std::string("ab\0cd", 5), nullptr},
        {"6162016364", "ab\x01" "cd", nullptr},
        {"61620a6364", "ab\ncd", nullptr},
        {"61627f6364", "ab\x7f" "cd", nullptr},
    };
    for (const auto& c : cases) {
        std::string hex = c.hex;
        // The blanks in the hex are only for reading and are removed before the rule is made.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        SCOPED_TRACE(hex);
        TempDir work;
        // Files that a serial could name: "victim.txt" itself, and "ab", which a name cut at the
        // NUL in "ab\0cd" would reach.
        write_file(work.file("victim.txt"), "keep");
        write_file(work.file("ab"), "keep");
        auto [run, found_serial, after] = serial_road(hsm, fault, hex, work);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(found_serial) << "no serial in \"QSCDFound\"";
        EXPECT_EQ(*found_serial, c.serial);
        ASSERT_FALSE(after.empty()) << "no login";
        auto ids = generated_ids(run.log);
        ASSERT_EQ(ids.size(), 1u);
        auto texts = request_texts(run.log);
        ASSERT_EQ(texts.size(), 1u);
        X509_REQ* req = parse_pem_request(texts[0]);
        ASSERT_NE(req, nullptr);
        auto names = entries_of(req);
        X509_REQ_free(req);
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[1].nid, NID_serialNumber);
        // The request carries the serial even when the serial cannot name a folder.
        EXPECT_EQ(names[1].text, c.serial);

        // Neither file may be changed, whatever the serial.
        EXPECT_EQ(read_file(work.file("victim.txt")), "keep");
        EXPECT_EQ(read_file(work.file("ab")), "keep");
        std::vector<std::string> made;
        for (const auto& e : std::filesystem::directory_iterator(work.path()))
            if (e.is_directory())
                made.push_back(e.path().filename().string());
        if (c.saved) {
            EXPECT_EQ(after, (std::vector<std::string>{"keysGenerated", "csrGenerated", "csrSaved"}));
            // The padded serials make exactly one folder, named by the trimmed serial.
            EXPECT_EQ(made, std::vector<std::string>{c.saved});
            EXPECT_EQ(read_file(work.file(std::string(c.saved) + "/" + ids[0])), texts[0]);
            continue;
        }
        // The request is made, but saving it fails with the save failure's title and text.
        EXPECT_EQ(after, (std::vector<std::string>{"keysGenerated", "csrGenerated", "opFailed", "3", save_title,
                                                   save_text}));
        EXPECT_TRUE(made.empty()) << made.front();
        // "victim.txt" is a plain name whose save fails on the existing file, so only the serials
        // with NUL or control bytes are checked for the folder-name refusal.
        if (c.serial != "victim.txt") {
            const std::vector<std::string> refused{"Saving CSR", "Saving CSR failed",
                                                   "the token serial \"" + c.serial + "\" is not a plain folder name"};
            EXPECT_NE(std::search(run.log.begin(), run.log.end(), refused.begin(), refused.end()), run.log.end());
        }
    }
}
