/*
 * Drives the dialog that works on one transmitter: its address is typed or discovered, taken by
 * the connect slot, and then used by the action buttons. Most actions load their arguments into
 * one shared worker thread and go through startJob, which opens the progress window and notes the
 * job's name in runningJob. While the job runs, a timer feeds the shared step and texts to
 * progressTick, which works out the bar. The end arrives in recv_EndOfProc, or in
 * retVideoSettingSlot for the video settings read, and the user is told the result there.
 */
#include "tx_settings.h"
#include "ui_tx_settings.h"

#include "atomic_file.h"
#include "file_copy.h"
#include "filedialog.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "progress_window.h"
#include "remote_job_worker.h"
#include "remote_progress.h"
#include "return_key.h"
#include "shell_helpers.h"
#include "upgrade_package.h"
#include "transmitter_address_listener.h"
#include "unit_facts.h"
#include "unit_maintenance.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScreen>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// Whether the stick is mounted now: a line of the mount table with
// "/mnt/usb" as its second field. False when the table cannot be read.
bool stickMounted()
{
    QFile mounts("/proc/mounts");
    if (!mounts.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // A procfs file has no size: read until a read comes back empty.
    for (QByteArray line = mounts.readLine(1024); !line.isEmpty(); line = mounts.readLine(1024)) {
        // simplified() turns each run of blanks into one space, so the split gives the fields in
        // order. The second field is compared whole: /mnt/usb2 does not count as the stick.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 1 && fields[1] == "/mnt/usb")
            return true;
    }
    return false;
}

// stickMounted() answers false both for an absent stick and for a table it cannot read. Callers
// ask this first to tell the two apart, as error 1 and error 2.
bool mountTableReadable()
{
    QFile mounts("/proc/mounts");
    return mounts.open(QIODevice::ReadOnly | QIODevice::Text);
}

} // namespace

// Works out one timer tick of the progress bar from the job's step and texts. What must last
// between ticks is in p: the label last shown, the value, and the floor and ceiling of the current
// stretch of the bar. A changed text marks a new step and may open a new stretch; for the jobs
// named here the value otherwise rises by one per tick and waits at the ceiling. No widget is
// touched: progress_timer_ovf copies p from and to the window.
void TXSettings::progressTick(const QString &job, int step, const QString &statusText, const QString &progressText,
                              Progress &p)
{
    const int v = p.value;
    auto window = [&p](int floor, int ceiling) {
        p.floor = floor;
        p.ceiling = ceiling;
    };
    bool jumped = false;
    auto jump = [&p, &jumped](int value) {
        p.value = value;
        jumped = true;
    };
    bool labelOnChangeOnly = false;
    QString source = statusText;
    if (job == "RebootTXUnit" || job == "txDiagnostics" || job == "setTxHIDSettings") {
        // These three jobs are followed by their progress text; for the others the status text
        // tells one step from the next.
        source = progressText;
        labelOnChangeOnly = true;
    }
    // The label starts as the one startJob opened the window with, so the first different text a
    // job reports counts as a new step.
    const bool changed = source != p.label;
    if (job == "UpgradeTxUnit" || job == "restoreUnit") {
        if (source.isEmpty())
            return;
        if (changed) {
            // An upgrade creeps up to 90 through step 8 and gets 91 to 99 from step 9; a restore
            // has its break at 95, between steps 5 and 6. There is no jump: a bar at 40 when step
            // 9 begins goes on to 41.
            const bool early = job == "UpgradeTxUnit" ? step <= 8 : step <= 5;
            if (job == "UpgradeTxUnit")
                early ? window(1, 90) : window(91, 99);
            else
                early ? window(1, 95) : window(96, 99);
        }
    } else if (job == "GetTXUnitDeviceInfo") {
        if (changed) {
            static const int ranges[][2] = {{1, 9}, {10, 40}, {41, 50}, {51, 55}, {56, 60}, {61, 75}, {76, 95}, {95, 98}};
            // Step 2, for example, gets 10 to 40: the bar is put at 10 on the tick that sees the
            // new text, creeps, and waits at 40 until step 3 puts it at 41. The test on step keeps
            // the index inside the eight rows; step 9 gets 98 to 99.
            const int *range = step >= 1 && step <= 8 ? ranges[step - 1] : nullptr;
            window(range ? range[0] : 98, range ? range[1] : 99);
            jump(p.floor);
        }
    } else if (job == "GetVideoSetting") {
        if (changed && step <= 3)
            window(1, 95);
        else if (changed && step == 4)
            window(95, 99);
    } else if (job == "SetTXUnitNetworkSettings") {
        // Set on every tick, so the bar creeps no further than 98; the change to step 10 puts it
        // there at once.
        p.ceiling = 98;
        if (changed && step == 10) {
            window(98, 99);
            jump(98);
        }
    } else if (job == "RebootTXUnit" || job == "txDiagnostics" || job == "setTxHIDSettings") {
        if (source.isEmpty())
            return;
        if (changed) {
            // The last step of the first part. Until then the bar may creep to 96 for a reboot, 98
            // for diagnostics and 85 for the HID change; the next step opens the closing stretch.
            const int last = job == "RebootTXUnit" ? 5 : job == "txDiagnostics" ? 9 : 5;
            if (step <= last) {
                window(1, job == "RebootTXUnit" ? 96 : job == "txDiagnostics" ? 98 : 85);
                if (step == 1)
                    jump(1);
            } else {
                window(job == "setTxHIDSettings" ? 86 : 96, 99);
                // Past that step, the HID change shows 86 for step 6 and 99 for a later one; the
                // other two jobs go to 96 at each new text.
                jump(job == "setTxHIDSettings" ? (step == 6 ? 86 : 99) : 96);
            }
            p.label = source;
            // The HID change shows its new step's place as it is.
            if (job == "setTxHIDSettings")
                return;
        }
    } else {
        // A job not named above moves only when its text changes, with no creep between two steps.
        if (source.isEmpty() || !changed)
            return;
        if (step >= 1 && step <= 10) {
            // Step 1 gets 1 to 9, step 3 gets 20 to 29 and shows 20, step 10 gets 90 to 99.
            window(step == 1 ? 1 : 10 * (step - 1), 10 * step - 1);
            jump(p.floor);
        }
    }
    if (!labelOnChangeOnly)
        p.label = source;
    // A jump shows the step's start on this tick; the bar creeps from the next.
    if (jumped)
        return;
    // One point per tick, so the timer interval given to startJob sets the pace. At the ceiling
    // the value stands still; above it, as when a new stretch ends lower, it is brought back to
    // the ceiling.
    if (v < p.ceiling)
        p.value = v + 1;
    else if (v < p.floor)
        p.value = p.floor;
    else if (v > p.ceiling)
        p.value = p.ceiling;
}

// The text of /tmp/VostDataTx.xml. Both values go in as they are, without XML escaping, so the
// caller must have checked them first, as on_txApplyButton_clicked does.
QByteArray TXSettings::multicastSettingsText(const QString &address, const QString &port)
{
    return "<Data>\n <Multicast>\n  <Address Multicast_Addr=\"" + address.toLatin1() + "\"/>\n  <Port Multicast_Port=\"" +
           port.toLatin1() + "\"/>\n </Multicast>\n</Data>\n";
}

// Builds the message from the two buffers ListenForIPAddress fills. A netmask text starting with
// "NULL" gives the address line alone. Otherwise its first line is the mask, and the search for
// the gateway starts on the second line.
QString TXSettings::discoveryMessage(const QString &address, const QString &netmaskText)
{
    QString message = "Transmitter IP address: " + address + " discovered.\n";
    if (netmaskText.startsWith("NULL"))
        return message;
    const QStringList lines = netmaskText.split('\n');
    const QString mask = lines.value(0).trimmed();
    // The gateway follows its key word on a later line; an announcement that
    // names none shows none.
    QString gateway;
    // The first "gateway" line with a second word wins, and the loop ends there.
    for (int i = 1; i < lines.size() && gateway.isEmpty(); ++i) {
        const QStringList words = lines[i].split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (words.size() >= 2 && words[0] == "gateway")
            gateway = words[1];
    }
    return message + "Transmitter Network Mask: " + mask + "\nTransmitter Gateway: " + gateway;
}

// The dialog has no Qt parent: the base class gets null and the main window is kept as a plain
// pointer, used by nearly every slot, so it must outlive the dialog. localUnitManaged is the state
// at opening; startJob asks the main window again for each job.
TXSettings::TXSettings(MainWindow *parent, bool localUnitManaged, const QString &privilege)
    : QDialog(nullptr), parent(parent), ui(new Ui::TXSettings), localUnitManaged(localUnitManaged)
{
    ui->setupUi(this);
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### TXSettings Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle("TX Settings");
    // Centred on the screen, as the main window is: Qt's own placement of a
    // parentless dialog leaves room for a title bar that the unit's screen
    // does not draw, and pushes this tall dialog against the top edge.
    ensurePolished();
    layout()->activate(); // the size it opens with
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // qMax keeps the top left corner on the screen when the dialog is the larger: a height of 900
    // on a screen of 768 would give -66, and 0 is used.
    move(qMax(0, (screen.width() - width()) / 2), qMax(0, (screen.height() - height()) / 2));
    ui->groupBox->setStyleSheet("QGroupBox {font-size: 14px; font-weight: bold;}");
    ui->groupBoxTXNetwork->setStyleSheet("QGroupBox {font-size: 14px; font-weight: bold;}");
    // Fifteen characters hold the longest dotted address: four parts of three digits and three
    // dots.
    for (QLineEdit *edit : {ui->lineEditTxIP, ui->txGateLineEdit, ui->txIPLineEdit, ui->txMaskLineEdit})
        edit->setMaxLength(15);
    ui->txMaskLineEdit->setText("255.255.255.0");
    // Page 1 is the main page, page 0 the network settings and page 2 the transmitter's
    // preferences.
    ui->stackedWidget->setCurrentIndex(1);
    // The multicast fields wait for a new transmitter address. on_txIPLineEdit_editingFinished
    // then enables the port; the address field stays disabled, as its text is derived.
    ui->lineEditMCastAddr->setEnabled(false);
    ui->labelMCastAddr->setEnabled(false);
    ui->lineEditMCastPort->setText("6003");
    ui->lineEditMCastPort->setEnabled(false);
    ui->labelMCastPort->setEnabled(false);
    disableButtons();
    // Discovery finds an address that is not known: it needs none taken.
    ui->DiscoverTxIPButton->setEnabled(!localUnitManaged);
    if (privilege == "Power User") {
        // Hidden rather than disabled, because on_connectToTXButton_clicked later enables several
        // of these buttons without looking at the privilege.
        for (QWidget *widget : {static_cast<QWidget *>(ui->txUpgradeButton), static_cast<QWidget *>(ui->labelTXUpgrade),
                                static_cast<QWidget *>(ui->txRestoreButton), static_cast<QWidget *>(ui->labelTXRestore),
                                static_cast<QWidget *>(ui->txButtonPreferences),
                                static_cast<QWidget *>(ui->labelTxPreferences),
                                static_cast<QWidget *>(ui->networkButtonTX), static_cast<QWidget *>(ui->labelNetwork),
                                static_cast<QWidget *>(ui->txDiagnosticsButton),
                                static_cast<QWidget *>(ui->labelTXDiagnistics),
                                static_cast<QWidget *>(ui->DiscoverTxIPButton),
                                static_cast<QWidget *>(ui->labelDiscoverTXIP)})
            widget->hide();
    }
    // An edit makes the field differ from the address in txIp, so the action buttons go off until
    // the new text has been taken by the connect slot.
    connect(ui->lineEditTxIP, &QLineEdit::textChanged, this, &TXSettings::disableButtons);
    // One worker serves the dialog for its whole life and runs one job at a time. It gets no Qt
    // parent, so the destructor has to let go of it with release().
    worker = new VostThr();
    connect(worker, &VostThr::EndOfProcess, this, &TXSettings::recv_EndOfProc);
    connect(worker, &VostThr::retVideoSettingSig, this, &TXSettings::retVideoSettingSlot);
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &TXSettings::progress_timer_ovf);
    connect(parent, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    kestal_syslog(6, "%s", "### TXSettings Constructor End ###\n");
}

TXSettings::~TXSettings()
{
    // A job still running ends in the worker's thread; the worker then
    // deletes itself and its answer reaches nobody.
    worker->release();
    // The progress window was opened with the main window as its parent, so it would not go with
    // this dialog. The timer is a child of the dialog and does.
    delete progressDialog;
    delete ui;
}

// Takes the field's text as the address the jobs use, without any check;
// on_connectToTXButton_clicked checks it before calling this.
QString TXSettings::txIpAddress()
{
    txIp = ui->lineEditTxIP->text();
    return txIp;
}

// Connect, Discover and Cancel are left out, since the user needs them to reach another address or
// to leave.
void TXSettings::disableButtons()
{
    for (QWidget *button : {static_cast<QWidget *>(ui->txInfoButton), static_cast<QWidget *>(ui->txUpgradeButton),
                            static_cast<QWidget *>(ui->txRestoreButton), static_cast<QWidget *>(ui->txRebootButton),
                            static_cast<QWidget *>(ui->txApplyButton), static_cast<QWidget *>(ui->txButtonPreferences),
                            static_cast<QWidget *>(ui->networkButtonTX),
                            static_cast<QWidget *>(ui->txDiagnosticsButton)})
        button->setEnabled(false);
}

// Takes the typed address for the jobs that follow. The transmitter is not contacted here, so an
// address where no unit answers shows up only when a job fails. A refused address leaves txIp as
// it was.
void TXSettings::on_connectToTXButton_clicked()
{
    kestal_syslog(5, "%s", "TXSettings: Action Set tx ip to which user will perform requests.\n");
    const QString address = ui->lineEditTxIP->text();
    if (parent->isOwnAddress(address)) {
        parent->userMessage("Transmitter IP Validation", "IP address entered is already in use by this Receiver");
        ui->lineEditTxIP->selectAll();
        return;
    }
    // The check answers with text: only "true" accepts the address.
    if (parent->isValidIpAddress(address) != "true") {
        parent->userMessage("Transmitter IP Validation", "Transmitter IP Address is not valid.");
        ui->lineEditTxIP->selectAll();
        return;
    }
    txIpAddress();
    // A managed receiver may only restore.
    if (!localUnitManaged) {
        for (QWidget *button : {static_cast<QWidget *>(ui->txInfoButton), static_cast<QWidget *>(ui->txUpgradeButton),
                                static_cast<QWidget *>(ui->txRebootButton), static_cast<QWidget *>(ui->txApplyButton),
                                static_cast<QWidget *>(ui->networkButtonTX),
                                static_cast<QWidget *>(ui->txButtonPreferences)})
            button->setEnabled(true);
    }
    // Enabled whether or not this receiver is managed, unlike the buttons above, and diagnostics
    // with it.
    ui->txRestoreButton->setEnabled(true);
    ui->txDiagnosticsButton->setEnabled(true);
}

// Reads only the first line, its newline included. Returns 1 and leaves `text` alone when the file
// cannot be opened; an empty file gives an empty text and 0.
int TXSettings::readManagerToken(QString &text)
{
    QFile discovery("/usr/local/discovery");
    if (!discovery.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Vostgui: Cannot open discovery file for reading";
        return 1;
    }
    text = QString::fromLatin1(discovery.readLine());
    return 0;
}

// The token is what stands between the first "=" and the next one or the line's end, in lower
// case: a line "name=AB12" gives "ab12". It is empty when this receiver is not among the listed
// devices, when the file cannot be read, or when the line has no "=".
QString TXSettings::managerToken()
{
    QString line;
    if (!parent->isLocalUnitInRxDevices() || readManagerToken(line) != 0)
        return QString();
    const QStringList parts = line.split('=');
    return parts.size() >= 2 ? QString(parts[1]).remove('\n').toLower() : QString();
}

// Common start of the worker's jobs. The caller must have seen that the worker is idle and have
// set the job's own arguments; this adds what every job gets and starts the thread. intervalMs is
// the time between two ticks of the bar.
void TXSettings::startJob(const QString &job, const QString &title, const QString &label, int intervalMs)
{
    progress = Progress();
    // The step and texts are shared with the running job. Cleared before the start, they cannot
    // show the previous job's last step, and recv_EndOfProc can rely on them.
    clearRemoteProgress();
    openProgressWindow(progressDialog, progressTimer, parent, title, label, intervalMs);
    // Taken from the window, so that progressTick compares the job's first text with what the user
    // sees.
    progress.label = progressDialog->labelText();
    worker->setFunctionName(job);
    // Asked afresh for each job, since the receiver may have become managed, or its token changed,
    // while the dialog was open.
    worker->myMac = localMacAddress();
    worker->managed = parent->isLocalUnitInRxDevices();
    worker->manager = parent->isManager();
    worker->managerToken = managerToken();
    // Set before the start, as the timer and the end slots choose what to do by this name.
    runningJob = job;
    worker->start(QThread::InheritPriority);
}

void TXSettings::closeProgress()
{
    closeProgressWindow(progressDialog, progressTimer);
}

void TXSettings::on_txInfoButton_clicked()
{
    // The worker holds a single set of arguments, so a second request is dropped without a message
    // while a job still runs. The other job slots begin with the same test.
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action Get TX information.\n");
    worker->getTXUnitDeviceInfoArgs(txIp, "", "", "", "", "", "");
    worker->deviceTypeRequest = "TX";
    startJob("GetTXUnitDeviceInfo", "TX Information", "Please wait...", 1000);
}

void TXSettings::on_txRestoreButton_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action Restore TX.\n");
    txIpAddress();
    qDebug() << "on_txRestoreButton_clicked()..";
    worker->restoreUnitArgs(txIp, parent->isManager(), localMacAddress(), parent->isLocalUnitInRxDevices(),
                            managerToken(), "TX");
    startJob("restoreUnit", "TX Restore", "Attempting to connect to Transmitter Unit...", 150);
}

void TXSettings::on_txRebootButton_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action Reboot TX.\n");
    // An announcement, not a question: no answer is read and the reboot is started after it.
    parent->userMessage("Transmitter Reboot", "Transmitter will reboot now.");
    worker->rebootUnitArgs(txIp);
    startJob("RebootTXUnit", "Device Reboot", "Device reboot in progress. Please wait.", 500);
}

// Value and label are read back from the window before each tick, so the window is the reference
// for both; the floor and ceiling live on in `progress` from one tick to the next.
void TXSettings::progress_timer_ovf()
{
    if (!progressDialog)
        return;
    progress.value = progressDialog->value();
    progress.label = progressDialog->labelText();
    progressTick(runningJob, remoteProgressStep(), remoteStatusText(), remoteProgressText(), progress);
    progressDialog->setLabelText(progress.label);
    setProgressWindowValue(progressDialog, progress.value);
}

// Tells the user how a job ended. Successes come first, by job; then the codes with a meaning of
// their own; then the failures, by job. The order matters, because the later branches count on the
// earlier tests having failed.
void TXSettings::recv_EndOfProc(int i)
{
    closeProgress();
    const QString job = runningJob;
    runningJob.clear();
    progress = Progress();
    const QString n = QString::number(i);
    // The status words were cleared when this job started: what they hold
    // now is this job's.
    const QString status = remoteStatusText();
    if (i == 0 && job == "SetTXUnitNetworkSettings") {
        parent->userMessage("Transmitter Network", "Transmitter Network Settings changed successfully.");
        // The unit now answers at its new address. Setting the field switches the action buttons
        // off, and the connect slot takes the address and switches them on again. The slot is
        // called directly, as the Connect button itself is disabled while the network page is
        // open.
        ui->lineEditTxIP->setText(ui->txIPLineEdit->text());
        on_connectToTXButton_clicked();
    } else if (i == 0 && job == "restoreUnit") {
        // After a restore the unit's former address no longer counts, so the dialog goes on with
        // this fixed one.
        ui->lineEditTxIP->setText("192.168.1.22");
        on_connectToTXButton_clicked();
        parent->userMessage("Transmitter Restore", "Transmitter restored successfully. Transmitter Rebooting..");
    } else if (i == 0 && job == "GetTXUnitDeviceInfo") {
        // The job leaves its answer in the worker, to be read before another job is started.
        parent->userMessage(worker->infoTitle, worker->infoText);
    } else if (i == 0 && job == "setTxHIDSettings") {
        parent->userMessage("HID Configurations", "Transmitter HID configurations set successfully");
    } else if (i == 0 && job == "UpgradeTxUnit") {
        parent->userMessage("Transmitter Upgrade", "Transmitter Upgrade was successful.");
    } else if (i == 0 && job == "txDiagnostics") {
        // Success so far means that the file has reached this receiver; the user hears the outcome
        // only after the copy to the stick.
        exportTxDiagnostics();
    } else if (i == 0 && job == "GetVideoSetting") {
        parent->userMessage("Information", "Read Transmitter Video Quality Settings Successful.");
    } else if (i == 0 && job == "RebootTXUnit") {
        parent->userMessage("Device Reboot.", "Device rebooted successfully.");
    } else if (i == 0) {
        parent->userMessage("Process complete", "Success.");
    } else if (i == 27) {
        // Codes 27, 6 and 29 say what is wrong whichever job ran, so they are tested before the
        // messages that blame the connection.
        parent->userMessage("Restricted Action",
                            "You do not have permission to reconfigure this device. It is part of another domain");
    } else if (i == 6) {
        parent->userMessage("Access Denied", "The device you are trying to access is not a Transmitter.");
    } else if (i == 29) {
        parent->userMessage("Access Denied", "The device you are trying to access is not Transmitter or Receiver.");
    } else if (job == "SetTXUnitNetworkSettings" && status.startsWith("Attempting reconnection")) {
        // The status text shows that the job had got as far as reconnecting, so the settings are
        // reported as changed. The match is on the start of that text: a new wording in the job
        // would send this case to the plain failure below.
        parent->userMessage("Transmitter Network",
                            "Transmitter Network Settings changed successfully, but Transmitter can not be reached.");
    } else if (job == "SetTXUnitNetworkSettings") {
        parent->userMessage("Error", "Error " + n +
                                         ". Transmitter Network Changes failed. Unable to connect with Transmitter");
    } else if (job == "setTxHIDSettings") {
        kestal_syslog(3, "%s", "GUI: Set HID fonfigurations on transmitter failed.\n");
        parent->userMessage("Error", "Error " + n + ". Set HID configurations on Transmitter failed.");
    } else if (job == "restoreUnit") {
        parent->userMessage("Error", "Error " + n + ". Transmitter Restore failed. Unable to connect with Transmitter");
    } else if (job == "GetTXUnitDeviceInfo") {
        parent->userMessage("Error", "Error " + n + ". Unable to connect with Transmitter");
    } else if (job == "UpgradeTxUnit") {
        parent->userMessage("Error", parent->showUpgradeError(i));
    } else if (job == "txDiagnostics") {
        // Whatever the failed job left in /usr/local goes too.
        removeLocalDiagnostics();
        parent->userMessage("Error",
                            "Error " + n + ". Transmitter Diagnostics failed. Unable to connect with Transmitter");
    } else if (job == "RebootTXUnit") {
        parent->userMessage("Error", "Error " + n + ". Device reboot failed. Unable to connect with Transmitter");
    } else {
        parent->userMessage("Error", "Error " + n + ". Transmitter Changes failed. Unable to connect with Transmitter");
    }
}

// Shows one instruction and returns true only for the Next button. Cancel, Escape and the main
// window closing its dialogs all give false, which ends the discovery.
bool TXSettings::discoverStep(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, "Discover", text, QMessageBox::Cancel);
    QPushButton *next = box.addButton("Next >>", QMessageBox::AcceptRole);
    box.setDefaultButton(next);
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setModal(true);
    connect(parent, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    box.exec();
    return box.clickedButton() == next;
}

// Walks the user through two steps, then listens for the announcement. The second step asks for
// haste because the listening starts only after Next is pressed.
void TXSettings::on_DiscoverTxIPButton_clicked()
{
    kestal_syslog(5, "%s", "TXSettings: Action Discover TX IP.\n");
    // Emptying the field also switches the action buttons off, so a canceled or failed discovery
    // leaves no earlier address in use.
    ui->lineEditTxIP->clear();
    if (!discoverStep("To find Transmitter IP Address perform the following actions:\n\nConnect directly to "
                      "Transmitter.\n"))
        return;
    if (!discoverStep("Now power cycle the Transmitter and hit Next Button immediately."))
        return;
    char address[ANNOUNCED_ADDRESS_SIZE] = {};
    char netmask[ANNOUNCED_NETMASK_SIZE] = {};
    const int result = ListenForIPAddress(address, netmask);
    if (result != 0) {
        parent->userMessage("Error", "Error  " + QString::number(result) + ". Can not find Transmitter IP address.");
        return;
    }
    ui->lineEditTxIP->setText(address);
    parent->userMessage("Discover", discoveryMessage(address, netmask));
    // A discovered address passes the same checks as a typed one.
    on_connectToTXButton_clicked();
}

// Mounts the stick afresh, lets the user choose a package and starts the upgrade. The mounting and
// its pauses run in the GUI thread, so the window stands still for at least four seconds.
void TXSettings::on_txUpgradeButton_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action Upgrade TX.\n");
    if (!mountTableReadable()) {
        parent->userMessage("Error", "Error 1. Can't open USB device....., Upgrade failed");
        return;
    }
    // The lazy unmount detaches the stick even while something still uses it. The results of these
    // commands are not read; the mount table decides below.
    runShellCommand("umount -l /mnt/usb");
    ::sleep(1);
    runShellCommand("mount /dev/sda1 /mnt/usb");
    ::sleep(3);
    if (!stickMounted()) {
        parent->userMessage("Error", "Error 2. Can't open USB device....., Upgrade failed");
        return;
    }
    closeProgress();
    progress = Progress();
    // Emptied first, so that a canceled selection is seen as empty instead of leaving the package
    // chosen last time.
    parent->txUpgradeFilePath.clear();
    parent->selectTxUpgradeFile();
    const QString package = parent->txUpgradeFilePath;
    if (package.isEmpty())
        return;
    // Read from the chosen package and given to the worker before the start, as the thread uses
    // its fields once it runs.
    LsmData lsm;
    parent->getLsmData(package, lsm);
    worker->lsmData = lsm;
    worker->upgradeTxUnitArgs(txIp, package);
    // At one tick every two seconds the way from 1 to 90 takes 89 ticks, about three minutes.
    startJob("UpgradeTxUnit", "TX Upgrade", "Please wait while Transmitter upgrading...", 2000);
}

void TXSettings::on_txDiagnosticsButton_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action Run TX Diagnostics.\n");
    // Read from the field, which equals txIp here: an edit would have disabled this button.
    worker->txDiagnosticsArgs(ui->lineEditTxIP->text());
    startJob("txDiagnostics", "Diagnostics Progress", "Transmitter diagnostics is in progress. Please wait.", 300);
    qDebug().noquote() << "TXSet managerToken = \"" + worker->managerToken + "\"";
    // The export mounts the stick afresh.
    if (mountTableReadable()) {
        runShellCommand("umount /mnt/usb");
        ::sleep(1);
    }
}

// Copies the fetched diagnostics file to the stick under a name the user picks. Once the mount has
// been tried, every way out runs letGo, so the stick is unmounted and the local file removed
// whether the export succeeded, failed or was canceled.
void TXSettings::exportTxDiagnostics()
{
    const auto letGo = [] {
        runShellCommand("umount /mnt/usb");
        ::sleep(1);
        removeLocalDiagnostics();
    };
    if (!mountTableReadable()) {
        kestal_syslog(3, "%s", "GUI: Cannot open /proc/mounts... The export TX_diagnostics can't proceed..\n");
        // The fetched file is not left behind.
        removeLocalDiagnostics();
        parent->userMessage("Error",
                            "Error 1. Can't open USB device....., Transmitter diagnostics file export failed.");
        return;
    }
    runShellCommand("mount /dev/sda1 /mnt/usb");
    if (!stickMounted()) {
        parent->userMessage("Error", "Error 2. Can't open USB device..., Transmitter diagnostics file export failed.");
        letGo();
        return;
    }
    FileDialog chooser(parent, "Save As", "*", ".txenc");
    chooser.setModal(true);
    if (chooser.exec() != QDialog::Accepted) {
        letGo();
        parent->userMessage("Transmitter Diagnostics", "Transmitter diagnostics file export canceled.");
        return;
    }
    // The file on the stick has no extension.
    const QString base = parent->selectedFileName.section('.', 0, 0);
    // The base is the text up to the first dot: "site.old.txenc" gives "site", and ".txenc" gives
    // an empty name, refused below.
    const QString target = "/mnt/usb/" + base;
    // An empty or dot-leading name would stand for the stick's folder itself.
    if (!isBareFileName(base) || QFileInfo(target).isDir()) {
        letGo();
        parent->userMessage("Error", "Transmitter diagnostics file export failed. Unknown error.");
        return;
    }
    if (QFileInfo::exists(target)) {
        QMessageBox box(QMessageBox::NoIcon, "Diagnostics File",
                        "Diagnostics file with same name already exist. Are you sure you want to overwrite the "
                        "existing file?",
                        QMessageBox::Yes | QMessageBox::No);
        box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        box.setModal(true);
        // Closing the question with Escape counts as No.
        if (box.exec() != QMessageBox::Yes) {
            letGo();
            parent->userMessage("Transmitter Diagnostics", "Transmitter diagnostics file export canceled.");
            return;
        }
        QFile::remove(target);
    }
    // Only a whole copy counts; a failed one leaves no partial file.
    if (copyWholeFile("/usr/local/diagnosticsTX.enc", target)) {
        // Data still in memory is written out before the user reads that the file is saved and may
        // pull the stick.
        runShellCommand("sync");
        parent->userMessage("Transmitter Diagnostics", "Transmitter diagnostics file successfully saved on USB.");
    } else {
        parent->userMessage("Error", "Transmitter diagnostics file export failed. Unknown error.");
    }
    letGo();
}

void TXSettings::on_networkButtonTX_clicked()
{
    kestal_syslog(6, "%s", "TXSettings: Action Open Network settings page.\n");
    // Connect stays off while the network page is open and comes back with the Back button, so the
    // target address is not taken anew in the middle of a change.
    ui->connectToTXButton->setEnabled(false);
    ui->stackedWidget->setCurrentIndex(0);
}

void TXSettings::on_pushButtonNetBack_clicked()
{
    kestal_syslog(6, "%s", "TXSettings: Action Open TX main settings page.\n");
    ui->stackedWidget->setCurrentIndex(1);
    ui->connectToTXButton->setEnabled(true);
}

// Proposes the multicast settings once the new address has been entered. It runs each time the
// field is finished, so a port typed before is set back to 6003.
void TXSettings::on_txIPLineEdit_editingFinished()
{
    const QStringList parts = ui->txIPLineEdit->text().split('.');
    // Only a four-part address gives a multicast address to propose.
    if (parts.size() != 4)
        return;
    // Only the first part changes: a.b.c.d becomes 239.b.c.d, which lies in the multicast range.
    // The parts are not checked here, but when the settings are applied.
    ui->lineEditMCastAddr->setText("239." + parts[1] + "." + parts[2] + "." + parts[3]);
    ui->labelMCastAddr->setEnabled(true);
    ui->lineEditMCastPort->setText("6003");
    ui->labelMCastPort->setEnabled(true);
    ui->lineEditMCastPort->setEnabled(true);
}

// Leaves the field focused with its text selected, so that typing replaces the refused value.
void TXSettings::refuse(QLineEdit *field, const QString &title, const QString &text)
{
    parent->userMessage(title, text);
    field->setFocus();
    field->selectAll();
}

// Checks the new settings one by one and stops at the first that fails; nothing is written or sent
// before all have passed. The multicast settings then travel in a file, the others as arguments of
// the job.
void TXSettings::on_txApplyButton_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action Apply new IP Address to TX.\n");
    const QString ip = ui->txIPLineEdit->text();
    const QString gateway = ui->txGateLineEdit->text();
    if (!parent->fieldFilled(ui->txIPLineEdit, "IP address") || !parent->fieldFilled(ui->txMaskLineEdit, "Network mask")
        || !parent->fieldFilled(ui->txGateLineEdit, "Default gateway"))
        return;
    if (parent->isValidIpAddress(ip) != "true")
        return refuse(ui->txIPLineEdit, "Transmitter IP Validation", "New IP Address is not valid.");
    // The default mask is put in, but the change is still refused, so the user sees the new mask
    // and has to apply again.
    if (ui->txMaskLineEdit->text().contains("0.0.0.0")) {
        ui->txMaskLineEdit->setText("255.255.255.0");
        return refuse(ui->txMaskLineEdit, "Network Mask Validation",
                      "Network Mask is out of valid range. Reset default subnet mask.");
    }
    const QString mask = ui->txMaskLineEdit->text();
    if (parent->isValidNetmask(mask) != "true")
        return refuse(ui->txMaskLineEdit, "Transmitter Mask Validation", "New Network Mask is not valid.");
    if (gateway == ip)
        return refuse(ui->txGateLineEdit, "Default Gateway Validation",
                      "Device IP address and Gateway IP address cannot be the same");
    if (parent->isValidIpAddress(gateway) != "true")
        return refuse(ui->txGateLineEdit, "Transmitter Gateway Validation", "New Gateway is not valid.");
    if (parent->isOwnAddress(ip))
        return refuse(ui->txIPLineEdit, "Transmitter IP Validation",
                      "IP address entered is already in use by this Receiver");
    // Comes after the single checks because it takes the three values together.
    if (!parent->validateIpAndGateway(ip, mask, gateway))
        return;
    // An empty port is replaced by the default and the change goes on; a port that is not valid is
    // replaced too, but the change stops.
    if (ui->lineEditMCastPort->text().isEmpty()) {
        parent->userMessage("Information", "Transmitter Multicast Port will be set to default: 6003");
        ui->lineEditMCastPort->setText("6003");
    }
    const QString port = ui->lineEditMCastPort->text();
    bool number = false;
    const int value = port.toInt(&number);
    static const QRegularExpression digits("^[0-9]{1,5}$");
    // The pattern turns away a sign, as in "+80", which toInt would accept. The range test turns
    // away "0" and "99999", which the pattern lets through.
    if (!digits.match(port).hasMatch() || !number || value < 1 || value > 65535) {
        parent->userMessage("Information", "Transmitter Multicast Port is not valid");
        ui->lineEditMCastPort->setText("6003");
        ui->lineEditMCastPort->setFocus();
        return;
    }
    // The multicast address is derived from the new address. Where the
    // proposal has not run yet (the address field kept the focus), it is
    // derived now: an empty address would leave the transmitter without one.
    if (parent->isValidIpAddress(ui->lineEditMCastAddr->text()) != "true")
        ui->lineEditMCastAddr->setText("239." + ip.section('.', 1));
    const QString multicast = ui->lineEditMCastAddr->text();
    // QSaveFile writes beside the target and puts the new text in its place at commit(), so the
    // job finds either the whole old file or the whole new one. Opening, writing and committing
    // must all succeed for the change to go on.
    QSaveFile file("/tmp/VostDataTx.xml");
    const QByteArray text = multicastSettingsText(multicast, port);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text) != text.size() || !file.commit()) {
        std::printf("Vostgui: Can not open file:%s for writing", "/tmp/VostDataTx.xml");
        std::fflush(stdout);
        // The transmitter would get whatever the file held before.
        parent->userMessage("Error", "Transmitter multicast settings could not be written. Network change canceled.");
        return;
    }
    // Flushed as every file the front end replaces; the file in place is
    // what the job sends, so a folder that cannot be flushed stops nothing.
    if (!vostdb::syncDirectoryOf("/tmp/VostDataTx.xml"))
        kestal_syslog(3, "%s", "TXSettings: Can not flush the folder of file: /tmp/VostDataTx.xml\n");
    // Mode 0755, set after the commit so that it applies to the file now in place.
    QFile::setPermissions("/tmp/VostDataTx.xml", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                     QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                     QFile::ExeOther);
    // txIp is where the unit answers now and ip the address it is to get.
    worker->setTXUnitNetworkSettingsArgs(txIp, ip, mask, gateway, 0, false, "null");
    startJob("SetTXUnitNetworkSettings", "TX Network Settings", "Attempting to connect to Transmitter Unit...", 200);
}

void TXSettings::on_txButtonPreferences_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action View Transmitter Video Quality.\n");
    // The preferences page is not opened here but in retVideoSettingSlot, once the settings have
    // been read.
    worker->getVideoSettingArgs(txIp);
    startJob("GetVideoSetting", "Transmitter Preferences", "Please wait...", 100);
}

// End of the video settings read. It closes the progress window and clears the job state itself,
// as recv_EndOfProc does for the other jobs. The HID controls are set from hid_enabled whatever
// the status.
void TXSettings::retVideoSettingSlot(int status, int setting, int hid_audio, bool hid_enabled)
{
    closeProgress();
    runningJob.clear();
    progress = Progress();
    ui->comboBoxHIDaudio->clear();
    ui->comboBoxHIDaudio->addItems({"Default", "Basic"});
    ui->comboBoxHIDaudio->setEnabled(hid_enabled);
    ui->buttonSaveHIDaudio->setEnabled(hid_enabled);
    if (status == 0) {
        // The setting is used as an index into the five entries below, so 0 selects "1 Best
        // Quality Video" and 4 "5 Best Compression". A value outside 0 to 4 leaves the current
        // page open.
        if (setting >= 0 && setting < 5) {
            ui->stackedWidget->setCurrentIndex(2);
            ui->connectToTXButton->setEnabled(false);
            // Emptied first, or each new read would add the five entries again.
            ui->comboBoxVideoQuality->clear();
            ui->groupBoxTxPreferences->setStyleSheet("QGroupBox {font-size: 14px; font-weight: bold;}");
            ui->comboBoxVideoQuality->addItems(
                {"1 Best Quality Video", "2", "3 Default", "4", "5 Best Compression"});
            ui->comboBoxVideoQuality->setCurrentIndex(setting);
        }
        // Zero means Basic and any other value Default; on_buttonSaveHIDaudio_clicked turns the
        // choice back into audio=0 or audio=1.
        ui->comboBoxHIDaudio->setCurrentText(hid_audio == 0 ? "Basic" : "Default");
    } else if (status == 20) {
        parent->userMessage("Video Quality", "Video Quality Settings are not supported on this Transmitter model");
    } else if (status == 6) {
        parent->userMessage("Access Denied", "The device you are trying to access is not a Transmitter.");
    } else if (status == 27) {
        parent->userMessage("Restricted Action",
                            "You do not have permission to reconfigure this Transmitter. It is part of another domain");
    } else {
        parent->userMessage("Error", "Error " + QString::number(status) +
                                         ". Transmitter Settings read failed. Unable to connect with Transmitter");
    }
}

// Calls setTxVideoQuality directly instead of starting a job, so there is no progress window and
// the dialog waits for the result.
void TXSettings::on_buttonSaveVideoQuality_clicked()
{
    kestal_syslog(5, "%s", "TXSettings: Action Save TX Video Quality.\n");
    static const char *const items[] = {"1 Best Quality Video", "2", "3 Default", "4", "5 Best Compression"};
    QString level;
    for (int i = 0; i < 5; ++i) {
        // Found by text, so these entries must match those of retVideoSettingSlot word for word;
        // otherwise the level stays empty. It counts from 1: the third entry sends "3".
        if (ui->comboBoxVideoQuality->currentText() == items[i])
            level = QString::number(i + 1);
    }
    const int result = setTxVideoQuality(txIp.toLatin1().constData(), level.toLatin1().constData());
    if (result == 0) {
        parent->userMessage("Video Quality", "Transmitter Video Quality Set Successfully");
    } else {
        kestal_syslog(3, "%s", "GUI: Set Transmitter video quality error.\n");
        parent->userMessage("Error", "Error " + QString::number(result) + ". Transmitter Video Quality Set Failed.");
    }
}

void TXSettings::on_buttonSaveHIDaudio_clicked()
{
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "TXSettings: Action Save HID configurations on TX.\n");
    qDebug() << "TX Settings: buttonSaveHIDaudio_clicked.";
    const QString setting = ui->comboBoxHIDaudio->currentText() == "Default" ? "audio=1" : "audio=0";
    qDebug() << "TX Settings: requesting to set hid_mode_audio to " << setting;
    worker->setTxHIDSettingsArgs(txIp, setting);
    // The label speaks of a reboot because the HID change restarts the transmitter.
    startJob("setTxHIDSettings", "Transmitter HID Configurations", "Device reboot in progress. Please wait.", 500);
}

void TXSettings::on_buttonCancelTxPreferences_clicked()
{
    kestal_syslog(6, "%s", "TXSettings: Action Open TX main settings page.\n");
    // Undoes what retVideoSettingSlot did to open the page: back to the main page, with Connect
    // enabled again. Choices not saved are not sent.
    ui->stackedWidget->setCurrentIndex(1);
    ui->connectToTXButton->setEnabled(true);
}

void TXSettings::on_txCancelButton_clicked()
{
    kestal_syslog(6, "%s", "TXSettings: Action Close TX Dialog.\n");
    close();
}

// Ties the Return key to the button that has the focus, by calling the same slot as a click. The
// slots keep their own checks, so a job slot reached this way is still dropped while the worker
// runs.
void TXSettings::keyPressEvent(QKeyEvent *event)
{
    returnkey::handle(event, {returnkey::onFocus(ui->connectToTXButton, [this] { on_connectToTXButton_clicked(); }),
                              returnkey::onFocus(ui->txInfoButton, [this] { on_txInfoButton_clicked(); }),
                              returnkey::onFocus(ui->txUpgradeButton, [this] { on_txUpgradeButton_clicked(); }),
                              returnkey::onFocus(ui->txRestoreButton, [this] { on_txRestoreButton_clicked(); }),
                              returnkey::onFocus(ui->txRebootButton, [this] { on_txRebootButton_clicked(); }),
                              returnkey::onFocus(ui->DiscoverTxIPButton, [this] { on_DiscoverTxIPButton_clicked(); }),
                              returnkey::onFocus(ui->txButtonPreferences, [this] { on_txButtonPreferences_clicked(); }),
                              returnkey::onFocus(ui->networkButtonTX, [this] { on_networkButtonTX_clicked(); }),
                              returnkey::onFocus(ui->txCancelButton, [this] { on_txCancelButton_clicked(); }),
                              returnkey::onFocus(ui->txApplyButton, [this] { on_txApplyButton_clicked(); }),
                              returnkey::onFocus(ui->txDiagnosticsButton, [this] { on_txDiagnosticsButton_clicked(); }),
                              returnkey::onFocus(ui->buttonCancelTxPreferences,
                                                 [this] { on_buttonCancelTxPreferences_clicked(); }),
                              returnkey::onFocus(ui->buttonSaveHIDaudio, [this] { on_buttonSaveHIDaudio_clicked(); }),
                              returnkey::onFocus(ui->buttonSaveVideoQuality,
                                                 [this] { on_buttonSaveVideoQuality_clicked(); })});
}
