// The remote upgrade's checks that need no unit: rows beyond the progress
// table are refused, the window is locked by tab page, whatever tabs the
// user has, successive batches each end with their own last result, and
// each worker result is shown by its Status code.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "device_tables.h"
#include "modal_boxes.h"

#include "testsupport/isolation.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

void listTransmitters(MainWindow &w, int count)
{
    QStringList names, ips, macs, models, types, versions;
    for (int i = 0; i < count; ++i) {
        names << QStringLiteral("tx%1").arg(i);
        ips << QStringLiteral("198.18.1.%1").arg(i % 250 + 1);
        macs << QStringLiteral("02:00:00:00:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
        models << "740-015";
        types << "Transmitter";
        versions << "V2.3.0_r4120";
    }
    w.retSearchAllDevSlot(0, count, names, ips, macs, models, types, versions);
}

class upgrade_manager_checks : public testing::Test {
protected:
    void SetUp() override
    {
        for (UpgradeProgressRow &row : UpgradeProgressTable)
            row = UpgradeProgressRow();
    }
};

TEST_F(upgrade_manager_checks, rowBeyondTheProgressTableIsRefused)
{
    MainWindow w;
    // The table lists 250 devices at most; a row past them has no entry.
    listTransmitters(w, UPGRADE_PROGRESS_ROWS + 1);
    ASSERT_EQ(w.devicesModel->rowCount(), UPGRADE_PROGRESS_ROWS);
    QList<QStandardItem *> extra;
    for (const char *text : {"tx", "extra", "198.18.1.9", "", "Transmitter", "V2", "", "", "740-015",
                             "02:00:00:00:09:09"})
        extra << new QStandardItem(QString::fromLatin1(text));
    extra[7]->setCheckable(true);
    extra[7]->setCheckState(Qt::Checked);
    w.devicesModel->appendRow(extra);
    w.startDeviceUpgrade(QStringLiteral("Selected"));
    EXPECT_EQ(w.upgradeInProgress, 0);
    EXPECT_TRUE(w.ui->toolButtonSelectUpgrade->isEnabled());
    for (const UpgradeProgressRow &row : UpgradeProgressTable)
        EXPECT_EQ(row.upgradeCode, 0);
}

TEST_F(upgrade_manager_checks, lockFindsTheTabsByTheirPagesAndEndsWithTheLastResult)
{
    MainWindow w;
    // A user without the Users tab: the tabs after it move down.
    w.ui->tabWidget->removeTab(w.ui->tabWidget->indexOf(w.ui->UsersTab));
    if (w.ui->tabWidget->indexOf(w.ui->ManagerTab) < 0)
        w.ui->tabWidget->addTab(w.ui->ManagerTab, QStringLiteral("Devices"));
    listTransmitters(w, 2);
    // No package in the store: the worker answers "no file" without a unit.
    w.devicesModel->item(1, 7)->setCheckState(Qt::PartiallyChecked);
    w.devicesModel->item(0, 7)->setCheckState(Qt::Checked);
    ModalBoxes boxes;
    w.startDeviceUpgrade(QStringLiteral("Selected"));
    ASSERT_EQ(w.upgradeInProgress, 1);
    QTabWidget *tabs = w.ui->tabWidget;
    EXPECT_FALSE(tabs->isTabEnabled(tabs->indexOf(w.ui->ContrPanTab)));
    EXPECT_FALSE(tabs->isTabEnabled(tabs->indexOf(w.ui->SysInfoTab)));
    EXPECT_TRUE(tabs->isTabEnabled(tabs->indexOf(w.ui->ManagerTab)));
    EXPECT_FALSE(w.ui->toolButtonEditDev->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return w.upgradeInProgress == 0; }, 30000));
    EXPECT_EQ(UpgradeProgressTable[0].upgradeCode, 9);  // failed: no file
    EXPECT_EQ(UpgradeProgressTable[1].upgradeCode, 0);  // partly ticked: not taken
    EXPECT_TRUE(tabs->isTabEnabled(tabs->indexOf(w.ui->ContrPanTab)));
    EXPECT_TRUE(tabs->isTabEnabled(tabs->indexOf(w.ui->ManagerTab)));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Upgrade process finished."));
}

// Ticks exactly `rows`, runs a batch and waits for the window to unlock.
void runBatch(MainWindow &w, std::initializer_list<int> rows)
{
    for (int row = 0; row < w.devicesModel->rowCount(); ++row)
        w.devicesModel->item(row, 7)->setCheckState(Qt::Unchecked);
    for (int row : rows)
        w.devicesModel->item(row, 7)->setCheckState(Qt::Checked);
    w.startDeviceUpgrade(QStringLiteral("Selected"));
    EXPECT_EQ(w.upgradeInProgress, rows.size() > 0 ? 1 : 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.upgradeInProgress == 0; }, 30000));
}

TEST_F(upgrade_manager_checks, successiveBatchesEachEndWithTheirOwnLastResult)
{
    MainWindow w;
    listTransmitters(w, 5);
    ModalBoxes boxes;
    // Nothing ticked: nothing starts or locks, nothing is said.
    runBatch(w, {});
    QTest::qWait(200);
    EXPECT_TRUE(w.ui->toolButtonSelectUpgrade->isEnabled());
    EXPECT_TRUE(boxes.seen.isEmpty());

    // No package in the store: each worker answers "no file" at once.
    runBatch(w, {0, 1});
    ASSERT_EQ(boxes.seen.size(), 1);

    // The second batch counts on from the first. Simulated, with a first
    // settings line that has no "=": the workers get no address.
    QProcess generator;
    generator.start(QStringLiteral(MAKE_TEST_PACKAGE), {QStringLiteral("/usr/local/TX_QEX_V2.4.0_r5000.run")});
    ASSERT_TRUE(generator.waitForFinished(20000));
    ASSERT_EQ(generator.exitCode(), 0);
    vosttest::writeFile("/usr/local/simulation_mode", "sim_ip\nsim_uName=root\nsim_password=x\nsim_target_path=/tmp/t.run\n");
    runBatch(w, {2, 3, 4});
    ASSERT_EQ(boxes.seen.size(), 2);
    EXPECT_EQ(boxes.seen[1].text, QStringLiteral("Upgrade process finished. (simulation)"));
    EXPECT_TRUE(w.ui->toolButtonSelectUpgrade->isEnabled());
    const int expected[] = {9, 9, 2, 2, 2}; // no file; upgrade failed (no address)
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(UpgradeProgressTable[row].upgradeCode, expected[row]) << row;
}

TEST_F(upgrade_manager_checks, eachWorkerResultIsShownByItsStatusCode)
{
    MainWindow w;
    listTransmitters(w, 1);
    QSignalSpy versions(&w, &MainWindow::updateSwVersion);
    const std::pair<int, int> results[] = {{0, 0},   {7, 4},   {22, 5},  {21, 6}, {23, 7}, {20, 8}, {14, 9},
                                           {9, 10},  {10, 10}, {11, 10}, {12, 10}, {13, 10}, {19, 11}, {24, 12},
                                           {1, 2},   {3, 2},   {27, 2}};
    for (const auto &[result, code] : results) {
        w.upgradeStatus("198.18.1.1", result, 0, "tx", "V2.4.0_r5000", "02:00:00:00:00:00");
        EXPECT_EQ(UpgradeProgressTable[0].upgradeCode, code) << result;
    }
    // Only a success writes the new version.
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(versions[0], (QList<QVariant>{"tx", "198.18.1.1", "V2.4.0_r5000"}));
}

} // namespace
