/*
 * Loads the stored broker settings into a form, keeps the form in one of three modes, and writes
 * it back when the user applies. The two check boxes exclude each other: checking one locks the
 * other and opens the fields its mode uses, and with neither checked the fields are disabled.
 * Loading and applying share editedBrokerSettings, which the constructor fills before the form is
 * set from it. Applying leaves the dialog open, and Back closes it without saving.
 */
#include "connectionsettings.h"
#include "ui_connectionsettings.h"

#include "kestal_syslog.h"
#include "mainwindow.h"
#include "return_key.h"
#include "xmlinterface.h"

#include <QKeyEvent>

vostdb::BrokerSettings editedBrokerSettings;

namespace {

// Set by the constructor before its first read and used again by Save; the dialog does not delete
// it.
xmlinterface *brokerDatabase = nullptr;

} // namespace

ConnectionSettings::ConnectionSettings(MainWindow *mainWindow)
    : QDialog(nullptr), ui(new Ui::ConnectionSettings), mainWindow(mainWindow)
{
    // setupUi also connects the slots whose names start with on_ to their widgets by object name,
    // so the setChecked() calls further down already run the check-box slots. Renaming a widget or
    // a slot alone breaks that link.
    ui->setupUi(this);
    kestal_syslog(6, "%s", "### ConnectionSettings Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle("Broker Settings");
    brokerDatabase = xmlinterface::getInstance(mainWindow);
    editedBrokerSettings = brokerDatabase->readBrokerSettings();
    // A stored text longer than 255 characters is cut when it is loaded, and the next Save writes
    // the cut text.
    for (QLineEdit *field : {ui->LineEditWebUrl, ui->lineEditConBrokerIP, ui->lineEditDomain, ui->lineEditLoadBal})
        field->setMaxLength(255);
    connect(mainWindow, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    // The texts go in before a box is checked, because the box's slot empties the field its mode
    // does not use. A stored load-balance text therefore disappears from the form when the
    // directory box is set.
    ui->LineEditWebUrl->setText(editedBrokerSettings.webAccessAddr);
    ui->lineEditConBrokerIP->setText(editedBrokerSettings.conBrokerIp);
    ui->lineEditDomain->setText(editedBrokerSettings.domain);
    ui->lineEditLoadBal->setText(editedBrokerSettings.loadBalInfo);
    // The no-broker mode's widgets first; checking a box then moves to its mode.
    enableFields(false);
    // When both flags are stored as "true" the directory mode wins, and the next Save stores the
    // broker flag as "false".
    if (editedBrokerSettings.conViaActiveDir == QLatin1String("true"))
        ui->checkBoxConnActiveDir->setChecked(true);
    else if (editedBrokerSettings.conViaBroker == QLatin1String("true"))
        ui->checkBoxConViaBroker->setChecked(true);
    // Only "2" selects the first button; an empty or unknown value becomes "1". The buttons are
    // hidden below, but Save still reads them, so a stored "2" survives a save.
    if (editedBrokerSettings.vmResource == QLatin1String("2")) {
        ui->radioButtonPVD->setChecked(true);
    } else {
        ui->radioButtonPool->setChecked(true);
        editedBrokerSettings.vmResource = "1";
    }
    ui->radioButtonPVD->hide();
    ui->radioButtonPool->hide();
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### ConnectionSettings Constructor End ###\n");
}

ConnectionSettings::~ConnectionSettings()
{
    delete ui;
}

// Leaves the two check boxes alone. A slot that opens a mode enables everything here first and
// then turns off the one field and label that mode does not use.
void ConnectionSettings::enableFields(bool on)
{
    for (QWidget *widget : std::initializer_list<QWidget *>{
             ui->LineEditWebUrl, ui->lineEditConBrokerIP, ui->lineEditDomain, ui->lineEditLoadBal, ui->txWebUrl,
             ui->txConBrokerIP, ui->txDomain, ui->txLoadBal, ui->radioButtonPVD, ui->radioButtonPool})
        widget->setEnabled(on);
}

void ConnectionSettings::on_checkBoxConnActiveDir_stateChanged(int state)
{
    if (state == Qt::Checked) {
        kestal_syslog(6, "%s", "ConnectionSettings: Action Enable Active Directory.\n");
        enableFields(true);
        ui->lineEditLoadBal->setEnabled(false);
        ui->txLoadBal->setEnabled(false);
        ui->lineEditLoadBal->clear();
        // Unchecked as well as disabled: a disabled box keeps its state, and Save looks at both.
        ui->checkBoxConViaBroker->setChecked(false);
        ui->checkBoxConViaBroker->setEnabled(false);
    } else {
        kestal_syslog(6, "%s", "ConnectionSettings: Action Disable Active Directory.\n");
        // The text cleared on checking does not come back. The other texts stay visible in their
        // disabled fields until Save empties them.
        ui->checkBoxConViaBroker->setEnabled(true);
        enableFields(false);
    }
}

// Mirrors the directory slot: here the load-balance field stays open and the web address is
// emptied.
void ConnectionSettings::on_checkBoxConViaBroker_stateChanged(int state)
{
    if (state == Qt::Checked) {
        kestal_syslog(6, "%s", "ConnectionSettings: Action Enable Broker.\n");
        enableFields(true);
        ui->LineEditWebUrl->setEnabled(false);
        ui->txWebUrl->setEnabled(false);
        ui->LineEditWebUrl->clear();
        ui->checkBoxConnActiveDir->setChecked(false);
        ui->checkBoxConnActiveDir->setEnabled(false);
    } else {
        kestal_syslog(6, "%s", "ConnectionSettings: Action Disable Broker.\n");
        ui->checkBoxConnActiveDir->setEnabled(true);
        enableFields(false);
    }
}

void ConnectionSettings::on_radioButtonPVD_clicked()
{
    kestal_syslog(6, "%s", "ConnectionSettings: Action Select Personal Virtual Desktop.\n");
    ui->radioButtonPVD->setChecked(true);
    ui->radioButtonPool->setChecked(false);
}

void ConnectionSettings::on_radioButtonPool_clicked()
{
    kestal_syslog(6, "%s", "ConnectionSettings: Action Select VM Pool.\n");
    ui->radioButtonPVD->setChecked(false);
    ui->radioButtonPool->setChecked(true);
}

void ConnectionSettings::on_txApplyButton_clicked()
{
    kestal_syslog(6, "%s", "ConnectionSettings: Action Save Broker Settings.\n");
    // With only the directory box checked, the flags become "true" and "false", the load-balance
    // text is stored empty, and the other three texts are stored as typed.
    if (ui->checkBoxConnActiveDir->isChecked()) {
        editedBrokerSettings.conViaActiveDir = "true";
    } else {
        ui->LineEditWebUrl->clear();
        editedBrokerSettings.conViaActiveDir = "false";
    }
    if (ui->checkBoxConViaBroker->isChecked()) {
        editedBrokerSettings.conViaBroker = "true";
    } else {
        ui->lineEditLoadBal->clear();
        editedBrokerSettings.conViaBroker = "false";
    }
    // The broker address and the domain serve both modes, so they are emptied only when neither is
    // on.
    if (editedBrokerSettings.conViaActiveDir == "false" && editedBrokerSettings.conViaBroker == "false") {
        for (QLineEdit *field : {ui->LineEditWebUrl, ui->lineEditConBrokerIP, ui->lineEditDomain, ui->lineEditLoadBal})
            field->clear();
    }
    editedBrokerSettings.vmResource = ui->radioButtonPool->isChecked() ? "1" : "2";
    editedBrokerSettings.webAccessAddr = ui->LineEditWebUrl->text();
    editedBrokerSettings.conBrokerIp = ui->lineEditConBrokerIP->text();
    editedBrokerSettings.domain = ui->lineEditDomain->text();
    editedBrokerSettings.loadBalInfo = ui->lineEditLoadBal->text();
    // A save that failed has already said so.
    if (brokerDatabase->saveBrokerSettings(editedBrokerSettings))
        mainWindow->userMessage("Broker Settings", "Broker Settings Saved");
}

void ConnectionSettings::on_pushButtonNetBack_clicked()
{
    kestal_syslog(6, "%s", "ConnectionSettings: Action Close Dialog.\n");
    accept();
}

void ConnectionSettings::keyPressEvent(QKeyEvent *event)
{
    // The button entries call the same slots as a click, so both routes save or close alike.
    returnkey::handle(event, {returnkey::toggle(ui->checkBoxConnActiveDir), returnkey::toggle(ui->checkBoxConViaBroker),
                              returnkey::onFocus(ui->pushButtonNetBack, [this] { on_pushButtonNetBack_clicked(); }),
                              returnkey::onFocus(ui->txApplyButton, [this] { on_txApplyButton_clicked(); })});
}
