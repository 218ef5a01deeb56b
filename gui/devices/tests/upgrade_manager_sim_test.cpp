// The remote upgrade of the ticked devices, run by the main window inside a
// simulated management unit against simulated units of both generations:
// each row's result, the versions handed to the database, the window locked
// until the last result, and the simulation mode.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "device_tables.h"
#include "modal_boxes.h"
#include "upgrade_reconnect.h"

#include "testsupport/isolation.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct Device {
    const char *name;
    const char *ip;
    const char *model;
    bool receiver;
    bool ticked;
};

// Receivers first, as the database lists them.
const Device DEVICES[] = {
    {"mrx", "198.18.0.81", "740-013", true, true},
    {"rxvo", "198.18.0.81", "740-023", true, true},      // no package of its brand in the store
    {"mtx", "198.18.0.80", "740-015", false, true},
    {"mtx1", "198.18.0.82", "740-011", false, true},     // first generation
    {"mnever", "198.18.0.83", "740-015", false, true},   // does not come back from its reboot
    {"mclaimed", "198.18.0.84", "740-015", false, true}, // managed by another manager
    {"idle", "198.18.0.80", "740-015", false, false},
};
const char *const SIM_HOST = "198.18.0.86";
const char *const NEW_VERSION = "V2.4.0_r5000";

QString macOf(int index)
{
    return QStringLiteral("02:56:53:00:01:%1").arg(index, 2, 10, QLatin1Char('0'));
}

QStringList debugLines;

void collectDebug(QtMsgType, const QMessageLogContext &, const QString &message)
{
    debugLines << message;
}

void makePackage(const QString &path, const QStringList &options)
{
    QProcess generator;
    generator.start(QStringLiteral(MAKE_TEST_PACKAGE), QStringList{path} + options);
    ASSERT_TRUE(generator.waitForFinished(20000));
    ASSERT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().constData();
}

class upgrade_manager : public testing::Test {
protected:
    void SetUp() override
    {
        // The store, the simulation file and the front end's settings of
        // this test alone.
        vosttest::mountTmpfs("/usr/local");
        for (UpgradeProgressRow &row : UpgradeProgressTable)
            row = UpgradeProgressRow();
        UpgradeReconnectTiming timing;
        timing.settle = std::chrono::milliseconds(2000);
        timing.window = std::chrono::seconds(15);
        setUpgradeReconnectTiming(timing);
        makePackage(QStringLiteral("/usr/local/TX_QEX_V2.4.0_r5000.run"), {"--fennic-version", NEW_VERSION});
        makePackage(QStringLiteral("/usr/local/RX_QEX_V2.4.0_r5000.run"), {"--board-class", "Receiver"});
    }

    // Lists the devices and ticks `tick` of them (indexes of DEVICES).
    void listDevices(MainWindow &w, std::initializer_list<int> tick)
    {
        QStringList names, ips, macs, models, types, versions;
        int receivers = 0;
        for (int i = 0; i < int(std::size(DEVICES)); ++i) {
            names << DEVICES[i].name;
            ips << DEVICES[i].ip;
            macs << macOf(i);
            models << DEVICES[i].model;
            types << (DEVICES[i].receiver ? "Receiver" : "Transmitter");
            versions << "V2.3.0_r4120";
            receivers += DEVICES[i].receiver ? 1 : 0;
        }
        w.retSearchAllDevSlot(receivers, names.size(), names, ips, macs, models, types, versions);
        for (int index : tick)
            w.devicesModel->item(index, 7)->setCheckState(Qt::Checked);
    }

    // Runs the batch until the window unlocks; the version updates it asked for.
    std::map<std::string, std::string> runBatch(MainWindow &w, ModalBoxes &boxes, QSignalSpy &versions)
    {
        boxes.answer(QStringLiteral("Information"), QString(), QMessageBox::Ok);
        w.ui->toolButtonSelectUpgrade->setEnabled(true);
        w.ui->toolButtonSelectUpgrade->click();
        EXPECT_EQ(w.upgradeInProgress, 1);
        EXPECT_FALSE(w.ui->toolButtonSelectUpgrade->isEnabled());
        EXPECT_FALSE(w.ui->tabWidget->isTabEnabled(w.ui->tabWidget->indexOf(w.ui->ContrPanTab)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.upgradeInProgress == 0; }, 180000));
        EXPECT_TRUE(w.ui->toolButtonSelectUpgrade->isEnabled());
        EXPECT_TRUE(w.ui->tabWidget->isTabEnabled(w.ui->tabWidget->indexOf(w.ui->ContrPanTab)));
        std::map<std::string, std::string> updated;
        for (const QList<QVariant> &call : versions)
            updated[call[1].toString().toStdString() + " " + call[0].toString().toStdString()] =
                call[2].toString().toStdString();
        return updated;
    }
};

TEST_F(upgrade_manager, tickedUnitsUpgradedAtOnceEachRowWithItsResult)
{
    MainWindow w;
    listDevices(w, {0, 1, 2, 3, 4, 5});
    ModalBoxes boxes;
    QSignalSpy versions(&w, &MainWindow::updateSwVersion);
    std::map<std::string, std::string> updated = runBatch(w, boxes, versions);

    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Upgrade process finished."));
    // Upgraded; no package of its brand (9); upgraded; upgraded (first
    // generation); never back (2); upgraded: the workers ask no permission.
    const int expected[] = {0, 9, 0, 0, 2, 0, 0};
    for (int i = 0; i < int(std::size(DEVICES)); ++i)
        EXPECT_EQ(UpgradeProgressTable[i].upgradeCode, expected[i]) << DEVICES[i].name;
    EXPECT_EQ(UpgradeProgressTable[0].progressText, QStringLiteral("90"));
    const std::map<std::string, std::string> expectedVersions = {
        {"198.18.0.81 rx", NEW_VERSION}, {"198.18.0.80 tx", NEW_VERSION},
        {"198.18.0.82 tx", NEW_VERSION}, {"198.18.0.84 tx", NEW_VERSION}};
    EXPECT_EQ(updated, expectedVersions);
}

TEST_F(upgrade_manager, simulationSendsEveryPackageToTheTestHostAndWritesNoVersion)
{
    vosttest::writeFile("/usr/local/simulation_mode", std::string("sim_ip=") + SIM_HOST +
                                                          "\nsim_uName=root\nsim_password=secret-word\n"
                                                          "sim_target_path=/tmp/VX.X.X_rXXXX.run\n");
    MainWindow w;
    listDevices(w, {0, 2});
    ModalBoxes boxes;
    QSignalSpy versions(&w, &MainWindow::updateSwVersion);
    debugLines.clear();
    QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    std::map<std::string, std::string> updated = runBatch(w, boxes, versions);
    qInstallMessageHandler(previous);

    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Upgrade process finished. (simulation)"));
    EXPECT_EQ(UpgradeProgressTable[0].upgradeCode, 0);
    EXPECT_EQ(UpgradeProgressTable[2].upgradeCode, 0);
    // Nothing was installed anywhere: no version reaches the database.
    EXPECT_TRUE(updated.empty());
    EXPECT_TRUE(debugLines.filter(QStringLiteral("sim_ip: \"198.18.0.86\"")).size() == 1) << debugLines.join("\n").toStdString();
    EXPECT_TRUE(debugLines.filter(QStringLiteral("secret-word")).isEmpty());
    EXPECT_EQ(debugLines.filter(QStringLiteral("Total Upgrade time: ")).size(), 1);
}

} // namespace
