/*
 * Tests the worker's command loop in three ways. The first two tests cover the table of command
 * words with their argument counts and the parser for a token index. A fixture runs
 * execute_command on a detached thread, sends it words through one channel and drains its answers
 * from another into a locked list. Since the loop never ends, the fixture judges progress by
 * polling the captured log for a marker entry. The last test drives the whole program on SoftHSM2
 * through a fault module that makes one PKCS#11 call throw, and checks that the command answers
 * its failure and the next run of the same command succeeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fault_module.h"
#include "log_capture.h"
#include "pkcs11worker.h"
#include "pki.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace testing_support;

TEST(CommandWords, ArgumentCounts)
{
    // The expected count of argument strings that follow each word on the channel.
    const std::pair<const char*, std::size_t> table[] = {
        {"findPKCS11Lib", 0}, {"findQSCD", 0},       {"openSession", 1},       {"QSCDLogin", 1},
        {"findPrivateKey", 0}, {"importCertificate", 0}, {"restart", 0},       {"keygen", 3},
        {"genCSR", 0},        {"saveCSR", 0},        {"submitCSR", 1},         {"issueCertificate", 2},
        {"getAPIVersion", 0},
    };
    for (auto [word, n] : table) {
        // command_arguments returns no value for any word outside the table.
        auto got = command_arguments(word);
        ASSERT_TRUE(got.has_value()) << word;
        EXPECT_EQ(*got, n) << word;
    }
    // Matching is exact: a change of case, a blank before or after, or a trailing newline each
    // make an unknown word, as does the event word "opFailed".
    for (const char* other : {"Restart", "restart ", " restart", "FINDQSCD", "", "keygen\n", "opFailed"})
        EXPECT_FALSE(command_arguments(other).has_value()) << '"' << other << '"';
}

TEST(CommandWords, TokenIndex)
{
    // Leading zeros are allowed: "007" gives 7.
    EXPECT_EQ(parse_token_index("0"), 0ul);
    EXPECT_EQ(parse_token_index("1"), 1ul);
    EXPECT_EQ(parse_token_index("007"), 7ul);
    // 4294967295 is the largest index accepted and 4294967296 the first refused, so the bound is
    // 32 bits.
    EXPECT_EQ(parse_token_index("4294967295"), 4294967295ul);
    // Text that is not plain decimal digits gives index 0 rather than no value. This covers empty
    // text, signs, blanks and letters, so such input picks the first token.
    for (const char* zero : {"", "a", "-1", "+1", " 1", "1 ", "1a"})
        EXPECT_EQ(parse_token_index(zero), 0ul) << '"' << zero << '"';
    // Only digit strings too large for 32 bits give no value at all.
    EXPECT_FALSE(parse_token_index("4294967296").has_value());
    EXPECT_FALSE(parse_token_index("99999999999999999999999").has_value());
}

namespace {

// A worker on its own thread, with no module to find and a log of the test's own.
struct LoopFixture : ::testing::Test {
    // Gives a path for a module file that does not exist, so findPKCS11Lib has nothing to find.
    TempDir dir;
    LogCapture log;
    PKCS11Worker* worker = new PKCS11Worker();  // the loop never ends: leaked with its thread
    // Words go to the worker through a room of three, so the test's sends block while the worker
    // lags behind.
    ChannelPair master = make_channel(3);
    // Events come back through a room of five, which the draining thread keeps from filling and
    // stalling the worker.
    ChannelPair slave = make_channel(5);
    // Outlives the fixture: the threads are never joined.
    struct Events {
        std::mutex mutex;
        std::vector<std::string> list;
    };
    // Held by shared pointer so the detached draining thread keeps the list alive after the
    // fixture is gone.
    std::shared_ptr<Events> sink = std::make_shared<Events>();

    void SetUp() override
    {
        // Every field is set before the worker's thread starts, so the loop sees them from its
        // first word.
        worker->candidates = {dir.file("no-such-module.so")};
        worker->master = master.receiver;
        worker->slave = slave.sender;
        std::thread([w = worker] { w->execute_command(); }).detach();
        // Without this drain the event channel would fill after five answers, and the worker would
        // block on its sixth.
        std::thread([sink = sink, rx = slave.receiver] {
            for (;;) {
                auto s = rx.receive();
                std::lock_guard g(sink->mutex);
                sink->list.push_back(s);
            }
        }).detach();
    }
    std::vector<std::string> entries() { return log.entries(); }

    // Waits until the log holds the entry.
    bool wait_for_entry(const std::string& e)
    {
        // Polls up to 500 times at 10ms, about five seconds, before reporting the entry as
        // missing.
        for (int i = 0; i < 500; ++i) {
            auto all = entries();
            if (std::find(all.begin(), all.end(), e) != all.end())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

}  // namespace

// Each word is followed by exactly its count of "arg" strings and then a probe word. If the loop
// took too few arguments, an "arg" would be logged as unknown. If it took too many, it would
// swallow the probe, and the probe's log entry would never appear.
TEST_F(LoopFixture, EachWordTakesExactlyItsArguments)
{
    // After each command and its arguments, a probe word must reach the loop as a word.
    for (const auto& c : command_words) {
        master.sender.send(std::string(c.word));
        for (std::size_t i = 0; i < c.arguments; ++i)
            master.sender.send("arg");
        std::string probe = "probe-" + std::string(c.word);
        master.sender.send(probe);
        // The loop handles words in order, so the probe's entry shows that the command before it
        // has been handled.
        ASSERT_TRUE(wait_for_entry("Unknown command " + probe)) << c.word;
    }
    auto all = entries();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Unknown command arg"), 0);
}

TEST_F(LoopFixture, UnknownWordsAreLoggedAndSkipped)
{
    // Each of these near misses must be logged as unknown and skipped. The empty word is logged as
    // "Unknown command " with a trailing blank.
    for (const char* w : {"Restart", "restart ", "FINDQSCD", ""})
        master.sender.send(w);
    master.sender.send("end");
    ASSERT_TRUE(wait_for_entry("Unknown command end"));
    auto all = entries();
    std::vector<std::string> expected{"Unknown command Restart", "Unknown command restart ",
                                      "Unknown command FINDQSCD", "Unknown command ", "Unknown command end"};
    // The whole log is compared, so an unknown word must leave exactly one entry and nothing else.
    EXPECT_EQ(all, expected);
    // Nothing is sent for an unknown word, so the drained list must still be empty once "end" has
    // been handled.
    std::lock_guard g(sink->mutex);
    EXPECT_TRUE(sink->list.empty()) << "no event answers an unknown word";
}

TEST_F(LoopFixture, KeygenTakesRestartAsItsUsageLetters)
{
    // keygen takes three arguments, so "restart" after "RSA" and "2048" is taken as its third, the
    // usage letters, and never runs as a command.
    for (const char* s : {"keygen", "RSA", "2048", "restart", "end"})
        master.sender.send(s);
    ASSERT_TRUE(wait_for_entry("Unknown command end"));
    auto all = entries();
    EXPECT_NE(std::find(all.begin(), all.end(), "Starting key generation"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "Unknown command restart"), all.end());
}

TEST_F(LoopFixture, IndexThatNamesNoTokenTouchesNothing)
{
    // Sentinel values that any write by openSession would overwrite.
    worker->lib = "unchanged";
    worker->slot = 77;
    // With no module loaded, neither "0" nor "5" names a token, and "4294967296" does not parse.
    // Each attempt must answer the same four events: "opFailed", "2", a title and a text.
    for (const char* index : {"0", "5", "4294967296"}) {
        master.sender.send("openSession");
        master.sender.send(index);
    }
    master.sender.send("end");
    ASSERT_TRUE(wait_for_entry("Unknown command end"));
    // The marker is logged when the loop reaches "end", but the draining thread may not yet have
    // stored the last events, so it gets a short grace period.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard g(sink->mutex);
        const auto& events = sink->list;
        // Three attempts at four events each make twelve.
        ASSERT_EQ(events.size(), 12u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i * 4], "opFailed");
            EXPECT_EQ(events[i * 4 + 1], "2");
            EXPECT_EQ(events[i * 4 + 2], "Αποτυχία επικοινωνίας με την συσκευή");
            EXPECT_EQ(events[i * 4 + 3], "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί");
        }
    }
    // The failed attempts leave the library path and slot as they were.
    EXPECT_EQ(worker->lib, "unchanged");
    EXPECT_EQ(worker->slot, 77u);
    EXPECT_FALSE(worker->pkcs11) << "no module was loaded";
}

// A command that throws (here the module lets a std::bad_alloc out of one
// call) answers its own failure and logs why; the same command then works.
TEST(CommandLoopOnToken, AThrowingCommandAnswersItsFailureAndTheLoopGoesOn)
{
    // A SoftHSM2 token "loop" holding the end-entity key of a fresh P-256 chain under an id of two
    // bytes.
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("loop"));
    pki::Chain chain = pki::make_chain(pki::KeyType::p256, "Loop");
    ASSERT_EQ(pki::put_key_on_token(hsm, "loop", "1234", chain.ee_key, {0x10, 0x0B}, "Loop key"), "");
    TempDir work;
    // The chain's certificates as one bundle, whose path the driver receives on its first input
    // line.
    write_file(work.file("bundle.p7b"), to_string(pki::bundle_der({chain.root, chain.ca, chain.ee})));
    FaultModule fault;

    // The commands that lead to an open session; "openSession" takes "0" as its token index.
    const std::vector<std::string> open{"findPKCS11Lib", "findQSCD", "openSession", "0"};
    // The same commands followed by a login with the token's PIN.
    const std::vector<std::string> login{"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin", "1234"};
    // Ours and SoftHSM2's free slot; each serial, which differs from run to run, left out.
    const std::vector<std::string> found{"QSCDFound", "loop", "SoftHSM project", "SoftHSM v2",
                                         "QSCDFound", "",     "SoftHSM project", "SoftHSM v2"};
    struct Case {
        const char* rule;
        std::vector<std::string> road;     // to the command; its answers are not compared
        std::vector<std::string> command;  // sent twice
        std::string thrower;               // the command word whose operation throws
        std::vector<std::string> failure;  // the answers the first time
        std::vector<std::string> success;  // the answers the second time
    };
    // Each rule names one PKCS#11 call and makes it throw on its first use, which lands inside the
    // command named by thrower.
    const Case cases[] = {
        {"C_GetTokenInfo throw call=1", {"findPKCS11Lib"}, {"findQSCD"}, "findQSCD", {"QSCDNotFound"}, found},
        {"C_OpenSession throw call=1", {"findPKCS11Lib", "findQSCD"}, {"openSession", "0"}, "openSession",
         {"opFailed", "2", "Αποτυχία επικοινωνίας με την συσκευή", "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί"},
         {"sessionOpened"}},
        {"C_Login throw call=1", open, {"QSCDLogin", "1234"}, "QSCDLogin",
         {"opFailed", "3", "Αποτυχία σύνδεσης", "Απέτυχε η σύνδεση στην ΕΔΔΥ."}, {"loginSuccess"}},
        {"C_FindObjectsInit throw call=1", login, {"findPrivateKey"}, "findPrivateKey",
         {"opFailed", "3", "Αποτυχία αναζήτησης ιδιωτικού κλειδιού",
          "Δεν βρέθηκε το ιδιωτικό κλειδί για το πιστοποιητικό στην ΕΔΔΥ."},
         {"keyFound"}},
        {"C_CreateObject throw call=1", login, {"findPrivateKey", "importCertificate"}, "importCertificate",
         {"keyFound", "opFailed", "3", "Αποτυχία εισαγωγής πιστοποιητικού",
          "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ."},
         {"keyFound", "certsImported"}},
        {"C_GenerateKeyPair throw call=1", login, {"keygen", "ECDSA", "P-256", "s"}, "keygen",
         {"opFailed", "3", "Αποτυχία δημιουργίας κλειδιών", "Απέτυχε η δημιουργία των κλειδιών."},
         {"keysGenerated"}},
        // The request that failed leaves none to save.
        {"C_Sign throw call=1", login, {"keygen", "ECDSA", "P-256", "s", "genCSR", "saveCSR"}, "genCSR",
         {"keysGenerated", "opFailed", "3", "Αποτυχία δημιουργίας αιτήματος πιστοποιητικού",
          "Απέτυχε η δημιουργία του αιτήματος πιστοποιητικού.", "opFailed", "3",
          "Αποτυχία αποθήκευσης αιτήματος πιστοποιητικού", "Απέτυχε η αποθήκευση του αιτήματος πιστοποιητικού."},
         {"keysGenerated", "csrGenerated", "csrSaved"}},
        // "restart" answers nothing; its other steps still run, so the module is
        // finalized and the next search finds the token.
        {"C_Logout throw call=1", login, {"restart", "findQSCD"}, "restart", found, found},
    };
    // The module's call counts are reset for each case, so the rule fires on the first call in
    // this case's run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        fault.set_rules({c.rule});
        fault.reset_counts();
        std::vector<std::string> lines{"@bundle " + work.file("bundle.p7b")};
        lines.insert(lines.end(), c.road.begin(), c.road.end());
        lines.insert(lines.end(), c.command.begin(), c.command.end());
        // The command is sent twice. The first time the call throws and must answer c.failure. The
        // second time c.success is expected, which shows the loop kept going.
        lines.insert(lines.end(), c.command.begin(), c.command.end());
        TempDir run_dir;
        // The fault module takes the place of the real module, and its environment is merged with
        // SoftHSM2's so it can reach the token behind it.
        auto run = run_driver(lines, run_dir.path(), {"--module", fault.path()}, merged_env(hsm.env(), fault.env()),
                              1000);
        // A nonzero status would mean the exception ended the process, so nothing else in this
        // case can be checked.
        EXPECT_EQ(run.status, 0) << "the process ended: " << run.err;
        if (run.status != 0)
            continue;

        std::vector<std::string> got;
        // Each "QSCDFound" is followed by a label, a manufacturer, a model and a serial. The loop
        // copies the first three and skips the serial, which changes from run to run, so five
        // events become four and can be compared with found.
        for (std::size_t i = 0; i < run.events.size(); ++i) {
            got.push_back(run.events[i]);
            // The bound requires the serial, four places after "QSCDFound", to be present before
            // it is skipped.
            if (run.events[i] == "QSCDFound" && i + 4 < run.events.size()) {
                got.insert(got.end(), run.events.begin() + i + 1, run.events.begin() + i + 4);
                i += 4;
            }
        }
        // Counts the answers that the road's commands produced, taking eight for "findQSCD" and
        // one for every other command word. For the login road that gives 1 + 8 + 1 + 1 = 11, with
        // "0" and "1234" counting nothing.
        std::size_t road = 0;
        for (const auto& w : c.road)
            road += w == "findQSCD" ? found.size() : command_arguments(w) ? 1 : 0;
        ASSERT_GE(got.size(), road);
        // Only the answers of the two runs of the command remain after the road's answers are
        // dropped.
        got.erase(got.begin(), got.begin() + static_cast<long>(road));
        std::vector<std::string> expected = c.failure;
        expected.insert(expected.end(), c.success.begin(), c.success.end());
        EXPECT_EQ(got, expected);
        // The log must hold the failure line with the exception's description, "std::bad_alloc",
        // as the very next entry, since std::search looks for the pair in sequence.
        const std::vector<std::string> logged{"Command " + c.thrower + " failed with an exception", "std::bad_alloc"};
        EXPECT_NE(std::search(run.log.begin(), run.log.end(), logged.begin(), logged.end()), run.log.end());
    }
}
