// Key-pair generation: the pure pieces, the worker without a session, and
// generation on SoftHSM2 through quillomat-driver with the objects read back.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <sstream>

#include "der_writer.h"
#include "ec_point.h"
#include "fault_module.h"
#include "keygen_templates.h"
#include "pki.h"
#include "test_support.h"
#include "token_objects.h"
#include "worker_harness.h"

using namespace testing_support;

namespace {

// Heading that every failed keygen reports in its opFailed event.
const char* const title = "Αποτυχία δημιουργίας κλειδιών";
// Message used when no more specific reason is reported; the faults test shows a specific one for
// CKR_DEVICE_MEMORY.
const char* const generic = "Απέτυχε η δημιουργία των κλειδιών.";

// The generator of a curve, uncompressed, from OpenSSL.
Bytes generator_point(int nid)
{
    // P-521's uncompressed point, 1 + 2 * 66 = 133 bytes, is the largest asked for, so the buffer
    // fits any of them; out is then cut to the n bytes written, for example 65 for P-256.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    Bytes out(1 + 2 * 66);
    std::size_t n = EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                                       out.size(), nullptr);
    EC_GROUP_free(g);
    out.resize(n);
    return out;
}

// Wraps the point in a DER OCTET STRING, the form decode_ec_point and CKA_EC_POINT values take
// here.
Bytes wrapped(const Bytes& point) { return der_writer::octet_string(point); }

// "Generating keys ALG Label L ID HEX": the label and the id of each generation, in order.
struct Generation {
    std::string algorithm, label, id;
};
// Each %Ns reads one whitespace-free word of at most N characters, and entries with fewer than
// three matches are skipped, so only "Generating keys" lines count. For example, "Generating keys
// ECDSA Label 256 ID 0000000000000100" gives {"ECDSA", "256", "0000000000000100"}.
std::vector<Generation> generations(const std::vector<std::string>& log)
{
    std::vector<Generation> out;
    for (const auto& e : log) {
        char alg[32], label[32], id[64];
        if (std::sscanf(e.c_str(), "Generating keys %31s Label %31s ID %63s", alg, label, id) == 3)
            out.push_back({alg, label, id});
    }
    return out;
}

// Always logs in on slot index 0; the default PIN matches the one the tests pass to TokenObjects.
std::vector<std::string> login_lines(const std::string& pin = "1234")
{
    return {"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin", pin};
}

// Events after the discovery and the login.
std::vector<std::string> after_login(const std::vector<std::string>& events)
{
    // Returns everything after the first "loginSuccess"; without a login the list is empty, which
    // fails any expected sequence.
    auto it = std::find(events.begin(), events.end(), "loginSuccess");
    return it == events.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, events.end());
}

// What pkcs11-tool lists as the "Access:" of the private key with this id.
std::string private_key_access(const SoftHsm& hsm, const std::string& token_label, const std::string& id)
{
    // pkcs11-tool prints each attribute as "Name: value". ours records whether the most recent ID:
    // line was this key's, so the next Access: line belongs to it; with no match, the result is
    // empty.
    auto list = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token_label, "--login",
                             "--pin", "1234", "--list-objects", "--type", "privkey"},
                            "", "", hsm.env());
    std::istringstream in(list.out);
    bool ours = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::string value;
        std::getline(words >> std::ws, value);
        if (key == "ID:")
            ours = value == id;
        else if (key == "Access:" && ours)
            return value;
    }
    return {};
}

}  // namespace

TEST(KeygenPieces, LabelIsTheIdentifierAsABigEndianNumber)
{
    // Each 8-byte identifier is read as an unsigned big-endian number written in decimal:
    // {0,0,0,0,0,0,1,0} is 1 * 256 = 256, all 0xFF is 2^64 - 1, and a top byte of 0x80 stays
    // positive.
    const std::pair<Bytes, std::string> table[] = {
        {{0, 0, 0, 0, 0, 0, 1, 0}, "256"},
        {Bytes(8, 0x00), "0"},
        {Bytes(8, 0xFF), "18446744073709551615"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "81985529216486895"},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, "9223372036854775808"},
    };
    for (const auto& [id, label] : table)
        EXPECT_EQ(label_from_id(id), label) << to_hex_lower(id);
}

TEST(KeygenPieces, UsageLettersAndKeySize)
{
    struct Case {
        const char* letters;
        bool e, s, w;
    };
    // Only lower-case e, s and w count, in any order and any number of times; capitals, other
    // letters, spaces and newlines are skipped, so "Ewxs" gives sign and wrap but no encrypt.
    const Case usage[] = {
        {"", false, false, false},   {"ESW", false, false, false}, {"xyz", false, false, false},
        {"s", false, true, false},   {"es", true, true, false},    {"wse", true, true, true},
        {"sssss", false, true, false}, {"Ewxs", false, true, true}, {"e s\nw", true, true, true},
    };
    for (const auto& c : usage) {
        auto u = usage_from_letters(c.letters);
        EXPECT_EQ(u.encrypt, c.e) << '"' << c.letters << '"';
        EXPECT_EQ(u.sign, c.s) << '"' << c.letters << '"';
        EXPECT_EQ(u.wrap, c.w) << '"' << c.letters << '"';
    }

    // Accepts an optional sign followed by decimal digits only and returns 0 for anything else.
    // Surrounding spaces, a fraction, a bare sign or a value beyond long long all give 0, while
    // "0042" gives 42 and "-1" stays -1.
    const std::pair<const char*, long long> sizes[] = {
        {"2048", 2048}, {"+3072", 3072}, {"-1", -1},   {"0042", 42}, {"2048 ", 0},
        {" 2048", 0},   {"20a", 0},      {"", 0},      {"+", 0},     {"-", 0},
        {"2048.0", 0},  {"99999999999999999999", 0},
    };
    for (auto [text, size] : sizes)
        EXPECT_EQ(parse_key_size(text), size) << '"' << text << '"';
}

TEST(EcPointDecoding, OnlyUncompressedPointsOnTheNamedCurve)
{
    const Bytes g256 = generator_point(NID_X9_62_prime256v1);
    const Bytes g384 = generator_point(NID_secp384r1);
    const Bytes g521 = generator_point(NID_secp521r1);
    // 65 = 1 + 2 * 32 and 97 = 1 + 2 * 48: the marker plus both coordinates.
    ASSERT_EQ(g256.size(), 65u);
    ASSERT_EQ(g384.size(), 97u);

    auto ok = decode_ec_point(wrapped(g384), Curve::P384);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->curve, Curve::P384);
    // x is the 48 bytes after the 0x04 marker, y the 48 after that.
    EXPECT_EQ(ok->x, Bytes(g384.begin() + 1, g384.begin() + 49));
    EXPECT_EQ(ok->y, Bytes(g384.begin() + 49, g384.end()));
    auto long_form = decode_ec_point(wrapped(g521), Curve::P521);
    EXPECT_TRUE(long_form.ok()) << "133 bytes take a long-form length";

    // x = 5 lies on P-256; x + p has the same residue but is not below the prime.
    const Bytes y5 = pki::hex("459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc");
    Bytes small{0x04};
    small.insert(small.end(), 31, 0x00);
    small.push_back(0x05);
    small.insert(small.end(), y5.begin(), y5.end());
    EXPECT_TRUE(decode_ec_point(wrapped(small), Curve::P256).ok());
    // Same y, with x + p as the x coordinate; refused below.
    Bytes above{0x04};
    Bytes x_plus_p = pki::hex("ffffffff00000001000000000000000000000001000000000000000000000004");
    above.insert(above.end(), x_plus_p.begin(), x_plus_p.end());
    above.insert(above.end(), y5.begin(), y5.end());

    // Flipping y's lowest bit moves the point off the curve while keeping its form and length.
    Bytes off_curve = g256;
    off_curve.back() ^= 0x01;
    Bytes compressed(g256.begin(), g256.begin() + 33);
    // 33 bytes: x, behind a 0x02 or 0x03 marker that gives y's parity.
    compressed[0] = 0x02 | (g256.back() & 1);
    Bytes trailing = wrapped(g256);
    trailing.push_back(0x00);
    Bytes short_length = wrapped(g256);
    // Byte 1 is the OCTET STRING length; 0x40 (64) is one short of the 65 bytes that follow.
    short_length[1] = 0x40;

    const std::pair<const char*, Bytes> refused[] = {
        {"coordinate above the prime", wrapped(above)},
        {"off the curve", wrapped(off_curve)},
        {"compressed", wrapped(compressed)},
        {"P-384 point on P-256", wrapped(g384)},
        {"not wrapped", g256},
        {"byte after the string", trailing},
        {"length short of the value", short_length},
        {"point at infinity", wrapped(Bytes{0x00})},
        {"empty", Bytes{}},
        {"BIT STRING", der_writer::bit_string(g256)},
    };
    // Each bad encoding is decoded as P-256, so the P-384 generator fails on its curve alone.
    for (const auto& [what, value] : refused)
        EXPECT_FALSE(decode_ec_point(value, Curve::P256).ok()) << what;
}

TEST(KeygenWorker, WithoutASessionTheModuleIsNotCalled)
{
    WorkerHarness h;
    // A released context, as "restart" leaves it, answers like no context at all.
    std::unique_ptr<pkcs11::Module> released = pkcs11::Module::load(softhsm_module());
    ASSERT_NE(released, nullptr);
    // A released module, handed to the worker in the second pass.
    released->release();

    // The first pass has no pkcs11 context and the second a released one; both must fail the same
    // way without the module being called.
    for (bool with_context : {false, true}) {
        if (with_context)
            h.worker.pkcs11 = std::move(released);
        h.worker.pubkey = RsaPublicKey{{0x0B}, {0x03}};
        // A keygen that fails for lack of a session still draws a new 8-byte ID and its decimal
        // label, and drops pubkey.
        Bytes before = h.worker.key_id;
        h.worker.gen_keys("RSA", "2048", "s");
        EXPECT_EQ(h.take_events(), (std::vector<std::string>{"opFailed", "3", title, generic}));
        EXPECT_EQ(h.worker.key_id.size(), 8u);
        EXPECT_NE(h.worker.key_id, before);
        EXPECT_EQ(to_string(h.worker.key_label), label_from_id(h.worker.key_id));
        EXPECT_FALSE(h.worker.pubkey.has_value()) << "the earlier pair's key names no pair now";
    }
    auto log = h.log();
    // Four log entries per attempt, the "Generating keys" line among them, so the ID is drawn
    // before the missing session is noticed.
    ASSERT_EQ(log.size(), 8u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(log[i * 4], "Starting key generation");
        EXPECT_EQ(log[i * 4 + 1].rfind("Generating keys RSA Label ", 0), 0u);
        EXPECT_EQ(log[i * 4 + 2], "Key generation failed");
        EXPECT_EQ(log[i * 4 + 3], "no open session on a token");
    }
}

TEST(KeygenWorker, UnknownAlgorithmStillReplacesIdAndLabel)
{
    WorkerHarness h;
    std::vector<Bytes> ids;
    // Algorithm words match exactly and with case: only "RSA" and "ECDSA" are known, so lower
    // case, "EC", empty and a trailing space all fail.
    for (const char* word : {"rsa", "EC", "", "RSA ", "ecdsa"}) {
        h.worker.pubkey = RsaPublicKey{{0x0B}, {0x03}};
        h.worker.gen_keys(word, "P-256", "s");
        EXPECT_EQ(h.take_events(), (std::vector<std::string>{"opFailed", "3", title, "Άγνωστος αλγόριθμος."})) << word;
        EXPECT_FALSE(h.worker.pubkey.has_value()) << word;
        ASSERT_EQ(h.worker.key_id.size(), 8u);
        EXPECT_EQ(to_string(h.worker.key_label), label_from_id(h.worker.key_id));
        ids.push_back(h.worker.key_id);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    // One log entry per attempt: an unknown algorithm stops before the "Generating keys" line, yet
    // ID and label were already replaced.
    EXPECT_EQ(h.log(), std::vector<std::string>(ids.size(), "Starting key generation"));
}

TEST(KeygenOnToken, RsaWithSignAndP384WithEncryptAndSign)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("keys"));
    TempDir work;
    auto lines = login_lines();
    for (const char* l : {"keygen", "RSA", "2048", "s", "keygen", "ECDSA", "P-384", "es"})
        lines.push_back(l);
    auto run = run_driver(lines, work.path(), {"--module", softhsm_module()}, hsm.env(), 4000);
    ASSERT_EQ(run.status, 0) << run.err;
    // Two keysGenerated events, one for each keygen command.
    EXPECT_EQ(after_login(run.events), (std::vector<std::string>{"keysGenerated", "keysGenerated"}));
    auto gens = generations(run.log);
    ASSERT_EQ(gens.size(), 2u);
    EXPECT_EQ(gens[0].algorithm, "RSA");
    EXPECT_EQ(gens[1].algorithm, "ECDSA");
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "Key generation succeeded"), 2);

    TokenObjects token(softhsm_module(), "keys", "1234");
    ASSERT_TRUE(token.ok());
    struct Expect {
        CK_KEY_TYPE type;
        bool e, s;
        CK_ATTRIBUTE_TYPE secret;
    };
    const Expect expect[] = {{CKK_RSA, false, true, CKA_PRIVATE_EXPONENT}, {CKK_EC, true, true, CKA_VALUE}};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(gens[k].algorithm);
        // 16 hex digits make an 8-byte ID; decoding and re-encoding must give the same text, so
        // the log writes lower case.
        ASSERT_EQ(gens[k].id.size(), 16u);
        EXPECT_EQ(gens[k].id, to_hex_lower(pki::hex(gens[k].id))) << "lower-case hexadecimal";
        const Bytes id = pki::hex(gens[k].id);
        EXPECT_EQ(gens[k].label, label_from_id(id));
        auto pub = token.find(CKO_PUBLIC_KEY, id);
        auto priv = token.find(CKO_PRIVATE_KEY, id);
        ASSERT_EQ(pub.size(), 1u);
        ASSERT_EQ(priv.size(), 1u);

        EXPECT_EQ(token.attribute(pub[0], CKA_LABEL), to_bytes(gens[k].label));
        EXPECT_EQ(token.attribute(priv[0], CKA_LABEL), to_bytes(gens[k].label));
        EXPECT_EQ(token.number(pub[0], CKA_KEY_TYPE), expect[k].type);
        EXPECT_EQ(token.number(priv[0], CKA_KEY_TYPE), expect[k].type);
        // The public half is on the token and not private; CKA_VERIFY_RECOVER is set whatever the
        // letters, and CKA_WRAP is off since neither command asked for w.
        const std::pair<CK_ATTRIBUTE_TYPE, bool> pub_flags[] = {
            {CKA_TOKEN, true},           {CKA_PRIVATE, false},      {CKA_ENCRYPT, expect[k].e},
            {CKA_VERIFY, expect[k].s},   {CKA_WRAP, false},         {CKA_VERIFY_RECOVER, true},
        };
        for (auto [type, value] : pub_flags)
            EXPECT_EQ(token.flag(pub[0], type), value) << "public 0x" << std::hex << type;
        // The private half is private, sensitive and not extractable, while decrypt and sign
        // follow the e and s letters.
        const std::pair<CK_ATTRIBUTE_TYPE, bool> priv_flags[] = {
            {CKA_TOKEN, true},       {CKA_PRIVATE, true},   {CKA_DECRYPT, expect[k].e},   {CKA_SIGN, expect[k].s},
            {CKA_UNWRAP, false},     {CKA_SENSITIVE, true}, {CKA_EXTRACTABLE, false},
        };
        for (auto [type, value] : priv_flags)
            EXPECT_EQ(token.flag(priv[0], type), value) << "private 0x" << std::hex << type;
        // The secret half never leaves the token, not even to the PIN's holder.
        auto secret = token.module().get_attributes(token.session(), priv[0], {expect[k].secret});
        ASSERT_FALSE(secret.ok()) << "the secret half was read out";
        // The module's refusal comes through as "pkcs11: 0x11: CKR_ATTRIBUTE_SENSITIVE".
        EXPECT_EQ(secret.error().message, "pkcs11: 0x11: CKR_ATTRIBUTE_SENSITIVE");
        // pkcs11-tool's own listing agrees, including that the key was generated on the token
        // ("local").
        EXPECT_EQ(private_key_access(hsm, "keys", gens[k].id), "sensitive, always sensitive, never extractable, local");
    }
    auto rsa_pub = token.find(CKO_PUBLIC_KEY, pki::hex(gens[0].id))[0];
    EXPECT_EQ(token.number(rsa_pub, CKA_MODULUS_BITS), 2048u);
    EXPECT_EQ(token.attribute(rsa_pub, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    // 2048 bits is 256 bytes of modulus.
    EXPECT_EQ(token.attribute(rsa_pub, CKA_MODULUS)->size(), 256u);
    auto ec_pub = token.find(CKO_PUBLIC_KEY, pki::hex(gens[1].id))[0];
    EXPECT_EQ(token.attribute(ec_pub, CKA_EC_PARAMS), (Bytes{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}));
    // The stored point must pass the same decoding the driver uses, as a P-384 point with 48-byte
    // coordinates.
    auto point = decode_ec_point(*token.attribute(ec_pub, CKA_EC_POINT), Curve::P384);
    ASSERT_TRUE(point.ok()) << point.error().message;
    EXPECT_EQ(point->x.size(), 48u);
}

TEST(KeygenOnToken, UsageLettersAndRefusedParameters)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("usage"));
    TempDir work;
    struct Case {
        const char* letters;
        bool e, s, w;
    };
    // "xwx" gives wrap alone and "ssee" gives encrypt and sign, since repeats and unknown letters
    // do not matter.
    const Case cases[] = {
        {"", false, false, false}, {"ESW", false, false, false}, {"wse", true, true, true},
        {"ssee", true, true, false}, {"xwx", false, false, true},
    };
    auto lines = login_lines();
    for (const auto& c : cases)
        lines.insert(lines.end(), {"keygen", "ECDSA", "P-256", c.letters});
    // Parameters that give the module an empty curve or a size of 0.
    const char* const empty_curves[] = {"P-521", "p-256", ""};
    for (const char* bad : empty_curves)
        lines.insert(lines.end(), {"keygen", "ECDSA", bad, "s"});
    // With its trailing space, "2048 " parses to size 0, as shown in the parse_key_size cases
    // above.
    lines.insert(lines.end(), {"keygen", "RSA", "2048 ", "s"});
    // The three curves plus that RSA size.
    const std::size_t refusals = std::size(empty_curves) + 1;

    auto run = run_driver(lines, work.path(), {"--module", softhsm_module()}, hsm.env(), 1000);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected(std::size(cases), "keysGenerated");
    for (std::size_t i = 0; i < refusals; ++i)
        expected.insert(expected.end(), {"opFailed", "3", title, generic});
    EXPECT_EQ(after_login(run.events), expected);

    auto gens = generations(run.log);
    // The refused commands also logged "Generating keys", so gens holds the five good generations
    // first, then the four refusals in input order.
    ASSERT_EQ(gens.size(), std::size(cases) + refusals);
    TokenObjects token(softhsm_module(), "usage", "1234");
    ASSERT_TRUE(token.ok());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string("letters \"") + c.letters + "\"");
        auto pub = token.find(CKO_PUBLIC_KEY, pki::hex(gens[i].id));
        auto priv = token.find(CKO_PRIVATE_KEY, pki::hex(gens[i].id));
        ASSERT_EQ(pub.size(), 1u);
        ASSERT_EQ(priv.size(), 1u);
        EXPECT_EQ(token.flag(pub[0], CKA_ENCRYPT), c.e);
        EXPECT_EQ(token.flag(pub[0], CKA_VERIFY), c.s);
        EXPECT_EQ(token.flag(pub[0], CKA_WRAP), c.w);
        EXPECT_EQ(token.flag(priv[0], CKA_DECRYPT), c.e);
        EXPECT_EQ(token.flag(priv[0], CKA_SIGN), c.s);
        EXPECT_EQ(token.flag(priv[0], CKA_UNWRAP), c.w);
        EXPECT_EQ(token.number(pub[0], CKA_KEY_TYPE), CKK_EC);
        EXPECT_EQ(token.attribute(pub[0], CKA_EC_PARAMS),
                  (Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));
    }
    // Each refusal: the two entries, the module's own text, and nothing left on the token.
    for (std::size_t i = std::size(cases); i < gens.size(); ++i) {
        // Finds each refusal's "Generating keys" entry by its ID; the two entries after it must be
        // the failure and the module's own error text.
        auto at = std::find_if(run.log.begin(), run.log.end(), [&](const std::string& e) {
            return e.find("ID " + gens[i].id) != std::string::npos;
        });
        ASSERT_NE(at, run.log.end());
        ASSERT_LT(at + 2, run.log.end());
        EXPECT_EQ(*(at + 1), "Key generation failed");
        EXPECT_EQ((at + 2)->rfind("pkcs11: 0x", 0), 0u) << *(at + 2);
        EXPECT_TRUE(token.find(CKO_PUBLIC_KEY, pki::hex(gens[i].id)).empty());
        EXPECT_TRUE(token.find(CKO_PRIVATE_KEY, pki::hex(gens[i].id)).empty());
    }
}

TEST(KeygenOnToken, RefusalsAndAnUnreadablePublicKey)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("faults"));
    // Call numbers count per function: the first generation is refused, the second makes its pair
    // but its first read-back fails, and the third generation is refused again.
    FaultModule fault;
    // The first C_GetAttributeValue of the run is the read-back after the second generation.
    fault.set_rules({"C_GenerateKeyPair CKR_DEVICE_MEMORY call=1", "C_GetAttributeValue CKR_DEVICE_ERROR call=1",
                     "C_GenerateKeyPair CKR_DEVICE_ERROR call=3"});
    TempDir work;
    auto lines = login_lines();
    for (int i = 0; i < 3; ++i)
        lines.insert(lines.end(), {"keygen", "ECDSA", "P-256", "s"});
    lines.push_back("genCSR");  // no pubkey came out of any of them
    auto run = run_driver(lines, work.path(), {"--module", fault.path()}, merged_env(hsm.env(), fault.env()), 1000);
    ASSERT_EQ(run.status, 0) << run.err;
    // Four 4-event failures and no keysGenerated: the pair made second cannot report its public
    // key, and genCSR finds no public key.
    EXPECT_EQ(after_login(run.events),
              (std::vector<std::string>{
                  "opFailed", "3", title, "Η μνήμη της ΕΔΔΥ έχει εξαντληθεί!",
                  "opFailed", "3", title,
                  "Τα κλειδιά δημιουργήθηκαν στην ΕΔΔΥ, αλλά δεν ήταν δυνατή η ανάγνωση του δημοσίου κλειδιού.",
                  "opFailed", "3", title, generic,
                  "opFailed", "3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού",
                  "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού."}));
    EXPECT_EQ(fault.count("C_GenerateKeyPair"), 3);

    // True when seq appears as consecutive log entries.
    auto has = [&](const std::vector<std::string>& seq) {
        return std::search(run.log.begin(), run.log.end(), seq.begin(), seq.end()) != run.log.end();
    };
    EXPECT_TRUE(has({"Key generation failed", "pkcs11: 0x31: CKR_DEVICE_MEMORY"}));
    EXPECT_TRUE(has({"Key generation succeeded but the public key cannot be read; the key pair stays on the token",
                     "pkcs11: 0x30: CKR_DEVICE_ERROR"}));
    EXPECT_TRUE(has({"Key generation failed", "pkcs11: 0x30: CKR_DEVICE_ERROR"}));
    EXPECT_TRUE(has({"Generating CSR", "CSR generation failed", "request signer: no public key to sign for"}));
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "Key generation succeeded"), 0);

    auto gens = generations(run.log);
    ASSERT_EQ(gens.size(), 3u);
    TokenObjects token(softhsm_module(), "faults", "1234");
    ASSERT_TRUE(token.ok());
    for (int i = 0; i < 3; ++i) {
        std::size_t expected = i == 1 ? 1 : 0;  // only the pair whose key could not be read exists
        EXPECT_EQ(token.find(CKO_PUBLIC_KEY, pki::hex(gens[i].id)).size(), expected) << i;
        EXPECT_EQ(token.find(CKO_PRIVATE_KEY, pki::hex(gens[i].id)).size(), expected) << i;
    }
}

TEST(KeygenOnToken, AnUnreadablePublicKeyLeavesNoEarlierKeyForTheRequest)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("halves"));
    FaultModule fault;
    // Each read-back is two C_GetAttributeValue calls (the size, then the value):
    // the third call of the run is the second generation's.
    fault.set_rules({"C_GetAttributeValue CKR_DEVICE_ERROR call=3"});
    TempDir work;
    auto lines = login_lines();
    // The first pair reads back well and the second does not; the genCSR after them refuses rather
    // than falling back to the first pair.
    lines.insert(lines.end(), {"keygen", "ECDSA", "P-256", "s", "keygen", "ECDSA", "P-256", "s", "genCSR"});
    // A later pair that reads back well is requested for again.
    lines.insert(lines.end(), {"keygen", "RSA", "2048", "s", "genCSR"});
    auto run = run_driver(lines, work.path(), {"--module", fault.path()}, merged_env(hsm.env(), fault.env()), 1000);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(after_login(run.events),
              (std::vector<std::string>{
                  "keysGenerated", "opFailed", "3", title,
                  "Τα κλειδιά δημιουργήθηκαν στην ΕΔΔΥ, αλλά δεν ήταν δυνατή η ανάγνωση του δημοσίου κλειδιού.",
                  "opFailed", "3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού",
                  "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού.", "keysGenerated", "csrGenerated"}));
    const std::vector<std::string> refused{"Generating CSR", "CSR generation failed",
                                           "request signer: no public key to sign for"};
    EXPECT_NE(std::search(run.log.begin(), run.log.end(), refused.begin(), refused.end()), run.log.end());

    // The one request made is the last pair's, named after it.
    auto gens = generations(run.log);
    ASSERT_EQ(gens.size(), 3u);
    // A single log entry holds the whole PEM request, starting with its BEGIN line, and is fed to
    // openssl on standard input.
    auto request = std::find_if(run.log.begin(), run.log.end(), [](const std::string& e) {
        return e.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0) == 0;
    });
    ASSERT_NE(request, run.log.end());
    // sep_multiline prints one name attribute per line, so "CN=" followed by the third pair's hex
    // ID shows the request names that pair.
    auto subject = run_process({"openssl", "req", "-noout", "-subject", "-nameopt", "sep_multiline"}, *request);
    EXPECT_NE(subject.out.find("CN=" + gens[2].id), std::string::npos) << subject.out;
}

// A random source that fails gives no identifier: no pair is made, neither
// under the all-zero one, which every such pair would share, nor under any
// other, and the pair made before stays the one in use.
TEST(KeygenOnToken, AFailedRandomSourceMakesNoPair)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("random"));
    WorkerHarness h;
    ASSERT_EQ(h.open_session(softhsm_module(), "random", "1234"), "");
    h.worker.run_command("keygen", {"ECDSA", "P-256", "s"});
    ASSERT_EQ(h.take_events(), std::vector<std::string>{"keysGenerated"});
    const Bytes id = h.worker.key_id;
    const Bytes label = h.worker.key_label;
    ASSERT_TRUE(h.worker.pubkey.has_value());
    // The x coordinate of the pair made before, kept to show pubkey stays as it was.
    const Bytes point_x = std::get<EcPublicKey>(*h.worker.pubkey).x;

    // The source may fail with the buffer untouched or half written.
    const std::function<bool(Bytes&)> sources[] = {
        [](Bytes&) { return false; },
        [](Bytes& b) {
            b[0] = 0x5A;
            return false;
        },
    };
    // Each failing source is tried with all three algorithm and parameter pairs, six attempts in
    // all.
    const std::pair<const char*, const char*> keygens[] = {{"RSA", "2048"}, {"ECDSA", "P-256"}, {"ECDSA", "P-384"}};
    // Discards the entries logged so far, so each later new_log returns one attempt's three
    // entries.
    h.new_log();
    for (const auto& source : sources) {
        for (auto [algorithm, parameter] : keygens) {
            SCOPED_TRACE(algorithm);
            h.worker.random_bytes = source;
            h.worker.run_command("keygen", {algorithm, parameter, "s"});
            EXPECT_EQ(h.take_events(), (std::vector<std::string>{"opFailed", "3", title, generic}));
            EXPECT_EQ(h.new_log(), (std::vector<std::string>{"Starting key generation", "Key generation failed",
                                                             "the random source gave no key identifier"}));
            // Unlike a missing session or an unknown algorithm, a failed source leaves ID, label
            // and pubkey as they were.
            EXPECT_EQ(h.worker.key_id, id);
            EXPECT_EQ(h.worker.key_label, label);
            ASSERT_TRUE(h.worker.pubkey.has_value());
            EXPECT_EQ(std::get<EcPublicKey>(*h.worker.pubkey).x, point_x);
        }
    }

    auto& m = *h.worker.pkcs11;
    // Counts every key of each class on the token; exactly one shows none of the six failed
    // attempts left a key behind.
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        pkcs11::AttributeTemplate t;
        t.add_ulong(CKA_CLASS, cls);
        auto keys = m.find(h.worker.session, t, 16);
        ASSERT_TRUE(keys.ok());
        EXPECT_EQ(keys->size(), 1u) << "class " << cls << ": only the pair made before";
    }
    // A source that works again makes pairs again.
    h.worker.random_bytes = nullptr;
    // With random_bytes cleared, the next keygen succeeds and draws a new ID.
    h.worker.run_command("keygen", {"ECDSA", "P-256", "s"});
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"keysGenerated"});
    EXPECT_NE(h.worker.key_id, id);
}
