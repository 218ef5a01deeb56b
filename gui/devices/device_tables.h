// What the Devices tab keeps beside its tables: the upgrade result of every
// listed device and the appliance picked in the discovery table.
#pragma once

#include <QString>

// One listed device's audit state and the result of its last upgrade.
struct UpgradeProgressRow {
    int auditState = 0;    // 0 offline, 1 online, 2 upgrading
    int upgradeCode = 0;   // result of the device's upgrade; 1 while it runs
    QString progressText;  // last progress percentage of a running upgrade
};

// Devices the all-devices table lists at most; the database object's later
// entries are not shown.
constexpr int UPGRADE_PROGRESS_ROWS = 250;

// Indexed by the device's place in the device list the table was built from
// (MainWindow::deviceIndexOfRow), so sorting the view never hands one
// device's result to another. Whole run of the program; GUI thread only.
extern UpgradeProgressRow UpgradeProgressTable[UPGRADE_PROGRESS_ROWS];

// The appliance selected in the discovery table, as its row shows it.
struct SelectedAppliance {
    QString name;
    QString mac;
    QString ipAddr;
    QString netMask;
    QString defGW;
    QString index;
    QString managedState;
    QString model;
    QString serial;
    QString swVersion;
    QString DNS1;
    QString DNS2;
};
