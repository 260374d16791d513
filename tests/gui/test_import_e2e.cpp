// One whole import through the real form and the real worker on a SoftHSM2
// token, read back with OpenSC's pkcs11-tool.
#include <QLineEdit>
#include <QPushButton>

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

}  // namespace

class TestImportEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void a_whole_import_puts_both_certificates_on_the_token()
    {
        LogCapture log;
        SoftHsm hsm;
        QVERIFY(hsm.init_token("Quillomat E2E", "1234"));
        auto chain = pki::make_chain(pki::KeyType::rsa2048, "E2E");
        const Bytes id = {0xe2, 0xe0, 0x00, 0x01};
        std::string failed = pki::put_key_on_token(hsm, "Quillomat E2E", "1234", chain.ee_key, id, "E2E key");
        QVERIFY2(failed.empty(), failed.c_str());
        TempDir dir;
        write_file(dir.file("bundle.p7b"), pem_bundle(pki::bundle_der({chain.ee, chain.root, chain.ca})));

        // Wired as start-up wires it, with SoftHSM2 as the only module. Never
        // freed: the worker thread holds it until the process ends.
        auto* form = new Quillomat();
        form->w = new QWidget();
        form->layout = new QGridLayout(form->w);
        form->worker.candidates = {softhsm_module()};
        start_worker(*form);
        QTimer* timer = make_event_timer(*form);
        form->gen_ui();
        timer->start();
        form->w->resize(500, 200);
        form->w->show();

        const QString wanted = u("ΕΔΔΥ: Quillomat E2E,");
        auto token_listed = [&] {
            if (!form->tokens)
                return false;
            for (int i = 0; i < form->tokens->count(); ++i)
                if (form->tokens->itemText(i).startsWith(wanted)) {
                    form->tokens->setCurrentIndex(i);
                    return true;
                }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(token_listed(), 10000);
        form->cert_path->setText(QString::fromStdString(dir.file("bundle.p7b")));

        SeenBox success;
        when_modal([&success](QWidget* pin_dialog) {
            pin_dialog->findChild<QLineEdit*>()->setText("1234");
            qobject_cast<QDialog*>(pin_dialog)->accept();
            answer_box(success, QMessageBox::Ok);
        });
        auto* start = qobject_cast<QPushButton*>(form->layout->itemAtPosition(3, 0)->widget());
        QVERIFY(start);
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(success.seen, 20000);
        QCOMPARE(success.title, u("Εισαγωγή νέου πιστοποιητικού"));
        // The form starts over and lists the tokens again.
        QTRY_VERIFY_WITH_TIMEOUT(token_listed(), 10000);

        auto r = run_process({"pkcs11-tool", "--module", softhsm_module(), "--token-label", "Quillomat E2E",
                              "--list-objects", "--type", "cert"},
                             "", "", hsm.env());
        QCOMPARE(r.status, 0);
        const QString objects = QString::fromStdString(r.out);
        QCOMPARE(objects.count("Certificate Object"), 2);
        QVERIFY2(objects.contains("label:      E2E key"), qPrintable(objects));
        QVERIFY2(objects.contains("ID:         e2e00001"), qPrintable(objects));
        QVERIFY2(objects.contains("CN=E2E Issuing CA"), qPrintable(objects));
        QVERIFY2(!objects.contains("CN=E2E Root CA"), qPrintable(objects));
        for (const auto& e : log.entries())
            QVERIFY2(e.find("1234") == std::string::npos, e.c_str());
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    quiet_offscreen_warnings();
    TestImportEndToEnd test;
    int r = QTest::qExec(&test, argc, argv);
    // The worker thread is never joined; leave without running the module's
    // exit-time teardown under it.
    std::fflush(nullptr);
    std::_Exit(r);
}

#include "test_import_e2e.moc"
