#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "log_capture.h"
#include "pkcs11worker.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TempDir;

TEST(CommandWords, ArgumentCounts)
{
    const std::pair<const char*, std::size_t> table[] = {
        {"findPKCS11Lib", 0}, {"findQSCD", 0},       {"openSession", 1},       {"QSCDLogin", 1},
        {"findPrivateKey", 0}, {"importCertificate", 0}, {"restart", 0},       {"keygen", 3},
        {"genCSR", 0},        {"saveCSR", 0},        {"submitCSR", 1},         {"issueCertificate", 2},
        {"getAPIVersion", 0},
    };
    for (auto [word, n] : table) {
        auto got = command_arguments(word);
        ASSERT_TRUE(got.has_value()) << word;
        EXPECT_EQ(*got, n) << word;
    }
    for (const char* other : {"Restart", "restart ", " restart", "FINDQSCD", "", "keygen\n", "opFailed"})
        EXPECT_FALSE(command_arguments(other).has_value()) << '"' << other << '"';
}

TEST(CommandWords, TokenIndex)
{
    EXPECT_EQ(parse_token_index("0"), 0ul);
    EXPECT_EQ(parse_token_index("1"), 1ul);
    EXPECT_EQ(parse_token_index("007"), 7ul);
    EXPECT_EQ(parse_token_index("4294967295"), 4294967295ul);
    for (const char* zero : {"", "a", "-1", "+1", " 1", "1 ", "1a"})
        EXPECT_EQ(parse_token_index(zero), 0ul) << '"' << zero << '"';
    EXPECT_FALSE(parse_token_index("4294967296").has_value());
    EXPECT_FALSE(parse_token_index("99999999999999999999999").has_value());
}

namespace {

// A worker on its own thread, with no module to find and a log of the test's own.
struct LoopFixture : ::testing::Test {
    TempDir dir;
    LogCapture log;
    PKCS11Worker* worker = new PKCS11Worker();  // the loop never ends: leaked with its thread
    ChannelPair master = make_channel(3);
    ChannelPair slave = make_channel(5);
    // Outlives the fixture: the threads are never joined.
    struct Events {
        std::mutex mutex;
        std::vector<std::string> list;
    };
    std::shared_ptr<Events> sink = std::make_shared<Events>();

    void SetUp() override
    {
        worker->candidates = {dir.file("no-such-module.so")};
        worker->master = master.receiver;
        worker->slave = slave.sender;
        std::thread([w = worker] { w->execute_command(); }).detach();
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

TEST_F(LoopFixture, EachWordTakesExactlyItsArguments)
{
    // After each command and its arguments, a probe word must reach the loop as a word.
    for (const auto& c : command_words) {
        master.sender.send(std::string(c.word));
        for (std::size_t i = 0; i < c.arguments; ++i)
            master.sender.send("arg");
        std::string probe = "probe-" + std::string(c.word);
        master.sender.send(probe);
        ASSERT_TRUE(wait_for_entry("Unknown command " + probe)) << c.word;
    }
    auto all = entries();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Unknown command arg"), 0);
}

TEST_F(LoopFixture, UnknownWordsAreLoggedAndSkipped)
{
    for (const char* w : {"Restart", "restart ", "FINDQSCD", ""})
        master.sender.send(w);
    master.sender.send("end");
    ASSERT_TRUE(wait_for_entry("Unknown command end"));
    auto all = entries();
    std::vector<std::string> expected{"Unknown command Restart", "Unknown command restart ",
                                      "Unknown command FINDQSCD", "Unknown command ", "Unknown command end"};
    EXPECT_EQ(all, expected);
    std::lock_guard g(sink->mutex);
    EXPECT_TRUE(sink->list.empty()) << "no event answers an unknown word";
}

TEST_F(LoopFixture, KeygenTakesRestartAsItsUsageLetters)
{
    for (const char* s : {"keygen", "RSA", "2048", "restart", "end"})
        master.sender.send(s);
    ASSERT_TRUE(wait_for_entry("Unknown command end"));
    auto all = entries();
    EXPECT_NE(std::find(all.begin(), all.end(), "Starting key generation"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "Unknown command restart"), all.end());
}

TEST_F(LoopFixture, IndexThatNamesNoTokenTouchesNothing)
{
    worker->lib = "unchanged";
    worker->slot = 77;
    for (const char* index : {"0", "5", "4294967296"}) {
        master.sender.send("openSession");
        master.sender.send(index);
    }
    master.sender.send("end");
    ASSERT_TRUE(wait_for_entry("Unknown command end"));
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard g(sink->mutex);
        const auto& events = sink->list;
        ASSERT_EQ(events.size(), 12u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i * 4], "opFailed");
            EXPECT_EQ(events[i * 4 + 1], "2");
            EXPECT_EQ(events[i * 4 + 2], "Αποτυχία επικοινωνίας με την συσκευή");
            EXPECT_EQ(events[i * 4 + 3], "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί");
        }
    }
    EXPECT_EQ(worker->lib, "unchanged");
    EXPECT_EQ(worker->slot, 77u);
    EXPECT_FALSE(worker->pkcs11) << "no module was loaded";
}
