// "findPKCS11Lib" and "findQSCD": which modules count as present, which tokens
// are reported and in what order, and what a discovery leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "child_process.h"
#include "fault_module.h"
#include "pkcs11_module.h"
#include "test_support.h"
#include "token_listing.h"
#include "worker_harness.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Concatenates expected event or log lists while they are being built.
template <class T>
void append(std::vector<T>& to, const std::vector<T>& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

TEST(FindPkcs11Lib, OnlyAMissingFileOrFolderCountsAsAbsent)
{
    TempDir dir;
    write_file(dir.file("plain"), "x");
    struct Case {
        std::string path;
        bool found;
    };
    const Case cases[] = {
        {softhsm_module(), true},
        {dir.path(), true},  // the status can be read: present, whether or not it loads
        {dir.file("missing.so"), false},
        {dir.file("no-folder/module.so"), false},
        {dir.file("plain/module.so"), false},  // a file where a folder should be
    };
    for (const auto& c : cases) {
        WorkerHarness h;
        // A list left from an earlier run must be replaced, not added to.
        h.worker.pkcs11libs = {"left from before"};
        h.worker.candidates = {c.path};
        h.worker.find_pkcs11_lib();
        // A module counts as found whenever its path can be examined, so a folder counts as found,
        // but a missing path or a path through a plain file does not.
        EXPECT_EQ(h.take_events(), std::vector<std::string>{c.found ? "pkcs11libsFound" : "pkcs11libsNotFound"})
            << c.path;
        EXPECT_EQ(h.worker.pkcs11libs, c.found ? std::vector<std::string>{c.path} : std::vector<std::string>{})
            << c.path;
        // Discovery of library files writes nothing to the log.
        EXPECT_TRUE(h.log().empty()) << c.path;
    }

    WorkerHarness h;
    // The missing file is dropped and the rest keep their candidate order.
    h.worker.candidates = {dir.file("missing.so"), softhsm_module(), dir.path()};
    h.worker.find_pkcs11_lib();
    EXPECT_EQ(h.worker.pkcs11libs, (std::vector<std::string>{softhsm_module(), dir.path()})) << "candidate order";
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"pkcs11libsFound"});
}

TEST(FindQscd, ModuleFileAbsentThroughTheDriver)
{
    TempDir work;
    auto run = run_driver({"findPKCS11Lib", "findQSCD"}, work.path(), {"--module", work.file("absent.so")}, {}, 300);
    ASSERT_EQ(run.status, 0) << run.err;
    // With no library, findQSCD still answers with "QSCDNotFound" and logs one line.
    EXPECT_EQ(run.events, (std::vector<std::string>{"pkcs11libsNotFound", "QSCDNotFound"}));
    EXPECT_EQ(run.log, std::vector<std::string>{"Couldn't find any tokens"});
}

// Slot-list order, the blanks of the labels, the uninitialized token that
// SoftHSM2 always shows, and the index of "openSession" into `tokens`.
TEST(FindQscd, TokensInSlotListOrderAndOpenedByTheirIndex)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("  leading blanks"));
    ASSERT_TRUE(hsm.init_token("abcdefghijklmnopqrstuvwxyz012345"));  // all 32 bytes, nothing to trim
    auto listed = pkcs11_tool_tokens(hsm);
    ASSERT_EQ(listed.size(), 3u);
    ASSERT_FALSE(listed[2].initialized) << "SoftHSM2 lists its free slot last";
    EXPECT_EQ(listed[2].label, "");
    EXPECT_EQ(listed[2].serial, "");

    TempDir work;
    const std::string lib = softhsm_module();
    // "x", "" and "-1" all open token 0, as the expected log shows, while 3 is past the three
    // listed tokens. 4294967296 is 2^32, which would name token 0 if cut to 32 bits, and it must
    // be refused too.
    auto run = run_driver({"findPKCS11Lib", "findQSCD",
                           "openSession", "1", "restart",
                           "openSession", "x", "restart",
                           "openSession", "", "restart",
                           "openSession", "-1", "restart",
                           "openSession", "3",
                           "openSession", "4294967296"},
                          work.path(), {"--module", lib}, hsm.env(), 1000);
    ASSERT_EQ(run.status, 0) << run.err;

    // After "pkcs11libsFound", the events of each listed token follow in slot-list order,
    // including the uninitialized slot.
    std::vector<std::string> events{"pkcs11libsFound"};
    for (const auto& t : listed)
        append(events, qscd_found(t));
    // The four indexes that open a session, then one failure event with code "2" for each index
    // out of range.
    for (int i = 0; i < 4; ++i)
        events.push_back("sessionOpened");
    for (int i = 0; i < 2; ++i)
        append(events, {"opFailed", "2", "Αποτυχία επικοινωνίας με την συσκευή",
                        "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί"});
    EXPECT_EQ(run.events, events);

    std::vector<std::string> log{"Trying PKCS#11 library " + lib};
    for (const auto& t : listed)
        log.push_back(found_entry(t));
    // Each opened session logs the library and the token it used: index 1 first, then token 0
    // three times.
    for (std::size_t index : {1, 0, 0, 0})
        append(log, {"Using PKCS#11 library " + lib, using_entry(listed[index])});
    append(log, {"Token index names no token 3", "Token index names no token 4294967296"});
    EXPECT_EQ(run.log, log);

    EXPECT_NE(std::find_if(listed.begin(), listed.end(), [](const ListedToken& t) { return t.label == "  leading blanks"; }),
              listed.end())
        << "leading blanks stay";
    // No log line may contain a token's serial number; tokens with an empty serial are skipped
    // because an empty string is found in every line.
    for (const auto& t : listed) {
        if (t.serial.empty())
            continue;
        for (const auto& e : run.log)
            EXPECT_EQ(e.find(t.serial), std::string::npos) << "the serial is sent, not logged: " << e;
    }
}

TEST(FindQscd, ASlotWhoseTokenCannotBeReadIsSkipped)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("first"));
    ASSERT_TRUE(hsm.init_token("second"));
    auto listed = pkcs11_tool_tokens(hsm);
    ASSERT_EQ(listed.size(), 3u);
    FaultModule fault;
    fault.use_in_this_process();
    // Only the token with the second label fails in C_GetTokenInfo, so its slot alone should drop
    // out.
    fault.set_rules({"C_GetTokenInfo CKR_DEVICE_REMOVED label=" + listed[1].label});

    WorkerHarness h;
    h.worker.pkcs11libs = {fault.path()};
    h.worker.find_qscd();

    std::vector<std::string> events = qscd_found(listed[0]);
    append(events, qscd_found(listed[2]));
    EXPECT_EQ(h.take_events(), events);
    ASSERT_EQ(h.worker.tokens.size(), 2u);
    EXPECT_EQ(h.worker.tokens[0].slot, listed[0].slot);
    EXPECT_EQ(h.worker.tokens[1].slot, listed[2].slot);
    // Each token records the module it came from.
    EXPECT_EQ(h.worker.tokens[1].lib, fault.path());
    EXPECT_EQ(h.log(), (std::vector<std::string>{"Trying PKCS#11 library " + fault.path(), found_entry(listed[0]),
                                                 found_entry(listed[2])}))
        << "the unreadable slot leaves no entry";
    // A failing slot must not stop the module from being finalized once at the end.
    EXPECT_EQ(fault.count("C_Finalize"), 1);
}

TEST(FindQscd, ModulesThatCannotBeLoadedOrInitializedAreSkippedWithoutEntries)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("only"));
    // A shared library that is not a PKCS#11 module, so loading it as one fails.
    const std::string not_a_module = "/lib/x86_64-linux-gnu/libm.so.6";

    for (const char* refusal : {"CKR_GENERAL_ERROR", "CKR_DEVICE_ERROR"}) {
        FaultModule counted;  // fresh counts for each refusal
        counted.use_in_this_process();
        counted.set_rules({std::string("C_Initialize ") + refusal});
        WorkerHarness h;
        // A stale token must be cleared even when no module yields anything.
        h.worker.tokens = {Token{"stale", 9}};
        h.worker.pkcs11libs = {not_a_module, counted.path()};
        h.worker.find_qscd();
        EXPECT_EQ(h.take_events(), std::vector<std::string>{"QSCDNotFound"}) << refusal;
        EXPECT_EQ(h.log(), std::vector<std::string>{"Couldn't find any tokens"}) << refusal;
        EXPECT_TRUE(h.worker.tokens.empty()) << refusal;
        // A module that refuses C_Initialize must not be asked for slots or finalized.
        EXPECT_EQ(counted.counts(), (std::map<std::string, int>{{"C_GetFunctionList", 1}, {"C_Initialize", 1}}))
            << "neither listed nor finalized: " << refusal;
    }
}

TEST(FindQscd, AModuleInitializedElsewhereIsUsedButNotFinalized)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("busy"));
    auto listed = pkcs11_tool_tokens(hsm);
    ASSERT_FALSE(listed.empty());
    // Another context (a session left open, say) holds the module initialized.
    auto other = pkcs11::Module::load(softhsm_module());
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->initialize().ok());

    WorkerHarness h;
    h.worker.pkcs11libs = {softhsm_module()};
    h.worker.find_qscd();
    auto events = h.take_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "QSCDFound");
    EXPECT_EQ(events[1], "busy");
    // The discovery still lists every token of a module that is already initialized.
    EXPECT_EQ(h.worker.tokens.size(), listed.size());
    ASSERT_FALSE(h.log().empty());
    EXPECT_EQ(h.log().front(), "Trying PKCS#11 library " + softhsm_module());
    // token_info still works through the other handle, so the discovery did not call C_Finalize.
    EXPECT_TRUE(other->token_info(listed[0].slot).ok()) << "the discovery did not finalize someone else's module";
    EXPECT_TRUE(other->finalize().ok());
}

// The module stays initialized while the window takes the events, and is
// finalized once, after the last of them; nothing stays initialized.
TEST(FindQscd, FinalizesOnceAfterTheLastEvent)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("one"));
    ASSERT_TRUE(hsm.init_token("two"));
    auto listed = pkcs11_tool_tokens(hsm);
    ASSERT_EQ(listed.size(), 3u);
    FaultModule fault;
    fault.use_in_this_process();

    // The event channel holds five entries, so the worker blocks until the test takes events.
    WorkerHarness h(5);  // the program's room: the worker waits for the reader
    h.worker.pkcs11libs = {fault.path()};
    std::thread search([&] { h.worker.find_qscd(); });

    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(h.events.receive());
    std::this_thread::sleep_for(100ms);
    // After five events the worker is still waiting to send, and the sleep gives a premature
    // finalize time to show up.
    EXPECT_EQ(fault.count("C_Finalize"), 0) << "finalized while events were still to be sent";
    // Fifteen events in all cover the three tokens; taking them unblocks the worker so it can
    // finish.
    for (int i = 0; i < 10; ++i)
        got.push_back(h.events.receive());
    search.join();

    std::vector<std::string> expected;
    for (const auto& t : listed)
        append(expected, qscd_found(t));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(h.take_events().empty());
    ASSERT_EQ(h.worker.tokens.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(h.worker.tokens[i].slot, listed[i].slot) << i;

    EXPECT_EQ(fault.count("C_Initialize"), 1);
    EXPECT_EQ(fault.count("C_Finalize"), 1);
    ASSERT_FALSE(fault.trace().empty());
    // The last call traced through the module is C_Finalize.
    EXPECT_EQ(fault.trace().back(), "C_Finalize 0x0");
    auto fresh = pkcs11::Module::load(softhsm_module());
    ASSERT_NE(fresh, nullptr);
    // Initializing a fresh load succeeds only if nothing left the library initialized.
    EXPECT_TRUE(fresh->initialize().ok()) << "the discovery left the module initialized";
    EXPECT_TRUE(fresh->finalize().ok());
}

// With no token to report, the module is finalized only once the window has
// room for "QSCDNotFound", after the event.
TEST(FindQscd, FinalizesOnlyAfterQscdNotFound)
{
    SoftHsm hsm;
    FaultModule fault;
    fault.use_in_this_process();
    // Every slot fails C_GetTokenInfo, so no token is reported.
    fault.set_rules({"C_GetTokenInfo CKR_TOKEN_NOT_PRESENT"});

    WorkerHarness h(1);
    // The channel has room for one entry and is now full, so sending "QSCDNotFound" blocks.
    h.worker.slave.send("not yet taken");  // the event channel is full
    h.worker.pkcs11libs = {fault.path()};
    std::thread search([&] { h.worker.find_qscd(); });

    // The log line shows the worker has finished listing and is waiting to send the event.
    ASSERT_TRUE(wait_until([&] {
        auto log = h.log();
        return !log.empty() && log.back() == "Couldn't find any tokens";
    }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fault.count("C_Finalize"), 0) << "finalized before \"QSCDNotFound\" was sent";
    // Taking the filler makes room, and the worker sends its event and only then finalizes.
    EXPECT_EQ(h.events.receive(), "not yet taken");
    EXPECT_EQ(h.events.receive(), "QSCDNotFound");
    search.join();
    EXPECT_EQ(fault.count("C_Finalize"), 1);
    ASSERT_FALSE(fault.trace().empty());
    EXPECT_EQ(fault.trace().back(), "C_Finalize 0x0");
}

TEST(FindQscd, ASecondSearchStartsFromAnEmptyList)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("again"));
    WorkerHarness h;
    h.worker.pkcs11libs = {softhsm_module()};
    h.worker.find_qscd();
    // The initialized token plus the uninitialized slot that SoftHSM2 lists.
    ASSERT_EQ(h.worker.tokens.size(), 2u);
    h.worker.find_qscd();
    // A repeated search replaces the list rather than adding to it.
    EXPECT_EQ(h.worker.tokens.size(), 2u);
    h.worker.pkcs11libs.clear();
    // Drains the events of the earlier searches so that only the last search's event is checked.
    h.take_events();
    h.worker.find_qscd();
    EXPECT_TRUE(h.worker.tokens.empty());
    EXPECT_EQ(h.take_events(), std::vector<std::string>{"QSCDNotFound"});
    EXPECT_EQ(h.log().back(), "Couldn't find any tokens");
}
