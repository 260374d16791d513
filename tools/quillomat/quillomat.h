#pragma once
// The import window: start-up, the main and about windows, the import form and
// its event pump. Everything here runs on the user-interface thread.

#include <QPointer>
#include <qnamespace.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "channel.h"
#include "pkcs11worker.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QString;
class QTimer;
class QWidget;

// Every message box of the window: a dialog of a fixed size.
inline const Qt::WindowFlags box_flags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint;

// The import form's record.
struct Quillomat {
    QPointer<QWidget> w;
    QPointer<QGridLayout> layout;
    PKCS11Worker worker;
    SendEnd master;
    ReceiveEnd slave;
    std::function<void()> lastOp;
    QPointer<QLabel> label;
    QPointer<QComboBox> tokens;
    QPointer<QLineEdit> cert_path;

    // Commands wait here, in order, until `master` has room, so the
    // user-interface thread never blocks on a busy worker.
    std::deque<std::string> outbox;
    void send_command(std::string s);
    void flush_outbox();

    // Which search a search event belongs to. The worker answers every
    // "findPKCS11Lib" with exactly one "pkcs11libsFound" or "pkcs11libsNotFound",
    // in order on one channel; so until the answer to the last one sent has
    // come, the search events are those of a search from before a restart.
    std::size_t searches_sent = 0;
    std::size_t searches_answered = 0;
    bool search_is_current() const { return searches_answered == searches_sent; }
    // Counts one answer; true when it is the answer to the last search sent.
    bool take_search_answer();

    // From a press of start until the PIN step or a restart: a second press
    // meanwhile would open a second session and ask for the PIN twice.
    bool start_under_way = false;

    // From the start press until the import road ends: a token or a file
    // chosen meanwhile would show while another token is written.
    void hold_choices(bool held);

    // From the send of "importCertificate" until the pump has its answer.
    bool import_under_way = false;
    // Takes events until the import's answer, passing over the others, with
    // nobody else taking them (the event loop has ended); false when the
    // deadline came first.
    bool take_import_answer(std::chrono::steady_clock::time_point deadline);

    void gen_ui();
    void QSCDFound(const std::string& label, const std::string& manufacturer, const std::string& model,
                   const std::string& serial);
    void login();
    void start();
    void restart();
    void remove_widget_at_position(int row, int column);

    void pkcs11LibsFound();
    void pkcs11LibsNotFound();
    void QSCDNotFound();
    void find_key();
    void import_cert();

    void on_refresh_clicked();
    void on_choose_file_clicked();
    void on_start_clicked();

    void set_status(const char* utf8);
};

// No real bundle comes near this; a bigger file would freeze the window while
// it is read and stay in memory long after.
inline constexpr std::int64_t bundle_file_limit = 16 * 1024 * 1024;
// The start step's read of the bundle file: nothing when it cannot be read or
// holds more than `bundle_file_limit` bytes, which it never reads whole.
std::optional<Bytes> read_bundle_file(const QString& path);

// The event pump: one worker event per tick at most.
void poll_worker_events(QTimer* timer, const ReceiveEnd& slave, Quillomat& w);

// The record of the program's windows.
struct Window {
    QMainWindow* mw = nullptr;
    Quillomat* w = nullptr;
    QWidget* about = nullptr;

    void create_about();
};

// Waits at most `answer_limit` for the answer to an import under way, then
// hands "restart" over within 300 ms and waits out the rest of them. False
// when the import was given up without its answer.
bool on_about_to_quit(Quillomat& w, std::chrono::milliseconds answer_limit = std::chrono::seconds(60));

// Makes both channels, gives the form and the worker their ends and starts the
// worker's command loop on a thread of its own. The record must outlive the process.
void start_worker(Quillomat& form);
// The form's 100 ms timer, connected to the event pump and not yet started.
QTimer* make_event_timer(Quillomat& form);

// The whole program: start-up, the event loop and the end of the process.
int quillomat_main(int argc, char** argv);
