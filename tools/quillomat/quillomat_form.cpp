// The import form: its states, the token list, the start and PIN steps, restart.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <optional>
#include <string>

#include "bundle_file.h"
#include "logger.h"
#include "quillomat.h"

namespace {

// The start step's boxes stand alone: no parent window, one Ok button.
void critical_box(const char* title, const char* text)
{
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(title), QString::fromUtf8(text), QMessageBox::Ok,
                    nullptr, box_flags);
    box.exec();
}

}  // namespace

std::optional<Bytes> read_bundle_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > bundle_file_limit)
        return std::nullopt;
    // One byte past the size, and on to one past the limit: a file that
    // grows meanwhile, or one whose size tells nothing, is still held to it.
    Bytes data(static_cast<std::size_t>(f.size()) + 1);
    std::size_t got = 0;
    for (;;) {
        qint64 n = f.read(reinterpret_cast<char*>(data.data() + got), static_cast<qint64>(data.size() - got));
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (got > static_cast<std::size_t>(bundle_file_limit))
            return std::nullopt;
        if (got == data.size())
            data.resize(std::min(data.size() * 2, static_cast<std::size_t>(bundle_file_limit) + 1));
    }
    data.resize(got);
    return data;
}

void Quillomat::send_command(std::string s)
{
    outbox.push_back(std::move(s));
    flush_outbox();
}

void Quillomat::flush_outbox()
{
    while (!outbox.empty() && master.try_send(outbox.front()))
        outbox.pop_front();
}

void Quillomat::set_status(const char* utf8)
{
    if (label)
        label->setText(QString::fromUtf8(utf8));
}

void Quillomat::gen_ui()
{
    label = new QLabel(QString::fromUtf8("Αναζήτηση οδηγών ΕΔΔΥ..."), w);
    layout->addWidget(label, 0, 0, 1, 2);
    auto* refresh = new QPushButton(QString::fromUtf8("Ανανέωση"), w);
    QObject::connect(refresh, &QPushButton::clicked, [this](bool) { on_refresh_clicked(); });
    layout->addWidget(refresh, 3, 0, 1, 2);
    // Kept short: the label does not wrap, and a longer line would widen the window.
    layout->addWidget(new QLabel(QString::fromUtf8("Εισαγωγή του νέου σας πιστοποιητικού στην ΕΔΔΥ."), w), 4, 0, 1, 2);
    ++searches_sent;
    send_command("findPKCS11Lib");
}

bool Quillomat::take_search_answer()
{
    // An answer that nothing asked for changes no count.
    if (searches_answered < searches_sent)
        ++searches_answered;
    return search_is_current();
}

void Quillomat::QSCDFound(const std::string& token_label, const std::string& manufacturer, const std::string& model,
                          const std::string& serial)
{
    if (!tokens) {
        set_status("Παρακαλώ επιλέξτε ΕΔΔΥ και το πιστοποιητικό σε PKCS#7 μορφή:");
        tokens = new QComboBox(w);
        // Long entries would otherwise widen the whole window; the list shows them whole.
        tokens->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        layout->addWidget(tokens, 1, 0, 1, 2);
        remove_widget_at_position(3, 0);
        cert_path = new QLineEdit(w);
        layout->addWidget(cert_path, 2, 0);
        auto* choose = new QPushButton(QString::fromUtf8("Επιλογή πιστοποιητικού"), w);
        QObject::connect(choose, &QPushButton::clicked, [this](bool) { on_choose_file_clicked(); });
        layout->addWidget(choose, 2, 1);
        auto* start_button = new QPushButton(QString::fromUtf8("Εκκίνηση"), w);
        QObject::connect(start_button, &QPushButton::clicked, [this](bool) { on_start_clicked(); });
        layout->addWidget(start_button, 3, 0, 1, 2);
    }
    std::string entry = "ΕΔΔΥ: " + token_label + ", Κατασκευαστής: " + manufacturer + ", Μοντέλο: " + model +
                        ", Σειριακός αριθμός: " + serial;
    tokens->addItem(QString::fromStdString(entry), QVariant());
    tokens->view()->setMinimumWidth(tokens->view()->sizeHintForColumn(0));
}

void Quillomat::login()
{
    start_under_way = false;
    remove_widget_at_position(2, 0);
    remove_widget_at_position(2, 1);
    remove_widget_at_position(3, 0);
    auto* busy = new QProgressBar(w);
    busy->setRange(0, 0);
    layout->addWidget(busy, 3, 0, 1, 2);

    bool ok = false;
    QString pin = QInputDialog::getText(w, QStringLiteral("PIN"), QString::fromUtf8("Παρακαλώ εισάγετε το pin της ΕΔΔΥ"),
                                        QLineEdit::Password, QString(), &ok, Qt::WindowFlags(), Qt::ImhNone);
    if (ok) {
        send_command("QSCDLogin");
        send_command(pin.toStdString());
        return;
    }
    logger::values("User aborted the login");
    restart();
}

void Quillomat::start()
{
    // Retry runs this step again once the worker has answered; a start that
    // ends at a box leaves the button, the list and the file button free.
    start_under_way = false;
    hold_choices(false);
    QString path = cert_path ? cert_path->text() : QString();
    if (path.isEmpty()) {
        critical_box("Δεν έχει επιλεγχθεί αρχείο PKCS#7",
                     "Παρακαλώ επιλέξτε το αρχείο με τα πιστοποιητικά σε μορφή PKCS#7 πριν πατήσετε το κουμπί "
                     "«Εκκίνηση»");
        return;
    }
    auto file = read_bundle_file(path);
    if (!file) {
        critical_box("Αποτυχία ανάγνωσης αρχείου PKCS#7",
                     "Δεν ήταν δυνατή η ανάγνωση του αρχείου με τα πιστοποιητικά. Παρακαλώ ελέγξτε ότι το αρχείο "
                     "υπάρχει και ότι έχετε δικαίωμα ανάγνωσης.");
        return;
    }
    auto bundle = bundle_from_file_bytes(*file);
    if (!bundle) {
        critical_box("Μη έγκυρο αρχείο PKCS#7",
                     "Το αρχείο δηλώνει μορφή PEM («-----BEGIN PKCS7-----») αλλά δεν περιέχει κανένα μπλοκ PEM που "
                     "να αποκωδικοποιείται.");
        return;
    }
    worker.certs.set(std::move(*bundle));
    lastOp = [this] { start(); };
    set_status("Σύνδεση στην ΕΔΔΥ...");
    start_under_way = true;
    hold_choices(true);
    send_command("openSession");
    send_command(std::to_string(tokens ? tokens->currentIndex() : 0));
}

void Quillomat::hold_choices(bool held)
{
    // Restart makes both anew, free.
    if (tokens)
        tokens->setEnabled(!held);
    if (QLayoutItem* item = layout ? layout->itemAtPosition(2, 1) : nullptr; item && item->widget())
        item->widget()->setEnabled(!held);
}

void Quillomat::remove_widget_at_position(int row, int column)
{
    QLayoutItem* item = layout ? layout->itemAtPosition(row, column) : nullptr;
    QWidget* widget = item ? item->widget() : nullptr;
    if (!widget)
        return;
    layout->removeWidget(widget);
    // Deletion waits for the event loop, which a modal dialog may hold off:
    // hidden meanwhile so it does not linger over the new widgets.
    widget->hide();
    widget->deleteLater();
}

void Quillomat::restart()
{
    start_under_way = false;
    send_command("restart");
    remove_widget_at_position(0, 0);
    remove_widget_at_position(1, 0);
    tokens = nullptr;
    remove_widget_at_position(2, 0);
    remove_widget_at_position(2, 1);
    remove_widget_at_position(3, 0);
    remove_widget_at_position(4, 0);
    gen_ui();
}

void Quillomat::on_refresh_clicked() { restart(); }

void Quillomat::on_choose_file_clicked()
{
    QFileDialog dialog(nullptr, Qt::Dialog);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || !cert_path)
        return;
    cert_path->setText(files.first());
}

void Quillomat::on_start_clicked()
{
    if (start_under_way)
        return;
    start();
}
