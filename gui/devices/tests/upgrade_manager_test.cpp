// The remote upgrade's checks that need no unit: rows beyond the progress
// table are refused, and the window is locked by tab page, whatever tabs
// the user has.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "device_tables.h"
#include "modal_boxes.h"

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

} // namespace
