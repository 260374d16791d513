// The event pump: one worker event per 100 ms tick, its reaction, the boxes.
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "decimal.h"
#include "logger.h"
#include "quillomat.h"

namespace {

// The icon number: an optional sign and digits, else no icon. Numbers that name
// no icon of the box give none either.
QMessageBox::Icon icon_of(std::string_view text)
{
    auto n = parse_decimal(text, true, QMessageBox::Question);
    if (!n || n->negative || !n->magnitude)
        return QMessageBox::NoIcon;
    switch (*n->magnitude) {
    case QMessageBox::Information: return QMessageBox::Information;
    case QMessageBox::Warning: return QMessageBox::Warning;
    case QMessageBox::Critical: return QMessageBox::Critical;
    case QMessageBox::Question: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
    }
}

QString utf8(const std::string& s) { return QString::fromStdString(s); }

void show_error_box(Quillomat& w, const std::string& icon, const std::string& title, const std::string& text)
{
    QMessageBox box(icon_of(icon), utf8(title), utf8(text), QMessageBox::Retry | QMessageBox::Cancel, w.w, box_flags);
    if (box.exec() != QMessageBox::Retry) {
        w.restart();
        return;
    }
    // Nothing to repeat yet: start over instead.
    if (w.lastOp)
        w.lastOp();
    else
        w.restart();
}

void show_success_box(Quillomat& w)
{
    QMessageBox box(QMessageBox::Information, QString::fromUtf8("Εισαγωγή νέου πιστοποιητικού"),
                    QString::fromUtf8("Η εισαγωγή του νέου πιστοποιητικού ολοκληρώθηκε με επιτυχία."),
                    QMessageBox::Ok, w.w, box_flags);
    box.exec();
    w.restart();
}

void react(Quillomat& w, const ReceiveEnd& slave, const std::string& word)
{
    // The events of a search from before a restart are taken and passed
    // over, so that the list holds the latest search alone.
    if (word == "pkcs11libsFound") {
        if (w.take_search_answer())
            w.pkcs11LibsFound();
    } else if (word == "pkcs11libsNotFound") {
        if (w.take_search_answer())
            w.pkcs11LibsNotFound();
    } else if (word == "QSCDFound") {
        std::string token_label = slave.receive();
        std::string manufacturer = slave.receive();
        std::string model = slave.receive();
        std::string serial = slave.receive();
        if (w.search_is_current())
            w.QSCDFound(token_label, manufacturer, model, serial);
    } else if (word == "QSCDNotFound") {
        if (w.search_is_current())
            w.QSCDNotFound();
    } else if (word == "sessionOpened") {
        w.lastOp = [&w] { w.login(); };
        w.login();
    } else if (word == "loginSuccess") {
        w.lastOp = [&w] { w.find_key(); };
        w.find_key();
    } else if (word == "keyFound") {
        w.lastOp = [&w] { w.import_cert(); };
        w.import_cert();
    } else if (word == "certsImported") {
        w.import_under_way = false;
        show_success_box(w);
    } else if (word == "opFailed") {
        std::string icon = slave.receive();
        std::string title = slave.receive();
        std::string text = slave.receive();
        w.import_under_way = false;
        show_error_box(w, icon, title, text);
    } else {
        logger::values("Unknown message", word);
    }
}

}  // namespace

void Quillomat::pkcs11LibsFound()
{
    set_status("Αναζήτηση ΕΔΔΥ...");
    send_command("findQSCD");
}

void Quillomat::pkcs11LibsNotFound() { set_status("Δεν βρέθηκαν οδηγοί για ΕΔΔΥ"); }

void Quillomat::QSCDNotFound() { set_status("Δεν βρέθηκε συσκευή ΕΔΔΥ"); }

void Quillomat::find_key()
{
    set_status("Αναζήτηση ιδιωτικού κλειδιού πιστοποιητικού...");
    send_command("findPrivateKey");
}

void Quillomat::import_cert()
{
    set_status("Εισαγωγή πιστοποιητικού στην ΕΔΔΥ...");
    import_under_way = true;
    send_command("importCertificate");
}

bool Quillomat::take_import_answer(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    auto left = [deadline] { return duration_cast<milliseconds>(deadline - steady_clock::now()); };
    // Each event's arguments are taken with it, so that none passes for a word.
    auto skip = [&](int arguments) {
        for (int i = 0; i < arguments; ++i)
            if (!slave.receive_for(std::max(left(), milliseconds(0))))
                return false;
        return true;
    };
    while (import_under_way) {
        // Commands that still wait for room go out as the worker takes them.
        flush_outbox();
        if (left().count() <= 0)
            return false;
        auto word = slave.receive_for(outbox.empty() ? left() : std::min(left(), milliseconds(10)));
        if (!word)
            continue;
        if (*word == "certsImported") {
            import_under_way = false;
        } else if (*word == "opFailed") {
            if (!skip(3))
                return false;
            import_under_way = false;
        } else if (*word == "QSCDFound" && !skip(4)) {
            return false;
        }
    }
    return true;
}

void poll_worker_events(QTimer* timer, const ReceiveEnd& slave, Quillomat& w)
{
    timer->stop();
    // Every way out starts the timer again.
    struct Restarter {
        QPointer<QTimer> t;
        ~Restarter()
        {
            if (t)
                t->start();
        }
    } restarter{timer};

    // Commands that found `master` full go out as soon as it has room.
    w.flush_outbox();
    auto word = slave.receive_for(std::chrono::milliseconds(10));
    if (!word)
        return;
    react(w, slave, *word);
}
