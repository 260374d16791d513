// "findPrivateKey": the bundle's certificates chosen and their key found on a
// SoftHSM2 token, through the worker's own session.
#include <gtest/gtest.h>

#include "fault_module.h"
#include "pki.h"
#include "pkcs11worker.h"
#include "test_support.h"
#include "worker_harness.h"

using namespace testing_support;
using pki::KeyType;

namespace {

// Every test creates its token under this label and PIN, and open_session must be given the same
// pair to log in.
const std::string token_label = "keysearch";
const std::string pin = "1234";
// This is the opFailed title the worker uses when the bundle cannot be parsed or holds no end
// entity certificate. It is compared verbatim, so any change to the worker's wording must be
// repeated here.
const std::string bundle_title = "Αποτυχία φόρτωσης πιστοποιητικών";
// This is the opFailed title for failures after the end entity is extracted: an unsupported
// algorithm, a key missing from the token, or unreadable attributes.
const std::string key_title = "Αποτυχία αναζήτησης ιδιωτικού κλειδιού";

// Each row is one key type. The worker's log must report `name`, and the key is put on the token
// under `id` and `label`, which the worker must then copy into key_id and key_label.
struct Kind {
    KeyType type;
    const char* name;  // the log's kind name
    // The IDs differ in length and include 0x00 and 0xFF bytes, so the log's hex and the copied
    // key_id are checked beyond single printable bytes. For example, {0x01, 0xA0, 0xFF} must log
    // as 01a0ff.
    Bytes id;
    // The label also names the chain. The P-521 label is not ASCII, which checks that it reaches
    // the log and key_label byte for byte.
    std::string label;
};

// Every row's ID differs from the other rows and from the decoy IDs 0x99 and 0x98 below, so a
// match by ID can only lead to one key.
const Kind kinds[] = {
    {KeyType::rsa2048, "RSA", {0x01, 0xA0, 0xFF}, "rsa key"},
    {KeyType::p224, "ECDSA", {0x02}, "p224"},
    {KeyType::p256, "ECDSA", {0x03, 0x00}, "p256"},
    {KeyType::p384, "ECDSA", {0x04}, "p384"},
    {KeyType::p521, "ECDSA", {0x05, 0x21}, "Κλειδί P-521"},
};

// opFailed is seen as four strings: the event name, a fixed "3", the title and the message text.
std::vector<std::string> op_failed(const std::string& title, const std::string& text)
{
    return {"opFailed", "3", title, text};
}

// Log entries from the one that starts the step on.
std::vector<std::string> from_step(const std::vector<std::string>& log)
{
    // The scan runs from the end, so when the log holds several searches, the last start marker
    // wins and earlier runs are dropped. Writing `i-- > 0` lets the unsigned index reach 0 without
    // wrapping.
    for (std::size_t i = log.size(); i-- > 0;)
        if (log[i] == "Extracting the end entity certificate")
            return {log.begin() + static_cast<std::ptrdiff_t>(i), log.end()};
    // With no marker the result is empty, so a test that expects steps fails instead of matching
    // stale entries.
    return {};
}

}  // namespace

TEST(KeySearch, FindsTheKeyOfEachKindInAnyBundleForm)
{
    // A fresh token per test keeps keys from other tests out of every search.
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    std::vector<pki::Chain> chains;
    for (const auto& k : kinds) {
        // chains is filled in the same order as kinds, and the loop below reads both by one index.
        chains.push_back(pki::make_chain(k.type, k.label));
        ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, chains.back().ee_key, k.id, k.label), "");
    }
    // A key of another certificate beside them must not be taken.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, pki::Key::shared(KeyType::rsa2048, 3), {0x99}, "other"), "");
    // These two decoys share key types with rows in the table but use an ID and label no row uses.
    // Taking either would change the logged label and key_id.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, pki::Key::shared(KeyType::p256, 3), {0x98}, "other"), "");

    WorkerHarness h;
    // open_session, like put_key_on_token, returns an empty string on success.
    ASSERT_EQ(h.open_session(softhsm_module(), token_label, pin), "");

    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const auto& k = kinds[i];
        const auto& c = chains[i];
        // Each chain is fed as DER and as BER, and both encodings must give the same outcome.
        for (bool ber : {false, true}) {
            SCOPED_TRACE(std::string(k.label) + (ber ? " BER" : " DER"));
            // The end entity comes first and the root before the CA. Position therefore does not
            // match role, yet ca_cert must still come out as c.ca.
            auto order = std::vector<Bytes>{c.ee, c.root, c.ca};
            h.worker.certs.set(ber ? pki::bundle_ber(order) : pki::bundle_der(order));
            // One harness session serves all ten searches, so nothing from one search may leak
            // into the next.
            h.worker.find_key_of_cert();
            EXPECT_EQ(h.take_events(), std::vector<std::string>{"keyFound"});
            std::vector<std::string> expected{
                "Extracting the end entity certificate", "Searching for the private key of the certificate",
                "Found " + std::string(k.name) + " key with Label " + k.label + " and ID " + to_hex_lower(k.id)};
            EXPECT_EQ(from_step(h.log()), expected);
            EXPECT_EQ(h.worker.key_id, k.id);
            EXPECT_EQ(h.worker.key_label, to_bytes(k.label));
            ASSERT_TRUE(h.worker.cert && h.worker.ca_cert);
            EXPECT_EQ(h.worker.cert->encoding, c.ee);
            EXPECT_EQ(h.worker.ca_cert->encoding, c.ca);
            // The stored subject must be the CA's own, not the root's.
            EXPECT_EQ(h.worker.ca_cert->subject_der, pki::subject_der(c.ca));
        }
    }

    // A later bundle without a CA certificate leaves none from the earlier one.
    h.worker.certs.set(pki::bundle_der({chains[0].ee}));
    // This bundle holds the end entity alone.
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"keyFound"});
    // ca_cert must be cleared here rather than kept from the previous P-521 search.
    EXPECT_FALSE(h.worker.ca_cert);
    ASSERT_TRUE(h.worker.cert);
    EXPECT_EQ(h.worker.cert->encoding, chains[0].ee);
}

TEST(KeySearch, EmptyLabelLeavesTwoBlanks)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    auto c = pki::make_chain(KeyType::p256, "Blank");
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, c.ee_key, {0x0A, 0x0B}, ""), "");
    WorkerHarness h;
    ASSERT_EQ(h.open_session(softhsm_module(), token_label, pin), "");
    // A non-empty value set beforehand shows that an empty label overwrites it instead of being
    // skipped.
    h.worker.key_label = to_bytes("before");
    h.worker.certs.set(pki::bundle_der(c.certs()));
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"keyFound"});
    // The empty label leaves two spaces between "Label" and "and", and the ID {0x0A, 0x0B} prints
    // as 0a0b.
    EXPECT_EQ(h.log().back(), "Found ECDSA key with Label  and ID 0a0b");
    EXPECT_TRUE(h.worker.key_label.empty());
}

TEST(KeySearch, FailuresKeepTheKeyAndSearchNothingTheyNeedNot)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    auto c = pki::make_chain(KeyType::p256, "Fail");
    auto lost = pki::make_chain(KeyType::p384, "Lost");  // its key is not on the token
    auto ed = pki::make_chain(KeyType::ed25519, "Edwards");
    auto no_id = pki::make_chain(KeyType::p521, "No ID");  // no identifier ties its halves together
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, c.ee_key, {0x01}, "mine"), "");
    // This key is stored with an empty ID.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, no_id.ee_key, {}, "no id"), "");

    Bytes good = pki::bundle_der(c.certs());
    // The first half of a valid DER bundle, which makes it truncated input.
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    const std::string no_ee_text = "Το αρχείο δεν περιέχει πιστοποιητικό τελικής οντότητας.";
    // This log is shared by every bundle that parses but yields no end entity; the search step is
    // logged before the missing end entity is reported.
    const std::vector<std::string> no_ee_log{"Extracting the end entity certificate",
                                             "Searching for the private key of the certificate",
                                             "The bundle holds no end entity certificate"};
    // Each case gives a bundle, the log tail from_step must return and the exact events. An empty
    // bundle fails before the search step with the parser's text. An end entity issued straight by
    // the root is treated like a bundle with no end entity. The Ed25519 and missing-key cases fail
    // only after the search step starts.
    struct {
        const char* what;
        Bytes bundle;
        std::vector<std::string> log;
        std::vector<std::string> events;
    } cases[] = {
        {"empty",
         {},
         {"Extracting the end entity certificate", "Cert extraction failed"},
         op_failed(bundle_title, "pkcs7: input data is empty")},
        {"root and CA only", pki::bundle_der({c.root, c.ca}), no_ee_log, op_failed(bundle_title, no_ee_text)},
        {"root and an end entity it issued itself",
         pki::bundle_der({c.root, pki::make_certificate(c.ee_name, c.ee_key, c.root_name, c.root_key, 9,
                                                          pki::Extensions::end_entity)}),
         no_ee_log, op_failed(bundle_title, no_ee_text)},
        {"SignedData without certificates", pki::bundle_der({}), no_ee_log, op_failed(bundle_title, no_ee_text)},
        {"Ed25519 end entity",
         pki::bundle_der(ed.certs()),
         {"Extracting the end entity certificate", "Searching for the private key of the certificate",
          "Unsupported public key algorithm"},
         op_failed(key_title, "Δεν υποστηρίζεται ο αλγόριθμος δημοσίου κλειδιού του κλειδιού του πιστοποιητικού.")},
        {"key not on the token",
         pki::bundle_ber(lost.certs()),
         {"Extracting the end entity certificate", "Searching for the private key of the certificate",
          "Private key not found"},
         op_failed(key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ.")},
        {"EC key whose public half has no identifier",
         pki::bundle_der(no_id.certs()),
         {"Extracting the end entity certificate", "Searching for the private key of the certificate",
          "Private key not found"},
         op_failed(key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ.")},
    };

    WorkerHarness h;
    ASSERT_EQ(h.open_session(softhsm_module(), token_label, pin), "");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Markers are set before each case so the checks afterwards show that no failure path
        // writes key_id or key_label.
        h.worker.key_id = {0xEE};
        h.worker.key_label = to_bytes("kept");
        h.worker.certs.set(k.bundle);
        h.worker.find_key_of_cert();
        EXPECT_EQ(h.take_events(), k.events);
        EXPECT_EQ(from_step(h.log()), k.log);
        EXPECT_EQ(h.worker.key_id, Bytes{0xEE});
        EXPECT_EQ(h.worker.key_label, to_bytes("kept"));
    }

    // Malformed bundles: the parser's own text reaches the box, under the bundle title.
    for (const Bytes& bad : {cut, Bytes{0x30}, Bytes{0x04, 0x03, 0x01}, to_bytes("not a bundle at all")}) {
        // The four inputs are a truncated bundle, a lone SEQUENCE tag byte, an OCTET STRING and
        // plain text. Only the shape of the event is checked, because its text comes from the
        // parser.
        h.worker.certs.set(bad);
        h.worker.find_key_of_cert();
        auto events = h.take_events();
        // The four strings are opFailed, the fixed field, the title and the non-empty parser text.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], "opFailed");
        EXPECT_EQ(events[2], bundle_title);
        EXPECT_FALSE(events[3].empty());
        EXPECT_EQ(from_step(h.log()).back(), "Cert extraction failed");
        // The previous loop's last case left cert set, so this checks that both are cleared even
        // when parsing then fails.
        EXPECT_FALSE(h.worker.cert || h.worker.ca_cert) << "both reset before the parse";
    }

    // Still usable after all of that.
    h.worker.certs.set(good);
    // After all those failures the same session still finds the key, and key_id becomes 0x01.
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"keyFound"});
    EXPECT_EQ(h.worker.key_id, Bytes{0x01});

    // After "restart" the released context reaches nothing.
    h.worker.cleanup();
    // After cleanup the search still parses the bundle but reports a missing key rather than some
    // other failure.
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events(), op_failed(key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ."));
}

TEST(KeySearch, TokenFaults)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    auto c = pki::make_chain(KeyType::rsa2048, "Faults");
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, c.ee_key, {0x42}, "faulty"), "");
    // The session is opened through fault.path(), and set_rules makes named module functions
    // return the given PKCS#11 code.
    FaultModule fault;
    fault.use_in_this_process();
    WorkerHarness h;
    ASSERT_EQ(h.open_session(fault.path(), token_label, pin), "");
    h.worker.certs.set(pki::bundle_der(c.certs()));

    const std::vector<std::string> not_found{"Extracting the end entity certificate",
                                             "Searching for the private key of the certificate",
                                             "Private key not found"};
    // Failures of C_FindObjectsInit or C_FindObjects are reported as a key not found. An attribute
    // read failure gets its own log lines, including the code in hex and by name, and its own
    // message.
    struct {
        const char* rule;
        std::vector<std::string> log;
        std::vector<std::string> events;
    } cases[] = {
        {"C_FindObjects CKR_DEVICE_ERROR", not_found,
         op_failed(key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ.")},
        {"C_FindObjectsInit CKR_OPERATION_ACTIVE", not_found,
         op_failed(key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ.")},
        {"C_GetAttributeValue CKR_DEVICE_ERROR",
         {"Extracting the end entity certificate", "Searching for the private key of the certificate",
          "Failed to read the ID and label of the private key", "pkcs11: 0x30: CKR_DEVICE_ERROR"},
         op_failed(key_title, "Δεν ήταν δυνατή η ανάγνωση του αναγνωριστικού και της ετικέτας του ιδιωτικού "
                              "κλειδιού από την ΕΔΔΥ.")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.rule);
        // set_rules replaces the previous set, so each case runs with only its own fault.
        fault.set_rules({k.rule});
        h.worker.key_id = {0xEE};
        h.worker.key_label = to_bytes("kept");
        h.worker.find_key_of_cert();
        EXPECT_EQ(h.take_events(), k.events);
        EXPECT_EQ(from_step(h.log()), k.log);
        EXPECT_EQ(h.worker.key_id, Bytes{0xEE});
        EXPECT_EQ(h.worker.key_label, to_bytes("kept"));
    }

    // A parse failure reaches no module function at all.
    fault.set_rules({});
    // A SEQUENCE header with indefinite length and nothing after it fails to parse.
    h.worker.certs.set({0x30, 0x80});
    // An unchanged trace length afterwards shows that no module function was called.
    auto before = fault.trace().size();
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events().at(0), "opFailed");
    EXPECT_EQ(fault.trace().size(), before);

    // With the rules cleared, the same session finds the key through the fault module, and ID 0x42
    // prints as 42.
    h.worker.certs.set(pki::bundle_der(c.certs()));
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"keyFound"});
    EXPECT_EQ(h.log().back(), "Found RSA key with Label faulty and ID 42");
}

TEST(KeySearch, NoSessionIsAKeyNotFound)
{
    // No "openSession" yet: no context to search with.
    WorkerHarness h;
    // Without open_session the bundle still parses and the search step is reached.
    auto c = pki::make_chain(KeyType::p256, "Nobody");
    h.worker.certs.set(pki::bundle_der(c.certs()));
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events(), op_failed(key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ."));
    EXPECT_EQ(h.log().back(), "Private key not found");
}

TEST(KeySearch, EcKeyByIdentifierMustBeTheOnlyOneAndOnTheCertificatesCurve)
{
    // SoftHSM2 keeps no point on an EC private key, so each of these reaches
    // the private key through the public key that carries the point.
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    auto leftover = pki::make_chain(KeyType::p256, "Leftover");
    auto twice = pki::make_chain(KeyType::p384, "Twice");
    auto good = pki::make_chain(KeyType::p521, "Good");
    const Bytes leftover_id{0x61}, twice_id{0x62}, good_id{0x63};

    // The P-256 pair's private half is gone; a P-384 private key carries its ID.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, leftover.ee_key, leftover_id, "leftover"), "");
    // pkcs11-tool deletes only the private key under that ID, which leaves the P-256 public key on
    // the token.
    auto gone = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token_label, "--login",
                             "--pin", pin, "--delete-object", "--type", "privkey", "--id", to_hex_lower(leftover_id)},
                            "", "", hsm.env());
    ASSERT_EQ(gone.status, 0) << gone.out << gone.err;
    // A P-384 private key now takes the same ID, so that ID leads from the P-256 public key to a
    // private key on the wrong curve.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, pki::Key::shared(KeyType::p384, 5), leftover_id, "p384",
                                    false),
              "");
    // The right private key and a second one of the same curve under one ID.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, twice.ee_key, twice_id, "twice"), "");
    // A second P-384 private key under twice_id gives that ID two candidates.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, pki::Key::shared(KeyType::p384, 6), twice_id, "twin",
                                    false),
              "");
    // Beside them, one that must still be found.
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, good.ee_key, good_id, "good"), "");

    WorkerHarness h;
    ASSERT_EQ(h.open_session(softhsm_module(), token_label, pin), "");
    const std::vector<std::string> not_found{"Extracting the end entity certificate",
                                             "Searching for the private key of the certificate",
                                             "Private key not found"};
    // Both cases must fail: one finds a private key on the wrong curve, the other finds two
    // matches.
    for (const auto* c : {&leftover, &twice}) {
        SCOPED_TRACE(c->ee_name[1].value);
        h.worker.key_id = {0xEE};
        h.worker.key_label = to_bytes("kept");
        h.worker.certs.set(pki::bundle_der(c->certs()));
        h.worker.find_key_of_cert();
        EXPECT_EQ(h.take_events(),
                  op_failed(key_title, "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ."));
        EXPECT_EQ(from_step(h.log()), not_found);
        EXPECT_EQ(h.worker.key_id, Bytes{0xEE});
        EXPECT_EQ(h.worker.key_label, to_bytes("kept"));
    }

    // A single private key on the right curve is still taken.
    h.worker.certs.set(pki::bundle_der(good.certs()));
    // The P-521 key, alone under its ID and on the right curve, is still taken beside the failing
    // ones.
    h.worker.find_key_of_cert();
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"keyFound"});
    EXPECT_EQ(h.worker.key_id, good_id);
    EXPECT_EQ(h.log().back(), "Found ECDSA key with Label good and ID 63");
}
