// "openSession", "QSCDLogin" and "restart": the session's module context, the
// login's answers, and what a restart takes down.
#include <gtest/gtest.h>

#include <algorithm>

#include "fault_module.h"
#include "pkcs11_module.h"
#include "test_support.h"
#include "token_listing.h"
#include "worker_harness.h"

using namespace testing_support;

namespace {

const std::vector<std::string> device_failed{"opFailed", "2", "Αποτυχία επικοινωνίας με την συσκευή",
                                             "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί"};
const std::vector<std::string> wrong_pin{"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"};
const std::vector<std::string> login_failed{"opFailed", "3", "Αποτυχία σύνδεσης", "Απέτυχε η σύνδεση στην ΕΔΔΥ."};

// Joins two event or log lists for building expected values; `a` is taken by value, so the
// constants on the left are copied and never changed, e.g. {"x"} + {"y", "z"} gives {"x", "y",
// "z"}.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives the last n entries, or all of v when n is larger: for {a, b, c}, n = 2 gives {b, c} and n
// = 5 gives {a, b, c}. The min keeps the start iterator from going before v.begin().
std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n)
{
    return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

// Collects, in trace order, what follows "<function> " on each line that starts with it; rfind at
// position 0 tests only for that prefix. For function "C_Initialize", the line "C_Initialize 0x0"
// gives "0x0", and the space keeps lines of longer names that share the prefix out.
std::vector<std::string> answers_of(const std::vector<std::string>& trace, const std::string& function)
{
    std::vector<std::string> out;
    for (const auto& line : trace)
        if (line.rfind(function + " ", 0) == 0)
            out.push_back(line.substr(function.size() + 1));
    return out;
}

// A SoftHSM2 token reached through the fault module loaded in this process.
struct SessionOnToken : ::testing::Test {
    SoftHsm hsm;
    FaultModule fault;
    std::vector<ListedToken> listed;
    WorkerHarness h;

    // Exactly two tokens are listed, the initialized one first; open_session relies on that order
    // through `listed[index]`.
    void SetUp() override
    {
        ASSERT_TRUE(hsm.init_token("session token", "1234"));
        listed = pkcs11_tool_tokens(hsm);
        ASSERT_EQ(listed.size(), 2u);
        ASSERT_TRUE(listed[0].initialized);
        fault.use_in_this_process();
    }

    // Points the worker at the fault module and the chosen token's slot, then opens the session
    // directly, so the "openSession" command's index lookup is not involved; results are read
    // through the harness's events and log.
    void open_session(std::size_t index = 0)
    {
        h.worker.lib = fault.path();
        h.worker.slot = listed[index].slot;
        h.worker.get_token_session();
    }
};

}  // namespace

// The road of one session as the window drives it, on SoftHSM2 itself.
TEST(Session, DiscoveryOpenWrongAndRightLoginRestartThroughTheDriver)
{
    SoftHsm hsm;
    // Letters and digits that no slot number, serial or identifier in the log
    // can spell by chance.
    const std::string right = "Rt7kQv2mXp9L", wrong = "Wq4nZx8bTj3H";
    ASSERT_TRUE(hsm.init_token("quillomat", right));
    auto listed = pkcs11_tool_tokens(hsm);
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_TRUE(listed[0].initialized);

    TempDir work;
    const std::string lib = softhsm_module();
    // One driver process runs the whole command list in order, so each command sees the state the
    // previous ones left.
    auto run = run_driver({"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin", wrong, "QSCDLogin", right,
                           "restart"},
                          work.path(), {"--module", lib}, hsm.env(), 1000);
    ASSERT_EQ(run.status, 0) << run.err;

    // The wrong login gives the wrong-PIN events and the right one loginSuccess; "restart" adds no
    // event.
    EXPECT_EQ(run.events, std::vector<std::string>{"pkcs11libsFound"} + qscd_found(listed[0]) + qscd_found(listed[1]) +
                              std::vector<std::string>{"sessionOpened"} + wrong_pin +
                              std::vector<std::string>{"loginSuccess"});
    EXPECT_EQ(run.log, (std::vector<std::string>{"Trying PKCS#11 library " + lib, found_entry(listed[0]),
                                                 found_entry(listed[1]), "Using PKCS#11 library " + lib,
                                                 using_entry(listed[0]), "Attempting to login", "Login failed",
                                                 "pkcs11: 0xA0: CKR_PIN_INCORRECT", "Attempting to login",
                                                 "Successfully logged in"}));

    // Neither PIN may appear in the log file or in the console copy on stderr.
    std::string log_file = read_file(work.file("quillomat.log"));
    for (const auto& pin : {right, wrong}) {
        EXPECT_EQ(log_file.find(pin), std::string::npos) << "a PIN in the log file";
        EXPECT_EQ(run.err.find(pin), std::string::npos) << "a PIN in the console copy";
    }
}

// The token answers nothing just after the discovery; Retry finds it again with
// the module still initialized by the failed attempt.
TEST(Session, TokenPulledOutThenRetriedThroughTheDriver)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("flaky", "1234"));
    auto listed = pkcs11_tool_tokens(hsm);
    ASSERT_EQ(listed.size(), 2u);
    FaultModule fault;
    // The discovery reads two slots; the session's read is the third.
    fault.set_rules({"C_GetTokenInfo CKR_DEVICE_REMOVED call=3"});

    TempDir work;
    const std::string lib = fault.path();
    auto run = run_driver({"findPKCS11Lib", "findQSCD", "openSession", "0", "openSession", "0", "QSCDLogin", "1234",
                           "restart", "restart"},
                          work.path(), {"--module", lib}, merged_env(hsm.env(), fault.env()), 1000);
    ASSERT_EQ(run.status, 0) << run.err;

    // Only the retry emits sessionOpened; the failed attempt emits device_failed instead.
    EXPECT_EQ(run.events, (std::vector<std::string>{"pkcs11libsFound"} + qscd_found(listed[0]) +
                           qscd_found(listed[1]) + device_failed +
                           std::vector<std::string>{"sessionOpened", "loginSuccess"}));
    EXPECT_EQ(run.log, (std::vector<std::string>{"Trying PKCS#11 library " + lib, found_entry(listed[0]),
                                                 found_entry(listed[1]), "Using PKCS#11 library " + lib,
                                                 "Using PKCS#11 library " + lib, using_entry(listed[0]),
                                                 "Attempting to login", "Successfully logged in"}))
        << "no entry between the failed attempt's \"Using PKCS#11 library\" and the retry's";

    auto trace = fault.trace();
    // The discovery and the first attempt initialize with 0x0; the retry's initialization gets a
    // nonzero answer from the module that the failed attempt left initialized, and the session is
    // still opened.
    const std::vector<std::string> initializations{"0x0", "0x0", "0x191"};
    EXPECT_EQ(answers_of(trace, "C_Initialize"), initializations)
        << "the retry's initialization found the module initialized and went on";
    // Two restarts (and the driver's own at the end) take the session down once.
    EXPECT_EQ(tail(trace, 3), (std::vector<std::string>{"C_Logout 0x0", "C_CloseSession 0x0", "C_Finalize 0x0"}));
    // One logout and one close for the one session; the later restarts find the context already
    // released.
    EXPECT_EQ(fault.count("C_Logout"), 1);
    EXPECT_EQ(fault.count("C_CloseSession"), 1);
    EXPECT_EQ(fault.count("C_Finalize"), 2) << "the discovery's and the restart's";
}

TEST_F(SessionOnToken, LoginAnswersAndTheKeptPin)
{
    open_session();
    ASSERT_EQ(h.take_events(), std::vector<std::string>{"sessionOpened"});
    // Kept to restore the real handle after the case that swaps in a bogus one.
    const CK_SESSION_HANDLE session = h.worker.session;
    // A PIN already on record, so each failed login can be checked not to overwrite it.
    h.worker.pin = "kept";
    // Wrong PINs that no slot number, serial or identifier in the log spells by chance.
    const std::string wrong = "Nw0rongPn8Vz", another = "Lg9dInAg4Qy";

    // A login attempt: the fault rules in force, the PIN sent, the session handle used, the last
    // log entry expected and the events expected.
    struct Case {
        std::vector<std::string> rules;
        std::string pin;
        CK_SESSION_HANDLE session;
        std::string error;
        std::vector<std::string> events;
    };
    // Only SoftHSM2's own CKR_PIN_INCORRECT maps to the wrong-PIN events; injected codes, a
    // refused argument and the handle 0xDEAD the module never issued all give login_failed.
    const Case failures[] = {
        {{}, wrong, session, "pkcs11: 0xA0: CKR_PIN_INCORRECT", wrong_pin},
        {{"C_Login CKR_PIN_LOCKED"}, "1234", session, "pkcs11: 0xA4: CKR_PIN_LOCKED", login_failed},
        {{"C_Login CKR_PIN_LEN_RANGE"}, "1", session, "pkcs11: 0xA2: CKR_PIN_LEN_RANGE", login_failed},
        // An empty PIN goes as a null pointer, which SoftHSM2 refuses as such.
        {{}, "", session, "pkcs11: 0x7: CKR_ARGUMENTS_BAD", login_failed},
        {{}, "1234", 0xDEAD, "pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID", login_failed},
    };
    for (const auto& c : failures) {
        fault.set_rules(c.rules);
        h.worker.session = c.session;
        // Each failed login adds exactly the three entries compared below, counted from this size.
        std::size_t before = h.log().size();
        h.worker.login(c.pin);
        EXPECT_EQ(h.take_events(), c.events) << c.error;
        auto log = h.log();
        EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
                  (std::vector<std::string>{"Attempting to login", "Login failed", c.error}));
        EXPECT_EQ(h.worker.pin, "kept") << c.error;
    }

    // Rules cleared and the real handle restored, so the right PIN reaches the token.
    fault.set_rules({});
    h.worker.session = session;
    h.worker.login("1234");
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"loginSuccess"});
    EXPECT_EQ(tail(h.log(), 2), (std::vector<std::string>{"Attempting to login", "Successfully logged in"}));
    // A successful login records the PIN it was given.
    EXPECT_EQ(h.worker.pin, "1234");

    // The token's login belongs to the application: a second one is a success
    // the module tells as CKR_USER_ALREADY_LOGGED_IN, without a look at the PIN.
    h.worker.login(another);
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"loginSuccess"});
    EXPECT_EQ(tail(h.log(), 2), (std::vector<std::string>{"Attempting to login", "Successfully logged in"}));
    // The second success also replaces the recorded PIN.
    EXPECT_EQ(h.worker.pin, another);
    EXPECT_EQ(h.log_text().find(another), std::string::npos);
    EXPECT_EQ(h.log_text().find(wrong), std::string::npos);
}

TEST_F(SessionOnToken, LoginWithoutALiveContextNeverCallsTheModule)
{
    // The entries logged when the worker has no live context to log in through.
    const std::vector<std::string> entries{"Attempting to login", "Login failed", "no open session on a token"};
    h.worker.login("1234");  // no context at all
    EXPECT_EQ(h.take_events(), login_failed);
    EXPECT_EQ(h.log(), entries);

    open_session();
    // Releases the context while keeping it in the record, giving the second case.
    h.worker.cleanup();
    h.take_events();
    // Counted here so the check below proves this login made no C_Login call.
    int calls = fault.count("C_Login");
    h.worker.login("1234");  // the released context of the last session
    EXPECT_EQ(h.take_events(), login_failed);
    EXPECT_EQ(tail(h.log(), 3), entries);
    EXPECT_EQ(fault.count("C_Login"), calls);
    // No login ever succeeded, so no PIN was recorded.
    EXPECT_TRUE(h.worker.pin.empty());
}

TEST_F(SessionOnToken, RestartTakesTheSessionDownOnceAndClearsNothing)
{
    h.worker.cleanup();  // before any session: nothing at all
    // With no context, cleanup calls no module function.
    EXPECT_TRUE(fault.counts().empty());

    h.worker.pkcs11libs = {fault.path()};
    h.worker.find_qscd();
    auto after_discovery = fault.counts();
    h.worker.cleanup();  // the discovery's contexts are not the session's
    EXPECT_EQ(fault.counts(), after_discovery);

    open_session();
    // A logged-in session, so cleanup has a logout, a close and a finalize to make.
    h.worker.login("1234");
    ASSERT_EQ(h.worker.pin, "1234");
    const auto session = h.worker.session;
    h.take_events();
    std::size_t entries = h.log().size();

    // The second cleanup finds the context released and calls nothing, so the counts below stay at
    // one.
    h.worker.cleanup();
    h.worker.cleanup();
    EXPECT_EQ(tail(fault.trace(), 3), (std::vector<std::string>{"C_Logout 0x0", "C_CloseSession 0x0", "C_Finalize 0x0"}));
    EXPECT_EQ(fault.count("C_Logout"), 1);
    EXPECT_EQ(fault.count("C_CloseSession"), 1);
    EXPECT_EQ(fault.count("C_Finalize"), 2) << "the discovery's and the session's";
    // Cleanup emits no event and writes no log entry.
    EXPECT_TRUE(h.take_events().empty());
    EXPECT_EQ(h.log().size(), entries) << "cleanup logs nothing";

    // Cleanup releases the context in place; every other field of the record keeps its value.
    ASSERT_NE(h.worker.pkcs11, nullptr) << "the released context stays in the record";
    EXPECT_TRUE(h.worker.pkcs11->released());
    EXPECT_EQ(h.worker.session, session);
    EXPECT_EQ(h.worker.pin, "1234");
    EXPECT_EQ(h.worker.label, "session token");
    EXPECT_EQ(h.worker.token_serial, listed[0].serial);
    EXPECT_EQ(h.worker.lib, fault.path());
    EXPECT_EQ(h.worker.slot, listed[0].slot);
    EXPECT_EQ(h.worker.tokens.size(), 2u);
}

TEST_F(SessionOnToken, RestartGoesThroughEveryStepWhateverTheyAnswer)
{
    open_session();
    // Every step of the cleanup fails below, yet all three are called in order and the context
    // ends released.
    fault.set_rules({"C_Logout CKR_USER_NOT_LOGGED_IN", "C_CloseSession CKR_DEVICE_REMOVED",
                     "C_Finalize CKR_GENERAL_ERROR"});
    h.worker.cleanup();
    EXPECT_EQ(tail(fault.trace(), 3),
              (std::vector<std::string>{"C_Logout 0x101", "C_CloseSession 0x32", "C_Finalize 0x5"}));
    EXPECT_TRUE(h.worker.pkcs11->released());
    // Failed cleanup steps emit no events; only the earlier sessionOpened remains.
    EXPECT_TRUE(h.take_events() == std::vector<std::string>{"sessionOpened"});

    // A session without a login, on SoftHSM2's own answers.
    fault.set_rules({});
    // SoftHSM2 loaded directly in this process; its finalize succeeding shows the module was still
    // initialized after the refused C_Finalize.
    auto fresh = pkcs11::Module::load(softhsm_module());
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(fresh->finalize().ok()) << "the refused finalization left it initialized";
    open_session();
    h.worker.cleanup();
    // Without a login, the cleanup still calls C_Logout before closing and finalizing.
    EXPECT_EQ(tail(fault.trace(), 3), (std::vector<std::string>{"C_Logout 0x0", "C_CloseSession 0x0", "C_Finalize 0x0"}));
    // Initializing again succeeds only because the cleanup finalized the module.
    EXPECT_TRUE(fresh->initialize().ok()) << "finalized";
    EXPECT_TRUE(fresh->finalize().ok());
}

TEST_F(SessionOnToken, SessionStepFailures)
{
    // Preset values show which failures overwrite the token fields.
    h.worker.label = "old label";
    h.worker.token_serial = "old serial";

    // Token information unreadable: nothing logged after the module line, the
    // label and serial stay, and the context is kept for the restart.
    fault.set_rules({"C_GetTokenInfo CKR_TOKEN_NOT_PRESENT"});
    open_session();
    EXPECT_EQ(h.take_events(), device_failed);
    EXPECT_EQ(h.log(), std::vector<std::string>{"Using PKCS#11 library " + fault.path()});
    EXPECT_EQ(h.worker.label, "old label");
    EXPECT_EQ(h.worker.token_serial, "old serial");
    ASSERT_NE(h.worker.pkcs11, nullptr);
    EXPECT_FALSE(h.worker.pkcs11->released());

    // The module cannot be loaded: no context, no entry, and a restart then does nothing.
    h.worker.cleanup();
    fault.set_rules({"C_GetFunctionList CKR_GENERAL_ERROR"});
    auto before = fault.counts();
    std::size_t entries = h.log().size();
    open_session();
    EXPECT_EQ(h.take_events(), device_failed);
    EXPECT_EQ(h.log().size(), entries);
    EXPECT_EQ(h.worker.pkcs11, nullptr);
    h.worker.cleanup();
    // The failed load and the cleanup after it make no module call besides this one
    // C_GetFunctionList.
    before["C_GetFunctionList"]++;
    EXPECT_EQ(fault.counts(), before);

    // A refused session is not reported until the login meets it.
    fault.set_rules({"C_OpenSession CKR_SESSION_COUNT"});
    open_session();
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(h.worker.session, 0u);
    EXPECT_EQ(h.worker.label, "session token");
    EXPECT_EQ(h.worker.token_serial, listed[0].serial);
    EXPECT_EQ(h.log().back(), using_entry(listed[0]));
    h.worker.login("1234");
    EXPECT_EQ(h.take_events(), login_failed);
    // The zero handle is what the login meets, so the module answers with an invalid handle.
    EXPECT_EQ(h.log().back(), "pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
    h.worker.cleanup();
}

// SoftHSM2's free slot reads as a token with blank label and serial; it opens
// no session, which only the login shows.
TEST_F(SessionOnToken, TheUninitializedTokenOpensButCannotLogIn)
{
    ASSERT_FALSE(listed[1].initialized);
    // Index 1 is SoftHSM2's free slot, which has no initialized token.
    open_session(1);
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(h.worker.label, "");
    EXPECT_EQ(h.worker.token_serial, "");
    // The session open answered 0xE1, yet the worker reported sessionOpened.
    EXPECT_EQ(answers_of(fault.trace(), "C_OpenSession"), std::vector<std::string>{"0xE1"})
        << "CKR_TOKEN_NOT_RECOGNIZED, not tested";
    // The empty label and serial leave two spaces after "Using token".
    EXPECT_EQ(h.log(), (std::vector<std::string>{"Using PKCS#11 library " + fault.path(),
                                                 "Using token  SoftHSM project SoftHSM v2 on slot " +
                                                     std::to_string(listed[1].slot)}));
    h.worker.login("1234");
    EXPECT_EQ(h.take_events(), login_failed);
    EXPECT_EQ(h.log().back(), "pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
    h.worker.cleanup();
    // The only finalize is this cleanup's.
    EXPECT_EQ(fault.count("C_Finalize"), 1);
}

TEST_F(SessionOnToken, AnIndexThatNamesNoTokenTouchesNothing)
{
    // Sentinel values that would change if a failed lookup set the session's module or slot.
    h.worker.lib = "unchanged";
    h.worker.slot = 77;
    for (const char* index : {"0", "4294967296"}) {
        // With `tokens` empty, any index fails and each is logged as it was written.
        h.worker.run_command("openSession", {index});  // `tokens` is empty
        EXPECT_EQ(h.take_events(), device_failed) << index;
    }
    // With one token, index 1 and anything larger name nothing.
    h.worker.tokens = {Token{fault.path(), listed[0].slot}};
    for (const char* index : {"1", "4294967295", "99999999999999999999"}) {
        h.worker.run_command("openSession", {index});
        EXPECT_EQ(h.take_events(), device_failed) << index;
    }
    EXPECT_EQ(h.log(), (std::vector<std::string>{"Token index names no token 0", "Token index names no token 4294967296",
                                                 "Token index names no token 1",
                                                 "Token index names no token 4294967295",
                                                 "Token index names no token 99999999999999999999"}));
    EXPECT_EQ(h.worker.lib, "unchanged");
    EXPECT_EQ(h.worker.slot, 77u);
    EXPECT_EQ(h.worker.pkcs11, nullptr);
    // An index lookup that fails makes no call into the module.
    EXPECT_TRUE(fault.counts().empty()) << "the module was not touched";

    h.worker.run_command("openSession", {"+0"});  // not a plain number: the first token
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"sessionOpened"});
    EXPECT_EQ(h.worker.slot, listed[0].slot);
    h.worker.cleanup();
}
