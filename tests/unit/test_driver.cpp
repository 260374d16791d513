// The test driver itself: what it sends, prints and leaves in the log.
#include <gtest/gtest.h>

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
