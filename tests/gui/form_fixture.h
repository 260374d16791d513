#pragma once
// The import form wired to channel ends that the test holds: the test plays
// the worker, sends events, ticks the pump by hand and answers the boxes.

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quillomat.h"
#include "test_support.h"

namespace form_test {

using Strings = std::vector<std::string>;

inline QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// The offscreen platform warns about every dialog's size hints; that is noise.
inline QtMessageHandler previous_handler = nullptr;
inline void quiet_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("propagateSizeHints")))
        return;
    if (previous_handler)
        previous_handler(type, context, message);
}
inline void quiet_offscreen_warnings() { previous_handler = qInstallMessageHandler(quiet_handler); }

// Runs `answer` once on the first visible modal widget, polling for it.
inline void when_modal(std::function<void(QWidget*)> answer, int tries = 1000)
{
    QTimer::singleShot(5, [answer, tries] {
        QWidget* m = QApplication::activeModalWidget();
        if (m && m->isVisible()) {
            answer(m);
            return;
        }
        if (tries > 0)
            when_modal(answer, tries - 1);
    });
}

using testing_support::LogCapture;

struct Form {
    std::shared_ptr<Channel> master = std::make_shared<Channel>(3);
    std::shared_ptr<Channel> slave = std::make_shared<Channel>(5);
    std::unique_ptr<Quillomat> q = std::make_unique<Quillomat>();
    QWidget* widget = new QWidget();
    QTimer* timer = nullptr;

    Form()
    {
        if (!previous_handler)
            quiet_offscreen_warnings();
        q->w = widget;
        q->layout = new QGridLayout(widget);
        q->master = SendEnd(master);
        q->slave = ReceiveEnd(slave);
        timer = new QTimer(widget);
        timer->setInterval(100);
        widget->resize(500, 180);
        widget->show();
    }
    ~Form()
    {
        delete widget;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void tick() { poll_worker_events(timer, q->slave, *q); }
    // Connects the timer to the pump as start-up does.
    void run_timer()
    {
        QObject::connect(timer, &QTimer::timeout, [this] { tick(); });
        timer->start();
    }

    // The worker's side: one event with its arguments.
    bool events(std::initializer_list<std::string> strings)
    {
        for (const auto& s : strings)
            if (!slave->send_for(s, std::chrono::milliseconds(1000)))
                return false;
        return true;
    }
    // Everything the form has sent so far, the outbox included.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (;;) {
            q->flush_outbox();
            auto s = master->receive_for(std::chrono::milliseconds(0));
            if (s)
                out.push_back(*s);
            else if (q->outbox.empty())
                return out;
        }
    }

    QWidget* at(int row, int column) const
    {
        QLayoutItem* item = q->layout->itemAtPosition(row, column);
        return item ? item->widget() : nullptr;
    }
    // Row span and column span of a widget in the grid.
    std::pair<int, int> span(QWidget* child) const
    {
        int r, c, rs = 0, cs = 0;
        int i = q->layout->indexOf(child);
        if (i >= 0)
            q->layout->getItemPosition(i, &r, &c, &rs, &cs);
        return {rs, cs};
    }
    QString status() const { return q->label ? q->label->text() : QString(); }

    // From start-up to the token list with one token.
    void to_token_list()
    {
        q->gen_ui();
        events({"pkcs11libsFound"});
        tick();
        events({"QSCDFound", "Token A", "SoftHSM project", "SoftHSM v2", "0001"});
        tick();
        (void)sent();
    }
};

inline QString joined(const Strings& s)
{
    QStringList l;
    for (const auto& x : s)
        l << QString::fromStdString(x);
    return l.join('|');
}

struct SeenBox {
    bool seen = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title, text;
    QMessageBox::StandardButtons buttons;
    QWidget* parent = nullptr;
    Qt::WindowFlags flags;
};

// Records the box that shows and answers it with `act`.
inline void answer_box(SeenBox& seen, std::function<void(QMessageBox*)> act)
{
    when_modal([&seen, act](QWidget* m) {
        auto* box = qobject_cast<QMessageBox*>(m);
        if (!box) {
            m->close();
            return;
        }
        seen = {true, box->icon(), box->windowTitle(), box->text(), box->standardButtons(), box->parentWidget(),
                box->windowFlags()};
        act(box);
    });
}

inline void answer_box(SeenBox& seen, QMessageBox::StandardButton button)
{
    answer_box(seen, [button](QMessageBox* box) { box->button(button)->click(); });
}

// Answers the PIN dialog with `pin`.
inline void answer_pin(const QString& pin)
{
    when_modal([pin](QWidget* m) {
        auto* d = qobject_cast<QDialog*>(m);
        if (auto* edit = m->findChild<QLineEdit*>())
            edit->setText(pin);
        if (d)
            d->accept();
    });
}

// Answers every modal dialog as it shows, for as long as it lives, and keeps
// each one's title: the PIN dialog gets `pin`, a box its Cancel where it has
// one, else its Ok.
class ModalAnswerer {
public:
    explicit ModalAnswerer(QString pin) : pin_(std::move(pin))
    {
        QObject::connect(&poll_, &QTimer::timeout, [this] { answer(); });
        poll_.start(5);
    }
    QStringList seen;

private:
    void answer()
    {
        QWidget* m = QApplication::activeModalWidget();
        if (!m || !m->isVisible() || m == last_)
            return;
        last_ = m;
        seen << m->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(m)) {
            QAbstractButton* b = box->button(QMessageBox::Cancel);
            if (!b)
                b = box->button(QMessageBox::Ok);
            if (b)
                b->click();
            else
                box->close();
        } else if (auto* d = qobject_cast<QDialog*>(m)) {
            if (auto* edit = d->findChild<QLineEdit*>())
                edit->setText(pin_);
            d->accept();
        }
    }

    QString pin_;
    QTimer poll_;
    QPointer<QWidget> last_;
};

}  // namespace form_test
