// A hand on the real program's window, for tests that must see the program's
// own process end: Qt loads it as a generic plugin into the unchanged program
// (QT_PLUGIN_PATH at the folder that holds its generic/ folder,
// QT_QPA_GENERIC_PLUGINS=quillomathand), and takes the import road as a user would.
//
// Environment:
//   QUILLOMAT_HAND_TOKEN   the label of the token to choose in the list
//   QUILLOMAT_HAND_BUNDLE  the bundle file to give in the path field
//   QUILLOMAT_HAND_PIN     the PIN to type into the PIN dialog
//   QUILLOMAT_HAND_CLOSE   a file: once it exists, the hand closes the main window
//   QUILLOMAT_HAND_SEEN    a file: the hand writes the title of the first message
//                          box that shows into it, and leaves the box open
// Every 20 ms it looks: once the token is listed it chooses it, fills in the
// path and presses start; the PIN dialog it answers once.
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QGenericPlugin>
#include <QInputDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>

namespace {

QString env(const char* name) { return QString::fromUtf8(qgetenv(name)); }

QMainWindow* main_window()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* mw = qobject_cast<QMainWindow*>(w))
            return mw;
    return nullptr;
}

class Hand : public QObject {
public:
    Hand()
    {
        connect(&poll_, &QTimer::timeout, this, &Hand::look);
        poll_.start(20);
    }

private:
    void look()
    {
        QMainWindow* mw = main_window();
        QWidget* form = mw ? mw->centralWidget() : nullptr;
        if (!started_ && form)
            started_ = start(form);
        if (!pin_given_)
            if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                dialog->setTextValue(env("QUILLOMAT_HAND_PIN"));
                dialog->accept();
                pin_given_ = true;
            }
        const QString seen = env("QUILLOMAT_HAND_SEEN");
        if (!box_seen_ && !seen.isEmpty())
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // Whole or not at all: the test reads it as soon as it is there.
                QSaveFile f(seen);
                if (f.open(QIODevice::WriteOnly)) {
                    f.write(box->windowTitle().toUtf8());
                    box_seen_ = f.commit();
                }
            }
        const QString close = env("QUILLOMAT_HAND_CLOSE");
        if (mw && !close.isEmpty() && QFileInfo::exists(close)) {
            poll_.stop();
            mw->close();
        }
    }

    bool start(QWidget* form)
    {
        auto* list = form->findChild<QComboBox*>();
        auto* path = form->findChild<QLineEdit*>();
        QPushButton* start_button = nullptr;
        for (auto* b : form->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8("Εκκίνηση"))
                start_button = b;
        if (!list || !path || !start_button)
            return false;
        const QString entry = QString::fromUtf8("ΕΔΔΥ: ") + env("QUILLOMAT_HAND_TOKEN") + ", ";
        for (int i = 0; i < list->count(); ++i)
            if (list->itemText(i).startsWith(entry)) {
                list->setCurrentIndex(i);
                path->setText(env("QUILLOMAT_HAND_BUNDLE"));
                start_button->click();
                return true;
            }
        return false;
    }

    QTimer poll_;
    bool started_ = false;
    bool pin_given_ = false;
    bool box_seen_ = false;
};

}  // namespace

class HandPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "hand.json")
public:
    QObject* create(const QString&, const QString&) override { return new Hand(); }
};

#include "hand.moc"
