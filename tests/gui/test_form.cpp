// The import form: its states, the token list, the start step with the bundle
// file, the PIN step, the file choice and restart.
#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base64.h"
#include "form_fixture.h"

using namespace form_test;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Title and text of the box that a start with an empty path shows; the test compares them
// character for character, so a change to the form's wording must be made here too.
const char* missing_title = "Δεν έχει επιλεγχθεί αρχείο PKCS#7";
const char* missing_text =
    "Παρακαλώ επιλέξτε το αρχείο με τα πιστοποιητικά σε μορφή PKCS#7 πριν πατήσετε το κουμπί «Εκκίνηση»";
// The label expected in row 4 both before and after the token list appears.
const char* notice = "Εισαγωγή του νέου σας πιστοποιητικού στην ΕΔΔΥ.";
// The largest bundle file that start takes: 16 MiB.
constexpr std::int64_t largest_bundle_file = 16 * 1024 * 1024;

// A 19-byte bundle with embedded zero bytes, built with an explicit length so that the zeros are
// kept; tests compare worker.certs against it byte for byte.
const std::string der("\x30\x80\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x80\x00\x00\x00\x00", 19);

// Builds a PEM block: `headers` go straight after the BEGIN line, and the base64 body is cut into
// lines of 16 characters, each ended by `eol`. For example, 20 content bytes give 28 base64
// characters, so the body has a 16-character line and a 12-character line.
std::string pem(const std::string& label, const std::string& content, const char* eol = "\n",
                const std::string& headers = "")
{
    std::string b = base64_encode(to_bytes(content));
    std::string out = "-----BEGIN " + label + "-----" + eol + headers;
    for (std::size_t i = 0; i < b.size(); i += 16)
        out += b.substr(i, 16) + eol;
    return out + "-----END " + label + "-----" + eol;
}

// What a press of the token list's Down key and one of the file button changed.
QString what_changes(Form& f)
{
    // Returns "list|file", "list", "file" or an empty string, depending on which of the two probes
    // had an effect.
    QStringList changed;
    if (QComboBox* list = f.q->tokens) {
        // With only one entry, Down cannot move the index, so a probe of a one-token list reads as
        // "no change" even when the list is enabled.
        const int before = list->currentIndex();
        QTest::keyClick(list, Qt::Key_Down);
        if (list->currentIndex() != before)
            changed << "list";
        // Puts the old index back so that the probe leaves the chosen token as it was.
        list->setCurrentIndex(before);
    }
    // The file button sits at grid cell (2,1); in states without it, only "list" can be reported.
    if (auto* choose = qobject_cast<QPushButton*>(f.at(2, 1))) {
        // Looks for the file dialog only while the click runs.
        struct Look {
            bool clicking = true, shown = false;
        };
        // Shared so that copies of `answer` still queued after the click returns see clicking set
        // to false.
        auto look = std::make_shared<Look>();
        // Polls every 5 ms for a file dialog while the click's modal loop runs, and rejects the
        // dialog as soon as it shows. Once clicking is false, it returns before anything else, so
        // the polling ends together with the click.
        std::function<void()> answer = [look, &answer] {
            if (!look->clicking)
                return;
            if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                look->shown = true;
                d->reject();
            } else {
                QTimer::singleShot(5, answer);
            }
        };
        // Queued before the click: if the click opens a modal dialog, that dialog's event loop
        // fires the timer; if the click opens nothing, the timer fires later with clicking false
        // and does nothing.
        QTimer::singleShot(0, answer);
        choose->click();
        look->clicking = false;
        if (look->shown)
            changed << "file";
    }
    return changed.join('|');
}

// Two tokens in the list and a bundle file at `path` chosen.
void two_tokens_and_a_bundle(Form& f, const std::string& path)
{
    // Writes the bundle first, because start reads the file at the moment it is pressed.
    write_file(path, der);
    f.to_token_list();
    // A second token, so that what_changes can see the list move.
    f.events({"QSCDFound", "Token B", "", "", ""});
    f.tick();
    // Sets the path directly, bypassing the file dialog.
    f.q->cert_path->setText(QString::fromStdString(path));
}

// A start refused at its own Ok box: the box stands alone, nothing was sent and
// the form, its status and the bundle bytes are as they were.
void refused_start(const SeenBox& seen, Form& f, const QString& status)
{
    // Expects exactly one Ok button, no parent and a fixed-size hint. The caller must have stored
    // "earlier" in worker.certs beforehand, so that the last check proves the file was not read.
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.parent, nullptr);
    QVERIFY(seen.flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
    QVERIFY(f.sent().empty());
    QVERIFY(!f.q->lastOp);
    QCOMPARE(f.status(), status);
    QCOMPARE(f.q->worker.certs.get(), to_bytes("earlier"));
}

}  // namespace

// Drives the form through its states by sending worker events and pumping them by hand. Each slot
// builds its own Form, so no state carries over between tests.
class TestForm : public QObject {
    Q_OBJECT

private slots:
    void first_state_then_refresh()
    {
        Form f;
        f.q->gen_ui();
        // gen_ui sends findPKCS11Lib right away, before any event arrives.
        QCOMPARE(joined(f.sent()), QString("findPKCS11Lib"));

        auto* status = qobject_cast<QLabel*>(f.at(0, 0));
        auto* refresh = qobject_cast<QPushButton*>(f.at(3, 0));
        auto* note = qobject_cast<QLabel*>(f.at(4, 0));
        QVERIFY(status && refresh && note);
        QCOMPARE(status->text(), u("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QCOMPARE(refresh->text(), u("Ανανέωση"));
        QCOMPARE(note->text(), u(notice));
        for (QWidget* x : {(QWidget*)status, (QWidget*)refresh, (QWidget*)note}) {
            QCOMPARE(f.span(x), std::make_pair(1, 2));
            QCOMPARE(x->parentWidget(), f.widget);
        }
        QVERIFY(!f.at(1, 0) && !f.at(2, 0) && !f.at(2, 1));
        QCOMPARE(f.q->label.data(), status);

        // QPointer turns null once the widget is deleted, which lets the test see the deferred
        // deletion.
        QPointer<QWidget> old[] = {status, refresh, note};
        refresh->click();
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
        for (auto& o : old) {
            // Refresh detaches the old widgets from the grid at once and hides them, but they
            // still exist until deferred deletion runs.
            QVERIFY(o && !o->isVisible());   // out of the grid, deleted later
            QCOMPARE(f.q->layout->indexOf(o), -1);
        }
        // QTRY_VERIFY spins the event loop, which lets deleteLater complete.
        QTRY_VERIFY(!old[0] && !old[1] && !old[2]);

        auto* status2 = qobject_cast<QLabel*>(f.at(0, 0));
        QVERIFY(status2 && qobject_cast<QPushButton*>(f.at(3, 0)) && qobject_cast<QLabel*>(f.at(4, 0)));
        QCOMPARE(status2->text(), u("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QCOMPARE(qobject_cast<QLabel*>(f.at(4, 0))->text(), u(notice));
        QCOMPARE(f.q->label.data(), status2);
        // Only the three new widgets are in the grid; none of the old ones stayed behind.
        QCOMPARE(f.q->layout->count(), 3);
    }

    void tokens_in_order_and_start_sends_the_index()
    {
        TempDir dir;
        write_file(dir.file("bundle.p7b"), der);
        Form f;
        f.q->gen_ui();
        // The refresh button should be deleted when the token list takes over row 3.
        QPointer<QWidget> refresh = f.at(3, 0);
        f.events({"pkcs11libsFound"});
        f.tick();
        f.events({"QSCDFound", "Token A", "SoftHSM project", "SoftHSM v2", "0001"});
        f.tick();
        QCOMPARE(f.status(), u("Παρακαλώ επιλέξτε ΕΔΔΥ και το πιστοποιητικό σε PKCS#7 μορφή:"));
        auto* list = qobject_cast<QComboBox*>(f.at(1, 0));
        auto* path = qobject_cast<QLineEdit*>(f.at(2, 0));
        auto* choose = qobject_cast<QPushButton*>(f.at(2, 1));
        auto* start = qobject_cast<QPushButton*>(f.at(3, 0));
        QVERIFY(list && path && choose && start);
        QCOMPARE(f.q->tokens.data(), list);
        QCOMPARE(f.q->cert_path.data(), path);
        QVERIFY(path->text().isEmpty());
        QCOMPARE(choose->text(), u("Επιλογή πιστοποιητικού"));
        QCOMPARE(start->text(), u("Εκκίνηση"));
        QCOMPARE(f.span(list), std::make_pair(1, 2));
        QCOMPARE(f.span(path), std::make_pair(1, 1));
        QCOMPARE(f.span(choose), std::make_pair(1, 1));
        QCOMPARE(f.span(start), std::make_pair(1, 2));
        QCOMPARE(qobject_cast<QLabel*>(f.at(4, 0))->text(), u(notice));
        QTRY_VERIFY(!refresh);
        QVERIFY(!list->isEditable());

        // A token whose fields are all empty is still listed, with its labels followed by empty
        // values.
        f.events({"QSCDFound", "", "", "", ""});
        f.tick();
        f.events({"QSCDFound", "Κάρτα Γ", "Ακμή Α.Ε.", "M3", "42"});
        f.tick();
        QCOMPARE(f.at(1, 0), list);   // the same list grows
        QCOMPARE(list->count(), 3);
        QCOMPARE(list->itemText(0),
                 u("ΕΔΔΥ: Token A, Κατασκευαστής: SoftHSM project, Μοντέλο: SoftHSM v2, Σειριακός αριθμός: 0001"));
        QCOMPARE(list->itemText(1), u("ΕΔΔΥ: , Κατασκευαστής: , Μοντέλο: , Σειριακός αριθμός: "));
        QCOMPARE(list->itemText(2), u("ΕΔΔΥ: Κάρτα Γ, Κατασκευαστής: Ακμή Α.Ε., Μοντέλο: M3, Σειριακός αριθμός: 42"));
        for (int i = 0; i < 3; ++i)
            QVERIFY(!list->itemData(i).isValid());
        QCOMPARE(list->currentIndex(), 0);
        // findQSCD is sent once, after pkcs11libsFound; QSCDFound events themselves send nothing
        // back.
        QCOMPARE(joined(f.sent()), QString("findPKCS11Lib|findQSCD"));

        path->setText(QString::fromStdString(dir.file("bundle.p7b")));
        start->click();
        // The number sent is the index of the current entry; the bundle file is read at this
        // press.
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
        QCOMPARE(f.status(), u("Σύνδεση στην ΕΔΔΥ..."));
        QVERIFY(bool(f.q->lastOp));
        QCOMPARE(f.q->worker.certs.get(), to_bytes(der));

        // A session that could not be opened is retried with the file read
        // again and the entry chosen now.
        write_file(dir.file("bundle.p7b"), "second");
        // The file content and the chosen entry are both changed before the failure, so that the
        // retry has to read the file again and use index 2.
        list->setCurrentIndex(2);
        SeenBox box;
        answer_box(box, QMessageBox::Retry);
        f.events({"opFailed", "2", "t", "x"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(joined(f.sent()), QString("openSession|2"));
        QCOMPARE(f.q->worker.certs.get(), to_bytes("second"));
    }

    // Until the worker has answered a start, a further press would open a
    // second session: it does nothing, however the start was made.
    void a_start_under_way_ignores_further_presses()
    {
        TempDir dir;
        const std::string path = dir.file("b.p7b");
        Form f;
        two_tokens_and_a_bundle(f, path);
        // Looks up row 3 at each press, because the grid replaces the widget there between states.
        auto press = [&f] { qobject_cast<QPushButton*>(f.at(3, 0))->click(); };
        press();
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
        write_file(path, "replaced");
        press();
        press();
        QVERIFY(f.sent().empty());
        // The ignored presses do not even read the file, so worker.certs keeps the first bundle.
        QCOMPARE(f.q->worker.certs.get(), to_bytes(der));   // not even read again
        QCOMPARE(f.status(), u("Σύνδεση στην ΕΔΔΥ..."));

        // Retry starts again, and that start is under way in its turn.
        SeenBox box;
        answer_box(box, QMessageBox::Retry);
        f.events({"opFailed", "2", "t", "x"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
        QCOMPARE(f.q->worker.certs.get(), to_bytes("replaced"));
        press();
        QVERIFY(f.sent().empty());

        // A retried start that ends at a box sends nothing: the button, the list
        // and the file button work again.
        std::remove(path.c_str());
        SeenBox unreadable;
        answer_box(box, [&unreadable](QMessageBox* b) {
            b->button(QMessageBox::Retry)->click();
            // Queued inside the first answer, because the second box only appears after Retry has
            // been clicked.
            answer_box(unreadable, QMessageBox::Ok);
        });
        f.events({"opFailed", "2", "t", "x"});
        f.tick();
        QVERIFY(unreadable.seen);
        QVERIFY(f.sent().empty());
        // After that refusal, both the list and the file button respond again.
        QCOMPARE(what_changes(f), QString("list|file"));
        write_file(path, der);
        press();
        QCOMPARE(joined(f.sent()), QString("openSession|0"));

        // The form restarts: the next token list's start works at once.
        answer_box(box, QMessageBox::Cancel);
        f.events({"opFailed", "2", "t", "x"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
        f.events({"pkcs11libsFound"});
        f.tick();
        f.events({"QSCDFound", "B", "", "", ""});
        f.tick();
        f.q->cert_path->setText(QString::fromStdString(path));
        (void)f.sent();
        press();
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
    }

    // From the start press until the road ends, a token chosen in the list would
    // show while another is written, and a file chosen would be read by no one:
    // the list and the file button change nothing; afterwards they work again
    // (after a start that ends at its own box too: the test above).
    void the_list_and_the_file_button_hold_still_during_an_import()
    {
        TempDir dir;
        const std::string path = dir.file("b.p7b");
        Form f;
        two_tokens_and_a_bundle(f, path);
        // Before the start, both probes take effect; this is the baseline for the checks below.
        QCOMPARE(what_changes(f), QString("list|file"));

        qobject_cast<QPushButton*>(f.at(3, 0))->click();
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
        QCOMPARE(what_changes(f), QString());

        // Queued ahead of sessionOpened, because the PIN dialog opens while that event is being
        // handled.
        answer_pin("1234");
        f.events({"sessionOpened"});
        f.tick();
        f.events({"loginSuccess"});
        f.tick();
        f.events({"keyFound"});
        f.tick();
        // Each event triggers the next request: login with the PIN, then findPrivateKey, then
        // importCertificate.
        QCOMPARE(joined(f.sent()), QString("QSCDLogin|1234|findPrivateKey|importCertificate"));
        QCOMPARE(what_changes(f), QString());
        // The Down probes were undone, so the entry chosen at start is still selected.
        QCOMPARE(f.q->tokens->currentIndex(), 0);

        // The road ends: the next token list works as before.
        SeenBox success;
        answer_box(success, QMessageBox::Ok);
        f.events({"certsImported"});
        f.tick();
        QVERIFY(success.seen);
        f.events({"pkcs11libsFound"});
        f.tick();
        f.events({"QSCDFound", "A", "", "", ""});
        f.tick();
        f.events({"QSCDFound", "B", "", "", ""});
        f.tick();
        QCOMPARE(what_changes(f), QString("list|file"));
    }

    void start_with_an_empty_path_shows_the_box_and_sends_nothing()
    {
        Form f;
        f.to_token_list();
        // Marks the bundle so that refused_start can prove the press read nothing.
        f.q->worker.certs.set(to_bytes("earlier"));
        const QString status = f.status();
        SeenBox seen;
        answer_box(seen, QMessageBox::Ok);
        qobject_cast<QPushButton*>(f.at(3, 0))->click();
        QVERIFY(seen.seen);
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.title, u(missing_title));
        QCOMPARE(seen.text, u(missing_text));
        QVERIFY(seen.flags.testFlag(Qt::Dialog));
        refused_start(seen, f, status);
    }

    void bundle_bytes_taken_from_the_file_data()
    {
        // Each row gives file contents and the bytes expected in worker.certs. DER and PEM under
        // another label are kept whole; PKCS7 PEM is decoded even with CRLF line ends and header
        // lines; and when a certificate block comes first, the expected bytes are that block's
        // content.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("bundle");
        const std::string content = der + "\x01\x02 signed data";
        // Uses an explicit size, so that the zeros inside der survive the conversion.
        auto b = [](const std::string& s) { return QByteArray(s.data(), int(s.size())); };
        QTest::newRow("DER as it is") << b(der) << b(der);
        QTest::newRow("PEM of another label, no PKCS7 marker, as it is")
            << b(pem("CMS", content)) << b(pem("CMS", content));
        QTest::newRow("PEM, line feeds") << b(pem("PKCS7", content)) << b(content);
        QTest::newRow("PEM, CRLF and header lines")
            << b(pem("PKCS7", content, "\r\n", "Comment: issued\r\nProc-Type: x\r\n")) << b(content);
        QTest::newRow("a certificate block before the PKCS7 block")
            << b(pem("CERTIFICATE", "cert bytes") + pem("PKCS7", content)) << b("cert bytes");
    }
    void bundle_bytes_taken_from_the_file()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, bundle);
        TempDir dir;
        write_file(dir.file("bundle"), file.toStdString());
        Form f;
        f.to_token_list();
        f.q->cert_path->setText(QString::fromStdString(dir.file("bundle")));
        // Calls start directly, without a click.
        f.q->start();
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
        QCOMPARE(f.q->worker.certs.get(), Bytes(bundle.begin(), bundle.end()));
    }

    void a_file_of_16_mib_is_the_largest_taken()
    {
        TempDir dir;
        write_file(dir.file("largest.p7b"), "");
        // Grows the file to exactly 16 MiB without writing any data.
        std::filesystem::resize_file(dir.file("largest.p7b"), largest_bundle_file);
        Form f;
        f.to_token_list();
        f.q->cert_path->setText(QString::fromStdString(dir.file("largest.p7b")));
        // A refusal's box is answered, so that it fails here rather than waits.
        ModalAnswerer answers("");
        f.q->start();
        QVERIFY2(answers.seen.isEmpty(), qPrintable("refused at the box " + answers.seen.join(", ")));
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
        QCOMPARE(std::int64_t(f.q->worker.certs.get().size()), largest_bundle_file);
    }

    void a_bundle_that_cannot_be_taken_changes_nothing_data()
    {
        // Every failure to read, including a too-large or endless file, expects the unreadable
        // title; only a PKCS7 file that does not decode expects the invalid title.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        const QString unreadable = u("Αποτυχία ανάγνωσης αρχείου PKCS#7");
        QTest::newRow("no such file") << "missing.p7b" << unreadable;
        QTest::newRow("a folder") << "folder" << unreadable;
        QTest::newRow("blanks only is a path like any other") << "  " << unreadable;
        QTest::newRow("PKCS7 marker, nothing decodes") << "broken.pem" << u("Μη έγκυρο αρχείο PKCS#7");
        QTest::newRow("one byte over 16 MiB") << "huge.p7b" << unreadable;
        // An absolute path that never reaches an end of file, so it is found whatever the working
        // directory is.
        QTest::newRow("a file without end") << "/dev/zero" << unreadable;
    }
    void a_bundle_that_cannot_be_taken_changes_nothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        TempDir dir;
        mkdir(dir.file("folder").c_str(), 0755);
        write_file(dir.file("broken.pem"), "-----BEGIN PKCS7-----\nno*base64\n-----END PKCS7-----\n");
        write_file(dir.file("huge.p7b"), "");
        // 16 MiB plus one byte, which is one over largest_bundle_file.
        std::filesystem::resize_file(dir.file("huge.p7b"), largest_bundle_file + 1);  // sparse: nothing on the disk
        char cwd[4096];
        QVERIFY(getcwd(cwd, sizeof cwd));
        // Relative names such as "  " and "folder" are resolved against the temp dir.
        QCOMPARE(chdir(dir.path().c_str()), 0);   // so that "  " is looked for there

        Form f;
        f.to_token_list();
        f.q->worker.certs.set(to_bytes("earlier"));
        const QString status = f.status();
        f.q->cert_path->setText(name);
        SeenBox seen;
        answer_box(seen, QMessageBox::Ok);
        qobject_cast<QPushButton*>(f.at(3, 0))->click();
        // Restores the working directory before the checks, because a failing QCOMPARE returns
        // early and would otherwise leave it changed for later tests.
        QCOMPARE(chdir(cwd), 0);

        QVERIFY(seen.seen);
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.title, title);
        QVERIFY(!seen.text.isEmpty());
        refused_start(seen, f, status);
    }

    void session_opened_asks_for_the_pin_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::newRow("digits") << "1234";
        QTest::newRow("empty") << "";
        QTest::newRow("Greek letters") << u("κλειδί 7");
    }
    void session_opened_asks_for_the_pin()
    {
        QFETCH(QString, pin);
        TempDir dir;
        write_file(dir.file("b.p7b"), der);
        Form f;
        f.to_token_list();
        f.q->cert_path->setText(QString::fromStdString(dir.file("b.p7b")));
        f.q->start();
        (void)f.sent();
        // The path field, the file button and the start button; all three are expected to be gone
        // after login.
        QPointer<QWidget> row2[] = {f.at(2, 0), f.at(2, 1), f.at(3, 0)};

        bool asked = false;
        // A failed QVERIFY inside the lambda only leaves the lambda, so `asked` is checked
        // afterwards to prove that it ran.
        when_modal([&](QWidget* m) {
            auto* d = qobject_cast<QInputDialog*>(m);
            QVERIFY(d);
            asked = true;
            QCOMPARE(d->windowTitle(), QString("PIN"));
            QCOMPARE(d->labelText(), u("Παρακαλώ εισάγετε το pin της ΕΔΔΥ"));
            QCOMPARE(d->textEchoMode(), QLineEdit::Password);
            QCOMPARE(d->parentWidget(), f.widget);
            // The pump's timer is stopped while the dialog is open.
            QVERIFY(!f.timer->isActive());   // no event is taken meanwhile
            // The busy bar is already in place behind the dialog.
            auto* busy = qobject_cast<QProgressBar*>(f.at(3, 0));
            QVERIFY(busy && busy->isVisible());
            QCOMPARE(busy->minimum(), 0);
            // A minimum and a maximum of 0 give a busy bar with no progress value.
            QCOMPARE(busy->maximum(), 0);
            QCOMPARE(f.span(busy), std::make_pair(1, 2));
            QVERIFY(!f.at(2, 0) && !f.at(2, 1));
            for (auto& w : row2)
                QVERIFY(!w || !w->isVisible());
            auto* edit = d->findChild<QLineEdit*>();
            QVERIFY(edit && edit->text().isEmpty());
            edit->setText(pin);
            d->accept();
        });
        f.events({"sessionOpened"});
        f.tick();
        QVERIFY(asked);
        // The timer is running again once the dialog has been answered.
        QVERIFY(f.timer->isActive());
        Strings sent = f.sent();
        QCOMPARE(sent.size(), size_t(2));
        QCOMPARE(QString::fromStdString(sent[0]), QString("QSCDLogin"));
        QCOMPARE(QString::fromStdString(sent[1]), pin);
        QTRY_VERIFY(!row2[0] && !row2[1] && !row2[2]);
        QVERIFY(qobject_cast<QProgressBar*>(f.at(3, 0)));
    }

    void a_cancelled_pin_dialog_restarts()
    {
        LogCapture log;
        Form f;
        f.to_token_list();
        // Rejecting the PIN dialog must restart the form and log exactly one line.
        when_modal([](QWidget* m) { qobject_cast<QDialog*>(m)->reject(); });
        f.events({"sessionOpened"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
        QCOMPARE(f.status(), u("Αναζήτηση οδηγών ΕΔΔΥ..."));
        QVERIFY(qobject_cast<QPushButton*>(f.at(3, 0)));
        // The token list is gone after the restart, so the QPointer has become null.
        QVERIFY(!f.q->tokens);
        auto entries = log.entries();
        QCOMPARE(int(entries.size()), 1);
        QCOMPARE(QString::fromStdString(entries[0]), QString("User aborted the login"));

        // The next token builds the token list state anew.
        f.events({"pkcs11libsFound"});
        f.tick();
        f.events({"QSCDFound", "B", "", "", ""});
        f.tick();
        // A new list holds only the new token, none of the earlier ones.
        QVERIFY(f.q->tokens && f.q->tokens->count() == 1);
        QVERIFY(qobject_cast<QLineEdit*>(f.at(2, 0)) && qobject_cast<QPushButton*>(f.at(2, 1)));
    }

    void the_file_dialog_sets_the_path_only_when_accepted()
    {
        TempDir dir;
        write_file(dir.file("chosen.p7b"), der);
        Form f;
        f.to_token_list();
        f.q->cert_path->setText("typed");
        auto* choose = qobject_cast<QPushButton*>(f.at(2, 1));

        when_modal([](QWidget* m) {
            auto* d = qobject_cast<QFileDialog*>(m);
            QVERIFY(d);
            QCOMPARE(d->parentWidget(), nullptr);
            // Expects no parent and AnyFile mode, so a name that does not exist yet can also be
            // chosen.
            QCOMPARE(d->fileMode(), QFileDialog::AnyFile);
            d->reject();
        });
        choose->click();
        // Rejecting the dialog leaves the typed text as it was.
        QCOMPARE(f.q->cert_path->text(), QString("typed"));

        const QString chosen = QString::fromStdString(dir.file("chosen.p7b"));
        when_modal([chosen](QWidget* m) {
            auto* d = qobject_cast<QFileDialog*>(m);
            QVERIFY(d);
            d->selectFile(chosen);
            QMetaObject::invokeMethod(d, "accept");
        });
        choose->click();
        QCOMPARE(f.q->cert_path->text(), chosen);
        // Choosing a file only sets the path; nothing is sent to the worker.
        QVERIFY(f.sent().empty());
    }
};

// Builds the QApplication and runs every slot, with the data functions feeding their matching
// tests.
QTEST_MAIN(TestForm)
#include "test_form.moc"
