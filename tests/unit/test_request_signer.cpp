// The request signer on SoftHSM2: it finds the key by its public half, signs
// beside the worker's logged-in session and leaves that session as it was.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "csr.h"
#include "ec_point.h"
#include "fault_module.h"
#include "request_signer.h"
#include "pki.h"
#include "test_support.h"
#include "token_objects.h"

using namespace testing_support;

namespace {

// A token key pair made on the worker's side, a logged-in read-write session;
// its public key as the signer is given it.
std::optional<PublicKey> generate(TokenObjects& worker, bool rsa, Curve curve = Curve::P256,
                                  bool always_authenticate = false, Bytes id = {0x51, 0x52})
{
    pkcs11::AttributeTemplate pub, priv;
    pub.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY).add_bool(CKA_TOKEN, true).add_bool(CKA_VERIFY, true).add_bytes(CKA_ID, id);
    priv.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bool(CKA_TOKEN, true).add_bool(CKA_PRIVATE, true)
        .add_bool(CKA_SIGN, true).add_bytes(CKA_ID, id);
    // The private key is marked always-authenticate only when asked, so tests can compare both
    // kinds.
    if (always_authenticate)
        priv.add_bool(CKA_ALWAYS_AUTHENTICATE, true);
    // RSA pairs are 1024 bits with exponent bytes 01 00 01. EC pairs take their curve from the
    // public template.
    if (rsa)
        pub.add_ulong(CKA_MODULUS_BITS, 1024).add_bytes(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
    else
        pub.add_bytes(CKA_EC_PARAMS, curve_params(curve));
    auto pair = worker.module().generate_key_pair(worker.session(),
                                                  rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, pub, priv);
    if (!pair.ok())
        return std::nullopt;
    // The public half is read back from the token, as a modulus or as an EC point decoded for the
    // curve. Any failure gives nullopt.
    auto v = worker.attribute(pair->first, rsa ? CKA_MODULUS : CKA_EC_POINT);
    if (!v)
        return std::nullopt;
    // The exponent is the same bytes given to generation, not read back.
    if (rsa)
        return RsaPublicKey{*v, {1, 0, 1}};
    auto ec = decode_ec_point(*v, curve);
    return ec.ok() ? std::optional<PublicKey>(*ec) : std::nullopt;
}

// Private objects are visible only while the token is logged in.
bool logged_in(TokenObjects& worker)
{
    pkcs11::AttributeTemplate t;
    // Searches for at most one private key. Finding one means the session is logged in.
    t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    auto found = worker.module().find(worker.session(), t, 1);
    return found.ok() && !found->empty();
}

Bytes digest(DigestKind kind, const std::string& text)
{
    // Sized for any digest, then cut to the length EVP_Digest reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &n, kind == DigestKind::sha384 ? EVP_sha384() : EVP_sha256(),
               nullptr);
    out.resize(n);
    return out;
}

// Verifies with OpenSSL alone: the key from its SubjectPublicKeyInfo.
bool verifies(const PublicKey& key, DigestKind kind, const Bytes& dgst, const Bytes& signature)
{
    auto spki = subject_public_key_info(key);
    if (!spki.ok())
        return false;
    const unsigned char* p = spki->data();
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
    // If the key does not decode, ctx stays null and verification is false. Both free calls below
    // accept null.
    EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
    // The digest is verified as given, so RSA needs PKCS#1 padding and the digest type set. EC
    // verifies the DER signature over the raw digest.
    if (ok && std::holds_alternative<RsaPublicKey>(key))
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, kind == DigestKind::sha384 ? EVP_sha384() : EVP_sha256()) == 1;
    ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), dgst.data(), dgst.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

int count_of(const std::vector<std::string>& trace, const std::string& function)
{
    // Counts lines starting with the function name followed by a space. The space keeps
    // "C_SignInit" lines out of a count for "C_Sign".
    return static_cast<int>(std::count_if(trace.begin(), trace.end(),
                                          [&](const std::string& l) { return l.rfind(function + " ", 0) == 0; }));
}

}  // namespace

TEST(RequestSignerPieces, DigestInfoAndEcdsaReencoding)
{
    const Bytes d256(32, 0xAA), d384(48, 0xBB);
    Bytes prefix256 = pki::hex("3031300d060960864801650304020105000420");
    Bytes prefix384 = pki::hex("3041300d060960864801650304020205000430");
    prefix256.insert(prefix256.end(), d256.begin(), d256.end());
    prefix384.insert(prefix384.end(), d384.begin(), d384.end());
    // digest_info is the fixed prefix for the digest type followed by the digest itself.
    EXPECT_EQ(digest_info(DigestKind::sha256, d256), prefix256);
    EXPECT_EQ(digest_info(DigestKind::sha384, d384), prefix384);

    // r with its top bit set takes a zero byte; s with leading zeros loses them.
    Bytes raw(64, 0x00);
    raw[0] = 0x80;
    raw[31] = 0x01;
    raw[62] = 0x7F;
    raw[63] = 0x02;
    // r keeps its 32 bytes behind a zero (02 21), since its top bit is set. s drops its 30 leading
    // zero bytes (02 02 7f 02). The total is 35 + 4 = 0x27 bytes.
    Bytes expected = pki::hex("3027022100800000000000000000000000000000000000000000000000000000000000000102027f02");
    auto der = ecdsa_der_signature(raw);
    ASSERT_TRUE(der.ok());
    EXPECT_EQ(to_hex_lower(*der), to_hex_lower(expected));
    // An odd-length or empty raw signature cannot split into r and s, and is refused.
    EXPECT_FALSE(ecdsa_der_signature(Bytes(63, 1)).ok());
    EXPECT_FALSE(ecdsa_der_signature({}).ok());
}

TEST(RequestSigner, SignsBesideTheWorkersSessionAndClosesOnlyItsOwn)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("sign"));
    FaultModule fault;
    fault.use_in_this_process();
    // The worker holds a logged-in read-write session for the whole test, through the same fault
    // module the signer loads.
    TokenObjects worker(fault.path(), "sign", "1234");
    auto rsa = generate(worker, true, Curve::P256, false, {1});
    auto p256 = generate(worker, false, Curve::P256, false, {2});
    auto p384 = generate(worker, false, Curve::P384, false, {3});
    ASSERT_TRUE(rsa && p256 && p384);
    ASSERT_TRUE(logged_in(worker));

    const std::pair<const std::optional<PublicKey>*, DigestKind> keys[] = {
        {&rsa, DigestKind::sha256}, {&p256, DigestKind::sha256}, {&p384, DigestKind::sha384}, {&rsa, DigestKind::sha384}};
    for (auto [key, kind] : keys) {
        // Trace lines recorded from here on belong to this signer.
        auto before = fault.trace().size();
        {
            // The module is initialized and logged in already: both answers count as success.
            auto signer = RequestSigner::make(fault.path(), "sign", "1234", *key);
            ASSERT_TRUE(signer.ok()) << signer.error().message;
            Bytes d = digest(kind, "body");
            auto sig = (*signer)->sign(kind, d);
            ASSERT_TRUE(sig.ok()) << sig.error().message;
            EXPECT_TRUE(verifies(**key, kind, d, *sig));
            // A digest one byte too long is refused by sign().
            EXPECT_FALSE((*signer)->sign(kind, Bytes(d.size() + 1, 0)).ok()) << "a digest of the wrong size";
        }
        auto trace = fault.trace();
        std::vector<std::string> mine(trace.begin() + static_cast<std::ptrdiff_t>(before), trace.end());
        // The signer's initialize gets already-initialized, and its login gets 0x100. It goes on
        // anyway.
        EXPECT_NE(std::find(mine.begin(), mine.end(), "C_Initialize 0x191"), mine.end());
        EXPECT_NE(std::find(mine.begin(), mine.end(), "C_Login 0x100"), mine.end());
        // The signer opens and closes exactly one session of its own. It neither logs out nor
        // finalizes, which leaves the worker's login and the library's state alone.
        EXPECT_EQ(count_of(mine, "C_OpenSession"), 1);
        EXPECT_EQ(count_of(mine, "C_CloseSession"), 1);
        EXPECT_EQ(count_of(mine, "C_Logout"), 0);
        EXPECT_EQ(count_of(mine, "C_Finalize"), 0);
        EXPECT_TRUE(logged_in(worker)) << "the worker's session is still logged in";
    }
}

TEST(RequestSigner, RefusalsAreErrorsAndLeaveNoSessionOpen)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("key"));
    // The second token's label is a prefix of the first, and "k" is a prefix of both, so a label
    // must match exactly.
    ASSERT_TRUE(hsm.init_token("ke"));
    FaultModule fault;
    fault.use_in_this_process();
    std::optional<PublicKey> key, other;
    {
        TokenObjects setup(fault.path(), "key", "1234");
        key = generate(setup, false);
        other = generate(setup, false, Curve::P256, false, {0x99});
        ASSERT_TRUE(key && other);
        pkcs11::AttributeTemplate t;
        t.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY).add_bytes(CKA_ID, {0x99});
        auto priv = setup.module().find(setup.session(), t, 1);
        ASSERT_TRUE(priv.ok() && priv->size() == 1);
        // other keeps its public key but loses its private key, and setup logs out before closing.
        ASSERT_TRUE(setup.module().destroy_object(setup.session(), priv->front()).ok());
        (void)setup.module().logout(setup.session());
    }
    // Moving to P-384 and padding both coordinates to 48 bytes makes a public key that no object
    // on the token carries.
    EcPublicKey absent = std::get<EcPublicKey>(*key);
    absent.curve = Curve::P384;
    absent.x.insert(absent.x.begin(), 16, 0x00);
    absent.y.insert(absent.y.begin(), 16, 0x00);

    struct Case {
        const char* what;
        std::string module, label, pin;
        std::optional<PublicKey> key;
        const char* error_part;
    };
    const Case cases[] = {
        {"no public key", fault.path(), "key", "1234", std::nullopt, "no public key"},
        {"module not loadable", "/no/such/module.so", "key", "1234", key, "cannot load"},
        {"label only a prefix", fault.path(), "k", "1234", key, "no token labelled \"k\""},
        {"wrong PIN", fault.path(), "key", "0000", key, "CKR_PIN_INCORRECT"},
        {"key on another token", fault.path(), "ke", "1234", key, "public key is not on the token"},
        {"key not on the token", fault.path(), "key", "1234", absent, "public key is not on the token"},
        {"private key gone", fault.path(), "key", "1234", other, "no private key carries"},
    };
    for (const auto& c : cases) {
        auto before = fault.trace().size();
        auto signer = RequestSigner::make(c.module, c.label, c.pin, c.key);
        ASSERT_FALSE(signer.ok()) << c.what;
        // Every error message starts with "request signer: ".
        EXPECT_EQ(signer.error().message.rfind("request signer: ", 0), 0u) << signer.error().message;
        EXPECT_NE(signer.error().message.find(c.error_part), std::string::npos) << c.what << ": " << signer.error().message;
        auto trace = fault.trace();
        std::vector<std::string> mine(trace.begin() + static_cast<std::ptrdiff_t>(before), trace.end());
        // Even on failure, every session the signer opened is closed, and it calls neither logout
        // nor finalize.
        EXPECT_EQ(count_of(mine, "C_OpenSession"), count_of(mine, "C_CloseSession")) << c.what;
        EXPECT_EQ(count_of(mine, "C_Logout") + count_of(mine, "C_Finalize"), 0) << c.what;
    }

    // A slot whose information cannot be read before the match ends the search.
    fault.set_rules({"C_GetTokenInfo CKR_DEVICE_REMOVED"});
    auto unreadable = RequestSigner::make(fault.path(), "key", "1234", key);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_NE(unreadable.error().message.find("CKR_DEVICE_REMOVED"), std::string::npos);
    // An initialize failure other than already-initialized ends make with the module's code in the
    // message.
    fault.set_rules({"C_Initialize CKR_GENERAL_ERROR"});
    auto uninitialized = RequestSigner::make(fault.path(), "key", "1234", key);
    ASSERT_FALSE(uninitialized.ok());
    EXPECT_NE(uninitialized.error().message.find("CKR_GENERAL_ERROR"), std::string::npos);
}

TEST(RequestSigner, AlwaysAuthenticateAttribute)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("auth"));
    FaultModule fault;
    fault.use_in_this_process();
    TokenObjects worker(fault.path(), "auth", "1234");
    auto plain = generate(worker, false, Curve::P256, false, {1});
    auto always = generate(worker, false, Curve::P256, true, {2});
    ASSERT_TRUE(plain && always);
    const Bytes d = digest(DigestKind::sha256, "x");

    // The signer reads CKA_ID (two calls) and then CKA_ALWAYS_AUTHENTICATE (the third).
    auto third_read = [&](const char* code) {
        // The rule aims at the third C_GetAttributeValue from now, which counts on the signer
        // making exactly three reads as the comment above says.
        return "C_GetAttributeValue " + std::string(code) + " call=" +
               std::to_string(fault.count("C_GetAttributeValue") + 3);
    };
    fault.set_rules({third_read("CKR_ATTRIBUTE_TYPE_INVALID")});
    {
        auto signer = RequestSigner::make(fault.path(), "auth", "1234", plain);
        // CKR_ATTRIBUTE_TYPE_INVALID on that read is treated as not set, so make succeeds and
        // signing works.
        ASSERT_TRUE(signer.ok()) << "an unknown attribute counts as false: " << signer.error().message;
        EXPECT_TRUE((*signer)->sign(DigestKind::sha256, d).ok());
    }
    fault.set_rules({third_read("CKR_DEVICE_ERROR")});
    auto refused = RequestSigner::make(fault.path(), "auth", "1234", plain);
    ASSERT_FALSE(refused.ok());
    // Any other error on that read refuses the signer, and the message names the attribute.
    EXPECT_NE(refused.error().message.find("CKA_ALWAYS_AUTHENTICATE"), std::string::npos);
    fault.set_rules({});

    // Set: the PIN once more for the operation itself, and no logout, which
    // would void the key's handle and the worker's login.
    auto signer = RequestSigner::make(fault.path(), "auth", "1234", always);
    ASSERT_TRUE(signer.ok()) << signer.error().message;
    for (int round = 0; round < 2; ++round) {
        auto before = fault.trace().size();
        auto sig = (*signer)->sign(DigestKind::sha256, d);
        ASSERT_TRUE(sig.ok()) << sig.error().message;
        EXPECT_TRUE(verifies(*always, DigestKind::sha256, d, *sig));
        auto trace = fault.trace();
        std::vector<std::string> calls(trace.begin() + static_cast<std::ptrdiff_t>(before), trace.end());
        // Each signature repeats the login for the operation itself, between C_SignInit and two
        // C_Sign calls, all returning 0. The second round shows the extra login is needed every
        // time.
        EXPECT_EQ(calls, (std::vector<std::string>{"C_SignInit 0x0", "C_Login 0x0", "C_Sign 0x0", "C_Sign 0x0"}));
    }
    // After both rounds, the worker's session is still logged in.
    EXPECT_TRUE(logged_in(worker));
}
