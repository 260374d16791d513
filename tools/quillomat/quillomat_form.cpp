// The import form: its states, the token list, the start and PIN steps, restart.
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "quillomat.h"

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
    layout->addWidget(new QLabel(QString::fromUtf8("Εισαγωγή νέου πιστοποιητικού στην ΕΔΔΥ σας."), w), 4, 0, 1, 2);
    send_command("findPKCS11Lib");
}

void Quillomat::QSCDFound(const std::string&, const std::string&, const std::string&, const std::string&) {}
void Quillomat::login() {}
void Quillomat::start() {}
void Quillomat::restart() {}
void Quillomat::remove_widget_at_position(int, int) {}
void Quillomat::pkcs11LibsFound() {}
void Quillomat::pkcs11LibsNotFound() {}
void Quillomat::QSCDNotFound() {}
void Quillomat::find_key() {}
void Quillomat::import_cert() {}
void Quillomat::on_refresh_clicked() { restart(); }
void Quillomat::on_choose_file_clicked() {}
void Quillomat::on_start_clicked() { start(); }
