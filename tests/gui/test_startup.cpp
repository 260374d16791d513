// Start-up and the end of the process, run for real: the program's own
// quillomat_main, with the windows inspected from a timer once the loop turns.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "child_process.h"
#include "fault_module.h"
#include "log_capture.h"
#include "logger.h"
#include "pki.h"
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
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "signal " << sig << " is caught still";
    }

    struct stat st {};
    ASSERT_EQ(stat(dir.file("quillomat.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Startup, AnExistingLogIsKept)
{
    TempDir dir;
    SoftHsm hsm;
    const std::string path = dir.file("quillomat.log");
    const std::string earlier = "earlier entry\n";
    write_file(path, earlier);
    const std::string trying = std::string("Trying PKCS#11 library ") + platform::fixed_module_path();
    int status = run_program_in(dir.path(), [&] {
        // Closes the window once the discovery has written its first entry.
        auto* poll = new QTimer(qApp);
        auto t0 = std::chrono::steady_clock::now();
        QObject::connect(poll, &QTimer::timeout, [=] {
            bool written = read_file(path).find(trying) != std::string::npos;
            if (written || std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20)) {
                poll->stop();
                main_window()->close();
            }
        });
        poll->start(20);
    });
    EXPECT_EQ(status, 0);
    std::string log = read_file(path);
    ASSERT_EQ(log.rfind(earlier, 0), 0u) << log;
    auto appended = log_entries(log.substr(earlier.size()));
    ASSERT_FALSE(appended.empty()) << "nothing, or no whole entry, after the earlier content:\n" << log;
    EXPECT_EQ(appended[0], trying);
}

namespace {

using namespace std::chrono_literals;

const std::string cut_off_entry = "The import did not answer in time: quitting without its answer";

// A form record with its channels and its worker running, as start-up makes
// them, with `module` as the only candidate. Never freed: the worker thread
// holds it until the process ends.
Quillomat* form_with_worker(const std::string& module)
{
    logger::set_destinations(-1, -1);
    auto* form = new Quillomat();
    form->worker.candidates = {module};
    start_worker(*form);
    return form;
}

// The next event string; empty, and a failure, when none comes in time.
std::string next_event(Quillomat& form)
{
    auto s = form.slave.receive_for(10s);
    EXPECT_TRUE(s.has_value()) << "no event came";
    return s.value_or("");
}

struct Quitted {
    std::chrono::milliseconds took;
    bool answered;  // the handler's result: no import was cut off
};

// Runs the quit handler on a thread of its own; its time and result, or
// nothing when it has not returned within `limit` (the thread is then left behind).
std::optional<Quitted> timed_quit(Quillomat& form, std::chrono::seconds limit,
                                  std::chrono::milliseconds answer_limit = std::chrono::seconds(60))
{
    auto done = std::make_shared<std::promise<Quitted>>();
    auto result = done->get_future();
    std::thread([&form, done, answer_limit] {
        auto t0 = std::chrono::steady_clock::now();
        bool answered = on_about_to_quit(form, answer_limit);
        done->set_value({std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0),
                         answered});
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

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

// The console's first log entry comes only once a module is loaded, and the
// system's module ignores SIGPIPE itself; the start-up error comes before any.
TEST(Startup, AStartUpErrorToAStandardErrorThatIsGoneStillEndsWithStatus2)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("quillomat.log").c_str(), 0755), 0);
    ChildProcess program({QUILLOMAT_PROGRAM}, dir.path(), {{"QT_QPA_PLATFORM", "offscreen"}},
                         {StdFd::null, StdFd::null, StdFd::broken_pipe});
    ASSERT_TRUE(program.wait_for_exit(20));
    EXPECT_EQ(program.status(), 2) << "128 + " << SIGPIPE << " is death by SIGPIPE";
}

// Start-up's channels: the worker's answers wait in a room of five strings,
// the window's commands in a room of three.
TEST(Startup, TheChannelsHoldThreeCommandsAndFiveEvents)
{
    TempDir dir;
    Quillomat* form = form_with_worker(dir.file("absent.so"));

    // The worker waits for a word and sends nothing meanwhile.
    for (int i = 0; i < 5; ++i) {
        std::string s = "event " + std::to_string(i);
        EXPECT_TRUE(form->worker.slave.try_send(s)) << i;
    }
    std::string sixth = "sixth";
    EXPECT_FALSE(form->worker.slave.try_send(sixth)) << "room for more than five events";

    // It takes the first word and then waits to answer it: three more fit.
    ASSERT_TRUE(form->master.send_for("findPKCS11Lib", 10s));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(form->master.send_for("findPKCS11Lib", 10s)) << "room for only " << i + 1 << " commands";
    EXPECT_FALSE(form->master.send_for("findPKCS11Lib", 200ms)) << "room for more than three commands";

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(next_event(*form), "event " + std::to_string(i));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(next_event(*form), "pkcs11libsNotFound") << i;
}

// At quit the worker gets "restart" and takes the open session down, within
// the handler's 300 ms.
TEST(Quit, RestartTakesTheOpenSessionDown)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("quitting", "1234"));
    FaultModule fault;
    fault.use_in_this_process();
    Quillomat* form = form_with_worker(fault.path());

    form->master.send("findPKCS11Lib");
    ASSERT_EQ(next_event(*form), "pkcs11libsFound");
    form->master.send("findQSCD");
    ASSERT_EQ(next_event(*form), "QSCDFound");
    ASSERT_EQ(next_event(*form), "quitting");
    for (int i = 0; i < 3 + 5; ++i)  // the rest of it, and SoftHSM2's free slot
        (void)next_event(*form);
    for (const char* s : {"openSession", "0", "QSCDLogin", "1234"})
        form->master.send(s);
    ASSERT_EQ(next_event(*form), "sessionOpened");
    ASSERT_EQ(next_event(*form), "loginSuccess");

    auto took = timed_quit(*form, 10s);
    ASSERT_TRUE(took.has_value()) << "the quit handler did not return";
    EXPECT_GE(took->took, 300ms);
    EXPECT_TRUE(took->answered);
    ASSERT_TRUE(wait_until([&] { return fault.count("C_Finalize") == 2; })) << "the discovery's and the restart's";
    auto trace = fault.trace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
              (std::vector<std::string>{"C_Logout 0x0", "C_CloseSession 0x0", "C_Finalize 0x0"}));
    EXPECT_EQ(fault.count("C_CloseSession"), 1);
    EXPECT_TRUE(form->outbox.empty()) << "everything was handed over";
}

// Nobody takes events once the loop has ended: a worker stuck on a full event
// channel never takes the word, and the handler gives up on it.
TEST(Quit, GivesUpWhenBothChannelsAreFull)
{
    TempDir dir;
    Quillomat* form = form_with_worker(dir.file("absent.so"));
    // Five answers fill the event channel, the sixth holds the worker, three more words fill master.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(form->master.send_for("findPKCS11Lib", 10s)) << i;
    form->outbox.push_back("findQSCD");  // a command the form could not hand over yet

    auto took = timed_quit(*form, 10s);
    ASSERT_TRUE(took.has_value()) << "the quit handler waits for room that never comes";
    EXPECT_GE(took->took, 300ms);
    EXPECT_LT(took->took, 5000ms);
}

// The import's answer is waited for, whatever events come before it; one that
// does not come in time is given up, said so in the log, and the quit goes on
// as without an import.
TEST(Quit, WaitsForTheImportsAnswerAndNoLongerThanItsLimit)
{
    struct Case {
        const char* what;
        std::vector<std::string> events;  // what the worker sends, 200 ms after the quit began
        std::chrono::milliseconds limit;
        std::chrono::milliseconds at_least, below;  // the handler's time: the quit's 300 ms, and the wait
    } cases[] = {
        {"certsImported", {"certsImported"}, 10s, 450ms, 5000ms},
        {"opFailed after other events",
         {"keysGenerated", "QSCDFound", "certsImported", "", "", "", "opFailed", "3", "certsImported", "x"},
         10s, 450ms, 5000ms},
        {"no answer", {}, 1s, 1250ms, 5000ms},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto master = make_channel(3);
        auto slave = make_channel(20);
        auto* form = new Quillomat();  // never freed: a quit thread left behind may hold it
        form->master = master.sender;
        form->slave = slave.receiver;
        form->import_cert();
        std::thread([events = c.events, to = slave.sender] {
            std::this_thread::sleep_for(200ms);
            for (const auto& e : events)
                to.send(e);
        }).detach();

        auto took = timed_quit(*form, 20s, c.limit);
        ASSERT_TRUE(took.has_value()) << c.what;
        EXPECT_GE(took->took, c.at_least) << c.what;
        EXPECT_LT(took->took, c.below) << c.what;
        const bool answered = !c.events.empty();
        EXPECT_EQ(took->answered, answered) << c.what;
        EXPECT_EQ(log.entries(), answered ? std::vector<std::string>{} : std::vector<std::string>{cut_off_entry})
            << c.what;
        EXPECT_EQ(master.receiver.receive_for(0ms), "importCertificate") << c.what;
        EXPECT_EQ(master.receiver.receive_for(0ms), "restart") << c.what;
        EXPECT_EQ(slave.receiver.receive_for(0ms), std::nullopt) << c.what << ": nothing after the answer is taken";
    }
}

namespace {

// The certificates under this CKA_ID on the token, as OpenSC's pkcs11-tool
// reads them: each one's DER.
std::vector<Bytes> certificates_with_id(const SoftHsm& hsm, const std::string& token, const std::string& id_hex,
                                        const TempDir& dir)
{
    std::vector<Bytes> out;
    auto listed = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token, "--list-objects",
                               "--type", "cert"},
                              "", "", hsm.env());
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::size_t n = 0;
    for (std::size_t at = 0; (at = listed.out.find("ID:         " + id_hex + "\n", at)) != std::string::npos; ++at)
        ++n;
    if (n == 0)
        return out;
    EXPECT_EQ(n, 1u) << listed.out;
    auto read = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token, "--read-object",
                             "--type", "cert", "--id", id_hex, "--output-file", dir.file("read.der")},
                            "", "", hsm.env());
    EXPECT_EQ(read.status, 0) << read.err;
    out.push_back(to_bytes(read_file(dir.file("read.der"))));
    return out;
}

}  // namespace

// Outside an import a signal to quit (SIGHUP: the terminal is gone) goes the way of a closed window: the
// quit handler's 300 ms, then exit status 0.
TEST(Quit, SigtermAndSigintOutsideAnImportQuitAsAClosedWindowDoes)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("idle", "1234"));
    auto env = hsm.env();
    env["QT_QPA_PLATFORM"] = "offscreen";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        ChildProcess program({QUILLOMAT_PROGRAM}, dir.path(), env, {StdFd::null, StdFd::null, StdFd::null});
        auto found = [&] {
            for (const auto& e : log_entries(read_file(dir.file("quillomat.log"))))
                if (e.rfind("Found token idle ", 0) == 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(wait_until(found)) << sig;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(program.pid(), sig), 0);
        ASSERT_TRUE(program.wait_for_exit(10)) << sig;
        EXPECT_EQ(program.status(), 0) << sig;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << sig;
    }
}

namespace {

// How the real program is started: p11-kit reads no user configuration for
// root, so root runs it as the unmapped user of a user namespace of its own.
// Nothing when that cannot be done.
std::optional<std::vector<std::string>> program_argv()
{
    std::vector<std::string> argv = {QUILLOMAT_PROGRAM};
    if (getuid() == 0) {
        if (run_process({"unshare", "--user", "true"}).status != 0)
            return std::nullopt;
        argv.insert(argv.begin(), {"unshare", "--user"});
    }
    return argv;
}

// Certificate objects on the token, as pkcs11-tool lists them.
std::size_t certificate_count(const SoftHsm& hsm, const std::string& token)
{
    auto listed = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", token, "--list-objects",
                               "--type", "cert"},
                              "", "", hsm.env());
    std::size_t n = 0;
    for (std::size_t at = 0; (at = listed.out.find("Certificate Object", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// Its environment: the program's module, p11-kit's proxy, takes SoftHSM2
// through the fault module; the hand takes the bundle "bundle.p7b" in `dir`,
// closes the window once "close" is there and writes the first box's title
// to "seen".
std::map<std::string, std::string> hand_env(const SoftHsm& hsm, const FaultModule& fault, const TempDir& dir,
                                            const std::string& token, const std::string& pin)
{
    const std::string home = dir.file("home");
    std::filesystem::create_directories(home + "/.config/pkcs11/modules");
    write_file(home + "/.config/pkcs11/modules/softhsm2.module", "module: " + fault.path() + "\n");
    auto env = merged_env(hsm.env(), fault.env());
    env.insert({{"QT_QPA_PLATFORM", "offscreen"},
                {"HOME", home},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"QT_PLUGIN_PATH", QUILLOMAT_HAND_PLUGINS},
                {"QT_QPA_GENERIC_PLUGINS", "quillomathand"},
                {"QUILLOMAT_HAND_TOKEN", token},
                {"QUILLOMAT_HAND_BUNDLE", dir.file("bundle.p7b")},
                {"QUILLOMAT_HAND_PIN", pin},
                {"QUILLOMAT_HAND_CLOSE", dir.file("close")},
                {"QUILLOMAT_HAND_SEEN", dir.file("seen")}});
    return env;
}

// A certificate the key had before the bundle's: another subject, the same key.
Bytes earlier_certificate(const testing_support::pki::Chain& chain)
{
    auto name = chain.ee_name;
    name.push_back({"OU", "earlier"});
    return testing_support::pki::make_certificate(name, chain.ee_key, chain.ca_name, chain.ca_key, 9);
}

// The real program taking the import road with the hand, through p11-kit's
// proxy and the fault module, onto a SoftHSM2 token that holds the key and an
// earlier certificate under the key's ID.
struct HandImport {
    static constexpr const char* token = "Slow Token";
    static constexpr const char* id_hex = "510e01";
    SoftHsm hsm;
    TempDir dir;
    FaultModule fault;
    std::unique_ptr<ChildProcess> program;
    std::string setup_error;

    HandImport(const std::vector<std::string>& argv, const testing_support::pki::Chain& chain, const Bytes& earlier,
               const std::vector<std::string>& rules)
    {
        namespace pki = testing_support::pki;
        if (!hsm.init_token(token, "1234")) {
            setup_error = "init_token failed";
            return;
        }
        setup_error = pki::put_key_on_token(hsm, token, "1234", chain.ee_key, pki::hex(id_hex), "Slow key");
        if (setup_error.empty())
            setup_error = pki::put_cert_on_token(hsm, token, "1234", earlier, pki::hex(id_hex), "Slow key");
        if (!setup_error.empty())
            return;
        const Bytes bundle = pki::bundle_der(chain.certs());
        write_file(dir.file("bundle.p7b"), std::string(bundle.begin(), bundle.end()));
        fault.set_rules(rules);
        program = std::make_unique<ChildProcess>(argv, dir.path(), hand_env(hsm, fault, dir, token, "1234"),
                                                 std::array<StdFd, 3>{StdFd::null, StdFd::null, StdFd::null});
    }

    std::string log() const { return read_file(dir.file("quillomat.log")); }
    // Waits until the import is inside the n-th call of the function.
    bool inside(const std::string& function, int n)
    {
        return wait_until([&] { return fault.count(function) >= n; }, 60);
    }
    void quit(const std::string& how)
    {
        if (how == "close")
            write_file(dir.file("close"), "");
        else
            kill(program->pid(), how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : SIGHUP);
    }
};

}  // namespace

// The real program, on a token whose certificate writes take a second, is told
// to quit while the import writes: the process waits for the import, ends with
// status 0 and leaves the new certificate under the key's ID and the CA; on a
// token that takes no second certificate beside the old one, with the old one
// put back when the new one is refused too.
TEST(Quit, DuringAnImportTheTokenKeepsTheNewOrTheOldCertificate)
{
    namespace pki = testing_support::pki;
    auto argv = program_argv();
    if (!argv)
        GTEST_SKIP() << "root without user namespaces: p11-kit would not take the fault module";
    const auto chain = pki::make_chain(pki::KeyType::rsa2048, "Slow");
    const Bytes earlier = earlier_certificate(chain);
    const std::vector<std::string> slow{"C_CreateObject CKR_OK delay=1000"};
    const std::vector<std::string> one_per_id{"C_CreateObject CKR_DEVICE_MEMORY call=1",
                                              "C_CreateObject CKR_DEVICE_MEMORY delay=1000 call=2",
                                              "C_CreateObject CKR_OK delay=1000 call=3"};
    struct Case {
        const char* quit;  // "close", "SIGTERM", "SIGINT" or "SIGHUP"
        bool refused;      // no second certificate beside the old one, and the new one refused
    } cases[] = {{"close", false}, {"SIGTERM", false}, {"SIGHUP", false}, {"SIGINT", true}};
    for (const auto& c : cases) {
        const std::string what = std::string(c.quit) + (c.refused ? ", the new certificate refused" : "");
        HandImport run(*argv, chain, earlier, c.refused ? one_per_id : slow);
        ASSERT_EQ(run.setup_error, "") << what;
        // Inside the new certificate's write, or the one after the old one went.
        ASSERT_TRUE(run.inside("C_CreateObject", c.refused ? 2 : 1))
            << what << ": the import never began to write; the program "
            << (run.program->running() ? "runs" : "ended with " + std::to_string(run.program->status())) << "\n"
            << run.log();
        run.quit(c.quit);
        ASSERT_TRUE(run.program->wait_for_exit(30)) << what;
        EXPECT_EQ(run.program->status(), 0) << what;

        auto left = certificates_with_id(run.hsm, HandImport::token, HandImport::id_hex, run.dir);
        EXPECT_EQ(left.size(), 1u) << what << ": no certificate under the key's ID\n" << run.log();
        if (!left.empty()) {
            EXPECT_EQ(left[0], c.refused ? earlier : chain.ee) << what;
        }
        EXPECT_EQ(certificate_count(run.hsm, HandImport::token), c.refused ? 1u : 2u) << what << ": the CA beside it";
    }
}

// A write that never returns: the quit gives up on the import after its 60 s,
// says so in the log and ends with a status that is not 0; the old
// certificate is still there.
TEST(Quit, AnImportThatNeverAnswersIsNotASuccess)
{
    namespace pki = testing_support::pki;
    auto argv = program_argv();
    if (!argv)
        GTEST_SKIP() << "root without user namespaces: p11-kit would not take the fault module";
    const auto chain = pki::make_chain(pki::KeyType::p256, "Stuck");
    const Bytes earlier = earlier_certificate(chain);
    HandImport run(*argv, chain, earlier, {"C_CreateObject CKR_OK delay=600000"});
    ASSERT_EQ(run.setup_error, "");
    ASSERT_TRUE(run.inside("C_CreateObject", 1)) << run.log();
    run.quit("SIGTERM");
    ASSERT_TRUE(run.program->wait_for_exit(90));
    EXPECT_NE(run.program->status(), 0);
    auto entries = log_entries(run.log());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), cut_off_entry) << run.log();
    EXPECT_EQ(certificates_with_id(run.hsm, HandImport::token, HandImport::id_hex, run.dir),
              std::vector<Bytes>{earlier});
}

// Once the import has its answer, either one, a quit with the answer's box
// still open has nothing more to wait for: the quit handler's 300 ms, no more.
TEST(Quit, WithTheBoxOfAFinishedImportOpenEndsAtOnce)
{
    namespace pki = testing_support::pki;
    const auto argv = program_argv();
    if (!argv)
        GTEST_SKIP() << "root without user namespaces: p11-kit would not take the fault module";
    const auto chain = pki::make_chain(pki::KeyType::p256, "Done");
    const std::string token = "Done Token";
    const char* success = "Εισαγωγή νέου πιστοποιητικού";
    const char* failure = "Αποτυχία εισαγωγής πιστοποιητικού";
    const struct {
        const char* quit;  // "close" or "SIGTERM"
        bool refused;      // the token refuses the certificate: "opFailed", else "certsImported"
        const char* box;
    } cases[] = {{"close", false, success}, {"SIGTERM", false, success}, {"close", true, failure},
                 {"SIGTERM", true, failure}};
    for (const auto& c : cases) {
        const std::string what = std::string(c.quit) + " at the box \"" + c.box + "\"";
        SoftHsm hsm;
        TempDir dir;
        ASSERT_TRUE(hsm.init_token(token));
        ASSERT_EQ(pki::put_key_on_token(hsm, token, "1234", chain.ee_key, {0xd0, 0x4e}, "Done key"), "");
        const Bytes bundle = pki::bundle_der(chain.certs());
        write_file(dir.file("bundle.p7b"), std::string(bundle.begin(), bundle.end()));

        FaultModule fault;
        if (c.refused)
            fault.set_rules({"C_CreateObject CKR_DEVICE_MEMORY"});
        ChildProcess program(*argv, dir.path(), hand_env(hsm, fault, dir, token, "1234"),
                             {StdFd::null, StdFd::null, StdFd::null});

        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.file("seen")); }, 60))
            << what << ": no box showed; the program "
            << (program.running() ? "runs" : "ended with " + std::to_string(program.status())) << "\n"
            << read_file(dir.file("quillomat.log"));
        ASSERT_EQ(read_file(dir.file("seen")), c.box) << what << "\n" << read_file(dir.file("quillomat.log"));
        const auto t0 = std::chrono::steady_clock::now();
        if (std::string(c.quit) == "close")
            write_file(dir.file("close"), "");
        else
            ASSERT_EQ(kill(program.pid(), SIGTERM), 0) << what;
        if (!program.wait_for_exit(10)) {
            ADD_FAILURE() << what << ": still running 10 s after the quit";
            continue;
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(program.status(), 0) << what;
        EXPECT_GE(took, 300ms) << what;
        EXPECT_LT(took, 5s) << what;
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
