// MainWindow: the remote upgrade of the devices ticked in the all-devices
// table (one UpgradeThread per device, each in a thread of its own), and the
// completion of each device's upgrade.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "device_tables.h"
#include "discovery_manager.h"
#include "kestal_syslog.h"
#include "part_numbers.h"
#include "transmitter_upgrade.h"
#include "shell_helpers.h"
#include "upgrade_package.h"
#include "upgrade_worker.h"

#include <QDebug>
#include <QFile>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTextStream>
#include <QThread>
#include <QToolButton>

#include <cstdio>

using namespace discovery_mgr;

namespace {

// Columns of the all-devices model that an upgrade reads.
enum {
    TYPE_COLUMN = 0,
    IP_COLUMN = 2,
    SELECT_COLUMN = 7,
    MODEL_NUMBER_COLUMN = 8,
    MAC_COLUMN = 9,
};

const char *const SIMULATION_FILE = "/usr/local/simulation_mode";

// Workers started and results received since the program began; the window
// unlocks when they are equal after a result. GUI thread only.
int upgradesStarted = 0;
// Neither counter is set back between batches. After a first batch of 3 both stand at 3; a batch
// of 2 then raises the started count to 5, and the fifth result makes them equal again.
int upgradesFinished = 0;
// MAC texts of the current batch's results, in arrival order.
QStringList finishedMacs;

// The stick a transmitter upgrade took its package from is let go through
// the front end's own helper.
const bool stickUnmountInstalled = (setUpgradeStickUnmount(UmountUsbFromGUI), true);

struct SimulationSettings {
    QString ip;
    QString user;
    QString password;
    QString targetPath;
};

// The value between the first and the second "=" of a line, line feeds
// removed; empty without "=".
QString settingValue(const QString &line)
{
    int first = line.indexOf(QLatin1Char('='));
    if (first < 0)
        return QString();
    // "path=/tmp/a=note" has its signs at 4 and 11, so the 6 characters between them, "/tmp/a",
    // are the value. Without a second sign the value runs to the end of the line.
    int second = line.indexOf(QLatin1Char('='), first + 1);
    QString value = second < 0 ? line.mid(first + 1) : line.mid(first + 1, second - first - 1);
    return value.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
}

bool readSimulationSettings(SimulationSettings &settings)
{
    QFile file(QString::fromLatin1(SIMULATION_FILE));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QString *fields[] = {&settings.ip, &settings.user, &settings.password, &settings.targetPath};
    for (QString *field : fields) {
        if (file.atEnd())
            break;
        *field = settingValue(QString::fromLatin1(file.readLine()));
    }
    return true;
}

// The platform-and-brand key of a device-type key.
QString platformKey(const QString &deviceType)
{
    for (const char *key : {"Fennic_TW", "Fennic_VO", "Kestal_TW", "Kestal_VO"}) {
        if (deviceType.contains(QLatin1String(key)))
            return QLatin1String(key);
    }
    // The text "Null", not an empty string, stands for no match, and startDeviceUpgrade hands it
    // on like the other keys.
    return QStringLiteral("Null");
}

// The Status column's code for a worker's result.
int upgradeCodeOf(int result)
{
    // Results 9 to 13 share code 10, and one that isn't listed becomes 2. Code 1 isn't given here,
    // since startDeviceUpgrade sets it for a device whose upgrade is running.
    switch (result) {
    case 0:
        return 0;
    case 7:
        return 4;
    case 22:
        return 5;
    case 21:
        return 6;
    case 23:
        return 7;
    case 20:
        return 8;
    case 14:
        return 9;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
        return 10;
    case 19:
        return 11;
    case 24:
        return 12;
    default:
        return 2;
    }
}

} // namespace

int MainWindow::getUpgradeFileNames(QString &path, QString key, QString direction, LsmData &lsm)
{
    // The leading "::" picks the free function; without it the method would call itself without
    // end. The same holds for the three wrappers that follow.
    return ::getUpgradeFileNames(path, key, direction, lsm);
}

int MainWindow::findUpgradeFile(QString &path, QString key, QString direction, int secondForm)
{
    return ::findUpgradeFile(path, key, direction, secondForm);
}

void MainWindow::getLsmData(QString path, LsmData &lsm)
{
    ::getLsmData(path, lsm);
}

QString MainWindow::showUpgradeError(int code)
{
    return ::showUpgradeError(code);
}

void MainWindow::on_toolButtonSelectUpgrade_clicked()
{
    kestal_syslog(5, "MainWindow: Action Upgrade Remote Device.\n");
    startDeviceUpgrade(QStringLiteral("Selected"));
}

void MainWindow::lockForUpgrade(bool locked)
{
    // The tabs by their pages: which index each has depends on the user.
    for (QWidget *page : {ui->connectionsTab, ui->ContrPanTab, ui->UsersTab, ui->SysInfoTab}) {
        int index = ui->tabWidget->indexOf(page);
        if (index >= 0)
            ui->tabWidget->setTabEnabled(index, !locked);
    }
    for (QToolButton *button : {ui->toolButtonDiscoverAll, ui->toolButtonAddNewDev, ui->toolButtonEditDev,
                                ui->toolButtonSelectUpgrade, ui->toolButtonImport, ui->toolButtonViewRelease})
        button->setEnabled(!locked);
    upgradeInProgress = locked ? 1 : 0;
}

void MainWindow::startDeviceUpgrade(QString mode)
{
    SimulationSettings simulation;
    // The settings are read anew at each start. The flag is a member because upgradeStatus needs
    // it when the workers report, after this method has returned.
    simulationMode = readSimulationSettings(simulation);
    if (simulationMode) {
        std::printf("Simulator mode enabled...\n");
        kestal_syslog(3, "MainWindow: Upgrade simulation mode: every device upgrade goes to %s.\n",
                      simulation.ip.toLatin1().constData());
        qDebug().nospace().noquote() << "sim_ip: \"" << simulation.ip << "\"";
        qDebug().nospace().noquote() << "sim_uName: \"" << simulation.user << "\"";
        qDebug().nospace().noquote() << "sim_password: \"" << (simulation.password.isEmpty() ? "" : "(set)") << "\"";
        qDebug().nospace().noquote() << "sim_target_path: \"" << simulation.targetPath << "\"";
    } else {
        std::printf("Simulator mode disabled...\n");
    }
    std::fflush(stdout);
    totalUpgradeTimer.restart();

    if (!devicesModel || devicesModel->rowCount() == 0)
        return;
    const int rows = std::min(ui->tableViewAllDevices->verticalHeader()->count(), devicesModel->rowCount());
    int taken = 0;
    for (int row = 0; row < rows; ++row) {
        const QString device = devicesModel->index(row, TYPE_COLUMN).data().toString();
        QStandardItem *select = devicesModel->item(row, SELECT_COLUMN);
        const bool ticked = select && select->checkState() == Qt::Checked;
        // Only the mode "Selected" looks at the ticks; with another text the unticked rows are
        // taken too.
        if (mode == QLatin1String("Selected") && !ticked)
            continue;
        // Results are kept per listed device, in a table of 250.
        const int index = deviceIndexOfRow(row);
        if (index < 0) {
            kestal_syslog(3, "MainWindow: Upgrade of table row %d refused: no progress entry.\n", row);
            continue;
        }
        const QString ip = devicesModel->index(row, IP_COLUMN).data().toString();
        const QString partNumber = devicesModel->index(row, MODEL_NUMBER_COLUMN).data().toString();
        const QString mac = devicesModel->index(row, MAC_COLUMN).data().toString();
        const QString key = platformKey(lookupDeviceType(partNumber));

        // Each row its own package: a row without one gets an empty path.
        QString packagePath;
        LsmData lsm;
        getUpgradeFileNames(packagePath, key, device, lsm);
        // Rows refused above aren't counted, as no result will come for them. Signals from the
        // workers' threads are queued for the GUI thread, so as long as this loop handles no
        // events, upgradeStatus can't run and the two counts can't meet early.
        ++upgradesStarted;

        auto *thread = new QThread;
        // Created without a parent, because moveToThread refuses an object that has one; deletion
        // is left to the connections below.
        auto *worker = new UpgradeThread;
        worker->ip = simulationMode ? simulation.ip : ip;
        worker->simulation = simulationMode;
        if (simulationMode) {
            worker->simUName = simulation.user;
            worker->simPassword = simulation.password;
            worker->simTargetPath = simulation.targetPath;
        }
        worker->device = device;
        worker->deviceType = key;
        // This is the index into the progress table, not the table row; upgradeStatus takes its
        // `row` argument as an index of that same table.
        worker->row = index;
        worker->mac = mac;
        worker->upgradeFile = packagePath;
        worker->lsmData = lsm;
        // The fields are filled before the thread starts, since from then on process may read them
        // in the other thread. The move is what makes the started signal run process there and not
        // in the GUI thread.
        worker->moveToThread(thread);
        connect(thread, &QThread::started, worker, &UpgradeThread::process);
        connect(worker, &UpgradeThread::finished, this, &MainWindow::upgradeStatus);
        connect(worker, &UpgradeThread::upgradeProgress, this, &MainWindow::setUpgradeProgress);
        // Both go once the worker has answered.
        connect(worker, &UpgradeThread::finished, thread, &QThread::quit);
        // The thread's own finished signal comes once its event loop has ended, so neither object
        // is deleted while process is still running.
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start(QThread::InheritPriority);

        // The start event takes the MAC as six bytes and uses the listed device, also in a
        // simulation. With an unreadable address or MAC, or no manager, it is left out with a log
        // line; the worker is already started and goes on.
        unsigned char bytes[6] = {};
        if (ipStringToWord(ip) != 0 && macStringToBytes(mac, bytes) == 0 && discoveryManager)
            discovery_manager_send_upgrade_start_event(discoveryManager, bytes);
        else
            qDebug() << "Error sending audit request";
        UpgradeProgressTable[index].upgradeCode = 1;
        ++taken;
    }
    qDebug() << "starting upgrade timer...";
    // upgradeStatus unlocks the window on the last result. With no worker started there would be
    // no result, and a lock set here would stay.
    if (taken == 0)
        return;
    qDebug() << "disabling tabs...";
    lockForUpgrade(true);
}

void MainWindow::upgradeStatus(QString ip, int status, int row, QString device, QString swVersion, QString mac)
{
    // Failed devices are added too, so the complete event isn't limited to upgrades that
    // succeeded.
    finishedMacs.append(mac);
    if (row >= 0 && row < UPGRADE_PROGRESS_ROWS)
        UpgradeProgressTable[row].upgradeCode = upgradeCodeOf(status);
    // A simulated upgrade installs nothing: the device keeps its version.
    if (status == 0 && !simulationMode)
        emit updateSwVersion(device, ip, swVersion);
    ++upgradesFinished;
    if (upgradesFinished != upgradesStarted)
        return;

    if (simulationMode)
        qDebug().nospace() << "Total Upgrade time: " << totalUpgradeTimer.elapsed() << "milliseconds";
    userMessage(QStringLiteral("Information"), simulationMode ? QStringLiteral("Upgrade process finished. (simulation)")
                                                              : QStringLiteral("Upgrade process finished."));
    lockForUpgrade(false);
    // The complete events wait until the whole batch is done and then go out in the order in which
    // the results came. A MAC that can't be turned into bytes is passed over with a log line.
    for (const QString &finished : finishedMacs) {
        qDebug().nospace().noquote() << "Sending upgrade complete event for mac: \"" << finished << "\"";
        unsigned char bytes[6] = {};
        if (macStringToBytes(finished, bytes) == 0 && discoveryManager)
            discovery_manager_send_upgrade_complete_event(discoveryManager, bytes);
        else
            qDebug() << "Error sending audit request";
    }
    // Emptied so that the next batch doesn't announce these devices again.
    finishedMacs.clear();
}
