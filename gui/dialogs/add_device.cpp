/*
 * Takes one unit from an address to a stored and managed record. The Next step either reads the
 * unit's identity through the worker thread or copies it from the selected appliance, and puts it
 * both in the main window's currentDev and in the labels of the information page. Save reads those
 * labels back as data, so the page must have been filled first; it stores the record, checks the
 * copy on flash, and then has the same worker push to the unit. The worker answers through
 * signals, and runningJob tells the timer and the end slot which job they are serving. A failed
 * store or push takes the new record out again by its name.
 */
#include "add_device.h"
#include "ui_add_device.h"

#include "database_serializer.h"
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

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QTimer>

#include <cstdio>

namespace {

// These names select the worker's job and are also kept in runningJob, where the progress tick and
// the end slot compare them, so both uses must share the same constant.
const char MANAGE_UNIT[] = "manageUnit";
const char GET_INFO[] = "addDeviceGetInfo";

// The values are page indexes of stackedWidAddDevice and must follow the order of the pages in the
// form; moving a page there without changing this enum would show the wrong one.
enum Page { PAGE_ADDRESS = 0, PAGE_UNKNOWN = 1, PAGE_INFO = 2, PAGE_ERROR = 3 };

QString trimmedText(const char *text)
{
    return QString::fromLatin1(text).trimmed();
}

} // namespace

int DeviceStatusThread::process()
{
    return 0;
}

// Runs in the thread that calls it and returns after about three seconds: four values are shown
// with a one-second wait before each but the first. The range 0 to 0 makes Qt draw a busy bar, so
// the values do not appear as percentages.
int ProgressThread::process()
{
    qDebug() << "Progress Thread";
    auto *search = new QProgressDialog("Device search in progress.Please wait............", QString(), 0, 0);
    search->setWindowTitle("Device Search");
    search->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    search->setWindowModality(Qt::WindowModal);
    search->setCancelButton(nullptr);
    search->setStyleSheet(progressBarStyle);
    search->show();
    for (int value : {20, 40, 60, 80}) {
        if (value != 20) {
            QElapsedTimer second;
            second.start();
            // Events are handled in slices of at most 50 ms while waiting, so the window is
            // painted and the rest of the interface keeps responding; a plain sleep would freeze
            // both.
            while (second.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        search->setValue(value);
    }
    delete search;
    return 0;
}

// Mode 0 opens on the address page. Any other mode runs the Next step at once, which fills a page
// from the selected appliance and returns before it reaches the worker. That call stays last
// because it needs the form to be set up.
AddDevice::AddDevice(MainWindow *parent, int mode)
    : QDialog(nullptr), parent(parent), mode(mode), ui(new Ui::AddDevice)
{
    ui->setupUi(this);
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### AddDevice Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle("Add New Device");
    // The main window can close the dialog from outside; it then ends as rejected, the same as a
    // cancel by the user.
    connect(parent, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    ui->labelSpecifyIP->setVisible(true);
    ui->lineEditDevIP->setVisible(true);
    // A device name is as long as any other name of the front end; the
    // database's bounds are sized from it.
    ui->lineEditnewDevName->setMaxLength(32);

    worker = new VostThr();
    connect(worker, &VostThr::addDeviceProcessEnd, this, &AddDevice::recv_EndOfProc);
    connect(worker, &VostThr::addDeviceGetInfoEnd, this, &AddDevice::recv_GetInfoEnd);
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &AddDevice::progress_timer_ovf);

    if (mode == 0)
        ui->stackedWidAddDevice->setCurrentIndex(PAGE_ADDRESS);
    else
        on_pushButtonNext_clicked();
    kestal_syslog(6, "%s", "### AddDevice Constructor End ###\n");
}

AddDevice::~AddDevice()
{
    // A job still running finishes in its own thread; its answer reaches
    // nobody, and the worker then deletes itself.
    worker->release();
    delete progressDialog;
    delete ui;
}

// With a typed address this validates, pings and starts the identity job, whose answer arrives
// later in recv_GetInfoEnd. With a selected appliance it fills the record and chooses the page
// directly, with no network access.
void AddDevice::on_pushButtonNext_clicked()
{
    const QString address = mode == 0 ? ui->lineEditDevIP->text() : parent->currentAppliance.ipAddr;

    // A known address is a warning, not a refusal: Yes goes on with it. Any other way out of the
    // box, including the main window's closeActiveDialogs signal, leaves the address page as it
    // was.
    if (mode == 0 && parent->isIpInDeviceTable(address) != 0) {
        QMessageBox box(QMessageBox::NoIcon, "Add New Device",
                        tr("Warning: Managed device IP already exists. Duplicate IP address?"),
                        QMessageBox::Yes | QMessageBox::Cancel);
        box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        box.setModal(true);
        connect(parent, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    if (address.isEmpty()) {
        ui->lineEditDevIP->setFocus();
        parent->userMessage("Error", "Device IP address is empty.");
        return;
    }
    // The check answers with text rather than a bool, so the result has to be compared with
    // "true"; as a plain condition it would not compile.
    if (parent->isValidIpAddress(address) != "true") {
        parent->userMessage("IP Address Validation", "IP address is out of valid range.");
        ui->lineEditDevIP->setFocus();
        ui->lineEditDevIP->selectAll();
        return;
    }

    DeviceRecord &dev = parent->currentDev;
    if (mode != 0) {
        const SelectedAppliance &appliance = parent->currentAppliance;
        // The shared record is replaced by a fresh one first, so fields that the appliance does
        // not supply cannot keep values from a unit handled earlier.
        dev = DeviceRecord();
        dev.ipAddr = appliance.ipAddr;
        dev.netMask = appliance.netMask;
        dev.defGW = appliance.defGW;
        dev.swVersion = appliance.swVersion;
        dev.modelNum = appliance.model;
        dev.serialNum = appliance.serial;
        dev.mac = appliance.mac;
        dev.DNS1 = appliance.DNS1;
        dev.DNS2 = appliance.DNS2;
        const QString type = lookupDeviceType(dev.modelNum);
        // An unknown part number comes back as the text "null", not as a null or empty string. It
        // has to be tested before the prefixes, since the last branch would otherwise show it as a
        // unit of unknown kind.
        if (type == "null") {
            ui->stackedWidAddDevice->setCurrentIndex(PAGE_ERROR);
        } else if (type.startsWith("TX") || type.startsWith("RX")) {
            showDeviceInfo(type.startsWith("TX") ? "Transmitter" : "Receiver", dev.ipAddr, dev.mac, dev.modelNum,
                           dev.serialNum, dev.swVersion);
        } else {
            ui->labelUnknownIP->setText(dev.ipAddr);
            ui->stackedWidAddDevice->setCurrentIndex(PAGE_UNKNOWN);
        }
        return;
    }

    // ping bounds its own run: one request, one second's wait.
    if (QProcess::execute("ping", {"-c1", "-W1", address}) == 1) {
        parent->userMessage("Error", "Device is not reachable.");
        return;
    }

    progressFloor = 0;
    progressCeiling = 100;
    // The job's name, flags and arguments are all set before start(), because the worker's thread
    // may read them as soon as it runs. runningJob is set before the progress window opens, so the
    // first tick already knows its job.
    worker->setFunctionName(GET_INFO);
    worker->managed = parent->isManagedReceiver;
    worker->manager = parent->isManagerUnit;
    worker->myMac = localMacAddress();
    worker->managerToken.clear();
    worker->getTXUnitDeviceInfoArgs(address, "", "", "", "", "", "");
    runningJob = GET_INFO;
    worker->start(QThread::InheritPriority);
    startProgress("Device Information", "Please wait...", 150);
}

// The labels filled here are the input of Save: address, kind, MAC, model, serial and version are
// read back from them. The words "Transmitter" and "Receiver" are compared literally there, so
// changing or translating them would stop units from being stored.
void AddDevice::showDeviceInfo(const QString &kind, const QString &address, const QString &mac, const QString &model,
                               const QString &serial, const QString &version)
{
    ui->stackedWidAddDevice->setCurrentIndex(PAGE_INFO);
    ui->labelStart->setText("Device with IP ");
    ui->labelRetDevIP->setText(address);
    ui->labelDevType->setText(kind);
    ui->labelDevMAC->setText("MAC address: ");
    ui->labelDevMAC2->setText(mac);
    ui->labelDevModel->setText("MPN: ");
    ui->labelDevModel2->setText(model);
    ui->labelDevSerial->setText("Serial number: ");
    // The serial is cut to its first 12 characters, and since a receiver's record is built from
    // this label, the cut form is also what gets stored for it.
    ui->labelDevSerial2->setText(serial.left(12));
    ui->labelDevSWVer->setText("Software version: ");
    ui->labelDevSWVer2->setText(version);
}

void AddDevice::startProgress(const QString &title, const QString &label, int intervalMs)
{
    openProgressWindow(progressDialog, progressTimer, parent, title, label, intervalMs);
}

void AddDevice::endProgress()
{
    closeProgressWindow(progressDialog, progressTimer);
}

// Zero means the identity was read and the worker's text buffers can be taken over into
// currentDev. Any other code ends on the error page, with its own wording for 6, 27 and 29 and the
// bare number for the rest, for example "Error 5 getting device discovery information."
void AddDevice::recv_GetInfoEnd(int i)
{
    endProgress();
    if (i != 0) {
        QString message;
        if (i == 27)
            message = "Restricted Action. You do not have permission to reconfigure this device. It is part of "
                      "another domain.";
        else if (i == 6)
            message = "Access Denied. The device you are trying to access is not a Transmitter.";
        else if (i == 29)
            message = "Access Denied. The device you are trying to access is not Transmitter or Receiver.";
        else
            message = "Error " + QString::number(i) + " getting device discovery information.";
        kestal_syslog(3, "AddDevice: User Message: %s.\n", message.toLatin1().constData());
        ui->labelSpecifyIP_3->setText(message);
        ui->stackedWidAddDevice->setCurrentIndex(PAGE_ERROR);
        progressFloor = 0;
        progressCeiling = 100;
        return;
    }

    const QString address = QString::fromLatin1(worker->hostname);
    const QString model = trimmedText(worker->modelNumber);
    const QString serial = trimmedText(worker->serialNumber);
    const QString mac = trimmedText(worker->macAddress);
    const QString version = trimmedText(worker->softwareVersion);
    const QString type = lookupDeviceType(model);

    DeviceRecord &dev = parent->currentDev;
    const QStringList lines = QString::fromLatin1(worker->networkSettings).split("\n");
    qDebug() << "netList: " << lines;
    const QStringList dns = QString::fromLatin1(worker->dnsSettings).split("\n");
    if (!dns.isEmpty()) {
        const QStringList first = dns[0].split("nameserver");
        if (first.size() > 1)
            dev.DNS1 = QString(first[1]).remove(' ');
    }
    if (dns.size() > 1) {
        const QStringList second = dns[1].split("nameserver");
        if (second.size() > 1)
            dev.DNS2 = QString(second[1]).remove(' ');
    }
    // These come from the unit's network text and are empty when it has no such line. The page
    // below therefore shows the worker's hostname as the address, and Save stores that one instead
    // of dev.ipAddr.
    dev.ipAddr = parseInfoValue(lines, "address");
    dev.netMask = parseInfoValue(lines, "netmask");
    dev.defGW = parseInfoValue(lines, "gateway");
    dev.modelNum = model;
    dev.serialNum = serial;
    dev.mac = mac;
    dev.swVersion = version;
    dev.broadCst = QString::fromLatin1(worker->multicastAddress);
    dev.mcPort = QString::fromLatin1(worker->multicastPort);

    if (type == "null") {
        // No device type for this part number: the address page stays.
    } else if (type.startsWith("TX") || type.startsWith("RX")) {
        showDeviceInfo(type.startsWith("TX") ? "Transmitter" : "Receiver", address, mac, model,
                       QString::fromLatin1(worker->serialNumber), version);
    } else {
        ui->labelUnknownIP->setText(address);
        ui->stackedWidAddDevice->setCurrentIndex(PAGE_UNKNOWN);
    }
    progressFloor = 0;
    progressCeiling = 100;
}

QString AddDevice::parseInfoValue(const QStringList &lines, const char *key)
{
    const QString word = QString::fromLatin1(key);
    QString value;
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        // The key is the line's first word: "hwaddress" is no "address".
        if (!trimmed.startsWith(word) || (trimmed.size() > word.size() && !trimmed[word.size()].isSpace()))
            continue;
        value = trimmed.mid(word.size()).remove(' ').remove('\t');
    }
    return value;
}

// The order matters: everything that can be refused is checked before the database is touched, the
// record is stored and verified before the push, and the audit request follows success. The push
// runs in the worker, so this method returns before its outcome is known; recv_EndOfProc finishes
// the work.
void AddDevice::on_pushButtonSave_clicked()
{
    kestal_syslog(5, "%s", "AddDevice: Action Save changes in DB and manage Unit.\n");
    const QString address = ui->labelRetDevIP->text();
    const QString name = ui->lineEditnewDevName->text();
    // The name goes into the shared record because saveTX() takes no arguments; a receiver's name
    // is passed to saveRX() directly. It is set before the checks, so a refused name stays there
    // until the next attempt overwrites it.
    parent->currentDev.newName = name;
    if (name.isEmpty()) {
        parent->userMessage("Information", "No Device name entered");
        ui->lineEditnewDevName->setFocus();
        ui->lineEditnewDevName->selectAll();
        return;
    }
    // A failed push removes the new record by its name: a name that is taken
    // would take the older record with it.
    if (parent->dbInterface->checkDuplicateName(name)) {
        parent->userMessage("Information", "Device name already exists.");
        ui->lineEditnewDevName->setFocus();
        ui->lineEditnewDevName->selectAll();
        return;
    }
    // The audit request after the push needs both; a unit that cannot be
    // audited is not pushed to.
    unsigned char macBytes[6];
    if (parent->ipStringToWord(address) == 0 || parent->macStringToBytes(ui->labelDevMAC2->text(), macBytes) != 0) {
        parent->userMessage("Error", "Device address or MAC address is not valid.");
        return;
    }

    addDeviceToDB();
    if (!storedOnFlash()) {
        // The unit would get a database that does not list it, and the
        // manager would forget it at its next start.
        removeDeviceFromDB();
        parent->userMessage("Error", "Error saving the device. Device management failed.");
        return;
    }
    const QString kind = ui->labelDevType->text() == "Transmitter" ? "TX"
                         : ui->labelDevType->text() == "Receiver"  ? "RX"
                                                                   : "";

    // With a nonzero value here no push takes place: the stored record counts as success, the
    // audit request is sent at once and the dialog closes as accepted.
    if (discovery_mgr::discovery_manager_getSimIP() != 0) {
        parent->userMessage("Manage Device", "Device management successful.");
        if (!sendAuditRequest())
            kestal_syslog(3, "%s", "AddDevice: Error sending audit request.\n");
        kestal_syslog(6, "%s", "AddDevice Dialog Accepted.\n");
        accept();
        return;
    }

    progressFloor = 0;
    progressCeiling = 100;
    worker->setFunctionName(MANAGE_UNIT);
    worker->manageUnitArgs(address, true, parent->isManagedReceiver, parent->isManagerUnit, kind);
    // The push checks the receiver as the identity query does; opened from
    // the discovery table, no query ran, and a unit this manager manages is
    // known by this unit's MAC.
    worker->myMac = localMacAddress();
    worker->managerToken.clear();
    runningJob = MANAGE_UNIT;
    worker->start(QThread::InheritPriority);
    // Both buttons stay disabled until recv_EndOfProc. A second Save would reconfigure and restart
    // a worker that is still pushing, and leaving now would drop the answer that decides whether
    // the record stays.
    ui->pushButtonSave->setEnabled(false);
    ui->pushButtonNotSave->setEnabled(false);
    startProgress("Manage Device", "Managing device in progress. Please wait...", 50);
}

// When there is no discovery manager the request is skipped and the method still returns true. In
// mode 1 the unit's row also leaves the discovery table, since it is now listed as managed.
bool AddDevice::sendAuditRequest()
{
    const quint32 address = parent->ipStringToWord(ui->labelRetDevIP->text());
    unsigned char mac[6] = {};
    if (address == 0 || parent->macStringToBytes(ui->labelDevMAC2->text(), mac) != 0) {
        qDebug() << "Error sending audit request";
        removeDeviceFromDB();
        return false;
    }
    if (parent->discoveryManager)
        discovery_mgr::discovery_manager_send_manage_event(parent->discoveryManager, address, mac);
    if (mode != 0)
        parent->hideDiscoveryRow(parent->currentAppliance.index.toInt());
    return true;
}

// After a failed push the record is removed before the message is shown, and the dialog stays open
// with its buttons enabled, so the user can try Save again. Success sends the audit request and
// closes the dialog as accepted.
void AddDevice::recv_EndOfProc(int i)
{
    endProgress();
    ui->pushButtonSave->setEnabled(true);
    ui->pushButtonNotSave->setEnabled(true);
    const bool managing = runningJob == MANAGE_UNIT;
    progressFloor = 0;
    progressCeiling = 100;
    if (i != 0 && managing) {
        removeDeviceFromDB();
        parent->userMessage("Error", "Error " + QString::number(i) + ". Device management failed.");
    } else if (i != 0) {
        parent->userMessage("Error", "Error " + QString::number(i) + ". Device Changes failed.");
    } else if (managing) {
        parent->userMessage("Manage Device", "Device management successful.");
        sendAuditRequest();
        accept();
    } else {
        parent->userMessage("Process complete", "Success.");
    }
}

// The two kinds are stored by different routes: a receiver's values are passed as arguments taken
// from the labels, while a transmitter is saved from currentDev, which must be complete before
// saveTX(). With any other kind nothing is stored.
void AddDevice::addDeviceToDB()
{
    std::printf("Vostgui: addDeviceToDB() starts");
    const QString kind = ui->labelDevType->text();
    const QString name = ui->lineEditnewDevName->text();
    const QString address = ui->labelRetDevIP->text();
    const QString version = ui->labelDevSWVer2->text();
    const QString model = ui->labelDevModel2->text();
    const QString serial = ui->labelDevSerial2->text();
    const QString mac = ui->labelDevMAC2->text();
    DeviceRecord &dev = parent->currentDev;
    qDebug() << "netMask: " << dev.netMask;
    qDebug() << "defGW: " << dev.defGW;
    if (kind == "Receiver") {
        std::printf("Vostgui: addDeviceToDB() adding RX");
        dev.oldName.clear();
        parent->saveRX("", name, "Static", address, dev.netMask, dev.defGW, "", "", "", version, model, serial, mac);
    } else if (kind == "Transmitter") {
        std::printf("Vostgui: addDeviceToDB() adding TX");
        dev.oldName.clear();
        // A new transmitter gets a static address record, as a receiver does,
        // stored under the address it answered at: its interfaces file may
        // not state one.
        if (dev.ipType.isEmpty())
            dev.ipType = "Static";
        dev.ipAddr = address;
        parent->saveTX();
    }
    // The texts printed above have no line end, so a buffered stdout would hold them back; the
    // flush makes them appear now.
    std::fflush(stdout);
}

// The file is compared byte for byte with a fresh serialization of the database in memory, so a
// partial or outdated file counts as not stored, as does one that cannot be opened.
bool AddDevice::storedOnFlash()
{
    QFile live(vostdb::copyAPath);
    if (!live.open(QIODevice::ReadOnly))
        return false;
    return live.readAll() == vostdb::serializeDatabase(parent->dbDocument);
}

// The kind is derived from the model's type rather than from the kind label, and the name is read
// from the edit field again, so that field must still hold the name that was saved.
void AddDevice::removeDeviceFromDB()
{
    kestal_syslog(5, "%s", "AddDevice Remove Device From DB.\n");
    const QString type = lookupDeviceType(ui->labelDevModel2->text());
    const QString kind = type.startsWith("TX") ? "Transmitter" : type.startsWith("RX") ? "Receiver" : "";
    parent->removeDevice(kind, ui->lineEditnewDevName->text());
}

// Each tick maps the running step to a range of the bar and then moves the bar by one until it
// reaches the range's upper end. It waits there for the next step, so a slow step cannot push the
// bar past its share. The range is kept in members because a tick with an unchanged text does not
// set it again.
void AddDevice::progress_timer_ovf()
{
    if (!progressDialog)
        return;
    const QString label = progressDialog->labelText();
    const int value = progressDialog->value();
    const QString text = remoteProgressText();
    const int step = remoteProgressStep();
    if (runningJob == MANAGE_UNIT) {
        if (text.isEmpty())
            return;
        if (text != label) {
            progressDialog->setLabelText(text);
            if (step <= 7) {
                progressFloor = 1;
                progressCeiling = 60;
                if (step == 1)
                    setProgressWindowValue(progressDialog, 1);
            } else if (step >= 9 && step <= 13) {
                // Steps 9 to 13 index these tables as 0 to 4; step 10, for example, gives the
                // range 70 to 80. The bar jumps to the lower end, and the creep below adds one on
                // the same tick, so it shows 71. Step 8 has no entry and keeps the range in force.
                static const int floors[] = {60, 70, 80, 90, 98};
                static const int ceilings[] = {70, 80, 90, 98, 99};
                progressFloor = floors[step - 9];
                progressCeiling = ceilings[step - 9];
                setProgressWindowValue(progressDialog, progressFloor);
            }
        }
        progressDialog->setLabelText(text);
    } else if (runningJob == GET_INFO) {
        // The window shows the status text here while the comparison uses the progress text, so
        // the range may be set again on many ticks; that changes nothing, as it depends on the
        // step alone. Creeping from 1 to 95 takes 94 ticks.
        if (text != label) {
            progressFloor = step <= 7 ? 1 : 95;
            progressCeiling = step <= 7 ? 95 : 99;
        }
        progressDialog->setLabelText(remoteStatusText());
    } else {
        return;
    }
    // value was read before any jump above, so the comparison uses the bar's old position while
    // the increment starts from its present one.
    if (value < progressCeiling)
        setProgressWindowValue(progressDialog, progressDialog->value() + 1);
    else if (value > progressCeiling)
        setProgressWindowValue(progressDialog, progressCeiling);
}

void AddDevice::on_pushButtonCancel_clicked()
{
    kestal_syslog(6, "%s", "AddDevice: Action Cancel Dialog.\n");
    // close() on a visible QDialog ends in reject(), so the caller sees the same result as from
    // the other cancel paths.
    close();
}

void AddDevice::on_pushButtonCancel_2_clicked()
{
    kestal_syslog(6, "%s", "AddDevice: Action Cancel Dialog.\n");
    reject();
}

void AddDevice::on_pushButtonNotSave_clicked()
{
    kestal_syslog(6, "%s", "AddDevice: Action Cancel Dialog.\n");
    reject();
}

void AddDevice::on_pushButtonCancel_5_clicked()
{
    kestal_syslog(6, "%s", "AddDevice Dialog Accepted.\n");
    accept();
}

// The event is not passed on to QDialog here, whose own handling would reject the dialog on
// Escape, even in the middle of a push.
void AddDevice::keyPressEvent(QKeyEvent *e)
{
    // Return acts on the focused button; every other key, Escape included,
    // does nothing.
    returnkey::handle(
        e, {returnkey::onFocus(ui->pushButtonCancel,
                               [this] {
                                   kestal_syslog(6, "%s",
                                                 "AddDevice: Action pushButtonCancel->hasFocus and Enter key pressed. "
                                                 "Dialog Rejected.\n");
                                   reject();
                               }),
            returnkey::onFocus(ui->pushButtonCancel_2,
                               [this] {
                                   kestal_syslog(6, "%s",
                                                 "AddDevice: Action pushButtonCancel_2->hasFocus and Enter key "
                                                 "pressed. Dialog Accepted.\n");
                                   accept();
                               }),
            returnkey::onFocus(ui->pushButtonCancel_5,
                               [this] {
                                   kestal_syslog(6, "%s",
                                                 "AddDevice: Action pushButtonCancel_5->hasFocus and Enter key "
                                                 "pressed. Dialog Accepted.\n");
                                   accept();
                               }),
            returnkey::onFocus(ui->pushButtonNotSave,
                               [this] {
                                   kestal_syslog(6, "%s",
                                                 "AddDevice: Action pushButtonNotSave->hasFocus and Enter key "
                                                 "pressed. Dialog Rejected.\n");
                                   reject();
                               }),
            returnkey::onFocus(ui->pushButtonNext, [this] { on_pushButtonNext_clicked(); }),
            returnkey::onFocus(ui->pushButtonSave, [this] { on_pushButtonSave_clicked(); })});
}
