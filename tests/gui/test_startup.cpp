// Start-up and the end of the process, run for real: the program's own
// quillomat_main, with the windows inspected from a timer once the loop turns.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "child_process.h"
#include "platform.h"
#include "quillomat.h"
#include "test_support.h"

using namespace testing_support;

namespace {

std::function<void()> on_app_start;

void call_on_app_start()
{
    if (on_app_start)
        QTimer::singleShot(0, [] { on_app_start(); });
}
Q_COREAPP_STARTUP_FUNCTION(call_on_app_start)

QMainWindow* main_window()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* mw = qobject_cast<QMainWindow*>(w))
            return mw;
    return nullptr;
}

QWidget* about_window()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!qobject_cast<QMainWindow*>(w) && w->windowTitle() == QString::fromUtf8("Πληροφορίες"))
            return w;
    return nullptr;
}

// Runs the program in `dir`, doing `check` from inside its event loop.
int run_program_in(const std::string& dir, std::function<void()> check)
{
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    on_app_start = std::move(check);
    char name[] = "quillomat";
    char* argv[] = {name, nullptr};
    int status = quillomat_main(1, argv);
    on_app_start = nullptr;
    EXPECT_EQ(chdir(cwd), 0);
    return status;
}

}  // namespace

TEST(Startup, ALogFileThatCannotBeOpenedEndsTheProcessWithStatus2)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("quillomat.log").c_str(), 0755), 0);
    auto r = run_process({QUILLOMAT_PROGRAM}, "", dir.path(), {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("quillomat.log"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << "the system's reason: " << r.err;
    EXPECT_TRUE(r.out.empty()) << "no log entry was made";
}

TEST(Startup, WindowsMenuAndAboutThenExitZeroWhenTheLastWindowCloses)
{
    TempDir dir;
    SoftHsm hsm;  // whatever the default module finds, never the system's tokens
    umask(022);
    bool checked = false;
    int status = run_program_in(dir.path(), [&] {
        QMainWindow* mw = main_window();
        ASSERT_NE(mw, nullptr);
        EXPECT_EQ(mw->windowTitle(), QString::fromUtf8("Εισαγωγή πιστοποιητικού ΕΔΔΥ"));
        EXPECT_EQ(mw->size(), QSize(500, 200));
        EXPECT_TRUE(mw->isVisible());
        ASSERT_NE(mw->centralWidget(), nullptr);

        QWidget* about = about_window();
        ASSERT_NE(about, nullptr) << "made at start-up";
        EXPECT_FALSE(about->isVisible()) << "and not shown";
        auto labels = about->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        EXPECT_EQ(labels[0]->text(), QString::fromUtf8("Έκδοση: 0.2.0"));
        EXPECT_EQ(labels[1]->text(), QString("Revision: 41450e43"));

        auto actions = mw->menuBar()->actions();
        ASSERT_EQ(actions.size(), 1);
        EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Πληροφορίες"));
        EXPECT_EQ(actions[0]->menu(), nullptr) << "an action on the bar, not a menu";
        actions[0]->trigger();
        EXPECT_TRUE(about->isVisible());
        actions[0]->trigger();
        EXPECT_TRUE(about->isVisible());

        // The loop goes on while the about window shows, and ends when it closes too.
        mw->close();
        QTimer::singleShot(200, [about, &checked] {
            EXPECT_TRUE(about->isVisible());
            checked = true;
            about->close();
        });
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(checked);

    struct stat st {};
    ASSERT_EQ(stat(dir.file("quillomat.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Startup, AnExistingLogIsKept)
{
    TempDir dir;
    SoftHsm hsm;
    write_file(dir.file("quillomat.log"), "earlier entry\n");
    int status = run_program_in(dir.path(), [] {
        QTimer::singleShot(300, [] { main_window()->close(); });
    });
    EXPECT_EQ(status, 0);
    std::string log = read_file(dir.file("quillomat.log"));
    EXPECT_EQ(log.rfind("earlier entry\n", 0), 0u) << log;
}

namespace {

// Whether the process's SIGPIPE is ignored, as /proc tells it.
bool ignores_sigpipe(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return false;
}

}  // namespace

// Started with a console that nobody reads, or with none: the program runs on
// and every entry of the discovery is in quillomat.log, once.
TEST(Startup, AConsoleThatIsGoneOrClosedLeavesEveryEntryInTheLogOnce)
{
    SoftHsm hsm;
    struct Case {
        const char* what;
        std::array<StdFd, 3> fds;
    } cases[] = {
        {"standard output read by nobody", {StdFd::null, StdFd::broken_pipe, StdFd::null}},
        {"standard output closed", {StdFd::null, StdFd::closed, StdFd::null}},
        {"0 to 2 closed", {StdFd::closed, StdFd::closed, StdFd::closed}},
    };
    const std::string trying = std::string("Trying PKCS#11 library ") + platform::fixed_module_path();
    for (const auto& c : cases) {
        TempDir dir;
        const std::string log = dir.file("quillomat.log");
        auto env = hsm.env();
        env["QT_QPA_PLATFORM"] = "offscreen";
        ChildProcess program({QUILLOMAT_PROGRAM}, dir.path(), env, c.fds);

        // Ignored from start-up on, not only once some module happens to ignore it.
        ASSERT_TRUE(wait_until([&] { return access(log.c_str(), F_OK) == 0; })) << c.what;
        EXPECT_TRUE(ignores_sigpipe(program.pid())) << c.what;

        auto entries = [&] { return log_entries(read_file(log)); };
        auto discovered = [&] {
            for (const auto& e : entries())
                if (e.rfind("Found token ", 0) == 0 || e == "Couldn't find any tokens")
                    return true;
            return false;
        };
        ASSERT_TRUE(wait_until(discovered)) << c.what << ":\n" << read_file(log);
        EXPECT_TRUE(program.running()) << c.what;
        program.stop();

        auto got = entries();
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_EQ(got[0], trying) << c.what;
        EXPECT_EQ(std::count(got.begin(), got.end(), trying), 1) << c.what;
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size())
            << c.what << ", an entry written twice:\n" << read_file(log);
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int r = RUN_ALL_TESTS();
    // The worker thread of each run is never joined; leave without running
    // the modules' exit-time teardown under it.
    std::fflush(nullptr);
    std::_Exit(r);
}
