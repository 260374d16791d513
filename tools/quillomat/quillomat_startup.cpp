// Start-up, the main window, the about window and the end of the process.
#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "logger.h"
#include "platform.h"
#include "quillomat.h"

void Window::create_about()
{
    about = new QWidget();
    about->setWindowTitle(QString::fromUtf8("Πληροφορίες"));
    auto* grid = new QGridLayout(about);
    grid->addWidget(new QLabel(QString::fromUtf8("Έκδοση: 0.2.0"), about), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("Revision: 41450e43"), about), 1, 0);
}

bool on_about_to_quit(Quillomat& w, std::chrono::milliseconds answer_limit)
{
    using namespace std::chrono;
    // Cut off between the old certificate's removal and the new one's
    // creation, an import would leave the key with neither.
    bool answered = true;
    if (w.import_under_way && !w.take_import_answer(steady_clock::now() + answer_limit)) {
        answered = false;
        logger::values("The import did not answer in time: quitting without its answer");
    }
    const auto deadline = steady_clock::now() + milliseconds(300);
    // Commands still waiting go first, then "restart", all within the 300 ms:
    // a worker stuck on a full event channel must not keep the process alive.
    w.outbox.push_back("restart");
    while (!w.outbox.empty()) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || !w.master.send_for(w.outbox.front(), left))
            break;
        w.outbox.pop_front();
    }
    std::this_thread::sleep_until(deadline);
    return answered;
}

void start_worker(Quillomat& form)
{
    auto master = make_channel(3);
    auto slave = make_channel(5);
    form.master = master.sender;
    form.slave = slave.receiver;
    form.worker.master = master.receiver;
    form.worker.slave = slave.sender;
    Quillomat* record = &form;
    std::thread([record] { record->worker.execute_command(); }).detach();
}

QTimer* make_event_timer(Quillomat& form)
{
    auto* timer = new QTimer(form.w);
    timer->setInterval(100);
    ReceiveEnd events = form.slave;
    Quillomat* record = &form;
    QObject::connect(timer, &QTimer::timeout, [timer, events, record] { poll_worker_events(timer, events, *record); });
    return timer;
}

int quillomat_main(int argc, char** argv)
{
    // A console that is gone must neither end the process nor share the log's number.
    platform::ignore_broken_pipes();
    platform::fill_closed_standard_descriptors();

    std::string reason;
    int log_fd = platform::open_append("quillomat.log", 0640, reason);
    if (log_fd < 0) {
        std::string message = "quillomat.log: " + reason + "\n";
        (void)platform::write_all(platform::stderr_fd(), message.data(), message.size());
        return 2;
    }
    logger::set_destinations(platform::stdout_fd(), log_fd);

    QApplication app(argc, argv);

    // A signal to quit takes the way of a closed window.
    int quit_signals = platform::catch_quit_signals();
    if (quit_signals >= 0) {
        auto* notifier = new QSocketNotifier(quit_signals, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, [quit_signals] {
            platform::clear_quit_signals(quit_signals);
            QCoreApplication::quit();
        });
    }

    auto* window = new Window();
    window->mw = new QMainWindow();
    window->mw->resize(500, 200);
    window->mw->setWindowTitle(QString::fromUtf8("Εισαγωγή πιστοποιητικού ΕΔΔΥ"));

    // Never freed: the worker thread holds it until the process ends.
    auto* form = new Quillomat();
    form->w = new QWidget();
    window->w = form;
    form->layout = new QGridLayout(form->w);

    start_worker(*form);
    QTimer* timer = make_event_timer(*form);
    bool import_cut_off = false;
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [form, &import_cut_off] { import_cut_off = !on_about_to_quit(*form); });

    form->gen_ui();
    timer->start();
    window->mw->setCentralWidget(form->w);

    window->create_about();
    QAction* about_action = window->mw->menuBar()->addAction(QString::fromUtf8("Πληροφορίες"));
    QObject::connect(about_action, &QAction::triggered, [window](bool) { window->about->show(); });

    window->mw->show();
    (void)app.exec();
    // Past the quit handling the signals end the process again, as before.
    platform::release_quit_signals();

    logger::set_file(-1);
    platform::close_file(log_fd);
    // An import given up on is no success, whatever the token now holds.
    return import_cut_off ? 1 : 0;
}
