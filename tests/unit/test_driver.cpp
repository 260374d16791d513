// The test driver itself: what it sends, prints and leaves in the log.
#include <gtest/gtest.h>

#include "child_process.h"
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
