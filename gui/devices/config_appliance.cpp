/*
 * Shows the network values of the main window's currentAppliance for editing and, on Apply, checks
 * them in stages before storing them and starting the progress window. Nothing is written to
 * currentAppliance until the checks have passed, so going back or a rejected entry leaves it
 * unchanged. The main window supplies the checks and messages; this class sets their order and,
 * for several errors, the field that gets the focus.
 */
#include "config_appliance.h"
#include "ui_config_appliance.h"

#include "kestal_syslog.h"
#include "mainwindow.h"
#include "return_key.h"

#include <QKeyEvent>

// The QDialog base gets no Qt parent, so the main window does not delete this dialog; `parent` is
// a plain pointer that must outlive it.
ConfigAppliance::ConfigAppliance(MainWindow *parent) : QDialog(nullptr), parent(parent), ui(new Ui::ConfigAppliance)
{
    ui->setupUi(this);
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### ConfigAppliance Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle("Discovered Appliance");
    ui->labelMacValue->setText(parent->currentAppliance.mac);
    ui->lineEditIPAddress->setText(parent->currentAppliance.ipAddr);
    ui->lineEditNetwMask->setText(parent->currentAppliance.netMask);
    ui->lineEditDefaultGateway->setText(parent->currentAppliance.defGW);
    // Closes the dialog together with the others on the main window's signal.
    connect(parent, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    kestal_syslog(6, "%s", "### ConfigAppliance Constructor End ###\n");
}

ConfigAppliance::~ConfigAppliance()
{
    delete ui;
}

void ConfigAppliance::on_pushButtonBack_clicked()
{
    kestal_syslog(6, "%s", "ConfigAppliance: Action Close Dialog.\n");
    reject();
}

void ConfigAppliance::on_pushButtonApply_clicked()
{
    // One configure request at a time: its progress window decides when the
    // next may go.
    if (parent->applianceProgress)
        return;
    kestal_syslog(5, "%s", "ConfigAppliance: Action Configure Remote Device Network Settings.\n");
    const QString address = ui->lineEditIPAddress->text();
    const QString netmask = ui->lineEditNetwMask->text();
    const QString gateway = ui->lineEditDefaultGateway->text();
    if (!parent->fieldFilled(ui->lineEditIPAddress, "IP address"))
        return;
    if (parent->isOwnAddress(address)) {
        parent->userMessage("Information", "IP address entered is already in use by this Receiver");
        ui->lineEditIPAddress->setFocus();
        return;
    }
    // The || stops at the first empty field, so the user hears of one at a time.
    if (!parent->fieldFilled(ui->lineEditNetwMask, "Network mask")
        || !parent->fieldFilled(ui->lineEditDefaultGateway, "Default gateway"))
        return;

    // Turns false on a bad address or a refused duplicate question. Neither returns at once; the
    // test of `ok` after validateIpAndGateway stops them before anything is stored.
    bool ok = true;
    // The validators answer with text, so any result other than "true" counts as invalid.
    if (parent->isValidIpAddress(address) != "true") {
        parent->userMessage("Appliance configuration", "Error: IP address is out of valid range.");
        ok = false;
    } else {
        ok = parent->duplicateAddressAccepted(address);
        // The duplicate question answered Yes skips none of these: the values
        // go into the appliance's network configuration.
        if (ok && parent->isValidNetmask(netmask) != "true") {
            parent->userMessage("Appliance configuration", "Error: Network mask is out of valid range.");
            ui->lineEditNetwMask->setFocus();
            return;
        }
        if (ok && parent->isValidIpAddress(gateway) != "true") {
            parent->userMessage("Appliance configuration", "Error, Default gateway is out of valid range.");
            ui->lineEditDefaultGateway->setFocus();
            return;
        }
        if (ok && address == gateway) {
            parent->userMessage("Appliance configuration", "Error, IP address and gateway address cannot be the same.");
            ui->lineEditIPAddress->setFocus();
            return;
        }
    }
    if (!parent->validateIpAndGateway(address, netmask, gateway)) {
        ui->lineEditIPAddress->setFocus();
        return;
    }
    if (!ok)
        return;
    // showApplyNetworkProgress takes no arguments, so the new values have to be in
    // currentAppliance before it is called.
    parent->currentAppliance.ipAddr = address;
    parent->currentAppliance.netMask = netmask;
    parent->currentAppliance.defGW = gateway;
    parent->showApplyNetworkProgress();
}

void ConfigAppliance::keyPressEvent(QKeyEvent *event)
{
    // Each button is paired with its own click handler, so the key runs the same checks as a
    // click.
    returnkey::handle(event, {returnkey::onFocus(ui->pushButtonBack, [this] { on_pushButtonBack_clicked(); }),
                              returnkey::onFocus(ui->pushButtonApply, [this] { on_pushButtonApply_clicked(); })});
}
