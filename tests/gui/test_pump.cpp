// The event pump: one event per tick, the reactions, the boxes and Retry.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressBar>

#include "form_fixture.h"

using namespace form_test;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A message box counts as one when its window is a dialog carrying the fixed-size hint; the error
// and success box tests check the shown box's flags against this.
bool is_box_window(Qt::WindowFlags f) { return f.testFlag(Qt::Dialog) && f.testFlag(Qt::MSWindowsFixedSizeDialogHint); }

// The status the form shows right after gen_ui and again after every restart, before the module
// check is answered.
const char* first_status = "Αναζήτηση οδηγών ΕΔΔΥ...";

}  // namespace

class TestPump : public QObject {
    Q_OBJECT

private slots:
    // With the event channel empty, a tick must return at once rather than wait for an event. It
    // must leave the 100 ms timer running, the status as it was, and send and log nothing.
    void a_tick_without_an_event_changes_nothing()
    {
        LogCapture log;
        Form f;
        f.q->gen_ui();
        (void)f.sent();
        // The 100 ms bound catches a tick that blocks on the channel instead of polling it.
        QElapsedTimer clock;
        clock.start();
        f.tick();
        QVERIFY(clock.elapsed() < 100);
        QVERIFY(f.timer->isActive());
        QCOMPARE(f.timer->interval(), 100);
        QCOMPARE(f.status(), u(first_status));
        QVERIFY(f.sent().empty());
        QVERIFY(log.entries().empty());
    }

    // Each row gives an event word, the status it sets, the commands it sends and whether it
    // leaves a lastOp that Retry can repeat. The last column says whether "pkcs11libsFound" must
    // be taken first. For example, "loginSuccess" sets the key-search status, sends
    // "findPrivateKey" and is repeatable.
    void status_steps_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<bool>("repeatable");
        QTest::addColumn<bool>("searching");   // the module check answered first
        QTest::newRow("pkcs11libsFound") << "pkcs11libsFound" << u("Αναζήτηση ΕΔΔΥ...") << "findQSCD" << false
                                         << false;
        QTest::newRow("pkcs11libsNotFound") << "pkcs11libsNotFound" << u("Δεν βρέθηκαν οδηγοί για ΕΔΔΥ") << ""
                                            << false << false;
        QTest::newRow("QSCDNotFound") << "QSCDNotFound" << u("Δεν βρέθηκε συσκευή ΕΔΔΥ") << "" << false << true;
        QTest::newRow("loginSuccess") << "loginSuccess" << u("Αναζήτηση ιδιωτικού κλειδιού πιστοποιητικού...")
                                      << "findPrivateKey" << true << false;
        QTest::newRow("keyFound") << "keyFound" << u("Εισαγωγή πιστοποιητικού στην ΕΔΔΥ...") << "importCertificate"
                                  << true << false;
    }
    void status_steps()
    {
        QFETCH(QString, word);
        QFETCH(QString, status);
        QFETCH(QString, sent);
        QFETCH(bool, repeatable);
        QFETCH(bool, searching);
        Form f;
        f.q->gen_ui();
        // "QSCDNotFound" is an answer to a search, so the module check is answered first. Without
        // that, the form would pass it over like a search from before a restart, and the status
        // would not change.
        if (searching) {
            f.events({"pkcs11libsFound"});
            f.tick();
        }
        (void)f.sent();
        f.events({word.toStdString()});
        f.tick();
        QCOMPARE(f.status(), status);
        QCOMPARE(joined(f.sent()), sent);
        QVERIFY(f.timer->isActive());
        // Only steps that send a command leave a lastOp. Calling it must send exactly the same
        // command again, which is what Retry relies on.
        QCOMPARE(bool(f.q->lastOp), repeatable);
        if (repeatable) {
            f.q->lastOp();
            QCOMPARE(joined(f.sent()), sent);
        }
    }

    void one_event_per_tick()
    {
        Form f;
        f.q->gen_ui();
        // Two events are queued, but each tick takes only one, so the second is still in the
        // channel afterwards.
        f.events({"pkcs11libsNotFound", "QSCDNotFound"});
        f.tick();
        QCOMPARE(f.status(), u("Δεν βρέθηκαν οδηγοί για ΕΔΔΥ"));
        QCOMPARE(f.slave->size(), size_t(1));
        f.tick();
        QCOMPARE(f.status(), u("Δεν βρέθηκε συσκευή ΕΔΔΥ"));
    }

    // A word the form does not know is logged as "Unknown message" plus the word, one per tick,
    // and changes neither the status nor what is sent. Case and trailing blanks count: "qscdfound"
    // and "opFailed " are both unknown.
    void words_it_does_not_handle_are_logged_one_per_tick()
    {
        LogCapture log;
        Form f;
        f.q->gen_ui();
        (void)f.sent();
        // "apiVersion" carries two strings; they are taken as words of their own.
        f.events({"apiVersion", "1.4", "2.0", "qscdfound", "opFailed "});
        const char* expected[] = {"Unknown message apiVersion", "Unknown message 1.4", "Unknown message 2.0",
                                  "Unknown message qscdfound", "Unknown message opFailed "};
        for (int i = 0; i < 5; ++i) {
            f.tick();
            auto entries = log.entries();
            QCOMPARE(int(entries.size()), i + 1);
            QCOMPARE(QString::fromStdString(entries.back()), QString(expected[i]));
        }
        QCOMPARE(f.status(), u(first_status));
        QVERIFY(f.sent().empty());
    }

    // Each step of the road fails once and is retried; then the success box.
    void the_import_road_with_a_retry_at_each_step()
    {
        // The road goes start, openSession, PIN, key search and import. Each "opFailed" is
        // answered with Retry, which must resend that step's command. "certsImported" then shows
        // the success box and restarts.
        TempDir dir;
        const std::string path = dir.file("bundle.p7b");
        write_file(path, "first bundle");
        Form f;
        f.to_token_list();
        f.q->cert_path->setText(QString::fromStdString(path));
        // With the bundle chosen, start sends "openSession" followed by one more string.
        f.q->start();
        QCOMPARE(joined(f.sent()), QString("openSession|0"));

        // Start again: the file is read anew.
        write_file(path, "replaced bundle");
        SeenBox box;
        answer_box(box, QMessageBox::Retry);
        // "opFailed" carries three strings: the icon number, the title and the text. Here "2"
        // gives a warning icon.
        f.events({"opFailed", "2", "Αποτυχία επικοινωνίας με την συσκευή", "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(joined(f.sent()), QString("openSession|0"));
        // Retrying start reads the bundle file again, so the worker now holds the replaced
        // contents rather than the first ones.
        QCOMPARE(f.q->worker.certs.get(), to_bytes("replaced bundle"));

        // Arms the answer for the PIN dialog that "sessionOpened" opens; the PIN then goes out
        // with "QSCDLogin".
        answer_pin("1111");
        f.events({"sessionOpened"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("QSCDLogin|1111"));
        // A guarded pointer turns null once the bar is deleted. That lets the test see the old
        // busy bar go after the PIN step is retried.
        QPointer<QWidget> first_bar = f.at(3, 0);
        QVERIFY(qobject_cast<QProgressBar*>(first_bar));

        // The PIN step again: a new busy bar and the dialog.
        box = {};
        // Retry reopens the PIN dialog, so its answer is armed only after Retry is clicked. An
        // answer armed earlier would go to the box itself.
        answer_box(box, [](QMessageBox* b) {
            b->button(QMessageBox::Retry)->click();
            answer_pin("2222");
        });
        f.events({"opFailed", "3", "Αποτυχία σύνδεσης", "Λανθασμένο PIN!"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(box.text, u("Λανθασμένο PIN!"));
        QCOMPARE(joined(f.sent()), QString("QSCDLogin|2222"));
        QVERIFY(qobject_cast<QProgressBar*>(f.at(3, 0)));
        QVERIFY(f.at(3, 0) != first_bar);
        // While the busy bar shows, row 2 of the layout holds no widgets.
        QVERIFY(!f.at(2, 0) && !f.at(2, 1));
        // The old bar may be deleted only once events are processed, so the check waits instead of
        // testing at once.
        QTRY_VERIFY(!first_bar);

        f.events({"loginSuccess"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("findPrivateKey"));
        answer_box(box, QMessageBox::Retry);
        f.events({"opFailed", "3", "Αποτυχία αναζήτησης ιδιωτικού κλειδιού", "x"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("findPrivateKey"));
        // A retried key search keeps the key-search status rather than starting over.
        QCOMPARE(f.status(), u("Αναζήτηση ιδιωτικού κλειδιού πιστοποιητικού..."));

        f.events({"keyFound"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("importCertificate"));
        answer_box(box, QMessageBox::Retry);
        f.events({"opFailed", "3", "Αποτυχία εισαγωγής πιστοποιητικού", "y"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("importCertificate"));
        QCOMPARE(f.q->worker.certs.get(), to_bytes("replaced bundle"));

        // The box record is cleared so that "seen" proves the success box showed, not an earlier
        // box.
        box = {};
        answer_box(box, QMessageBox::Ok);
        f.events({"certsImported"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
        QCOMPARE(f.status(), u(first_status));
        QVERIFY(f.timer->isActive());
    }

    // The icon string becomes a number only when the whole string is an integer, with an optional
    // "+" and leading zeros. Only 1, 2 and 3 map to icons. For example, "03" gives 3 and so
    // Critical, while "3 ", "-3", "43" and a number too large to hold all give NoIcon.
    void the_error_box_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<int>("expected");
        QTest::newRow("2 is a warning") << "2" << int(QMessageBox::Warning);
        QTest::newRow("3 is critical") << "3" << int(QMessageBox::Critical);
        QTest::newRow("with a sign") << "+3" << int(QMessageBox::Critical);
        QTest::newRow("leading zero") << "03" << int(QMessageBox::Critical);
        QTest::newRow("1 is information") << "1" << int(QMessageBox::Information);
        QTest::newRow("a letter") << "W" << int(QMessageBox::NoIcon);
        QTest::newRow("empty") << "" << int(QMessageBox::NoIcon);
        QTest::newRow("a sign alone") << "-" << int(QMessageBox::NoIcon);
        QTest::newRow("a trailing blank") << "3 " << int(QMessageBox::NoIcon);
        QTest::newRow("no such icon") << "43" << int(QMessageBox::NoIcon);
        QTest::newRow("negative") << "-3" << int(QMessageBox::NoIcon);
        QTest::newRow("huge") << "30000000000000000000003" << int(QMessageBox::NoIcon);
    }
    void the_error_box()
    {
        QFETCH(QString, icon);
        QFETCH(int, expected);
        Form f;
        f.q->gen_ui();
        (void)f.sent();
        SeenBox box;
        // Checked while the box is modal: the timer must be stopped then, so no further event is
        // taken under the box.
        bool timer_stopped = false;
        answer_box(box, [&](QMessageBox* b) {
            timer_stopped = !f.timer->isActive();
            b->button(QMessageBox::Cancel)->click();
        });
        f.events({"opFailed", icon.toStdString(), "Title <b>as</b> it came", "κείμενο\nδύο γραμμές"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(int(box.icon), expected);
        // Title and text reach the box exactly as they came, markup and line break included.
        QCOMPARE(box.title, QString("Title <b>as</b> it came"));
        QCOMPARE(box.text, u("κείμενο\nδύο γραμμές"));
        QCOMPARE(box.buttons, QMessageBox::Retry | QMessageBox::Cancel);
        QCOMPARE(box.parent, f.widget);
        QVERIFY(is_box_window(box.flags));
        QVERIFY(timer_stopped);
        // Once the box is answered, the timer runs again.
        QVERIFY(f.timer->isActive());
        // Cancel with no step done yet restarts the form: "restart" and then a new module search.
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
    }

    void any_answer_but_retry_restarts_and_keeps_the_last_step_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Cancel") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("closing the box") << 2;
    }
    // Cancel, Escape and closing the box all count as "not Retry". Each restarts and takes down
    // the token list, yet lastOp survives the restart.
    void any_answer_but_retry_restarts_and_keeps_the_last_step()
    {
        QFETCH(int, how);
        Form f;
        f.to_token_list();
        f.events({"loginSuccess"});
        f.tick();
        QCOMPARE(joined(f.sent()), QString("findPrivateKey"));
        // Guarded so that the list widget's deletion after the restart can be seen.
        QPointer<QWidget> list = f.at(1, 0);

        SeenBox box;
        answer_box(box, [how](QMessageBox* b) {
            if (how == 0)
                b->button(QMessageBox::Cancel)->click();
            else if (how == 1)
                QTest::keyClick(b, Qt::Key_Escape);
            else
                b->close();
        });
        f.events({"opFailed", "3", "t", "x"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
        QCOMPARE(f.status(), u(first_status));
        // The restart drops the form's token list.
        QVERIFY(!f.q->tokens);
        QTRY_VERIFY(!list);

        // Retry after the restart still repeats the key search.
        answer_box(box, QMessageBox::Retry);
        f.events({"opFailed", "3", "t", "x"});
        f.tick();
        // A Retry on a later failure still repeats the last step, "findPrivateKey", even though
        // the form was restarted in between.
        QCOMPARE(joined(f.sent()), QString("findPrivateKey"));
    }

    // With no lastOp yet, Retry behaves like Cancel and restarts.
    void retry_with_no_step_yet_restarts()
    {
        Form f;
        f.q->gen_ui();
        (void)f.sent();
        SeenBox box;
        answer_box(box, QMessageBox::Retry);
        f.events({"opFailed", "2", "t", "x"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
    }

    // A retried start after a restart finds the old path field gone.
    void retry_of_start_after_a_restart_sees_no_path()
    {
        TempDir dir;
        write_file(dir.file("b"), "bundle");
        Form f;
        f.to_token_list();
        f.q->cert_path->setText(QString::fromStdString(dir.file("b")));
        f.q->start();
        (void)f.sent();
        SeenBox box;
        answer_box(box, QMessageBox::Cancel);
        f.events({"opFailed", "2", "t", "x"});
        f.tick();
        (void)f.sent();
        // The restart removes the path field; the check waits because the field may be deleted
        // only once events are processed.
        QTRY_VERIFY(!f.q->cert_path);

        SeenBox missing;
        // Retry repeats start, which now finds no path. The nested answer is armed for the "no
        // PKCS#7 file chosen" box that then opens.
        answer_box(box, [&missing](QMessageBox* b) {
            b->button(QMessageBox::Retry)->click();
            answer_box(missing, QMessageBox::Ok);
        });
        f.events({"opFailed", "2", "t", "x"});
        f.tick();
        QVERIFY(missing.seen);
        QCOMPARE(missing.title, u("Δεν έχει επιλεγχθεί αρχείο PKCS#7"));
        // Without a path, start sends nothing.
        QVERIFY(f.sent().empty());
    }

    void the_success_box_then_restart_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Ok") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("closing the box") << 2;
    }
    // However the success box is dismissed, the form restarts. The box is informational, with Ok
    // as its only button, and parented to the form's widget.
    void the_success_box_then_restart()
    {
        QFETCH(int, how);
        Form f;
        f.to_token_list();
        SeenBox box;
        answer_box(box, [how](QMessageBox* b) {
            if (how == 0)
                b->button(QMessageBox::Ok)->click();
            else if (how == 1)
                QTest::keyClick(b, Qt::Key_Escape);
            else
                b->close();
        });
        f.events({"certsImported"});
        f.tick();
        QVERIFY(box.seen);
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.title, u("Εισαγωγή νέου πιστοποιητικού"));
        QCOMPARE(box.text, u("Η εισαγωγή του νέου πιστοποιητικού ολοκληρώθηκε με επιτυχία."));
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, f.widget);
        QVERIFY(is_box_window(box.flags));
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib"));
        QCOMPARE(f.status(), u(first_status));
    }

    // With the timer running as start-up runs it.
    void a_queued_event_waits_while_a_box_is_open()
    {
        Form f;
        f.q->gen_ui();
        f.events({"pkcs11libsNotFound"});
        f.tick();
        const QString before = f.status();
        // After the tick takes "opFailed" with its three strings, exactly "pkcs11libsFound" is
        // left in the channel while the box is open.
        f.events({"opFailed", "2", "t", "x", "pkcs11libsFound"});
        bool held = false;
        when_modal([&](QWidget* m) {
            QTest::qWait(250);   // two and a half intervals
            // "held" holds only if, during the box, that one string stayed in the channel, the
            // timer was stopped and the status did not change.
            held = f.slave->size() == 1 && !f.timer->isActive() && f.status() == before;
            qobject_cast<QMessageBox*>(m)->button(QMessageBox::Cancel)->click();
        });
        f.run_timer();
        QTRY_VERIFY(held);
        QTRY_COMPARE(f.status(), u("Αναζήτηση ΕΔΔΥ..."));
        // The first "findPKCS11Lib" is the start-up search. Cancel adds "restart" and a new
        // search. The held "pkcs11libsFound" then answers that search, so it sends "findQSCD".
        QCOMPARE(joined(f.sent()), QString("findPKCS11Lib|restart|findPKCS11Lib|findQSCD"));
    }

    // The worker answers each "findPKCS11Lib" once, in order: whatever a
    // search sends before the answer to the last one the form sent is from
    // before a restart and must leave the list and the status alone.
    // Steps: R presses refresh; L, l, N are "pkcs11libsFound",
    // "pkcs11libsNotFound" and "QSCDNotFound"; any other step is a "QSCDFound"
    // of that label.
    void a_search_from_before_a_restart_is_passed_over_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("tokens");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("sent");
        const QString listed = u("Παρακαλώ επιλέξτε ΕΔΔΥ και το πιστοποιητικό σε PKCS#7 μορφή:");
        // Trace of this row. The first "L" answers the first search and sends "findQSCD". "R"
        // sends "restart|findPKCS11Lib". "old 1" and "old 2" belong to the passed-over search. The
        // second "L" answers the new search, so only "new 1" and "new 2" are listed.
        QTest::newRow("refresh during the search")
            << QStringList{"L", "R", "old 1", "old 2", "L", "new 1", "new 2"} << "new 1|new 2" << listed
            << "findPKCS11Lib|findQSCD|restart|findPKCS11Lib|findQSCD";
        // The first "L" answers the search from before the refresh, so it sends nothing. Only the
        // second "L", answering the latest "findPKCS11Lib", starts "findQSCD".
        QTest::newRow("refresh before the module check is answered")
            << QStringList{"R", "L", "L", "new 1"} << "new 1" << listed
            << "findPKCS11Lib|restart|findPKCS11Lib|findQSCD";
        QTest::newRow("refresh twice during the search")
            << QStringList{"L", "R", "old 1", "R", "old 2", "L", "L", "new 1"} << "new 1" << listed
            << "findPKCS11Lib|findQSCD|restart|findPKCS11Lib|restart|findPKCS11Lib|findQSCD";
        // The old search's "QSCDNotFound" is passed over, so the status stays the start-up one
        // rather than "no device found".
        QTest::newRow("the earlier search found no token")
            << QStringList{"L", "R", "N"} << "" << u(first_status) << "findPKCS11Lib|findQSCD|restart|findPKCS11Lib";
        QTest::newRow("the earlier module check found no module")
            << QStringList{"R", "l"} << "" << u(first_status) << "findPKCS11Lib|restart|findPKCS11Lib";
        // Here the "QSCDNotFound" answers the latest search, so its status shows and "old 1" is
        // not listed.
        QTest::newRow("the latest search finds no token")
            << QStringList{"L", "R", "old 1", "L", "N"} << "" << u("Δεν βρέθηκε συσκευή ΕΔΔΥ")
            << "findPKCS11Lib|findQSCD|restart|findPKCS11Lib|findQSCD";
    }
    void a_search_from_before_a_restart_is_passed_over()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, tokens);
        QFETCH(QString, status);
        QFETCH(QString, sent);
        Form f;
        f.q->gen_ui();
        Strings all;
        for (const QString& step : steps) {
            if (step == "R") {
                auto* refresh = qobject_cast<QPushButton*>(f.at(3, 0));
                QVERIFY2(refresh && refresh->text() == u("Ανανέωση"), "no refresh button to press");
                refresh->click();
            } else {
                const std::string s = step.toStdString();
                if (s == "L")
                    QVERIFY(f.events({"pkcs11libsFound"}));
                else if (s == "l")
                    QVERIFY(f.events({"pkcs11libsNotFound"}));
                else if (s == "N")
                    QVERIFY(f.events({"QSCDNotFound"}));
                else
                    QVERIFY(f.events({"QSCDFound", s, "", "", ""}));
                f.tick();
                // A known word is taken with all its strings in one tick. For example, "QSCDFound"
                // and its four strings leave the channel empty.
                QCOMPARE(f.slave->size(), size_t(0));
            }
            // Collects what each step sent, so the whole order can be compared at the end.
            for (auto& x : f.sent())
                all.push_back(x);
        }
        QStringList entries;
        for (int i = 0; f.q->tokens && i < f.q->tokens->count(); ++i)
            entries << f.q->tokens->itemText(i).section(',', 0, 0).mid(6);
        QCOMPARE(entries.join('|'), tokens);
        QCOMPARE(f.status(), status);
        QCOMPARE(joined(all), sent);
    }

    // A busy worker never blocks the window: commands wait in order.
    void commands_wait_in_order_while_master_is_full()
    {
        Form f;
        f.q->gen_ui();
        f.q->restart();
        f.q->restart();
        // gen_ui sent "findPKCS11Lib", and the two restarts add four commands. Master takes three
        // of them; the remaining "restart" and "findPKCS11Lib" wait in the outbox, and nothing
        // blocks.
        QCOMPARE(f.master->size(), size_t(3));
        QCOMPARE(f.q->outbox.size(), size_t(2));
        // Taking one command frees one place in master.
        QCOMPARE(*f.master->receive_for(std::chrono::milliseconds(0)), std::string("findPKCS11Lib"));
        f.tick();   // hands over what fits
        QCOMPARE(f.master->size(), size_t(3));
        QCOMPARE(f.q->outbox.size(), size_t(1));
        // Draining what was sent gives master's three commands and then the outbox's last one, in
        // the order the form issued them.
        QCOMPARE(joined(f.sent()), QString("restart|findPKCS11Lib|restart|findPKCS11Lib"));
    }
};

QTEST_MAIN(TestPump)
#include "test_pump.moc"
