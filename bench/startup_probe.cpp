// The program's own quillomat_main with a watcher on the application: notes
// when the main window is shown and first painted, then closes it once the
// first log entry is in quillomat.log (the discovery waits for the pump's
// first tick). The figures go to standard error (standard output carries the
// log); times are CLOCK_MONOTONIC, so the caller can take them against its
// own clock at exec.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QTimer>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>

#include "quillomat.h"

namespace {

long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long max_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long long main_ns = 0, app_ns = 0, show_ns = 0, paint_ns = 0, log_ns = 0;
long rss_at_paint_kb = 0;
qint64 log_size_at_start = 0;

void close_all()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        w->close();
}

// Polls the log every millisecond, for 5 s at most.
void close_after_first_log_entry()
{
    auto* poll = new QTimer(qApp);
    auto* since = new QElapsedTimer();
    since->start();
    QObject::connect(poll, &QTimer::timeout, [poll, since] {
        if (QFileInfo("quillomat.log").size() > log_size_at_start)
            log_ns = now_ns();
        else if (since->elapsed() < 5000)
            return;
        poll->stop();
        close_all();
    });
    poll->start(1);
}

class Watcher : public QObject {
protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        auto* mw = qobject_cast<QMainWindow*>(o);
        if (mw != nullptr && e->type() == QEvent::Show && show_ns == 0) {
            show_ns = now_ns();
            // A platform that never paints still ends the run.
            QTimer::singleShot(5000, close_all);
        }
        if (mw != nullptr && e->type() == QEvent::Paint && paint_ns == 0) {
            paint_ns = now_ns();
            rss_at_paint_kb = max_rss_kb();
            close_after_first_log_entry();
        }
        return false;
    }
};

void on_app_constructed()
{
    app_ns = now_ns();
    log_size_at_start = QFileInfo("quillomat.log").size();
    qApp->installEventFilter(new Watcher());
}
Q_COREAPP_STARTUP_FUNCTION(on_app_constructed)

}  // namespace

int main(int argc, char** argv)
{
    main_ns = now_ns();
    int status = quillomat_main(argc, argv);
    std::fprintf(stderr,
                 "probe main_ns=%lld app_ns=%lld show_ns=%lld paint_ns=%lld log_ns=%lld rss_at_paint_kb=%ld "
                 "max_rss_kb=%ld\n",
                 main_ns, app_ns, show_ns, paint_ns, log_ns, rss_at_paint_kb, max_rss_kb());
    return status;
}
