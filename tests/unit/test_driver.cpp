// The test driver itself: what it sends, prints and leaves in the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "child_process.h"
#include "fault_module.h"
#include "pki.h"
#include "test_support.h"

using namespace testing_support;

TEST(Driver, UnknownWordGivesNoEventAndOneLogEntry)
{
    TempDir work;
    auto run = run_driver({"hello\\nworld", "back\\\\slash"}, work.path(), {"--module", softhsm_module()}, {}, 300);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.events.empty());
    ASSERT_EQ(run.log.size(), 2u);
    EXPECT_EQ(run.log[0], "Unknown command hello\nworld");
    EXPECT_EQ(run.log[1], "Unknown command back\\slash");
    EXPECT_NE(run.err.find("Unknown command hello"), std::string::npos) << "the console copy goes to standard error";
}

TEST(Driver, HelpDescribesTheProtocol)
{
    auto r = run_process({driver_program(), "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* s : {"@bundle", "--module", "restart", "quillomat.log"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

// A console that nobody reads, or none at all: the driver runs on to its own
// end and every entry is in the log, once.
TEST(Driver, AConsoleThatIsGoneOrClosed)
{
    struct Case {
        const char* what;
        StdFd out, err;
    } cases[] = {
        {"standard output and error read by nobody", StdFd::broken_pipe, StdFd::broken_pipe},
        {"standard error closed", StdFd::null, StdFd::closed},
        {"standard output and error closed", StdFd::closed, StdFd::closed},
    };
    for (const auto& c : cases) {
        TempDir work;
        ChildProcess driver({driver_program(), "--idle-ms", "200", "--module", work.file("none.so")}, work.path(), {},
                            {StdFd::input, c.out, c.err}, "hello\nfindPKCS11Lib\nworld\n");
        ASSERT_TRUE(driver.wait_for_exit(30)) << c.what;
        EXPECT_EQ(driver.status(), 0) << c.what;
        EXPECT_EQ(log_entries(read_file(work.file("quillomat.log"))),
                  (std::vector<std::string>{"Unknown command hello", "Unknown command world"}))
            << c.what << ":\n" << read_file(work.file("quillomat.log"));
    }
}

namespace {

// The title of each "opFailed", in order.
std::vector<std::string> failure_titles(const std::vector<std::string>& events)
{
    std::vector<std::string> titles;
    for (std::size_t i = 0; i + 2 < events.size(); ++i)
        if (events[i] == "opFailed")
            titles.push_back(events[i + 2]);
    return titles;
}

bool has_entry(const std::vector<std::string>& log, const std::string& prefix)
{
    return std::any_of(log.begin(), log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

}  // namespace

// A second bundle arrives while the first key search still waits behind a
// discovery: that search must see the first bundle all the same.
TEST(Driver, ABundleAffectsOnlyTheCommandsAfterIt)
{
    SoftHsm hsm;
    TempDir work;
    write_file(work.file("broken.p7b"), "not a bundle");
    write_file(work.file("good.p7b"), to_string(pki::bundle_der(pki::make_chain(pki::KeyType::rsa2048).certs())));
    auto run = run_driver({"@bundle " + work.file("broken.p7b"), "findPKCS11Lib", "findQSCD", "findPrivateKey",
                           "@bundle " + work.file("good.p7b"), "findPrivateKey"},
                          work.path(), {"--module", softhsm_module()}, hsm.env(), 1000);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(failure_titles(run.events),
              (std::vector<std::string>{"Αποτυχία φόρτωσης πιστοποιητικών", "Αποτυχία αναζήτησης ιδιωτικού κλειδιού"}))
        << "the first search parses the broken bundle, the second the good one";
}

// When the input ends before a command's arguments have all come, that command
// is not sent and the closing "restart" reaches the worker as a command.
TEST(Driver, InputThatEndsInsideACommand)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("unfinished", "1234"));
    struct Case {
        std::vector<std::string> lines;
        const char* never_logged;
        int sessions_closed;
    } cases[] = {
        {{"findPKCS11Lib", "findQSCD", "openSession"}, "Using PKCS#11 library", 0},
        {{"findPKCS11Lib", "findQSCD", "openSession", "0", "QSCDLogin"}, "Attempting to login", 1},
        {{"findPKCS11Lib", "findQSCD", "openSession", "0", "keygen", "RSA", "2048"}, "Starting key generation", 1},
    };
    for (const auto& c : cases) {
        FaultModule fault;
        TempDir work;
        auto run = run_driver(c.lines, work.path(), {"--module", fault.path()}, merged_env(hsm.env(), fault.env()),
                              500);
        const std::string last = c.lines.back();
        ASSERT_EQ(run.status, 0) << last << ": " << run.err;
        EXPECT_NE(run.err.find("the input ended inside a command"), std::string::npos) << last << ": " << run.err;
        EXPECT_FALSE(has_entry(run.log, c.never_logged)) << last;
        EXPECT_EQ(fault.count("C_CloseSession"), c.sessions_closed) << last << ": the closing restart";
        EXPECT_EQ(fault.count("C_Logout"), c.sessions_closed) << last;
    }
}
