// A module that misbehaves the way buggy middleware does, through the fault
// module in front of SoftHSM2: each row takes the worker down a road of
// commands, which a failure ends as in the window, and checks the answer that
// ended it and what the token holds.
// None of them may crash the worker or pass a wrong result for success.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <openssl/x509.h>
#include <openssl/pem.h>

#include "cert_templates.h"
#include "certificate.h"
#include "fault_module.h"
#include "pki.h"
#include "pkcs11worker.h"
#include "test_support.h"
#include "token_objects.h"
#include "worker_harness.h"

using namespace testing_support;

namespace {

const std::string token_label = "misfit";
const std::string pin = "1234";
// The identifier is three bytes long, which is why the row KeyIdBeyondItsBuffer expects the log
// text "in a buffer of 3" once the module claims 16 bytes more than that.
const Bytes key_id{0x5E, 0x00, 0xC1};
// A label outside ASCII. SetUp stores it through to_bytes next to the key and the old certificate.
const std::string key_label = "Υπογραφή";

const std::vector<std::string> found{"QSCDFound", token_label};
const std::vector<std::string> not_found{"QSCDNotFound"};
// The failure lists start with "opFailed". The road loop stops on that word, so these rows are
// judged on the command that failed and not on a later one.
const std::vector<std::string> login_failed{"opFailed", "3", "Αποτυχία σύνδεσης", "Απέτυχε η σύνδεση στην ΕΔΔΥ."};
const std::vector<std::string> no_key{"opFailed", "3", "Αποτυχία αναζήτησης ιδιωτικού κλειδιού",
                                      "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ."};
const std::vector<std::string> key_unreadable{
    "opFailed", "3", "Αποτυχία αναζήτησης ιδιωτικού κλειδιού",
    "Δεν ήταν δυνατή η ανάγνωση του αναγνωριστικού και της ετικέτας του ιδιωτικού κλειδιού από την ΕΔΔΥ."};
const std::vector<std::string> import_failed{"opFailed", "3", "Αποτυχία εισαγωγής πιστοποιητικού",
                                             "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ."};
const std::vector<std::string> keygen_failed{"opFailed", "3", "Αποτυχία δημιουργίας κλειδιών",
                                             "Απέτυχε η δημιουργία των κλειδιών."};
const std::vector<std::string> csr_failed{"opFailed", "3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού",
                                          "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού."};

// One worker command. The word and arguments go to run_command as they are, except that
// openSession gets its index filled in while the road runs.
struct Step {
    std::string word;
    std::vector<std::string> args;
};
using Road = std::vector<Step>;

// The left road is taken by value and extended, so shared prefixes stay unchanged. For example,
// search is login plus one findPrivateKey step, and import is search plus one importCertificate
// step.
Road operator+(Road a, const Road& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "openSession" takes the index of the token that the last discovery listed.
const Road discovery{{"findPKCS11Lib", {}}, {"findQSCD", {}}};
const Road login = discovery + Road{{"openSession", {}}, {"QSCDLogin", {pin}}};
const Road search = login + Road{{"findPrivateKey", {}}};
const Road import = search + Road{{"importCertificate", {}}};
// After a restart, discovery runs again on the same worker. The rows that drop C_Finalize,
// C_CloseSession or C_Logout expect the token to be found a second time.
const Road again = login + Road{{"restart", {}}} + discovery;
// Two whole imports with a restart between them. Only the last import's events and the final token
// content are checked.
const Road twice = import + Road{{"restart", {}}} + import;
const Road keygen = login + Road{{"keygen", {"ECDSA", "P-256", "s"}}};
const Road ec_request = keygen + Road{{"genCSR", {}}};
// The RSA key is 2048 bits, so a whole signature is 2048 / 8 = 256 bytes. The signature rows
// derive 246 and 257 from that.
const Road rsa_request = login + Road{{"keygen", {"RSA", "2048", "s"}}, {"genCSR", {}}};

// What the token holds afterwards under the key's identifier, and of a request.
enum class State {
    kept,        // the old certificate, as it was
    imported,    // the bundle's end-entity certificate
    none,        // no certificate
    no_request,  // the old certificate, and no request text
    request,     // the old certificate, and a request that verifies
};

struct Row {
    const char* name;
    // Fault rules handed to the fault module before the first command and cleared before the token
    // is inspected. An empty list, as in EcSignatureRight, lets every call through.
    std::vector<std::string> rules;
    Road road;
    std::vector<std::string> answer;  // the events that end the road begin so
    State state;
    std::string log = "";  // some log entry holds this text
    // SetUp stores old_cert under key_id only when this is true. The one row that sets it false
    // expects State::none, so the failed import must not leave a certificate behind.
    bool old_cert = true;  // the token holds an old certificate under the key's identifier
};

// The row's name, not its bytes, in the test's output.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// CK_UNAVAILABLE_INFORMATION written as a decimal number, so it can be put into a claim= rule
// string.
std::string unavailable() { return std::to_string(CK_UNAVAILABLE_INFORMATION); }

// Some log texts hold numbers derived from the rules. 0x8000000000000000 is 2^63, which is
// 9223372036854775808. 0x80000000 is 2^31, which is 2147483648. An RSA-2048 signature of 256 bytes
// with length=-10 gives 246 and with length=+1 gives 257. A P-256 signature of 64 bytes, two
// 32-byte halves, with length=-2 gives 62.
const Row rows[] = {
    // Lengths the module claims.
    {"LabelClaimedAt2Pow63", {"C_GetAttributeValue CKR_OK attr=0x3 claim=0x8000000000000000"}, search,
     key_unreadable, State::kept, "9223372036854775808 bytes for attribute 0x3"},
    {"LabelClaimedAt2Pow62", {"C_GetAttributeValue CKR_OK attr=0x3 claim=0x4000000000000000"}, search,
     key_unreadable, State::kept},
    // Refused beside the old one, the new certificate waits for the old one's save.
    {"OldCertificateClaimedAt2Pow31",
     {"C_GetAttributeValue CKR_OK claim=0x80000000 from=3", "C_CreateObject CKR_DEVICE_MEMORY call=1"}, import,
     import_failed, State::kept, "Failed to read the old certificate"},
    // The new certificate's read-back after its creation.
    {"NewCertificateClaimedAt2Pow31", {"C_GetAttributeValue CKR_OK claim=0x80000000 from=3"}, import, import_failed,
     State::kept, "2147483648 bytes for attribute 0x11"},
    {"OldCertificateValueUnavailable",
     {"C_GetAttributeValue CKR_OK attr=0x11 claim=" + unavailable(), "C_CreateObject CKR_DEVICE_MEMORY call=1"}, import,
     import_failed, State::kept, "no value for attribute 0x11"},
    {"KeyIdUnavailable", {"C_GetAttributeValue CKR_OK attr=0x102 claim=" + unavailable()}, search, key_unreadable,
     State::kept, "no value for attribute 0x102"},
    {"KeyIdBeyondItsBuffer", {"C_GetAttributeValue CKR_OK attr=0x102 length=+16"}, search, key_unreadable,
     State::kept, "in a buffer of 3"},
    {"OldCertificateBeyondItsBuffer",
     {"C_GetAttributeValue CKR_OK attr=0x11 length=+16 from=3", "C_CreateObject CKR_DEVICE_MEMORY call=1"}, import,
     import_failed, State::kept, "Failed to read the old certificate"},

    // Missing functions: each of those the program calls.
    {"NoC_Initialize", {"C_GetFunctionList CKR_OK drop=C_Initialize"}, discovery, not_found, State::kept},
    {"NoC_Finalize", {"C_GetFunctionList CKR_OK drop=C_Finalize"}, again, found, State::kept},
    {"NoC_GetSlotList", {"C_GetFunctionList CKR_OK drop=C_GetSlotList"}, discovery, not_found, State::kept},
    {"NoC_GetTokenInfo", {"C_GetFunctionList CKR_OK drop=C_GetTokenInfo"}, discovery, not_found, State::kept},
    {"NoC_OpenSession", {"C_GetFunctionList CKR_OK drop=C_OpenSession"}, login, login_failed, State::kept},
    {"NoC_CloseSession", {"C_GetFunctionList CKR_OK drop=C_CloseSession"}, again, found, State::kept},
    {"NoC_Login", {"C_GetFunctionList CKR_OK drop=C_Login"}, login, login_failed, State::kept,
     "pkcs11: the module's function list has no C_Login"},
    {"NoC_Logout", {"C_GetFunctionList CKR_OK drop=C_Logout"}, again, found, State::kept},
    {"NoC_FindObjectsInit", {"C_GetFunctionList CKR_OK drop=C_FindObjectsInit"}, search, no_key, State::kept},
    {"NoC_FindObjects", {"C_GetFunctionList CKR_OK drop=C_FindObjects"}, search, no_key, State::kept},
    {"NoC_FindObjectsFinal", {"C_GetFunctionList CKR_OK drop=C_FindObjectsFinal"}, search, no_key, State::kept},
    {"NoC_GetAttributeValue", {"C_GetFunctionList CKR_OK drop=C_GetAttributeValue"}, search, key_unreadable,
     State::kept, "pkcs11: the module's function list has no C_GetAttributeValue"},
    {"NoC_CreateObject", {"C_GetFunctionList CKR_OK drop=C_CreateObject"}, import, import_failed, State::kept,
     "pkcs11: the module's function list has no C_CreateObject"},
    {"NoC_CreateObjectOnAnEmptyToken", {"C_GetFunctionList CKR_OK drop=C_CreateObject"}, import, import_failed,
     State::none, "pkcs11: the module's function list has no C_CreateObject", false},
    {"NoC_DestroyObject", {"C_GetFunctionList CKR_OK drop=C_DestroyObject"}, import, import_failed, State::kept,
     "pkcs11: the module's function list has no C_DestroyObject"},
    {"NoC_GenerateKeyPair", {"C_GetFunctionList CKR_OK drop=C_GenerateKeyPair"}, keygen, keygen_failed,
     State::kept, "pkcs11: the module's function list has no C_GenerateKeyPair"},
    {"NoC_SignInit", {"C_GetFunctionList CKR_OK drop=C_SignInit"}, ec_request, csr_failed, State::no_request,
     "pkcs11: the module's function list has no C_SignInit"},
    {"NoC_Sign", {"C_GetFunctionList CKR_OK drop=C_Sign"}, ec_request, csr_failed, State::no_request,
     "pkcs11: the module's function list has no C_Sign"},

    // A bad signature is not a request.
    {"RsaSignature10Short", {"C_Sign CKR_OK length=-10"}, rsa_request, csr_failed, State::no_request,
     "has 246 bytes, not the 256"},
    {"RsaSignature1Short", {"C_Sign CKR_OK length=-1"}, rsa_request, csr_failed, State::no_request},
    {"RsaSignatureEmpty", {"C_Sign CKR_OK length=0"}, rsa_request, csr_failed, State::no_request},
    {"RsaSignatureBeyondItsBuffer", {"C_Sign CKR_OK length=+1"}, rsa_request, csr_failed, State::no_request,
     "C_Sign claims 257 bytes in a buffer of 256"},
    {"RsaSignatureSizedAt0", {"C_Sign CKR_OK claim=0"}, rsa_request, csr_failed, State::no_request,
     "C_Sign gives a signature length of 0"},
    {"EcSignature2Short", {"C_Sign CKR_OK length=-2"}, ec_request, csr_failed, State::no_request,
     "has 62 bytes, not the 64"},
    {"EcSignatureSizedAt2Pow63", {"C_Sign CKR_OK claim=0x8000000000000000"}, ec_request, csr_failed,
     State::no_request},
    {"EcSignatureRight", {}, ec_request, {"csrGenerated"}, State::request},

    // Answers that mean success.
    {"UserAlreadyLoggedIn", {"C_Login CKR_USER_ALREADY_LOGGED_IN pass"}, import, {"certsImported"},
     State::imported, "Successfully logged in"},
    {"UserAlreadyLoggedInTwice", {"C_Login CKR_USER_ALREADY_LOGGED_IN pass"}, twice, {"certsImported"},
     State::imported},
    {"AlreadyInitialized", {"C_Initialize CKR_CRYPTOKI_ALREADY_INITIALIZED pass"}, discovery, found, State::kept},
    {"AlreadyInitializedTwice", {"C_Initialize CKR_CRYPTOKI_ALREADY_INITIALIZED pass"}, twice, {"certsImported"},
     State::imported},
};

// Each element is wrapped in brackets so that empty strings and element boundaries show in failure
// messages. For example, {"a","","b"} gives "[a][][b]".
std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& e : v)
        s += "[" + e + "]";
    return s;
}

// Reads the first PEM certificate request from the text and checks its signature against the
// public key the request itself carries. Text that does not parse, such as an empty string, gives
// false.
bool request_verifies(const std::string& pem)
{
    // BIO_new_mem_buf takes an int length, hence the cast.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    // The parsed request does not need the BIO, so it is freed at once. X509_REQ_free below also
    // accepts the null of a failed parse.
    BIO_free(bio);
    // X509_REQ_verify returns 1 only for a good signature, and 0 or a negative value otherwise, so
    // anything but 1 counts as failure.
    bool ok = req && X509_REQ_verify(req, X509_REQ_get0_pubkey(req)) == 1;
    X509_REQ_free(req);
    return ok;
}

// Members are built in declaration order. Both the end-entity certificate in chain and old_cert
// come from the same chain key and names, so either one can sit under key_id. The imported and
// kept checks tell them apart by comparing against chain.ee and old_cert.
struct Misbehaviour : ::testing::TestWithParam<Row> {
    SoftHsm hsm;
    pki::Chain chain = pki::make_chain(pki::KeyType::rsa2048, "Misfit");
    Bytes old_cert = pki::make_certificate(chain.ee_name, chain.ee_key, chain.ca_name, chain.ca_key, 99);
    FaultModule fault;

    // The token, the key and the optional old certificate are written straight through SoftHSM.
    // Only after that does the fault module get switched on, and its rules stay empty until the
    // test body sets them.
    void SetUp() override
    {
        ASSERT_TRUE(hsm.init_token(token_label, pin));
        ASSERT_EQ(pki::put_key_on_token(hsm, token_label, pin, chain.ee_key, key_id, key_label), "");
        if (GetParam().old_cert) {
            // The old certificate gets the key's identifier and label, so the worker's import
            // finds it as the certificate to replace.
            TokenObjects token(softhsm_module(), token_label, pin);
            ASSERT_TRUE(token.ok());
            auto cert = parse_certificate(old_cert);
            ASSERT_TRUE(cert.ok());
            auto tmpl = end_entity_template(*cert, key_id, to_bytes(key_label));
            ASSERT_TRUE(token.module().create_object(token.session(), tmpl).ok());
        }
        fault.use_in_this_process();
    }

    // The values of the certificates under the key's identifier.
    std::vector<Bytes> certs_under_id()
    {
        TokenObjects token(softhsm_module(), token_label, pin);
        std::vector<Bytes> out;
        for (auto o : token.find(CKO_CERTIFICATE, key_id))
            out.push_back(token.attribute(o, CKA_VALUE).value_or(to_bytes("<unreadable>")));
        return out;
    }
};

}  // namespace

TEST_P(Misbehaviour, AnswersAndTokenState)
{
    const Row& row = GetParam();
    WorkerHarness h;
    // The fault module is the only module the worker may try.
    h.worker.candidates = {fault.path()};
    // The bundle lists the CA before the end-entity certificate. The imported state still expects
    // chain.ee alone under the key's identifier.
    h.worker.certs.set(pki::bundle_der({chain.ca, chain.ee, chain.root}));
    // Rules are set only now, after SetUp, so they govern every command of the road.
    fault.set_rules(row.rules);

    std::vector<std::string> events, listed;
    for (const Step& step : row.road) {
        auto args = step.args;
        // The index is the position of the test token among the QSCDFound events of the last
        // discovery. For example, listed = [QSCDFound, other, QSCDFound, misfit] gives 1. If the
        // label is missing, the index stays 0.
        if (step.word == "openSession") {
            std::size_t n = 0, index = 0;
            // The condition i + 1 < size keeps the read of listed[i + 1] in range.
            for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
                if (listed[i] != "QSCDFound")
                    continue;
                if (listed[i + 1] == token_label)
                    index = n;
                ++n;
            }
            args = {std::to_string(index)};
        }
        h.worker.run_command(step.word, args);
        // events is replaced by each step, so after the loop it holds only the events of the step
        // that ended the road.
        events = h.take_events();
        // Only findQSCD refreshes the list. On the road again, the second discovery's list is the
        // one that counts.
        if (step.word == "findQSCD")
            listed = events;
        // As in the window, a failure ends the road.
        if (!events.empty() && (events[0] == "opFailed" || events[0] == "QSCDNotFound"))
            break;
    }
    // Only the first row.answer.size() events are compared. std::min keeps the cut inside the
    // vector when there are fewer events, and such a shorter vector then fails the comparison.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + std::min(events.size(), row.answer.size())),
              row.answer)
        << joined(events);
    if (!row.log.empty()) {
        auto log = h.log();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [&](const std::string& e) { return e.find(row.log) != std::string::npos; }))
            << "no entry holds \"" << row.log << "\" in " << joined(log);
    }

    // No fault rule stays active while the token is read back.
    fault.set_rules({});
    auto certs = certs_under_id();
    // default covers kept, no_request and request. Each of these demands that the old certificate
    // is still there, byte for byte.
    switch (row.state) {
    case State::imported: EXPECT_EQ(certs, std::vector<Bytes>{chain.ee}); break;
    case State::none: EXPECT_TRUE(certs.empty()); break;
    default: EXPECT_EQ(certs, std::vector<Bytes>{old_cert}) << "the old certificate is lost or changed";
    }
    if (row.state == State::no_request) {
        // After a failed request, no request text may be left on the worker.
        EXPECT_EQ(h.worker.pkcs10, "");
    } else if (row.state == State::request) {
        EXPECT_TRUE(request_verifies(h.worker.pkcs10)) << h.worker.pkcs10;
    }
}

// The generator returns Row::name, so failures are reported under the row's name.
INSTANTIATE_TEST_SUITE_P(Rows, Misbehaviour, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
