// The real form and the real worker on SoftHSM2 tokens: one whole import,
// read back with OpenSC's pkcs11-tool, and the form under hands that press
// refresh during a search or start twice.
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <memory>

#include "base64.h"
#include "form_fixture.h"
#include "pki.h"

using namespace form_test;
using namespace testing_support;

namespace {

std::string pem_bundle(const Bytes& der)
{
    std::string b = base64_encode(der), out = "-----BEGIN PKCS7-----\r\n";
    for (std::size_t i = 0; i < b.size(); i += 64)
        out += b.substr(i, 64) + "\r\n";
    return out + "-----END PKCS7-----\r\n";
}

// Letters and digits that no slot number, serial or identifier in the log can
// spell by chance, so that finding them there means the PIN was logged.
const char* pin = "Pk7wQz3mXr9L";

const char* searching = "Αναζήτηση ΕΔΔΥ...";
const char* listed = "Παρακαλώ επιλέξτε ΕΔΔΥ και το πιστοποιητικό σε PKCS#7 μορφή:";

// The form wired to the real worker as start-up wires it, with SoftHSM2 as
// the only module. The record is never freed: the worker thread holds it
// until the process ends. The widget, with the timer, goes with the test.
struct WorkerForm {
    Quillomat* q = new Quillomat();
    QTimer* timer = nullptr;
    int ticks = 0;   // of the timer; ticks by hand are not counted
    int probes = 0;

    WorkerForm()
    {
        q->w = new QWidget();
        q->layout = new QGridLayout(q->w);
        q->worker.candidates = {softhsm_module()};
        start_worker(*q);
        timer = make_event_timer(*q);
        QObject::connect(timer, &QTimer::timeout, [this] { ++ticks; });
        q->gen_ui();
        q->w->resize(500, 200);
        q->w->show();
    }
    ~WorkerForm() { delete q->w.data(); }

    void tick() { poll_worker_events(timer, q->slave, *q); }
    QWidget* at(int row, int column) const
    {
        QLayoutItem* item = q->layout->itemAtPosition(row, column);
        return item ? item->widget() : nullptr;
    }
    QString status() const { return q->label ? q->label->text() : QString(); }
    // The token label of each entry of the list, in order.
    QStringList labels() const
    {
        QStringList out;
        for (int i = 0; q->tokens && i < q->tokens->count(); ++i)
            out << q->tokens->itemText(i).section(u(", Κατασκευαστής: "), 0, 0).mid(6);
        return out;
    }
    bool choose(const QString& label)
    {
        int i = int(labels().indexOf(label));
        if (i >= 0)
            q->tokens->setCurrentIndex(i);
        return i >= 0;
    }

    // Waits until the worker has handled every command sent so far and the
    // form has taken every event that came of them. A command word the worker
    // does not know is logged when its turn comes; by then everything before it
    // has been sent, and at most the five strings the event channel holds are
    // still to be taken, one per tick. The first such probe follows the last
    // "findPKCS11Lib", so after it every "findQSCD" the form will send has
    // been sent; the second follows those.
    bool settle(const LogCapture& log)
    {
        for (int round = 0; round < 2; ++round) {
            const std::string probe = "settle " + std::to_string(++probes);
            q->send_command(probe);
            const std::string entry = "Unknown command " + probe;
            if (!QTest::qWaitFor(
                    [&] {
                        auto e = log.entries();
                        return std::find(e.begin(), e.end(), entry) != e.end();
                    },
                    20000))
                return false;
            const int from = ticks;
            if (!QTest::qWaitFor([&] { return ticks >= from + 6; }, 20000))
                return false;
        }
        return true;
    }
};

// The worker's log entries of each token that its last search found, in its
// order. SoftHSM2 shows an empty token beside those made here.
QStringList last_search(const LogCapture& log)
{
    QStringList found;
    for (const auto& e : log.entries()) {
        if (e.rfind("Trying PKCS#11 library", 0) == 0)
            found.clear();
        else if (e.rfind("Found token ", 0) == 0)
            found << QString::fromStdString(e);
    }
    return found;
}

}  // namespace

class TestImportEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<SoftHsm> hsm;
    pki::Chain e2e_chain, twice_chain;
    QStringList tokens;

private slots:
    // Enough tokens that a search is still sending when a refresh comes: the
    // event channel holds one token's five strings, the window takes one a tick.
    void initTestCase()
    {
        hsm = std::make_unique<SoftHsm>();
        tokens = QStringList{"Quillomat E2E", "Quillomat Twice"};
        for (int i = 1; i <= 8; ++i)
            tokens << QString("Spare %1").arg(i);
        for (const QString& t : tokens)
            QVERIFY(hsm->init_token(t.toStdString(), pin));
        e2e_chain = pki::make_chain(pki::KeyType::rsa2048, "E2E");
        std::string failed =
            pki::put_key_on_token(*hsm, "Quillomat E2E", pin, e2e_chain.ee_key, {0xe2, 0xe0, 0x00, 0x01}, "E2E key");
        QVERIFY2(failed.empty(), failed.c_str());
        twice_chain = pki::make_chain(pki::KeyType::rsa2048, "Twice");
        failed = pki::put_key_on_token(*hsm, "Quillomat Twice", pin, twice_chain.ee_key, {0x77}, "Twice key");
        QVERIFY2(failed.empty(), failed.c_str());
    }
    void cleanupTestCase() { hsm.reset(); }

    void a_whole_import_puts_both_certificates_on_the_token()
    {
        LogCapture log;
        TempDir dir;
        write_file(dir.file("bundle.p7b"), pem_bundle(pki::bundle_der({e2e_chain.ee, e2e_chain.root, e2e_chain.ca})));
        WorkerForm f;
        f.timer->start();

        QTRY_VERIFY_WITH_TIMEOUT(f.choose("Quillomat E2E"), 10000);
        f.q->cert_path->setText(QString::fromStdString(dir.file("bundle.p7b")));

        SeenBox success;
        when_modal([&success](QWidget* pin_dialog) {
            pin_dialog->findChild<QLineEdit*>()->setText(pin);
            qobject_cast<QDialog*>(pin_dialog)->accept();
            answer_box(success, QMessageBox::Ok);
        });
        auto* start = qobject_cast<QPushButton*>(f.at(3, 0));
        QVERIFY(start);
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(success.seen, 20000);
        QCOMPARE(success.title, u("Εισαγωγή νέου πιστοποιητικού"));
        // The form starts over and lists the tokens again.
        QTRY_VERIFY_WITH_TIMEOUT(f.labels().size() >= tokens.size(), 10000);
        QVERIFY(f.settle(log));

        auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", "Quillomat E2E",
                              "--list-objects", "--type", "cert"},
                             "", "", hsm->env());
        QCOMPARE(r.status, 0);
        const QString objects = QString::fromStdString(r.out);
        QCOMPARE(objects.count("Certificate Object"), 2);
        QVERIFY2(objects.contains("label:      E2E key"), qPrintable(objects));
        QVERIFY2(objects.contains("ID:         e2e00001"), qPrintable(objects));
        QVERIFY2(objects.contains("CN=E2E Issuing CA"), qPrintable(objects));
        QVERIFY2(!objects.contains("CN=E2E Root CA"), qPrintable(objects));
        for (const auto& e : log.entries())
            QVERIFY2(e.find(pin) == std::string::npos, e.c_str());
    }

    // Steps: S ticks by hand until the search is asked for, t is one tick by
    // hand, R presses refresh. Between them the timer does not run, so each
    // refresh comes while the worker still has most tokens to send.
    void a_refresh_during_a_search_lists_the_latest_search_once_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::newRow("refresh during the search") << "SR";
        QTest::newRow("refresh before the module check is answered, and during the search") << "RSR";
        QTest::newRow("refresh twice during the search") << "SRtttR";
    }
    void a_refresh_during_a_search_lists_the_latest_search_once()
    {
        QFETCH(QString, steps);
        LogCapture log;
        WorkerForm f;
        for (QChar step : steps) {
            if (step == 'R') {
                auto* refresh = qobject_cast<QPushButton*>(f.at(3, 0));
                QVERIFY2(refresh && refresh->text() == u("Ανανέωση"), "no refresh button to press");
                refresh->click();
            } else if (step == 'S') {
                for (int i = 0; i < 2000 && f.status() != u(searching); ++i)
                    f.tick();
                QCOMPARE(f.status(), u(searching));
            } else {
                f.tick();
            }
        }
        f.timer->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.labels().size() >= tokens.size(), 20000);
        QVERIFY(f.settle(log));

        // Every position is the worker's index of that token.
        const QStringList latest = last_search(log);
        const QStringList labels = f.labels();
        QVERIFY(latest.size() > tokens.size());
        QCOMPARE(labels.size(), latest.size());
        for (int i = 0; i < labels.size(); ++i)
            QVERIFY2(latest[i].startsWith("Found token " + labels[i] + " SoftHSM project "), qPrintable(latest[i]));
        QCOMPARE(f.status(), u(listed));
    }

    void start_pressed_twice_opens_one_session()
    {
        LogCapture log;
        TempDir dir;
        write_file(dir.file("bundle.p7b"), pem_bundle(pki::bundle_der(twice_chain.certs())));
        WorkerForm f;
        f.timer->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.choose("Quillomat Twice"), 10000);
        f.q->cert_path->setText(QString::fromStdString(dir.file("bundle.p7b")));

        ModalAnswerer answers(pin);
        auto* start = qobject_cast<QPushButton*>(f.at(3, 0));
        QVERIFY(start);
        start->click();
        start->click();
        const QStringList one_import{"PIN", u("Εισαγωγή νέου πιστοποιητικού")};
        QTRY_VERIFY_WITH_TIMEOUT(answers.seen.contains(one_import[1]) || answers.seen.size() > 2, 20000);
        QCOMPARE(answers.seen, one_import);

        // The form starts over; once its search is done nothing more shows.
        QTRY_VERIFY_WITH_TIMEOUT(f.labels().size() >= tokens.size(), 10000);
        QVERIFY(f.settle(log));
        QCOMPARE(answers.seen, one_import);
        QCOMPARE(f.status(), u(listed));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    quiet_offscreen_warnings();
    TestImportEndToEnd test;
    int r = QTest::qExec(&test, argc, argv);
    // The worker threads are never joined; leave without running the module's
    // exit-time teardown under them.
    std::fflush(nullptr);
    std::_Exit(r);
}

#include "test_import_e2e.moc"
