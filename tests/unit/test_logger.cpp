/*
 * These tests check the logger. build_entry adds a date and time prefix and exactly one final line
 * break to a message. values joins its arguments with spaces, and formatted takes printf-style
 * formats. LogCapture and log_entries collect the output and split it into entries. The last two
 * tests check that entries written from two threads stay whole and that a failed write to one
 * destination does not stop the other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "log_capture.h"
#include "logger.h"
#include "test_support.h"

using testing_support::log_entries;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;

TEST(Logger, EntryHasTheDatePrefixAndOneLineBreak)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 3;
    tm.tm_sec = 9;
    // With tm_isdst at -1, mktime decides daylight saving itself, so the local time prints back as
    // the same fields.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    EXPECT_EQ(logger::build_entry("hello", t), "2026/01/05 07:03:09 hello\n");
    EXPECT_EQ(logger::build_entry("ends\n", t), "2026/01/05 07:03:09 ends\n") << "no second line break";
    EXPECT_EQ(logger::build_entry("", t), "2026/01/05 07:03:09 \n");
    EXPECT_EQ(logger::build_entry("a\nb", t), "2026/01/05 07:03:09 a\nb\n") << "one prefix for several lines";
}

TEST(Logger, ValuesAndFormatEntries)
{
    LogCapture log;
    // The arguments are joined by one space, and the second argument's trailing space is kept.
    logger::values("Unknown command", "Restart ");
    logger::values("Login failed");
    logger::values(Error{"pkcs11: 0xA0: CKR_PIN_INCORRECT"});
    logger::values("count", 42);
    logger::formatted("Found token %s %s %s on slot %d\n", "A", "B", "C", 7ul);
    logger::formatted("100%% of %s", "x");
    auto entries = log_entries(log.text());
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0], "Unknown command Restart ");
    EXPECT_EQ(entries[1], "Login failed");
    EXPECT_EQ(entries[2], "pkcs11: 0xA0: CKR_PIN_INCORRECT");
    EXPECT_EQ(entries[3], "count 42");
    EXPECT_EQ(entries[4], "Found token A B C on slot 7");
    EXPECT_EQ(entries[5], "100% of x");
    // The first 20 characters are the prefix: 19 for the date and time plus one separating space.
    EXPECT_TRUE(std::regex_match(log.text().substr(0, 20), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
    EXPECT_EQ(log.text().find("slot 7\n\n"), std::string::npos) << "a format ending in a line break gets no second";
}

TEST(Logger, EntriesFromTwoThreadsNeverMix)
{
    LogCapture log;
    // Each thread writes 2000 entries of 300 characters. Any interleaving would yield an entry
    // mixing a and b, or a total other than 4000.
    const std::string a(300, 'a'), b(300, 'b');
    auto writer = [](const std::string& text) {
        for (int i = 0; i < 2000; ++i)
            logger::values(text);
    };
    std::thread t1(writer, a), t2(writer, b);
    t1.join();
    t2.join();
    auto entries = log_entries(log.text());
    ASSERT_EQ(entries.size(), 4000u);
    for (const auto& e : entries)
        ASSERT_TRUE(e == a || e == b) << e.substr(0, 40);
}

TEST(Logger, AFailedWriteDoesNotKeepTheEntryFromTheOtherDestination)
{
    TempDir dir;
    std::string path = dir.file("log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // dup followed by close leaves a descriptor number that is no longer open, so every write to
    // it fails.
    int closed = dup(fd);
    close(closed);  // a console that cannot be written
    logger::set_destinations(closed, fd);
    logger::values("still written");
    // Both destinations are set to -1 before fd is closed.
    logger::set_destinations(-1, -1);
    close(fd);
    auto entries = log_entries(read_file(path));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "still written");
}
