#include "tx_settings.h"
#include "ui_tx_settings.h"

#include "kestal_syslog.h"
#include "mainwindow.h"
#include "progress_window.h"
#include "remote_job_worker.h"
#include "remote_progress.h"
#include "return_key.h"
#include "unit_facts.h"

#include <QDebug>
#include <QFile>
#include <QKeyEvent>
#include <QNetworkInterface>
#include <QProgressDialog>
#include <QTimer>

namespace {

bool isOwnAddress(const QString &address)
{
    const QNetworkInterface eth0 = QNetworkInterface::interfaceFromName("eth0");
    for (const QNetworkAddressEntry &entry : eth0.addressEntries()) {
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && entry.ip().toString() == address)
            return true;
    }
    return false;
}

} // namespace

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
        source = progressText;
        labelOnChangeOnly = true;
    }
    const bool changed = source != p.label;
    if (job == "UpgradeTxUnit" || job == "restoreUnit") {
        if (source.isEmpty())
            return;
        if (changed) {
            const bool early = job == "UpgradeTxUnit" ? step <= 8 : step <= 5;
            if (job == "UpgradeTxUnit")
                early ? window(1, 90) : window(91, 99);
            else
                early ? window(1, 95) : window(96, 99);
        }
    } else if (job == "GetTXUnitDeviceInfo") {
        if (changed) {
            static const int ranges[][2] = {{1, 9}, {10, 40}, {41, 50}, {51, 55}, {56, 60}, {61, 75}, {76, 95}, {95, 98}};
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
        p.ceiling = 98;
        if (changed && step == 10) {
            window(98, 99);
            jump(98);
        }
    } else if (job == "RebootTXUnit" || job == "txDiagnostics" || job == "setTxHIDSettings") {
        if (source.isEmpty())
            return;
        if (changed) {
            const int last = job == "RebootTXUnit" ? 5 : job == "txDiagnostics" ? 9 : 5;
            if (step <= last) {
                window(1, job == "RebootTXUnit" ? 96 : job == "txDiagnostics" ? 98 : 85);
                if (step == 1)
                    jump(1);
            } else {
                window(job == "setTxHIDSettings" ? 86 : 96, 99);
                jump(job == "setTxHIDSettings" ? (step == 6 ? 86 : 99) : 96);
            }
            p.label = source;
        }
    } else {
        if (source.isEmpty() || !changed)
            return;
        if (step >= 1 && step <= 10) {
            window(step == 1 ? 1 : 10 * (step - 1), 10 * step - 1);
            jump(p.floor);
        }
    }
    if (!labelOnChangeOnly)
        p.label = source;
    // A jump shows the step's start on this tick; the bar creeps from the next.
    if (jumped)
        return;
    if (v < p.ceiling)
        p.value = v + 1;
    else if (v < p.floor)
        p.value = p.floor;
    else if (v > p.ceiling)
        p.value = p.ceiling;
}

TXSettings::TXSettings(MainWindow *parent, bool localUnitManaged, const QString &privilege)
    : QDialog(nullptr), parent(parent), ui(new Ui::TXSettings), localUnitManaged(localUnitManaged)
{
    ui->setupUi(this);
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### TXSettings Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle("TX Settings");
    ui->groupBox->setStyleSheet("QGroupBox {font-size: 14px; font-weight: bold;}");
    ui->groupBoxTXNetwork->setStyleSheet("QGroupBox {font-size: 14px; font-weight: bold;}");
    for (QLineEdit *edit : {ui->lineEditTxIP, ui->txGateLineEdit, ui->txIPLineEdit, ui->txMaskLineEdit})
        edit->setMaxLength(15);
    ui->txMaskLineEdit->setText("255.255.255.0");
    ui->stackedWidget->setCurrentIndex(1);
    ui->lineEditMCastAddr->setEnabled(false);
    ui->labelMCastAddr->setEnabled(false);
    ui->lineEditMCastPort->setText("6003");
    ui->lineEditMCastPort->setEnabled(false);
    ui->labelMCastPort->setEnabled(false);
    disableButtons();
    ui->DiscoverTxIPButton->setEnabled(false);
    if (privilege == "Power User") {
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
    connect(ui->lineEditTxIP, &QLineEdit::textChanged, this, &TXSettings::disableButtons);
    worker = new VostThr();
    connect(worker, &VostThr::EndOfProcess, this, &TXSettings::recv_EndOfProc);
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
    delete progressDialog;
    delete ui;
}

QString TXSettings::txIpAddress()
{
    txIp = ui->lineEditTxIP->text();
    return txIp;
}

void TXSettings::disableButtons()
{
    for (QWidget *button : {static_cast<QWidget *>(ui->txInfoButton), static_cast<QWidget *>(ui->txUpgradeButton),
                            static_cast<QWidget *>(ui->txRestoreButton), static_cast<QWidget *>(ui->txRebootButton),
                            static_cast<QWidget *>(ui->txApplyButton), static_cast<QWidget *>(ui->txButtonPreferences),
                            static_cast<QWidget *>(ui->networkButtonTX),
                            static_cast<QWidget *>(ui->txDiagnosticsButton)})
        button->setEnabled(false);
}

void TXSettings::on_connectToTXButton_clicked()
{
    kestal_syslog(5, "%s", "TXSettings: Action Set tx ip to which user will perform requests.\n");
    const QString address = ui->lineEditTxIP->text();
    if (isOwnAddress(address)) {
        parent->userMessage("Transmitter IP Validation", "IP address entered is already in use by this Receiver");
        ui->lineEditTxIP->selectAll();
        return;
    }
    if (parent->isValidIpAddress(address) != "true") {
        parent->userMessage("Transmitter IP Validation", "Transmitter IP Address is not valid.");
        ui->lineEditTxIP->selectAll();
        return;
    }
    txIpAddress();
    // The actions this dialog carries out so far: information, reboot and
    // restore; a managed receiver may only restore.
    if (!localUnitManaged) {
        ui->txInfoButton->setEnabled(true);
        ui->txRebootButton->setEnabled(true);
    }
    ui->txRestoreButton->setEnabled(true);
}

QString TXSettings::managerToken()
{
    if (!parent->isLocalUnitInRxDevices())
        return QString();
    QFile discovery("/usr/local/discovery");
    if (!discovery.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Vostgui: Cannot open discovery file for reading";
        return QString();
    }
    const QStringList parts = QString::fromLatin1(discovery.readLine()).split('=');
    return parts.size() >= 2 ? QString(parts[1]).remove('\n').toLower() : QString();
}

void TXSettings::startJob(const QString &job, const QString &title, const QString &label, int intervalMs)
{
    progress = Progress();
    // Words another job left behind are not this job's.
    setRemoteProgressStep(0);
    setRemoteProgressText(QString());
    setRemoteStatusText(QString());
    setRemoteJobName(QString());
    if (!progressDialog)
        progressDialog = createProgressWindow(parent, title, label);
    progress.label = progressDialog->labelText();
    worker->setFunctionName(job);
    worker->myMac = localMacAddress();
    worker->managed = parent->isLocalUnitInRxDevices();
    worker->manager = parent->isManager();
    worker->managerToken = managerToken();
    runningJob = job;
    worker->start(QThread::InheritPriority);
    progressTimer->start(intervalMs);
    progressDialog->show();
}

void TXSettings::closeProgress()
{
    progressTimer->stop();
    if (progressDialog) {
        progressDialog->hide();
        delete progressDialog;
        progressDialog = nullptr;
    }
}

void TXSettings::on_txInfoButton_clicked()
{
    if (worker->isRunning())
        return;
    worker->getTXUnitDeviceInfoArgs(txIp, "", "", "", "", "", "");
    worker->deviceTypeRequest = "TX";
    startJob("GetTXUnitDeviceInfo", "TX Information", "Please wait...", 1000);
}

void TXSettings::on_txRestoreButton_clicked()
{
    if (worker->isRunning())
        return;
    worker->restoreUnitArgs(txIp, parent->isManager(), localMacAddress(), parent->isLocalUnitInRxDevices(),
                            managerToken(), "TX");
    startJob("restoreUnit", "TX Restore", "Attempting to connect to Transmitter Unit...", 150);
}

void TXSettings::on_txRebootButton_clicked()
{
    if (worker->isRunning())
        return;
    worker->rebootUnitArgs(txIp);
    startJob("RebootTXUnit", "Device Reboot", "Device reboot in progress. Please wait.", 500);
}

void TXSettings::progress_timer_ovf()
{
    if (!progressDialog)
        return;
    progress.value = progressDialog->value();
    progress.label = progressDialog->labelText();
    progressTick(runningJob, remoteProgressStep(), remoteStatusText(), remoteProgressText(), progress);
    progressDialog->setLabelText(progress.label);
    progressDialog->setValue(progress.value);
}

void TXSettings::recv_EndOfProc(int i)
{
    closeProgress();
    const QString job = runningJob;
    runningJob.clear();
    progress = Progress();
    const QString n = QString::number(i);
    if (i == 0 && job == "restoreUnit") {
        ui->lineEditTxIP->setText("192.168.1.22");
        on_connectToTXButton_clicked();
        parent->userMessage("Transmitter Restore", "Transmitter restored successfully. Transmitter Rebooting..");
    } else if (i == 0 && job == "GetTXUnitDeviceInfo") {
        parent->userMessage(worker->infoTitle, worker->infoText);
    } else if (i == 0 && job == "RebootTXUnit") {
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
    } else if (job == "restoreUnit") {
        parent->userMessage("Error", "Error " + n + ". Transmitter Restore failed. Unable to connect with Transmitter");
    } else if (job == "GetTXUnitDeviceInfo") {
        parent->userMessage("Error", "Error " + n + ". Unable to connect with Transmitter");
    } else if (job == "RebootTXUnit") {
        parent->userMessage("Error", "Error " + n + ". Device reboot failed. Unable to connect with Transmitter");
    } else {
        parent->userMessage("Error", "Error " + n + ". Transmitter Changes failed. Unable to connect with Transmitter");
    }
}

void TXSettings::on_txCancelButton_clicked()
{
    kestal_syslog(6, "%s", "TXSettings: Action Close TX Dialog.\n");
    close();
}

void TXSettings::keyPressEvent(QKeyEvent *event)
{
    returnkey::handle(event, {returnkey::onFocus(ui->connectToTXButton, [this] { on_connectToTXButton_clicked(); }),
                              returnkey::onFocus(ui->txInfoButton, [this] { on_txInfoButton_clicked(); }),
                              returnkey::onFocus(ui->txRestoreButton, [this] { on_txRestoreButton_clicked(); }),
                              returnkey::onFocus(ui->txRebootButton, [this] { on_txRebootButton_clicked(); }),
                              returnkey::onFocus(ui->txCancelButton, [this] { on_txCancelButton_clicked(); })});
}
