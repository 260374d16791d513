// The whole import road through quillomat-driver on SoftHSM2, as the window
// walks it: discovery, session, login, key search and import.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cert_templates.h"
#include "child_process.h"
#include "fault_module.h"
#include "pki.h"
#include "pkcs11_module.h"
#include "test_support.h"

using namespace testing_support;
using pki::KeyType;

namespace {

const std::string token_label = "road token";
const std::string pin = "4321";
constexpr int idle_ms = 1000;  // room for slow sanitizer builds

// Driver input for the whole road, one command or argument per line: the "@bundle" line names the
// file to import, openSession takes the slot index on the line after it, and QSCDLogin takes the
// PIN on the line after it.
std::vector<std::string> road(const std::string& bundle_path, std::size_t index)
{
    return {"@bundle " + bundle_path, "findPKCS11Lib", "findQSCD", "openSession", std::to_string(index),
            "QSCDLogin",              pin,             "findPrivateKey", "importCertificate"};
}

// The events after the discovery's.
std::vector<std::string> after_discovery(const std::vector<std::string>& events)
{
    // Skips one event for each "pkcs11libsFound" and five for each "QSCDFound", the marker plus
    // the four lines that follow it. For example, {"pkcs11libsFound", "QSCDFound", a, b, c, d,
    // "sessionOpened"} moves i from 0 to 1 to 6 and returns {"sessionOpened"}.
    std::size_t i = 0;
    while (i < events.size() && (events[i] == "pkcs11libsFound" || events[i] == "QSCDFound"))
        i += events[i] == "QSCDFound" ? 5 : 1;
    // A "QSCDFound" among the last four events pushes i past the end; min clamps it, so the result
    // is empty instead of a range starting beyond end().
    return {events.begin() + static_cast<std::ptrdiff_t>(std::min(i, events.size())), events.end()};
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
    // Matches whole entries only: a log line must equal s exactly, not merely contain it.
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Certificate objects on the token that match the template, read in this process.
std::vector<Bytes> cert_values(pkcs11::AttributeTemplate t, const std::string& label = token_label)
{
    std::vector<Bytes> out;
    // Loads and initializes its own copy of the SoftHSM2 module and finalizes it before returning,
    // so each call stands alone; if loading or initializing fails, the result is empty and a
    // caller's size assertion fails.
    auto m = pkcs11::Module::load(softhsm_module());
    if (!m || !m->initialize().ok())
        return out;
    for (auto s : m->slot_list()) {
        // Searches only slots whose token info can be read and whose label matches; with one token
        // per label, one slot is searched.
        auto info = m->token_info(s);
        if (!info.ok() || info->label != label)
            continue;
        CK_SESSION_HANDLE h = 0;
        // Opens the session without CKF_RW_SESSION, so it only reads; if opening fails, the scan
        // stops and out keeps what earlier slots gave.
        if (!m->open_session(s, CKF_SERIAL_SESSION, h).ok())
            break;
        // At most 64 handles come back, and a failed find counts as no objects at all.
        auto found = m->find(h, t, 64);
        for (auto o : found.ok() ? *found : std::vector<CK_OBJECT_HANDLE>{}) {
            // Reads only CKA_VALUE, the certificate's encoding, so callers compare whole
            // certificate bytes against the chain's.
            auto v = m->get_attributes(h, o, {CKA_VALUE});
            if (v.ok())
                out.push_back(v->at(0));
        }
        (void)m->close_session(h);
    }
    (void)m->finalize();
    return out;
}

}  // namespace

TEST(ImportRoad, RsaAndEcBundlesInDerAndBer)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    // Each road gives the key's type, whether its bundle is written in BER, the key's CKA_ID and
    // CKA_LABEL, and the kind word the driver logs for it. The fourth road repeats the first one's
    // ID and label, so it imports onto a key that already carries that certificate.
    struct Road {
        KeyType type;
        bool ber;
        Bytes id;
        std::string label;
        const char* kind;
    } roads[] = {
        {KeyType::rsa2048, false, {0x0D, 0xE0}, "rsa der", "RSA"},
        {KeyType::p256, true, {0xB0, 0x01}, "p256 ber", "ECDSA"},
        {KeyType::p521, false, {0x52, 0x10}, "p521 der", "ECDSA"},
        {KeyType::rsa2048, true, {0x0D, 0xE0}, "rsa der", "RSA"},  // the first chain again, now in BER
    };
    TempDir work;
    std::vector<pki::Chain> chains;
    // Only the first three roads put a key on the token.
    for (std::size_t i = 0; i < 3; ++i) {
        chains.push_back(pki::make_chain(roads[i].type, roads[i].label));
        ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, chains[i].ee_key, roads[i].id, roads[i].label), "");
    }
    // The fourth road imports chains[0] again, whose key is already on the token.
    chains.push_back(chains[0]);
    // token_index gives the slot index that the driver's openSession line must name for this
    // token.
    auto index = pki::token_index(softhsm_module(), token_label);
    ASSERT_TRUE(index);

    for (std::size_t i = 0; i < std::size(roads); ++i) {
        const auto& r = roads[i];
        SCOPED_TRACE(r.label + (r.ber ? " BER" : " DER"));
        const auto& c = chains[i];
        std::string path = work.file("bundle" + std::to_string(i) + ".p7b");
        // The BER bundle lists CA, root, end entity and the DER one lists end entity, CA, root, so
        // the two formats present the certificates in different orders.
        write_file(path, to_string(r.ber ? pki::bundle_ber({c.ca, c.root, c.ee}) : pki::bundle_der({c.ee, c.ca, c.root})));
        auto run = run_driver(road(path, *index), work.path(), {"--module", softhsm_module()}, hsm.env(), idle_ms);
        EXPECT_EQ(run.status, 0) << run.err;
        // Exactly these four events must follow discovery, with no opFailed between them.
        EXPECT_EQ(after_discovery(run.events),
                  (std::vector<std::string>{"sessionOpened", "loginSuccess", "keyFound", "certsImported"}))
            << run.err;
        // For example, the first road expects "Found RSA key with Label rsa der and ID 0de0", with
        // the ID in lower-case hex.
        EXPECT_TRUE(contains(run.log, "Found " + std::string(r.kind) + " key with Label " + r.label + " and ID " +
                                          to_hex_lower(r.id)))
            << run.err;
        EXPECT_TRUE(contains(run.log, "All certificates have been successfully imported"));

        // Exactly one certificate must sit under the key's ID; for the fourth road this shows the
        // re-import left a single copy rather than adding a second.
        auto ee = cert_values(cert_by_id_template(r.id));
        ASSERT_EQ(ee.size(), 1u);
        EXPECT_EQ(ee[0], c.ee);
        // Looks up the CA by subject; a single match after the fourth road too means a CA already
        // on the token was not written again.
        auto ca = cert_values(cert_by_subject_template(pki::subject_der(c.ca)));
        ASSERT_EQ(ca.size(), 1u);
        EXPECT_EQ(ca[0], c.ca);
    }
}

TEST(ImportRoad, MalformedBundlesFailWithTheBundleTitle)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    auto c = pki::make_chain(KeyType::p256, "Bad");
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, c.ee_key, {0x01}, "bad"), "");
    auto index = pki::token_index(softhsm_module(), token_label);
    ASSERT_TRUE(index);

    // A valid BER bundle of the chain, used only to be cut 40 bytes short below.
    Bytes good = pki::bundle_ber(c.certs());
    Bytes deep;
    // 200000 copies of a SEQUENCE tag with an indefinite length give 400000 bytes, nested 200000
    // deep and never closed.
    for (int i = 0; i < 200000; ++i)
        deep.insert(deep.end(), {0x30, 0x80});
    struct {
        const char* what;
        Bytes bundle;
    } cases[] = {
        {"cut short", Bytes(good.begin(), good.end() - 40)},
        {"nested far too deep", deep},
    };
    TempDir work;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::string path = work.file("bad.p7b");
        write_file(path, to_string(k.bundle));
        auto run = run_driver(road(path, *index), work.path(), {"--module", softhsm_module()}, hsm.env(), idle_ms);
        // Status 0 even though both steps fail: the driver reports a bad bundle through events and
        // carries on to the end of its input.
        EXPECT_EQ(run.status, 0) << run.err;
        auto events = after_discovery(run.events);
        // Ten events: sessionOpened and loginSuccess, then two opFailed groups of code, title and
        // message, the first for loading the certificates and the second for importing them. No
        // keyFound comes between them.
        ASSERT_EQ(events.size(), 10u) << run.err;
        EXPECT_EQ(events[2], "opFailed");
        EXPECT_EQ(events[3], "3");
        EXPECT_EQ(events[4], "Αποτυχία φόρτωσης πιστοποιητικών");
        // The text of the loading failure is not pinned; it only has to be present.
        EXPECT_FALSE(events[5].empty());
        EXPECT_EQ(std::vector<std::string>(events.begin() + 6, events.end()),
                  (std::vector<std::string>{"opFailed", "3", "Αποτυχία εισαγωγής πιστοποιητικού",
                                            "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ."}));
        // A template with only the class matches every certificate object on the token, so an
        // empty result shows neither bad bundle wrote anything.
        pkcs11::AttributeTemplate any;
        any.add_ulong(CKA_CLASS, CKO_CERTIFICATE);
        EXPECT_TRUE(cert_values(std::move(any)).empty());
    }
}

namespace {

// Puts a newline after every line, the last one included, to form a ChildProcess's standard input.
std::string lines_of(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return text;
}

}  // namespace

// The driver is killed while the import is inside each of its token writes:
// the key keeps the old certificate or the new one, and one more import of the
// same bundle leaves exactly the new one under the key's ID and one CA.
TEST(ImportRoad, KilledInsideAnyWriteTheNextImportFinishesTheJob)
{
    using namespace std::chrono_literals;
    const auto chain = pki::make_chain(KeyType::p256, "Killed");
    // The old certificate is for the same key but carries an extra OU in its name, so its bytes
    // differ from chain.ee and the two can be told apart under one ID.
    auto earlier_name = chain.ee_name;
    earlier_name.push_back({"OU", "earlier"});
    const Bytes old = pki::make_certificate(earlier_name, chain.ee_key, chain.ca_name, chain.ca_key, 9);
    const Bytes id{0x4B, 0x1D};
    // Rule prefix that makes C_CreateObject answer CKR_DEVICE_MEMORY; each case appends the call
    // number to refuse.
    const std::string refused = "C_CreateObject CKR_DEVICE_MEMORY call=";
    // The expected states follow the driver's order of writes: create the new certificate, destroy
    // the old one, then create the CA. A delay rule holds a call before the token sees it, a late
    // rule holds it after the write is done. So killing inside the first create leaves {old}, and
    // killing after it landed leaves {old, new}. When the first create is refused, the driver
    // destroys the old certificate and creates again. When that second create is refused too, its
    // third create writes the old certificate back.
    struct Case {
        const char* what;
        std::vector<std::string> rules;
        const char* function;  // the killed call: its `call`-th one
        int call;
        bool landed;             // killed once the write is done, before its answer
        std::vector<Bytes> ee;   // under the key's ID after the kill, sorted
        std::size_t ca;
    } cases[] = {
        {"the new certificate's create", {"C_CreateObject CKR_OK delay=60000 call=1"}, "C_CreateObject", 1, false,
         {old}, 0},
        {"the new certificate's create, done", {"C_CreateObject CKR_OK late=60000 call=1"}, "C_CreateObject", 1, true,
         {old, chain.ee}, 0},
        {"the old certificate's destroy", {"C_DestroyObject CKR_OK delay=60000 call=1"}, "C_DestroyObject", 1, false,
         {old, chain.ee}, 0},
        {"the old certificate's destroy, done", {"C_DestroyObject CKR_OK late=60000 call=1"}, "C_DestroyObject", 1,
         true, {chain.ee}, 0},
        {"the CA's create", {"C_CreateObject CKR_OK delay=60000 call=2"}, "C_CreateObject", 2, false, {chain.ee}, 0},
        {"the CA's create, done", {"C_CreateObject CKR_OK late=60000 call=2"}, "C_CreateObject", 2, true, {chain.ee},
         1},
        {"a token that takes one certificate per ID: the create after the old one went, done",
         {refused + "1", "C_CreateObject CKR_OK late=60000 call=2"}, "C_CreateObject", 2, true, {chain.ee}, 0},
        {"a token that takes one certificate per ID: the old one's restore, done",
         {refused + "1", refused + "2", "C_CreateObject CKR_OK late=60000 call=3"}, "C_CreateObject", 3, true, {old},
         0},
    };
    SoftHsm hsm;
    // Each case gets its own token, "killed 0" to "killed 7", so one case's leftovers never meet
    // the next.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(hsm.init_token("killed " + std::to_string(i), pin));
    TempDir work;
    const std::string bundle = work.file("bundle.p7b");
    write_file(bundle, to_string(pki::bundle_der(chain.certs())));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string label = "killed " + std::to_string(i);
        // Every case starts from the same state: the key and the old certificate under one ID, and
        // no CA.
        ASSERT_EQ(pki::put_key_on_token(hsm, label, pin, chain.ee_key, id, "killed key"), "");
        ASSERT_EQ(pki::put_cert_on_token(hsm, label, pin, old, id, "killed key"), "");
        auto index = pki::token_index(softhsm_module(), label);
        ASSERT_TRUE(index);
        FaultModule fault;
        fault.set_rules(c.rules);
        const auto env = merged_env(hsm.env(), fault.env());
        {
            // An idle time of 120000 ms keeps the driver from ending on its own while a held call
            // waits, so only the SIGKILL ends it. Its output is discarded, and the road goes in on
            // standard input.
            ChildProcess driver({driver_program(), "--module", fault.path(), "--idle-ms", "120000"}, work.path(), env,
                                {StdFd::input, StdFd::null, StdFd::null}, lines_of(road(bundle, *index)));
            // Waits up to 60 for the targeted call to be counted, which means the driver is inside
            // the write this case aims at.
            ASSERT_TRUE(wait_until([&] { return fault.count(c.function) >= c.call; }, 60))
                << "the import never came to the write:\n" << read_file(work.file("quillomat.log"));
            if (c.landed)
                std::this_thread::sleep_for(1s);  // the write itself takes milliseconds
            // The driver must still be running, so the kill lands while the held call is pending
            // and not after the import finished.
            ASSERT_TRUE(driver.running());
            ASSERT_EQ(kill(driver.pid(), SIGKILL), 0);
            ASSERT_TRUE(driver.wait_for_exit(10));
        }
        // Reads the token in this process once the driver is gone; sorting both sides keeps the
        // check independent of the order find returns objects in.
        auto ee = cert_values(cert_by_id_template(id), label);
        std::sort(ee.begin(), ee.end());
        auto expected = c.ee;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ee, expected) << "under the key's ID: " << ee.size();
        EXPECT_EQ(cert_values(cert_by_subject_template(pki::subject_der(chain.ca)), label).size(), c.ca);

        // With the rules cleared, the same fault module passes every call through, so the rerun
        // uses the same module path with no faults.
        fault.set_rules({});
        auto again = run_driver(road(bundle, *index), work.path(), {"--module", fault.path()}, env, idle_ms);
        EXPECT_EQ(after_discovery(again.events),
                  (std::vector<std::string>{"sessionOpened", "loginSuccess", "keyFound", "certsImported"}))
            << again.err;
        // Whatever the kill left, the rerun must end with only the new certificate under the ID
        // and one CA. For example, after the landed first create it must drop the old one out of
        // {old, new}.
        EXPECT_EQ(cert_values(cert_by_id_template(id), label), std::vector<Bytes>{chain.ee});
        EXPECT_EQ(cert_values(cert_by_subject_template(pki::subject_der(chain.ca)), label), std::vector<Bytes>{chain.ca});
    }
}

// Two drivers import the same bundle onto one token at once (each waits ten
// quiet seconds before it ends), the first on a
// module whose writes take their time: the token ends with one certificate
// under the key's ID, the new one, and one CA, and both answer "certsImported".
TEST(ImportRoad, TwoImportsAtOnceOnOneTokenEndWithOneOfEach)
{
    const auto chain = pki::make_chain(KeyType::p256, "Twice");
    auto earlier_name = chain.ee_name;
    earlier_name.push_back({"OU", "earlier"});
    const Bytes old = pki::make_certificate(earlier_name, chain.ee_key, chain.ca_name, chain.ca_key, 9);
    const Bytes id{0x2A, 0x2B};
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token(token_label, pin));
    ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, chain.ee_key, id, "twice"), "");
    ASSERT_EQ(pki::put_cert_on_token(hsm, token_label, pin, old, id, "twice"), "");
    auto index = pki::token_index(softhsm_module(), token_label);
    ASSERT_TRUE(index);
    TempDir slow_dir, fast_dir;
    const std::string bundle = slow_dir.file("bundle.p7b");
    write_file(bundle, to_string(pki::bundle_der(chain.certs())));
    FaultModule slow, fast;
    // Every create and destroy through the first driver's module is held 1500 ms, stretching its
    // writes so the second import runs in the middle of them.
    slow.set_rules({"C_CreateObject CKR_OK delay=1500", "C_DestroyObject CKR_OK delay=1500"});
    const std::string input = lines_of(road(bundle, *index));
    ChildProcess first({driver_program(), "--module", slow.path(), "--idle-ms", "10000"}, slow_dir.path(),
                       merged_env(hsm.env(), slow.env()), {StdFd::input, StdFd::null, StdFd::null}, input);
    // The second driver starts only once the first has reached its first create, so both are
    // writing to the token at the same time.
    ASSERT_TRUE(wait_until([&] { return slow.count("C_CreateObject") >= 1; }, 60))
        << read_file(slow_dir.file("quillomat.log"));
    // Separate working directories give each driver its own quillomat.log to check afterwards.
    ChildProcess second({driver_program(), "--module", fast.path(), "--idle-ms", "10000"}, fast_dir.path(),
                        merged_env(hsm.env(), fast.env()), {StdFd::input, StdFd::null, StdFd::null}, input);
    ASSERT_TRUE(first.wait_for_exit(60));
    ASSERT_TRUE(second.wait_for_exit(60));
    // Both drivers must log a complete import, even though the other one changed the token beneath
    // them.
    for (const TempDir* dir : {&slow_dir, &fast_dir}) {
        auto log = log_entries(read_file(dir->file("quillomat.log")));
        EXPECT_TRUE(contains(log, "All certificates have been successfully imported")) << read_file(dir->file("quillomat.log"));
    }
    // One certificate and one CA at the end: neither run leaves a duplicate or the old certificate
    // behind.
    EXPECT_EQ(cert_values(cert_by_id_template(id)), std::vector<Bytes>{chain.ee});
    EXPECT_EQ(cert_values(cert_by_subject_template(pki::subject_der(chain.ca))), std::vector<Bytes>{chain.ca});
}
