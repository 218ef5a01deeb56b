/*
 * Runs one device's dialog as a small state machine around a single worker thread. The constructor
 * copies the list record into the main window's currentDev, which the slots, the database saves
 * and the device removal then share until the destructor empties it. A button slot checks its
 * input, sets the worker's arguments and calls startJob; jobTag then tells the progress timer and
 * the two end-of-job slots which job they serve. A network change chains further: step 1, save,
 * ping, step 2, with jobTag moving from one step to the next under the same progress window.
 */
#include "edit_device.h"
#include "ui_edit_device.h"

#include "address_text.h"
#include "discovery_manager.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "part_numbers.h"
#include "progress_window.h"
#include "remote_job_worker.h"
#include "remote_progress.h"
#include "return_key.h"
#include "unit_facts.h"
#include "xmlinterface.h"

#include <QDebug>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QTimer>

#include <cstdio>

namespace {

// Values of jobTag, compared by content. The two step tags are also handed to the worker as
// function names, so changing their text changes which operation runs; the restore tag is only a
// tag, its function being "restoreUnit".
const char TAG_REBOOT[] = "RebootUnit";
const char TAG_RESTORE[] = "manageUnitRestore";
const char TAG_STEP1[] = "editDevNetwSet_step1";
const char TAG_STEP2[] = "editDevNetwSet_step2";

// Indexes into stackedWidgetEditDevice: they must follow the order of the pages in the form.
enum Page { PAGE_INFO = 0, PAGE_NETWORK = 1, PAGE_NAME = 2 };

// Counts all pings, the first included: six tries have five pauses of one second between them.
constexpr int PING_TRIES = 6;

// Takes its own copy because QString::remove changes the string in place. Line feeds inside the
// text go as well as those at its end; other white space stays.
QString withoutLineFeeds(QString text)
{
    return text.remove('\n');
}

} // namespace

// The limits follow from the highest index the constructor reads: 14 for a receiver's second name
// server, 8 for a transmitter's software version. An "rx" list of 14 values is therefore refused
// and one of 15 accepted. Extra values do no harm, and any type other than "tx" is measured as a
// receiver.
bool EditDevice::recordComplete(const QString &dType, const QStringList &devAttr)
{
    const int needed = dType == "tx" ? TRANSMITTER_ATTRIBUTES : RECEIVER_ATTRIBUTES;
    if (devAttr.size() >= needed)
        return true;
    kestal_syslog(3, "EditDevice: Device record of type %s has %d values, %d needed. Dialog not opened.\n",
                  dType.toLatin1().constData(), int(devAttr.size()), needed);
    return false;
}

// The bar gains at most one point a tick in progress_timer_ovf, so this interval sets how long a
// reboot appears to take. With the ceiling at 96, 550 ms makes about 53 seconds and 400 ms about
// 38. A key that matches no prefix gets the slowest bar, 600 ms, about 58 seconds.
int EditDevice::rebootTickMs(const QString &key)
{
    int interval;
    if (key.startsWith("RX_Fennic")) {
        interval = 550;
        std::printf("/nRebooting RX_Fennic timer = %d", interval);
    } else if (key.startsWith("TX_Fennic")) {
        interval = 400;
        std::printf("/nRebooting Tx_Fennic timer = %d", interval);
    } else if (key.startsWith("RX_Kestal")) {
        interval = 420;
        std::printf("/nRebooting RX_Kestal timer = %d", interval);
    } else if (key.startsWith("TX_Kestal")) {
        interval = 450;
        std::printf("/nRebooting TX_Kestal timer = %d", interval);
    } else {
        interval = 600;
        std::printf("/nRebooting Unknown Device timer = %d", interval);
    }
    std::fflush(stdout);
    return interval;
}

EditDevice::EditDevice(QString dType, QStringList devAttr, MainWindow *parent)
    : QDialog(nullptr), parent(parent), ui(new Ui::EditDevice)
{
    ui->setupUi(this);
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### EditDevice Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle("Device Information");
    // As long as the name the add device dialog takes.
    ui->lineEditDeviceName->setMaxLength(32);
    db = xmlinterface::getInstance(parent);
    ui->stackedWidgetEditDevice->setCurrentIndex(PAGE_INFO);
    qDebug() << "dissAttr.size: " << devAttr.size();

    // The opener checked the record's length; value() keeps a short list
    // from reading past its end all the same.
    DeviceRecord &dev = parent->currentDev;
    // Values 1, 10 and 11 of the list are not used here. The stored name goes to oldName and stays
    // there during a rename, since removal and the name page both work from it.
    dev.oldName = devAttr.value(0);
    dev.ipAddr = devAttr.value(2);
    dev.netMask = devAttr.value(3);
    dev.defGW = devAttr.value(4);
    dev.mac = withoutLineFeeds(devAttr.value(5));
    dev.modelNum = withoutLineFeeds(devAttr.value(6));
    // Keeps the first twelve characters at most; a shorter serial number stays whole.
    dev.serialNum = devAttr.value(7).left(12);
    dev.swVersion = withoutLineFeeds(devAttr.value(8));
    if (dType == "rx") {
        dev.screenRes = devAttr.value(9);
        dev.hotKey = devAttr.value(12);
        dev.DNS1 = devAttr.value(13);
        dev.DNS2 = devAttr.value(14);
    }

    // One worker serves all jobs of this dialog, so only one can run at a time. It has no Qt
    // parent: the destructor gives it up with release() instead of deleting a thread that may
    // still run. Step 1 of a network change answers through recv_EndOfProcCombi1, the closing
    // results through recv_EndOfProc.
    worker = new VostThr();
    connect(worker, &VostThr::editDeviceProcessEnd, this, &EditDevice::recv_EndOfProc);
    connect(worker, &VostThr::editDeviceCombi1End, this, &EditDevice::recv_EndOfProcCombi1);
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &EditDevice::progress_timer_ovf);

    dev.ipType = "Static";
    dev.autoLogUsr.clear();
    // The label's text is more than display: recv_EndOfProc and on_pushButtonApplyNewIP_clicked
    // compare it with "Transmitter" to decide about connections. Rewording or translating it here
    // means changing both comparisons too.
    if (dType == "tx") {
        ui->labelEditDeviceType->setText("Transmitter");
        dev.devType = "tx";
        ui->lineEditPrimaryDNS->setText(dev.DNS1);
        ui->lineEditSecondaryDNS->setText(dev.DNS2);
    } else {
        ui->labelEditDeviceType->setText("Receiver");
        dev.devType = "rx";
    }
    ui->labelEditDeviceName->setText(dev.oldName);
    ui->labelDeviceIPAddress->setText(dev.ipAddr);
    ui->labelMacAddress->setText(dev.mac);
    ui->labelModelNum->setText(dev.modelNum);
    ui->labelSerial->setText(dev.serialNum);
    ui->labelSoftwareVersion->setText(dev.swVersion);

    // Lets the main window close this dialog from outside. ask() connects its box to the same
    // signal, so an open question does not keep the dialog's slot waiting in a nested event loop.
    connect(parent, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    kestal_syslog(6, "%s", "### EditDevice Constructor End ###\n");
}

EditDevice::~EditDevice()
{
    // A job still running finishes in its own thread and its answer reaches
    // nobody; the worker then deletes itself.
    worker->release();
    delete progressDialog;
    if (ping) {
        // Disconnecting comes first: killing the process makes it emit finished, and pingAnswered
        // would then run on a dialog being destroyed. The wait is limited to one second, and the
        // process has no parent, so it is deleted by hand. A pending retry needs no such care,
        // because its single-shot timer is bound to this object.
        ping->disconnect(this);
        ping->kill();
        ping->waitForFinished(1000);
        delete ping;
    }
    // Slots refer to currentDev by reference, so it may be emptied only here, when none of them
    // can run any more.
    parent->clearEditedDevice();
    delete ui;
}

// `yesNo` only chooses the second button, No or Cancel. Both of them, and a box rejected through
// closeActiveDialogs, return false, so callers must treat false as "do nothing".
bool EditDevice::ask(const QString &title, const QString &text, bool yesNo)
{
    const QMessageBox::StandardButton other = yesNo ? QMessageBox::No : QMessageBox::Cancel;
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Yes | other);
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setModal(true);
    connect(parent, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    return box.exec() == QMessageBox::Yes;
}

// Called before the reboot and network jobs, and before the thread starts, since the worker reads
// these members while it runs. The token is emptied so that none is carried over from an earlier
// job.
void EditDevice::setPermissionInputs()
{
    worker->myMac = localMacAddress();
    worker->managed = parent->isLocalUnitInRxDevices();
    worker->manager = parent->isManager();
    worker->managerToken.clear();
}

// The caller must have set the job's arguments already, because the thread starts here. Old
// progress is cleared first, or the first ticks would show the previous job's text and step;
// jobTag is set before the start so that ticks and answers find the right job. Callers also check
// isRunning(), as this method does not.
void EditDevice::startJob(const QString &functionName, const QString &tag, int tickMs, const QString &title,
                          const QString &label)
{
    clearRemoteProgress();
    progressCeiling = 100;
    worker->setFunctionName(functionName);
    jobTag = tag;
    worker->start(QThread::InheritPriority);
    openProgressWindow(progressDialog, progressTimer, parent, title, label, tickMs);
}

void EditDevice::closeProgress()
{
    closeProgressWindow(progressDialog, progressTimer);
}

void EditDevice::on_toolButtonReboot_clicked()
{
    // QThread::start does nothing on a running thread. Without this check the arguments would
    // change under the running job and jobTag would name one that never started.
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "EditDevice: Action Reboot Remote Device.\n");
    const QString key = lookupDeviceType(parent->currentDev.modelNum);
    parent->userMessage("Device Reboot", "Device will reboot now.");
    const int interval = rebootTickMs(key);
    setPermissionInputs();
    worker->rebootUnitArgs(parent->currentDev.ipAddr);
    startJob("RebootUnit", TAG_REBOOT, interval, "Device Reboot", "Device reboot in progress. Please wait.");
}

void EditDevice::on_toolButtonRestore_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "EditDevice: Action Restore Remote Device.\n");
    if (!ask("Restore", "Do you want to restore device to factory default settings?", false)) {
        kestal_syslog(6, "%s", "EditDevice: Action Restore Remote Device Canceled.\n");
        return;
    }
    DeviceRecord &dev = parent->currentDev;
    qDebug() << "IPChar: " << dev.ipAddr;
    qDebug().nospace() << "parent->currentDev.ipAddr: \"" << dev.ipAddr << "\"";
    // A stored address that is no dotted quad is not handed to ping (it
    // could read as an option): such a unit counts as unreachable.
    int exitCode = 2;
    const QString address = decimalDottedQuad(dev.ipAddr);
    // This ping blocks the window, unlike the one after an address change; one packet with a
    // one-second wait keeps the pause short.
    if (!address.isEmpty())
        exitCode = QProcess::execute("ping", {"-c1", "-W1", address});
    if (exitCode == 0) {
        qDebug() << "Restoring device with IP: " << dev.ipAddr;
        // The permission values go in as arguments here, so setPermissionInputs is not called for
        // a restore.
        worker->restoreUnitArgs(dev.ipAddr, parent->isManager(), localMacAddress(), parent->isLocalUnitInRxDevices(),
                                "", "AnyDevice");
        startJob("restoreUnit", TAG_RESTORE, 100, "Device Restore", "Restore device in progress. Please wait");
        return;
    }
    qDebug() << "Bypass test...";
    qDebug() << "exitCode: " << exitCode;
    if (!ask("Restore", "Device unreachable, Remove from device table?", false))
        return;
    qDebug() << "restoreUnit Device unreachable. Calling parent->removeDevice.";
    forgetDevice(false);
    // Its record is gone: nothing is left to edit.
    kestal_syslog(6, "%s", "EditDevice: Accept Dialog.\n");
    accept();
}

// Works from currentDev after the device has left the list, so it must run before the dialog is
// destroyed. The order matters to the user as well: the device is removed first, and answering No
// to the connections question keeps only the connections, not the device.
void EditDevice::forgetDevice(bool restored)
{
    const DeviceRecord &dev = parent->currentDev;
    parent->removeDevice(dev.devType, dev.oldName);
    qDebug().nospace() << "parent->currentDev.devType: \"" << dev.devType << "\"";
    if (dev.devType == "tx" &&
        ask("Restore", "Do you want to remove the associated connections for this device? ", true)) {
        qDebug() << "Device is a TX, removing associated connections...";
        parent->removeConnectionsByIp(dev.ipAddr);
    }
    unsigned char mac[6] = {};
    // A restored unit is forgotten by its address and MAC; an unreachable
    // one by its MAC.
    const bool addressed = !restored || parent->ipStringToWord(dev.ipAddr) != 0;
    // macStringToBytes returns 0 on success and ipStringToWord returns 0 for failure, hence the
    // opposite tests. When either fails only the event to the discovery manager is dropped; the
    // removals above stand.
    if (!addressed || parent->macStringToBytes(dev.mac, mac) != 0) {
        qDebug() << "Error sending device unmanaged request";
        return;
    }
    if (!restored)
        qDebug() << "Sending device unmanaged event";
    if (parent->discoveryManager)
        discovery_mgr::discovery_manager_send_unmanage_event(parent->discoveryManager, mac);
}

void EditDevice::on_toolButtonChangeName_clicked()
{
    kestal_syslog(6, "%s", "EditDevice: Open Change Remote Device Name Page.\n");
    ui->lineEditDeviceName->setText(parent->currentDev.oldName);
    ui->stackedWidgetEditDevice->setCurrentIndex(PAGE_NAME);
}

// newName is cleared so that an abandoned name cannot go along with a later save of the same
// record.
void EditDevice::on_toolButtonCancelNameChange_clicked()
{
    kestal_syslog(6, "%s", "EditDevice: Action Return to main Page.\n");
    parent->currentDev.newName.clear();
    ui->lineEditDeviceName->clear();
    ui->stackedWidgetEditDevice->setCurrentIndex(PAGE_INFO);
}

// Takes no data: the save methods find it in the main window's record, so callers must finish
// changing currentDev first. A transmitter and a receiver are stored by different methods, and an
// unknown type saves nothing and shows no message.
bool EditDevice::saveCurrentDevice()
{
    const QString type = parent->currentDev.devType;
    bool saved;
    if (type == "rx") {
        saved = db->saveUpdateRXData();
    } else if (type == "tx") {
        saved = db->saveUpdateTXDataSlot();
    } else {
        qDebug() << "Error, Device type not found.";
        return false;
    }
    if (!saved)
        parent->userMessage("Error", "Settings could not be saved.");
    return saved;
}

void EditDevice::on_pushButtonSaveDeviceName_clicked()
{
    kestal_syslog(6, "%s", "EditDevice: Action Save Modified Device Name.\n");
    // Every way out of this method has to call KandM_acceptRqSlot again: after an empty name,
    // after a duplicate and after the save. A new early return needs the call too.
    parent->KandM_ignoreRqSlot();
    const QString name = ui->lineEditDeviceName->text();
    if (name.isEmpty()) {
        parent->KandM_acceptRqSlot();
        parent->userMessage("Information", "At least one symbol should identify Device Name.");
        ui->lineEditDeviceName->setFocus();
        return;
    }
    DeviceRecord &dev = parent->currentDev;
    // oldName is left as it is, so the record holds the stored name and the wanted one side by
    // side during the save.
    dev.newName = name;
    if (db->checkDuplicateName(name)) {
        parent->KandM_acceptRqSlot();
        parent->userMessage("Information", "Same device name already exist.");
        return;
    }
    const bool saved = saveCurrentDevice();
    parent->KandM_acceptRqSlot();
    if (!saved) {
        // The record keeps its name; so does the dialog.
        dev.newName.clear();
        return;
    }
    accept();
}

// Moves the bar by one point a tick towards progressCeiling, which depends on the job and on the
// step the operation reports. No ceiling set here reaches 100: the end of a job is shown by
// closing the window, not by a full bar.
void EditDevice::progress_timer_ovf()
{
    if (!progressDialog)
        return;
    const int value = progressDialog->value();
    const QString label = progressDialog->labelText();
    const QString text = remoteProgressText();
    const int step = remoteProgressStep();

    // Step 1 may fill the bar to 65 and no further. The tag stays the same while the new address
    // is pinged, so the bar waits there until step 2 raises the ceiling.
    if (jobTag == TAG_STEP1) {
        progressCeiling = 65;
    } else if (jobTag == TAG_STEP2) {
        progressCeiling = step <= 12 ? 98 : 99;
    } else if (jobTag == TAG_RESTORE || jobTag == TAG_REBOOT) {
        const bool restore = jobTag == TAG_RESTORE;
        // Ticks do nothing until the shared progress carries this operation's own job name.
        if (remoteJobName() != (restore ? "restoreUnit" : "RebootTXUnit"))
            return;
        // The ceiling changes only when a new text arrives, and then holds for later ticks with
        // the same text. Take a restore at 40 that reports step 5: the ceiling becomes 99, the bar
        // jumps to 91 and the increment below makes it 92. At step 4 the ceiling would be 90 and
        // the bar would go on from 40 to 41.
        if (!text.isEmpty() && text != label) {
            progressDialog->setLabelText(text);
            if (step > (restore ? 4 : 5)) {
                progressCeiling = 99;
                setProgressWindowValue(progressDialog, restore ? 91 : 96);
            } else {
                progressCeiling = restore ? 90 : 96;
                if (step == 1)
                    setProgressWindowValue(progressDialog, 1);
            }
        }
    } else {
        return;
    }
    // Until the operation has said what it does, the bar stays.
    if (text.isEmpty())
        return;
    progressDialog->setLabelText(text);
    // The test uses the value from before any jump above, while the increment reads the bar
    // afresh, so a jump is kept and built upon. A bar already over a lowered ceiling is pulled
    // back to it.
    if (value < progressCeiling)
        setProgressWindowValue(progressDialog, progressDialog->value() + 1);
    else if (value > progressCeiling)
        setProgressWindowValue(progressDialog, progressCeiling);
}

void EditDevice::recv_EndOfProc(int i)
{
    closeProgress();
    // The tag is copied and cleared before any message or question opens: those can run their own
    // event loop, in which a tick must no longer find a job.
    const QString tag = jobTag;
    jobTag.clear();
    // A finished restore and a finished step 2 close the dialog. All other results fall through to
    // the messages below and leave it open for another try.
    if (i == 0 && tag == TAG_RESTORE) {
        forgetDevice(true);
        parent->userMessage("Device Restore", "Device restored successfully. Device Rebooting..");
        kestal_syslog(6, "%s", "EditDevice: Accept Dialog.\n");
        accept();
        return;
    }
    if (i == 0 && tag == TAG_STEP2) {
        if (ui->labelEditDeviceType->text() != "Transmitter") {
            // A receiver gets a plain message. For a transmitter the question itself reports the
            // success, and a Yes moves its existing connections from the old address to the new
            // one.
            parent->userMessage("Device network settings.", "Device network settings successfully changed.");
        } else if (!oldTxAddress.isEmpty() && !newTxAddress.isEmpty()) {
            if (ask("Device network settings.",
                    "Device network settings successfully changed.\nDo you want to change IP address for existing "
                    "conections?",
                    true))
                parent->updateConnectionsForTxIp(oldTxAddress, newTxAddress);
        }
        kestal_syslog(6, "%s", "EditDevice: Accept Dialog.\n");
        accept();
        return;
    }
    // From here on the job only needs reporting. Codes 27, 6 and 29 have texts of their own; other
    // failures show their number with an ending chosen by the job's tag.
    progressCeiling = 100;
    if (i == 0 && tag == TAG_REBOOT) {
        parent->userMessage("Device Reboot.", "Device rebooted successfully.");
    } else if (i == 0) {
        parent->userMessage("Process complete", "Success.");
    } else if (i == 27) {
        parent->userMessage("Restricted Action",
                            "You do not have permission to reconfigure this device. It is part of another domain");
    } else if (i == 6) {
        parent->userMessage("Access Denied", "The device you are trying to access is not a Transmitter.");
    } else if (i == 29) {
        parent->userMessage("Access Denied", "The device you are trying to access is not Transmitter or Receiver.");
    } else {
        QString tail = ". Device changes failed. Unable to connect with Device";
        if (tag == TAG_RESTORE)
            tail = ". Device restore failed. Unable to connect with Device";
        else if (tag == TAG_STEP2)
            tail = ". Device database update failed. Unable to connect with Device";
        else if (tag == TAG_REBOOT)
            tail = ". Device reboot failed. Unable to connect with Device";
        parent->userMessage("Error", "Error " + QString::number(i) + tail);
    }
}

// Closes with the same Accepted result as a saved name or a finished restore, so the dialog's
// result does not tell whether anything changed.
void EditDevice::on_pushButtonCancel_clicked()
{
    kestal_syslog(6, "%s", "EditDevice: Action Close Dialog.\n");
    accept();
}

void EditDevice::on_pushButtonBack_clicked()
{
    kestal_syslog(6, "%s", "EditDevice: Action Return to main Page.\n");
    ui->stackedWidgetEditDevice->setCurrentIndex(PAGE_INFO);
}

// Fills the fields from the record on each opening, which discards whatever was typed before a
// Back. The name server fields are emptied and disabled: the values sent to the unit come from
// resolverText, not from this page.
void EditDevice::on_toolButtonChangeIP_clicked()
{
    kestal_syslog(6, "%s", "EditDevice: Open Remote Device Network Settings Page.\n");
    const DeviceRecord &dev = parent->currentDev;
    ui->lineEditIPAddress->setText(dev.ipAddr);
    ui->lineEditNetwMask->setText(dev.netMask);
    ui->lineEditDefaultGateway->setText(dev.defGW);
    for (QWidget *widget : {static_cast<QWidget *>(ui->lineEditPrimaryDNS),
                            static_cast<QWidget *>(ui->lineEditSecondaryDNS),
                            static_cast<QWidget *>(ui->labelPrimaryDNS), static_cast<QWidget *>(ui->labelSecondaryDNS)})
        widget->setEnabled(false);
    ui->lineEditPrimaryDNS->clear();
    ui->lineEditSecondaryDNS->clear();
    ui->stackedWidgetEditDevice->setCurrentIndex(PAGE_NETWORK);
}

QString EditDevice::resolverText() const
{
    // The unit keeps the name servers the manager stored for it; with none
    // stored its resolver file is left alone.
    const DeviceRecord &dev = parent->currentDev;
    // isValidIpAddress answers with a text, so it has to be compared with "true".
    const bool first = parent->isValidIpAddress(dev.DNS1) == "true";
    const bool second = parent->isValidIpAddress(dev.DNS2) == "true";
    if (!first && !second)
        return "null";
    return "nameserver " + (first ? dev.DNS1 : QString("0.0.0.0")) + "\nnameserver " +
           (second ? dev.DNS2 : QString("0.0.0.0"));
}

void EditDevice::on_pushButtonApplyNewIP_clicked()
{
    // A ping in progress counts as busy too: the worker is idle between the two steps, but the
    // change is not finished.
    if (worker->isRunning() || ping)
        return;
    kestal_syslog(5, "%s", "EditDevice: Action Configure Remote Device Network Settings.\n");
    const QString address = ui->lineEditIPAddress->text();
    const QString netmask = ui->lineEditNetwMask->text();
    const QString gateway = ui->lineEditDefaultGateway->text();
    // The checks stop at the first field that is not filled, so the later ones are not tested in
    // the same click.
    if (!parent->fieldFilled(ui->lineEditIPAddress, "IP address")
        || !parent->fieldFilled(ui->lineEditNetwMask, "Network mask")
        || !parent->fieldFilled(ui->lineEditDefaultGateway, "Default gateway"))
        return;

    bool ok = true;
    if (parent->isValidIpAddress(address) != "true") {
        parent->userMessage("Device network settings", "Error, IP address is out of valid range.");
        ok = false;
    } else {
        ok = parent->duplicateAddressAccepted(address);
        // A Yes to the duplicate question still needs a valid mask and
        // gateway: they are written into the unit's interfaces file.
        if (ok && parent->isValidNetmask(netmask) != "true") {
            parent->userMessage("Device network settings", "Error, Network mask is out of valid range.");
            ok = false;
        } else if (ok && parent->isValidIpAddress(gateway) != "true") {
            parent->userMessage("Device network settings", "Error, Default gateway is out of valid range.");
            ok = false;
        }
    }
    // validateIpAndGateway is called before `ok` is looked at, so it runs even when a check above
    // has failed.
    if (!parent->validateIpAndGateway(address, netmask, gateway) || !ok)
        return;

    DeviceRecord &dev = parent->currentDev;
    // The new address enters the record at once, with the old one kept for recv_EndOfProcCombi1 to
    // put back on failure. Mask and gateway wait in members instead and reach the record only
    // after step 1 succeeded.
    previousAddress = dev.ipAddr;
    dev.ipAddr = address;
    newNetMask = netmask;
    newGateway = gateway;
    // Both addresses are kept for the connections question after step 2. For a receiver they are
    // emptied, so a pair from an earlier change cannot be used.
    if (ui->labelEditDeviceType->text() == "Transmitter") {
        oldTxAddress = previousAddress;
        newTxAddress = address;
    } else {
        oldTxAddress.clear();
        newTxAddress.clear();
    }
    setPermissionInputs();
    worker->setTXUnitNetworkSettingsArgs(previousAddress, address, netmask, gateway, 0, true, resolverText());
    worker->deviceType = dev.devType == "tx" ? "TX" : "RX";
    startJob(TAG_STEP1, TAG_STEP1, 100, "Device Network Settings", "Changing device network settings. Please wait..");
}

// Second link of the network change. On failure it ends the operation and restores the address; on
// success it completes the record, takes the device off the audit, saves it and starts the pings.
// The progress window stays open on that path, as step 2 goes on using it.
void EditDevice::recv_EndOfProcCombi1(int i)
{
    if (jobTag != TAG_STEP1)
        return;
    DeviceRecord &dev = parent->currentDev;
    if (i != 0) {
        closeProgress();
        jobTag.clear();
        progressCeiling = 100;
        // The unit was not re-addressed: the dialog keeps its old address.
        dev.ipAddr = previousAddress;
        if (i == 27) {
            parent->userMessage("Restricted Action",
                                "You do not have permission to reconfigure this device. It is part of another domain");
        } else if (i == 6) {
            parent->userMessage("Access Denied", "The device you are trying to access is not a Transmitter.");
        } else if (i == 29) {
            parent->userMessage("Access Denied",
                                "The device you are trying to access is not Transmitter or Receiver.");
        } else if (remoteStatusText().startsWith("Attempting reconnection")) {
            parent->userMessage("Device Network",
                                "Device Network Settings changed successfully, but Device can not be reached.");
        } else {
            parent->userMessage("Error", "Error " + QString::number(i) +
                                             ". Device Network Changes failed. Unable to connect with Device");
        }
        return;
    }

    dev.netMask = newNetMask;
    dev.defGW = newGateway;
    unsigned char mac[6] = {};
    // The audit entry is dropped here and requested again in startStep2 with the new address. An
    // unreadable MAC is logged and does not stop the change.
    if (parent->macStringToBytes(dev.mac, mac) == 0) {
        if (parent->discoveryManager)
            discovery_mgr::discovery_manager_send_unmanage_event(parent->discoveryManager, mac);
    } else {
        kestal_syslog(3, "%s", "EditDevice: Device MAC address not valid, audit not moved.\n");
    }
    if (dev.devType == "rx")
        qDebug() << "Saving new Rx settings to database";
    // The save comes before the pings and step 2, so the database already holds the new address
    // when step 2 starts. If it fails, neither of them follows.
    if (!saveCurrentDevice()) {
        closeProgress();
        jobTag.clear();
        return;
    }
    pingTries = 0;
    pingOnce();
}

void EditDevice::pingOnce()
{
    ping = new QProcess();
    connect(ping, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &EditDevice::pingAnswered);
    // A process that never started emits no finished signal, so this error is passed on as a
    // failed try; otherwise the chain would stop here. Other errors are left out because a crash
    // also emits finished and would be counted twice.
    connect(ping, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            pingAnswered(-1);
    });
    ping->start("ping", {"-c1", "-W1", parent->currentDev.ipAddr});
}

void EditDevice::pingAnswered(int exitCode)
{
    if (!ping)
        return;
    // Deleted later because this runs inside one of the process's own signals. Clearing the
    // pointer lets the next try set a new one and makes a second answer return at the top.
    ping->deleteLater();
    ping = nullptr;
    // With five failures behind it the sixth makes the counter 6, which is not below PING_TRIES,
    // and step 2 starts. It therefore follows the first reply or the last failure: an address that
    // never answers delays step 2 but does not cancel it.
    if (exitCode != 0 && ++pingTries < PING_TRIES) {
        QTimer::singleShot(1000, this, &EditDevice::pingOnce);
        return;
    }
    startStep2();
}

// Does not go through startJob, which would open a new progress window and reset the ceiling. Step
// 2 also relies on the worker still holding the arguments and permission values set for step 1.
void EditDevice::startStep2()
{
    const DeviceRecord &dev = parent->currentDev;
    unsigned char mac[6] = {};
    const quint32 address = parent->ipStringToWord(dev.ipAddr);
    if (address != 0 && parent->macStringToBytes(dev.mac, mac) == 0) {
        if (parent->discoveryManager)
            discovery_mgr::discovery_manager_send_manage_event(parent->discoveryManager, address, mac);
    } else {
        kestal_syslog(3, "%s", "EditDevice: Device address or MAC address not valid, audit not requested.\n");
    }
    // With the text empty the bar stands still until step 2 reports something, instead of moving
    // on under step 1's last words.
    setRemoteProgressText(QString());
    worker->setFunctionName(TAG_STEP2);
    worker->deviceType = dev.devType == "tx" ? "TX" : "RX";
    jobTag = TAG_STEP2;
    worker->start(QThread::InheritPriority);
}

// Each button is tied to the slot its click calls, so the keyboard meets the same checks, such as
// the one for a running job. A button added to the form needs an entry here as well.
void EditDevice::keyPressEvent(QKeyEvent *event)
{
    returnkey::handle(event,
                      {returnkey::onFocus(ui->toolButtonRestore, [this] { on_toolButtonRestore_clicked(); }),
                       returnkey::onFocus(ui->toolButtonReboot, [this] { on_toolButtonReboot_clicked(); }),
                       returnkey::onFocus(ui->toolButtonChangeIP, [this] { on_toolButtonChangeIP_clicked(); }),
                       returnkey::onFocus(ui->pushButtonCancel, [this] { on_pushButtonCancel_clicked(); }),
                       returnkey::onFocus(ui->pushButtonBack, [this] { on_pushButtonBack_clicked(); }),
                       returnkey::onFocus(ui->pushButtonApplyNewIP, [this] { on_pushButtonApplyNewIP_clicked(); }),
                       returnkey::onFocus(ui->toolButtonCancelNameChange,
                                          [this] { on_toolButtonCancelNameChange_clicked(); }),
                       returnkey::onFocus(ui->toolButtonChangeName, [this] { on_toolButtonChangeName_clicked(); }),
                       returnkey::onFocus(ui->pushButtonSaveDeviceName,
                                          [this] { on_pushButtonSaveDeviceName_clicked(); })});
}
