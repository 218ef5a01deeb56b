// The all-devices table with its Status column, the discovery table with its
// filters, and the add device dialog's checks, on Qt's offscreen platform
// with the discovery library's tables filled by hand.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "add_device.h"
#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "database_files.h"
#include "mac_address.h"
#include "modal_boxes.h"
#include "xmldata.h"
#include "xmlinterface.h"
#include "unit_facts.h"
#include "private_eth0.h"
#include "progress_window.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QScreen>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QPointer>
#include <QProgressDialog>
#include <QTableView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

using namespace discovery_mgr;

namespace {

// Builds a discovery record by hand. The MAC text must be one parseMacAddress accepts, because the
// optional is dereferenced without a check. Fields not set here, mgrMAC among them, keep the value
// from the empty braces, so a test that needs a manager copies its MAC in afterwards.
DiscoveryData appliance(const QString &mac, const char *ip, int state, const char *model = "740-013")
{
    DiscoveryData d {};
    std::optional<MacAddress> bytes = parseMacAddress(mac);
    std::copy(bytes->begin(), bytes->end(), d.deviceMAC);
    // inet_addr returns network byte order, so the three address fields hold the bytes in the
    // order they are written in the text.
    d.deviceIPAddress = inet_addr(ip);
    d.netmask = inet_addr("255.255.255.0");
    d.gateway = inet_addr("198.18.0.1");
    d.state = static_cast<uint16_t>(state);
    // Reads the two halves as decimal numbers, leading zero or not: 740-013 gives model[0] = 740
    // and model[1] = 13.
    std::sscanf(model, "%hu-%hu", &d.model[0], &d.model[1]);
    // Major 2, minor 3 and build 4120; element 2 keeps its zero, which makes this the same version
    // as the text V2.3.0_r4120 that listDevices hands out.
    d.softwareVersion[0] = 2;
    d.softwareVersion[1] = 3;
    d.softwareVersion[3] = 4120;
    // Copies as many bytes as the field holds, not as many as the text has, so the literal must be
    // at least as long as serialNo.
    std::memcpy(d.serialNo, "SN-0000000001", sizeof d.serialNo);
    return d;
}

// Feeds the all-devices table the way a finished search does, through retSearchAllDevSlot with
// parallel lists. The first `receivers` names become receivers and the rest transmitters. macs
// must have one entry for each name, since nothing here pads or checks it.
void listDevices(MainWindow &w, const QStringList &names, const QStringList &macs, int receivers)
{
    QStringList ips, models, types, versions;
    for (int i = 0; i < names.size(); ++i) {
        // Last octets count up from 100, so the first device ends in 100 and the third in 102.
        // With 260 names the text goes up to 359, which is no real address but still serves as
        // cell text.
        ips << QString("198.18.0.%1").arg(100 + i);
        models << "740-013";
        types << (i < receivers ? "Receiver" : "Transmitter");
        versions << "V2.3.0_r4120";
    }
    w.retSearchAllDevSlot(receivers, names.size(), names, ips, macs, models, types, versions);
}

// Finds the row by the name in column 1 rather than by position, so it still works after the model
// has been sorted. With equal names the first row wins.
QString statusOf(MainWindow &w, const QString &name)
{
    for (int row = 0; row < w.devicesModel->rowCount(); ++row) {
        if (w.devicesModel->item(row, 1)->text() == name)
            return w.devicesModel->item(row, 6)->text();
    }
    // A marker text and not an empty string, because an empty Status is a valid result for some
    // devices and must not be confused with a missing row.
    return "<no row>";
}

// The audit, discovery and upgrade tables are globals that outlive a test and its window. Clearing
// them before each test keeps records of an earlier one from showing up as statuses or rows in the
// next.
class DeviceTables : public testing::Test {
protected:
    void SetUp() override
    {
        discovery_ds_initApplianceRecords();
        discovery_audit_ds_initApplianceRecords();
        // Assigning a default row resets the code and the percentage text together, so no half of
        // an old result remains.
        for (UpgradeProgressRow &row : UpgradeProgressTable)
            row = UpgradeProgressRow();
    }
};

TEST_F(DeviceTables, StatusFollowsTheAuditTableAndEachDevicesUpgradeEvenWhenSorted)
{
    MainWindow w;
    // Names, MACs, audit records and upgrade rows are tied together by position here: device "c"
    // is index 2 in all of them. The sixth MAC gets neither an audit record nor an upgrade row.
    const QStringList macs = {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03", "02:00:00:00:00:04",
                              "02:00:00:00:00:05", "02:00:00:00:00:06"};
    // Audit states by device: online, offline, upgrading (three results), and
    // one device nothing audits.
    const int audit[] = {1, 0, 2, 2, 2};
    // The five records share one IP address on purpose of the fixture data, so the address cannot
    // tell these devices apart when a status is looked up.
    for (int i = 0; i < 5; ++i)
        discovery_audit_ds_insertApplianceRecord(i, appliance(macs[i], "198.18.0.100", DISCOVERY_STATE_MANAGED),
                                                 audit[i]);
    listDevices(w, {"a", "b", "c", "d", "e", "f"}, macs, 2);
    // The second value is the result code and the third the percentage. Code 1 with "60" must read
    // "Upgrading 60%", code 12 has a fixed text, and code 13 is past the known codes and leaves
    // the cell empty. All three devices are in audit state 2.
    UpgradeProgressTable[2] = {0, 1, "60"};
    UpgradeProgressTable[3] = {0, 12, ""};
    UpgradeProgressTable[4] = {0, 13, ""};
    w.status_timer_update();

    const std::pair<const char *, const char *> expected[] = {
        {"a", "Online"}, {"b", "Offline"}, {"c", "Upgrading 60%"}, {"d", "Upgrade not required"}, {"e", ""},
        // No audit record: not claimed to be online.
        {"f", "Unknown"}};
    for (const auto &[name, status] : expected)
        EXPECT_EQ(statusOf(w, name), status) << name;
    // Every status but the unknown one carries its picture.
    for (int row = 0; row < 4; ++row)
        EXPECT_FALSE(w.devicesModel->item(row, 6)->icon().availableSizes().isEmpty()) << row;
    // Row 5 is "f", the device without an audit record. Row 4 is in neither icon check: its code
    // 13 has no picture either, which the test of all result codes covers.
    EXPECT_TRUE(w.devicesModel->item(5, 6)->icon().isNull());
    EXPECT_EQ(w.devicesModel->item(0, 0)->text(), "rx");
    EXPECT_EQ(w.devicesModel->item(2, 0)->text(), "tx");
    EXPECT_EQ(w.devicesModel->item(2, 4)->text(), "Transmitter");

    // Sorted the other way round, every device keeps its own result.
    w.devicesModel->sort(1, Qt::DescendingOrder);
    // Guards the row numbers used below. Descending by name gives f, e, d, c, b, a, so "c" must
    // now stand in row 3.
    ASSERT_EQ(w.devicesModel->item(0, 1)->text(), "f");
    w.status_timer_update();
    for (const auto &[name, status] : expected)
        EXPECT_EQ(statusOf(w, name), status) << name << " after sorting";
    // Rows and device indexes differ after the sort. Row 3 has to map back to index 2, the place
    // of "c" in the search result; using the row number itself would write the progress to "d".
    w.setUpgradeProgress("80", w.deviceIndexOfRow(3)); // row 3 now shows "c"
    w.status_timer_update();
    EXPECT_EQ(statusOf(w, "c"), "Upgrading 80%");
}

TEST_F(DeviceTables, RowsCarryTheListedFactsAndEveryUpgradeResultHasItsText)
{
    MainWindow w;
    // The first model text ends in a newline and the first version has a build suffix. Both are
    // there to show what the table does with such input.
    w.retSearchAllDevSlot(1, 2, {"r", "t"}, {"198.18.0.7", "198.18.0.8"}, {"02:00:00:00:00:01", "02:00:00:00:00:02"},
                          {"740-012\n", "740-011"}, {"Receiver", "Transmitter"}, {"V1.3.1_r1234", "V2.0.0"});
    QStandardItemModel *model = w.devicesModel;
    const QStringList headers = {"Device Type", "Name", "IP Address", "Device", "Type", "Software Version",
                                 "Status", "Select", "Model_No", "MAC Address"};
    ASSERT_EQ(model->columnCount(), headers.size());
    for (int column = 0; column < headers.size(); ++column)
        EXPECT_EQ(model->horizontalHeaderItem(column)->text(), headers[column]) << column;
    // The Device name is found in spite of the newline, while the Model_No column keeps the text
    // exactly as it came. V1.3.1_r1234 loses its build suffix in the version column; V2.0.0, which
    // has none, is shown unchanged.
    const QStringList rows[] = {
        {"rx", "r", "198.18.0.7", "QEX1002-R", "Receiver", "V1.3.1", "", "", "740-012\n", "02:00:00:00:00:01"},
        {"tx", "t", "198.18.0.8", "QEX1000-T", "Transmitter", "V2.0.0", "", "", "740-011", "02:00:00:00:00:02"},
    };
    ASSERT_EQ(model->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < headers.size(); ++column) {
            if (column == 6)
                continue; // the status refresh fills it
            EXPECT_EQ(model->item(row, column)->text(), rows[row][column]) << row << "," << column;
        }
        // Column 7 has no text, just a check box, and a fresh list starts with nothing selected.
        EXPECT_TRUE(model->item(row, 7)->isCheckable());
        EXPECT_EQ(model->item(row, 7)->checkState(), Qt::Unchecked);
    }

    // Every upgrade result code of a device in audit state 2.
    discovery_audit_ds_insertApplianceRecord(0, appliance("02:00:00:00:00:01", "198.18.0.7", DISCOVERY_STATE_MANAGED),
                                             2);
    // The position in this array is the result code, so the order matters and there must be one
    // text for each code from 0 to 13. The last, empty entry stands for a code without a text.
    const char *const texts[] = {"Upgrade Successful",
                                 "Upgrading 40%",
                                 "Upgrade failed",
                                 "Upgrade failed:\nUnreachable",
                                 "Upgrade failed:\nSoftware not updated",
                                 "Upgrade Canceled:\nIncompatible type",
                                 "Upgrade Canceled:\nInvalid upgrade file",
                                 "Upgrade Canceled:\nUpgrade package not present",
                                 "Upgrade failed:\nCompatibility",
                                 "Upgrade failed:\nNo file",
                                 "Upgrade failed:\nFile error",
                                 "Upgrade failed:\nError retrieving info",
                                 "Upgrade not required",
                                 ""};
    for (int code = 0; code <= 13; ++code) {
        // Each pass passes the percentage "40", but just code 1 may show it. Any other text
        // containing it would fail the comparison.
        UpgradeProgressTable[0] = {0, code, "40"};
        w.status_timer_update();
        EXPECT_EQ(model->item(0, 6)->text(), texts[code]) << code;
        // Success and a running upgrade show the connected picture, the
        // other results the upgrading one, an unknown code none.
        const QIcon icon = model->item(0, 6)->icon();
        // An unknown code must also remove the picture left by code 12 in the pass before, not
        // just the text.
        if (code == 13) {
            EXPECT_TRUE(icon.isNull());
            continue;
        }
        const QIcon expected(code <= 1 ? ":/icons/icons/connected.png" : ":/icons/icons/upgrading.png");
        // QIcon has no comparison of its own, so both icons are rendered at the same size and
        // their pixels compared.
        EXPECT_EQ(icon.pixmap(16).toImage(), expected.pixmap(16).toImage()) << code;
        // Two missing pictures would both render as null images and compare equal above; this
        // check makes sure that a picture was really loaded.
        EXPECT_FALSE(icon.pixmap(16).isNull()) << code;
    }
}

TEST_F(DeviceTables, TheTableListsAtMost250DevicesAndReleasesTheOldModel)
{
    MainWindow w;
    QStringList names, macs;
    for (int i = 0; i < 260; ++i) {
        names << QString("unit%1").arg(i);
        // Splits the counter over the last two octets in two-digit hex so that each MAC is unique:
        // 255 ends in 00:ff, 256 in 01:00 and 259 in 01:03.
        macs << QString("02:00:00:00:%1:%2").arg(i / 256, 2, 16, QChar('0')).arg(i % 256, 2, 16, QChar('0'));
    }
    listDevices(w, names, macs, 100);
    // A QPointer turns null when its object is destroyed, which lets the test see whether the
    // replaced model is really freed.
    QPointer<QStandardItemModel> first = w.devicesModel;
    EXPECT_EQ(w.devicesModel->rowCount(), 250);
    // Row 249 is the last one of the 250 kept. The row after it is outside the table and yields
    // -1, not an index into the ten devices that were cut off.
    EXPECT_EQ(w.deviceIndexOfRow(249), 249);
    EXPECT_EQ(w.deviceIndexOfRow(250), -1);

    // An empty search result still builds a new model with all ten headers. The status refresh
    // after it has to cope with a table without rows.
    listDevices(w, {}, {}, 0);
    EXPECT_EQ(w.devicesModel->rowCount(), 0);
    EXPECT_EQ(w.devicesModel->columnCount(), 10);
    w.status_timer_update();
    // Deferred deletions are normally carried out by the running event loop, which this test does
    // not enter. They have to be delivered explicitly before the pointer can be checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

TEST_F(DeviceTables, AddressTestComparesWholeTextsAndMacTextsAreStrict)
{
    MainWindow w;
    listDevices(w, {"a"}, {"02:00:00:00:00:01"}, 1);
    // The return value reads backwards: -1 means the address is in the table and 0 that it is
    // free. The listed device ends in 100, so 10, a prefix of it, and 1000, which has it as a
    // prefix, must both count as free.
    EXPECT_EQ(w.isIpInDeviceTable("198.18.0.100"), -1);
    EXPECT_EQ(w.isIpInDeviceTable("198.18.0.10"), 0);
    EXPECT_EQ(w.isIpInDeviceTable("198.18.0.1000"), 0);

    const struct {
        const char *text;
        int result;
    } cases[] = {{"00:1A:0b:ff:2:3", 0}, {"00:1A:0B:FF:02", -1},     {"", -1},
                 {"zz:1A:0B:FF:02:03", -1}, {"001:1A:0B:FF:02:03", -1}, {"00:1A:0B:FF:02:03:04", -1}};
    for (const auto &c : cases) {
        unsigned char mac[6] = {};
        EXPECT_EQ(w.macStringToBytes(mac, c.text), c.result) << c.text;
        if (c.result == 0) {
            const unsigned char expected[6] = {0x00, 0x1a, 0x0b, 0xff, 0x02, 0x03};
            EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
        }
    }
}

TEST_F(DeviceTables, DiscoveryTableShowsStatesAndFiltersRows)
{
    MainWindow w;
    // Empty when the machine has no eth0. The checks that need a record managed by this unit are
    // then skipped, while the rest of the test still runs.
    const QString local = localMacAddress().toLower();
    const QString other = "02:99:00:00:00:99";
    // index: MAC, state, manager
    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY,
                                          appliance("02:00:00:00:00:10", "198.18.0.10", DISCOVERY_STATE_DISCOVERED));
    discovery_ds_configureApplianceRecord(1, DISCOVERY_DS_NEW_ENTRY,
                                          appliance("02:00:00:00:00:11", "198.18.0.11", DISCOVERY_STATE_CONFIGURING));
    discovery_ds_configureApplianceRecord(2, DISCOVERY_DS_NEW_ENTRY,
                                          appliance("02:00:00:00:00:12", "198.18.0.12", DISCOVERY_STATE_CONFIGURED));
    discovery_ds_configureApplianceRecord(3, DISCOVERY_DS_NEW_ENTRY, appliance("02:00:00:00:00:13", "198.18.0.13",
                                                                               DISCOVERY_STATE_CONFIG_FAILED));
    DiscoveryData managedOther = appliance("02:00:00:00:00:14", "198.18.0.14", DISCOVERY_STATE_MANAGED);
    // The optional is a temporary that lives until the end of the full statement, so the pointer
    // into it is still valid while the six bytes are copied.
    std::copy_n(parseMacAddress(other)->data(), 6, managedOther.mgrMAC);
    // Index 4 is left out, which puts an empty record between filled ones.
    discovery_ds_configureApplianceRecord(5, DISCOVERY_DS_NEW_ENTRY, managedOther);
    const bool haveEth0 = !local.isEmpty();
    if (haveEth0) {
        for (int index : {6, 7}) {
            // Index plus 10 is written in decimal into the last octet, giving 16 and 17. Both
            // records carry this unit's MAC as manager; the one at index 6 is replaced further
            // down.
            DiscoveryData mine = appliance(QString("02:00:00:00:00:%1").arg(index + 10), "198.18.0.16",
                                           DISCOVERY_STATE_MANAGED);
            std::copy_n(parseMacAddress(local)->data(), 6, mine.mgrMAC);
            discovery_ds_configureApplianceRecord(index, DISCOVERY_DS_NEW_ENTRY, mine);
        }
    }
    // Unit 16 is stored, with its MAC in upper case; unit 17 is not.
    listDevices(w, {"stored"}, {"02:00:00:00:00:1A"}, 1);
    // Replaces the record at index 6 with one whose MAC ends in 1a, the same address as the stored
    // device apart from its case. Without an eth0 this is what stays there, with no manager filled
    // in.
    discovery_ds_configureApplianceRecord(6, DISCOVERY_DS_NEW_ENTRY, appliance("02:00:00:00:00:1a", "198.18.0.16",
                                                                               DISCOVERY_STATE_MANAGED));
    if (haveEth0) {
        // The same record once more, now with this unit as its manager. Being stored and managed
        // from here is what makes row 6 "Managed", while row 7 has the manager but no stored
        // device.
        DiscoveryData mine = appliance("02:00:00:00:00:1a", "198.18.0.16", DISCOVERY_STATE_MANAGED);
        std::copy_n(parseMacAddress(local)->data(), 6, mine.mgrMAC);
        discovery_ds_configureApplianceRecord(6, DISCOVERY_DS_NEW_ENTRY, mine);
    }

    w.ui->toolButtonDiscoverAll->click();
    // The discovery runs behind a progress window: while it is up inputAccepted is 0, and the
    // click returns before the work is finished.
    ASSERT_TRUE(w.applianceProgress);
    EXPECT_EQ(w.applianceProgress->windowTitle(), "Discovery");
    EXPECT_EQ(inputAccepted, 0);
    // The window pointer going back to null marks the end of the discovery. The table and
    // inputAccepted are read after that and a short further turn of the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.applianceProgress == nullptr; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(inputAccepted, 1);
    EXPECT_EQ(w.ui->stackedWidgetManage->currentIndex(), 1);
    QTableView *view = w.ui->tableViewDiscovery;
    QStandardItemModel *model = w.discoveryModel;
    ASSERT_TRUE(model);
    EXPECT_EQ(model->columnCount(), 14);
    EXPECT_EQ(model->item(0, 1)->text(), "02:00:00:00:00:10");
    EXPECT_EQ(model->item(0, 2)->text(), "198.18.0.10");
    // The record was built with a model and a version, yet this table shows zeros for both after a
    // DISCOVERY_DS_NEW_ENTRY.
    EXPECT_EQ(model->item(0, 13)->text(), "000-000-000");
    EXPECT_EQ(model->item(0, 10)->text(), "V0.0.0_r0");
    // Discovered and Configured units both read "Unmanaged"; the record state alone does not make
    // a unit managed until it is MANAGED.
    const char *states[] = {"Unmanaged", "Configuring", "Unmanaged", "Config Failed"};
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(model->item(row, 8)->text(), states[row]) << row;
    EXPECT_EQ(model->item(5, 8)->text(), "Managed Other");
    if (haveEth0) {
        EXPECT_EQ(model->item(6, 8)->text(), "Managed");   // listed, MAC case aside
        EXPECT_EQ(model->item(7, 8)->text(), "Orphaned");  // not listed
    }
    // Index 4 is empty: its row is neither filled nor hidden.
    EXPECT_FALSE(view->isRowHidden(4));

    // The expected rows for each combination of the two boxes. Rows 1 (Configuring) and 3 (Config
    // Failed) are in none of the lists, so they stay hidden even with both boxes checked.
    const struct {
        bool managed, unmanaged;
        std::vector<int> shown;
    } filters[] = {{true, true, {0, 2, 5, 6}}, {false, true, {0, 2}}, {true, false, {5, 6}}, {false, false, {}}};
    for (const auto &f : filters) {
        w.ui->checkBoxShowManaged->setChecked(f.managed);
        w.ui->checkBoxShowUnmanaged->setChecked(f.unmanaged);
        // Row 4 is left out because it is empty, and row 7 because it is filled just on a machine
        // with an eth0.
        for (int row : {0, 1, 2, 3, 5, 6}) {
            const bool shown = std::find(f.shown.begin(), f.shown.end(), row) != f.shown.end();
            EXPECT_EQ(!view->isRowHidden(row), shown) << "row " << row << " managed " << f.managed
                                                      << " unmanaged " << f.unmanaged;
        }
    }
}

// The outcome of a configure request is read at the fixed time, and later
// while the appliance still reads Configuring, until the bound: a unit that
// answers after the fixed read is reported configured, one that never does
// is reported failed. The bar starts near its end: the ticks before it are
// the fixed time, which the test need not sit through.
TEST_F(DeviceTables, AConfigureOutcomeWaitsWhileTheApplianceIsStillConfiguringWithinItsBound)
{
    const QString configured = "Appliance configured successfully.";
    const QString failed = "Error, Failed to configure appliance.";
    // One row for each way a configure request can end. stateAtTheFixedRead is the state the
    // record is put in before the window opens, and box is the text the user must get.
    const struct {
        const char *what;
        int stateAtTheFixedRead;
        int ticksLaterConfigured;  // 0: never
        QString box;
    } cases[] = {
        {"answered before the fixed read", DISCOVERY_STATE_CONFIGURED, 0, configured},
        {"given up by the manager before it", DISCOVERY_STATE_CONFIG_FAILED, 0, failed},
        {"answered after it", DISCOVERY_STATE_CONFIGURING, 10, configured},
        {"never answered", DISCOVERY_STATE_CONFIGURING, 0, failed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture clears the tables once for the whole test, so each case has to start from
        // empty records itself.
        discovery_ds_initApplianceRecords();
        MainWindow w;
        // The bound is set to three seconds, well below the ten seconds the test is ready to wait
        // for the message.
        w.configureResultLimitMs = 3000;
        const DiscoveryData unit = appliance("02:00:00:00:00:30", "198.18.0.30", DISCOVERY_STATE_DISCOVERED);
        discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY, unit);
        // The request event is what moves the record to Configuring. Cases that expect this state
        // at the fixed read send nothing more; the other two send the event for success or failure
        // right after it.
        discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_ADDRESS_REQUESTED, unit);
        if (c.stateAtTheFixedRead == DISCOVERY_STATE_CONFIGURED)
            discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_SET_ANSWERED, unit);
        else if (c.stateAtTheFixedRead == DISCOVERY_STATE_CONFIG_FAILED)
            discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_CONFIG_FAILED, unit);
        // The window takes the unit to configure from currentAppliance, so its MAC and index must
        // name the record filled above. The index is text, and the address is the new one,
        // different from the unit's present one.
        w.currentAppliance.mac = "02:00:00:00:00:30";
        w.currentAppliance.index = "0";
        w.currentAppliance.ipAddr = "198.18.0.31";
        w.currentAppliance.netMask = "255.255.255.0";
        w.currentAppliance.defGW = "198.18.0.1";
        ModalBoxes boxes;
        w.showApplyNetworkProgress();
        ASSERT_TRUE(w.applianceProgress);
        // Starts the bar at 95, leaving three steps to 98, the value at which the outcome is read
        // and the bar waits.
        setProgressWindowValue(w.applianceProgress, 95);
        QSignalSpy ticks(w.progressTimer, &QTimer::timeout);
        // In the cases that are already decided the window may close before the bar is seen at 98,
        // so a vanished window ends the wait too.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.applianceProgress || w.applianceProgress->value() == 98; }, 5000));
        if (c.stateAtTheFixedRead == DISCOVERY_STATE_CONFIGURING) {
            // Past the fixed read, the window waits.
            const int atTheFixedRead = ticks.count();
            // For the late answer this lets ten more timer ticks pass. For the unit that does not
            // answer the count is 0, so the condition holds at once and the long wait is the one
            // for the message below.
            ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= atTheFixedRead + c.ticksLaterConfigured ||
                                                     !w.applianceProgress; },
                                        5000));
            if (c.ticksLaterConfigured > 0) {
                // After ten ticks the window must still be up, still at 98 and without any
                // message. The answer is put into the record just then, so a success reported
                // later can come from nothing but a repeated read.
                ASSERT_TRUE(w.applianceProgress);
                EXPECT_EQ(w.applianceProgress->value(), 98);
                EXPECT_TRUE(boxes.seen.isEmpty());
                discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_SET_ANSWERED, unit);
            }
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 10000));
        EXPECT_EQ(boxes.seen[0].text, c.box);
        EXPECT_EQ(w.applianceProgress, nullptr);
        // Never judged before the bound while the unit was Configuring.
        if (c.stateAtTheFixedRead == DISCOVERY_STATE_CONFIGURING && c.ticksLaterConfigured == 0) {
            // Measured from the start of the request: a failure reported before the 3000 ms are
            // over would show up as a smaller value.
            EXPECT_GE(w.applianceConfigureTime.elapsed(), w.configureResultLimitMs);
        }
    }
}

TEST_F(DeviceTables, ManageRefusesManagedAppliancesAndMovesTheSelectionOnWrapping)
{
    MainWindow w;
    DiscoveryData other = appliance("02:00:00:00:00:20", "198.18.0.20", DISCOVERY_STATE_MANAGED);
    // A manager MAC other than this unit's own, so the appliance counts as managed elsewhere.
    std::copy_n(parseMacAddress("02:99:00:00:00:99")->data(), 6, other.mgrMAC);
    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY, other);
    discovery_ds_configureApplianceRecord(1, DISCOVERY_DS_NEW_ENTRY,
                                          appliance("02:00:00:00:00:21", "198.18.0.21", DISCOVERY_STATE_DISCOVERED));
    discovery_ds_configureApplianceRecord(2, DISCOVERY_DS_NEW_ENTRY,
                                          appliance("02:00:00:00:00:22", "198.18.0.22", DISCOVERY_STATE_CONFIG_FAILED));
    w.ui->toolButtonDiscoverAll->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.applianceProgress == nullptr; }, 10000));
    QTableView *view = w.ui->tableViewDiscovery;
    ASSERT_TRUE(view->isRowHidden(2)); // a failed configuration is never shown

    ModalBoxes boxes;
    view->selectRow(0);
    w.ui->toolButtonManage->click();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Warning");
    EXPECT_EQ(boxes.seen[0].text, "Device is already managed");

    // The dialog on row 1 is left without saving; the selection then moves
    // past the hidden row 2 and wraps to row 0.
    QTimer closer;
    // The click on Manage does not return while the dialog is open. This timer fires inside the
    // dialog's own event loop and rejects it; without it the test would hang.
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto *dialog = qobject_cast<AddDevice *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    closer.start(20);
    view->selectRow(1);
    w.ui->toolButtonManage->click();
    const QModelIndexList selected = view->selectionModel()->selectedRows(0);
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), 0);
}

// The limit counts the stored receivers and transmitters: one below it both
// ways in open the add device dialog, at it both refuse before it opens.
TEST_F(DeviceTables, AddDeviceAndManageAreRefusedOnceTheStoredDevicesReachTheLimit)
{
    MainWindow w;
    // A small limit, so that three stored devices are enough to reach it.
    w.maxListEntries = 3;
    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY,
                                          appliance("02:00:00:00:00:21", "198.18.0.21", DISCOVERY_STATE_DISCOVERED));
    w.ui->toolButtonDiscoverAll->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.applianceProgress == nullptr; }, 10000));
    // QDom elements are handles on shared nodes: what is appended through root is in the window's
    // own document at once, without a save.
    QDomElement root = w.dbDocument.firstChildElement();
    for (const char *group : {"RX_Devices", "TX_Devices"}) {
        // The first two letters of the group name are the tag of its devices: RX for RX_Devices
        // and TX for TX_Devices. Together they make two stored devices, one below the limit of 3.
        QDomElement device = w.dbDocument.createElement(QString(group).left(2));
        device.setAttribute("Name", group);
        root.firstChildElement(group).appendChild(device);
    }
    int opened = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto *dialog = qobject_cast<AddDevice *>(QApplication::activeModalWidget())) {
            // Counts the dialogs that really opened, which tells a refusal from a dialog that was
            // opened and closed again.
            ++opened;
            dialog->reject();
        }
    });
    closer.start(20);
    ModalBoxes boxes;
    // Row 0 is selected anew on each run, because leaving the dialog from Manage can move the
    // selection.
    auto tryBoth = [&] {
        w.ui->toolButtonAddNewDev->click();
        w.ui->tableViewDiscovery->selectRow(0);
        w.ui->toolButtonManage->click();
    };
    tryBoth();
    EXPECT_EQ(opened, 2);
    EXPECT_TRUE(boxes.seen.isEmpty());

    // The third device has no name or MAC, yet it brings the total to 3. It is the number of
    // stored elements over both groups that counts.
    QDomElement third = w.dbDocument.createElement("TX");
    root.firstChildElement("TX_Devices").appendChild(third);
    tryBoth();
    // Still 2: neither button opened the dialog this time, and each gave its own message instead.
    EXPECT_EQ(opened, 2);
    ASSERT_EQ(boxes.seen.size(), 2);
    for (const ModalBoxes::Box &box : boxes.seen) {
        EXPECT_EQ(box.title, "Information");
        EXPECT_EQ(box.text, "Error: Maximum number of managed devices is limited to 3");
    }
}

TEST(DeviceRecords, LookupsByMacPingStatusAndTheFullScreenView)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // 198.18.0.20/24
    const QString ownMac = localMacAddress(); // upper case
    // Six two-digit groups and five colons make 17 characters; an empty or shortened address would
    // make the lookups below meaningless.
    ASSERT_EQ(ownMac.size(), 17);
    MainWindow w;
    QDomElement root = w.dbDocument.firstChildElement();
    // Stored values end in a newline here, so the lookups must strip it both when they compare the
    // MAC and when they return the name.
    auto store = [&](const char *group, const char *tag, const QString &name, const QString &mac) {
        QDomElement device = w.dbDocument.createElement(tag);
        device.setAttribute("Name", name + "\n");
        device.setAttribute("MAC", mac + "\n");
        root.firstChildElement(group).appendChild(device);
    };
    // This unit listed as a transmitter only is not one of the receivers.
    store("TX_Devices", "TX", "desk-tx", ownMac);
    store("RX_Devices", "RX", "desk-rx", "02:00:00:00:00:0a");
    EXPECT_FALSE(w.isLocalUnitInRxDevices());
    // The query differs from the stored MAC in case, and so does the next one. A MAC that is not
    // stored yields the text "NULL", not an empty string.
    EXPECT_EQ(w.deviceNameByMac("02:00:00:00:00:0A"), "desk-rx");
    EXPECT_EQ(w.deviceNameByMac(ownMac.toLower()), "desk-tx");
    EXPECT_EQ(w.deviceNameByMac("02:00:00:00:00:0b"), "NULL");
    // The same MAC is now stored twice, as transmitter "desk-tx" and as receiver "me", which is
    // what makes the search order visible.
    store("RX_Devices", "RX", "me", ownMac.toLower());
    EXPECT_TRUE(w.isLocalUnitInRxDevices());
    // Receivers are searched before transmitters.
    EXPECT_EQ(w.deviceNameByMac(ownMac), "me");

    // The ping check writes the current row's Status cell: this unit's own
    // address answers, an address without a route does not.
    w.retSearchAllDevSlot(1, 2, {"here", "nowhere"}, {"198.18.0.20", "203.0.113.9"},
                          {"02:00:00:00:00:01", "02:00:00:00:00:02"}, {"740-012", "740-011"},
                          {"Receiver", "Transmitter"}, {"V1", "V1"});
    QTableView *view = w.ui->tableViewAllDevices;
    for (const auto &[row, text, result] : {std::tuple{0, "Online", 0}, std::tuple{1, "Offline", 1}}) {
        // The result goes to the current row, not to the row that holds the address, so the row
        // has to be made current before each check.
        view->setCurrentIndex(w.devicesModel->index(row, 1));
        // Returns 0 when the address answers and 1 when it does not, next to the text it writes.
        EXPECT_EQ(w.pingDeviceStatus(w.devicesModel->item(row, 2)->text()), result) << row;
        EXPECT_EQ(w.devicesModel->item(row, 6)->text(), text) << row;
        // Puts an empty cell in place of the first result, so the text found after the click must
        // come from the button. The model owns the new item and deletes the old one.
        w.devicesModel->setItem(row, 6, new QStandardItem());
        w.ui->toolButtonCheckDevStatus->click();
        EXPECT_EQ(w.devicesModel->item(row, 6)->text(), text) << row;
    }

    // Full screen: the page's buttons and the hidden columns come back.
    for (int column : {2, 4, 5, 7})
        view->hideColumn(column);
    w.ui->toolButtonAdvanced->click();
    for (int column : {2, 4, 5, 7})
        EXPECT_FALSE(view->isColumnHidden(column)) << column;
    // isHidden tells whether a widget was hidden explicitly. isVisible would be false for all of
    // them, because the window itself is not shown in this test.
    for (const char *button : {"toolButtonAddNewDev", "toolButtonEditDev", "toolButtonImport",
                               "toolButtonViewRelease", "toolButtonDiscoverAll", "toolButtonSelectUpgrade"})
        EXPECT_FALSE(w.findChild<QWidget *>(button)->isHidden()) << button;
    // The button that opens the full screen view hides itself once the view is open.
    EXPECT_TRUE(w.findChild<QWidget *>("toolButtonAdvanced")->isHidden());
}

// A table of the expanded (maximised) Devices view: it reaches the window's
// right edge but for the form's margins, every header it shows gets the
// width its text needs in bold (a selected row's sections show their
// headers in bold), and the sections still stretch over the whole table.
// A picture of the window goes to the build tree.
void expectFillsTheWindowAndReadsWhole(MainWindow &w, QTableView *view, const char *picture)
{
    QHeaderView *header = view->horizontalHeader();
    // Maps the table's right edge into window coordinates, so the gap includes the margins of
    // every layout in between; up to 60 pixels are allowed.
    const int rightGap = w.width() - view->mapTo(&w, QPoint(view->width(), 0)).x();
    EXPECT_LE(rightGap, 60) << picture;
    QFont bold = header->font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    int stretching = 0, needed = 0;
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column))
            continue;
        const QString text = view->model()->headerData(column, Qt::Horizontal).toString();
        EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(text))
            << picture << " \"" << text.toStdString() << "\"";
        // The room all shown headers need, with 12 pixels added to each for padding. A header text
        // of 50 pixels counts as 62.
        needed += metrics.horizontalAdvance(text) + 12;
        stretching += header->sectionResizeMode(column) == QHeaderView::Stretch;
    }
    // If the headers could not fit at all, the checks after it would say nothing. A failure here
    // leaves this helper before the picture is saved, but the calling test goes on.
    ASSERT_LE(needed, view->viewport()->width()) << picture;
    // Equal lengths mean that there is neither an empty strip to the right of the last column nor
    // a part to scroll to.
    EXPECT_EQ(header->length(), view->viewport()->width()) << picture;
    EXPECT_GT(stretching, 0) << picture;
    QDir().mkpath(SCREENSHOT_DIR);
    w.grab().save(QString(SCREENSHOT_DIR) + "/" + picture);
}

TEST_F(DeviceTables, ExpandedTablesFillTheWindowAndReadEveryHeaderWhole)
{
    MainWindow w;
    // The demo's screens show the form's text at 72 dots per inch: a point
    // is a pixel.
    QList<QWidget *> widgets = w.findChildren<QWidget *>();
    // findChildren does not include the window itself, so it is added by hand.
    widgets << &w;
    for (QWidget *widget : widgets) {
        QFont font = widget->font();
        // pointSize is -1 for a font that was set in pixels; such fonts are left as they are. A 9
        // point font becomes 9 pixels high.
        if (font.pointSize() > 0) {
            font.setPixelSize(font.pointSize());
            widget->setFont(font);
        }
    }
    w.show();
    // The window's layout is applied from the event loop, on the first tab.
    QApplication::processEvents();
    // The Devices page may not be among the tabs at this point, and a page that is not in the tab
    // widget could not be made current.
    if (w.ui->tabWidget->indexOf(w.ui->ManagerTab) < 0)
        w.ui->tabWidget->addTab(w.ui->ManagerTab, QStringLiteral("Devices"));
    w.ui->tabWidget->setTabEnabled(w.ui->tabWidget->indexOf(w.ui->ManagerTab), true);
    w.ui->tabWidget->setCurrentWidget(w.ui->ManagerTab);
    w.ui->toolButtonAdvanced->click();
    // The offscreen screen is 800x600, as the appliance's.
    const QRect screen = w.screen()->availableGeometry();
    // Maximising takes effect through the event loop, so the test waits for the size too and not
    // just for the flag. On a screen 800 wide the window must be wider than 720.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isMaximized() && w.width() > screen.width() * 9 / 10; }, 5000))
        << w.width();
    QApplication::processEvents();
    expectFillsTheWindowAndReadsWhole(w, w.ui->tableViewAllDevices, "devices-expanded.png");

    discovery_ds_configureApplianceRecord(0, DISCOVERY_DS_NEW_ENTRY,
                                          appliance("02:00:00:00:00:10", "198.18.0.10", DISCOVERY_STATE_DISCOVERED));
    // The window stays expanded, so the discovery table is measured under the same conditions as
    // the first one.
    w.ui->toolButtonDiscoverAll->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.applianceProgress == nullptr; }, 10000));
    QApplication::processEvents();
    expectFillsTheWindowAndReadsWhole(w, w.ui->tableViewDiscovery, "discovery-expanded.png");
}

TEST(DeviceRecords, ConnectionsFollowATransmittersNewAddressOrStayWhenTheSaveFails)
{
    MainWindow w;
    QDomElement connections = w.dbDocument.firstChildElement().firstChildElement("Connections");
    ASSERT_FALSE(connections.isNull());
    // Two connections use the address that will change. The third has an address that begins with
    // the same text, and must not be touched by a comparison of prefixes.
    for (const auto &[name, ip] : std::vector<std::pair<QString, QString>>{
             {"desk-a", "10.0.0.5"}, {"desk-b", "10.0.0.50"}, {"desk-c", "10.0.0.5"}}) {
        QDomElement connection = w.dbDocument.createElement("Connection");
        connection.setAttribute("Name", name);
        connection.setAttribute("IP_address", ip);
        connections.appendChild(connection);
    }
    // Captures the connections element by reference, so it follows when the variable is pointed at
    // another node later on.
    auto addresses = [&] {
        QStringList all;
        for (QDomElement c = connections.firstChildElement("Connection"); !c.isNull();
             c = c.nextSiblingElement("Connection"))
            all << c.attribute("Name") + "=" + c.attribute("IP_address");
        return all;
    };
    ModalBoxes boxes;
    w.updateConnectionsForTxIp("10.0.0.5", "10.0.0.6");
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Transmitter network settings");
    EXPECT_EQ(boxes.seen[0].text, "Following Connections IP addresses were modifyied successfully:\ndesk-a\ndesk-c");
    EXPECT_TRUE(addresses().contains("desk-a=10.0.0.6"));
    EXPECT_TRUE(addresses().contains("desk-b=10.0.0.50"));
    // Reads the file itself, because the checks above would also pass if just the document in
    // memory had changed.
    QFile live(w.dbFileName);
    ASSERT_TRUE(live.open(QIODevice::ReadOnly));
    const QByteArray saved = live.readAll();
    EXPECT_TRUE(saved.contains("10.0.0.6"));
    // The stored checksum has a newline at its end, which the computed one lacks, and it must
    // belong to the file just written.
    EXPECT_EQ(vostdb::DatabaseFiles::md5OfFile(w.dbFileName) + "\n", w.dbFiles.checksumFromFile(w.dbFileName));

    // No connection uses the address: the message still comes, naming none.
    boxes.seen.clear();
    w.updateConnectionsForTxIp("10.9.9.9", "10.9.9.8");
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, "Following Connections IP addresses were modifyied successfully:\n");

    // A live copy that cannot be written: the document stays as it was and
    // the user is told.
    const QString livePath = w.dbFileName;
    // The directory does not exist, so the file cannot be created and the save fails.
    w.dbFileName = "/nonexistent/VostDataA.xml";
    boxes.seen.clear();
    const QStringList before = addresses();
    w.updateConnectionsForTxIp("10.0.0.6", "10.0.0.7");
    // The element is fetched again because handles on the earlier nodes would not follow if the
    // document was replaced when the save failed. Through the old handle the comparison could look
    // at a tree no longer in use.
    connections = w.dbDocument.firstChildElement().firstChildElement("Connections");
    EXPECT_EQ(addresses(), before);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, "Settings could not be saved.");
    w.dbFileName = livePath;
}

TEST(AddDeviceDialog, InfoLinesAreReadByTheirExactKeyWord)
{
    // Two lines are there to mislead: "hwaddress" contains the key word, and "#address" has it
    // after a comment sign. Neither may be taken for the address, while leading blanks must not
    // matter.
    const QStringList lines = {"auto eth0", "iface eth0 inet static", "    address 192.168.1.20",
                               "    netmask 255.255.255.0", "    hwaddress ether 00:11:22:33:44:55",
                               "    gateway 192.168.1.1", "#address 10.0.0.1"};
    EXPECT_EQ(AddDevice::parseInfoValue(lines, "address"), "192.168.1.20");
    EXPECT_EQ(AddDevice::parseInfoValue(lines, "netmask"), "255.255.255.0");
    EXPECT_EQ(AddDevice::parseInfoValue(lines, "gateway"), "192.168.1.1");
    // A key word that is missing gives an empty text.
    EXPECT_EQ(AddDevice::parseInfoValue(lines, "dns"), "");
    // When a key word comes twice, the last line wins.
    EXPECT_EQ(AddDevice::parseInfoValue({"address 1.1.1.1", "address 2.2.2.2"}, "address"), "2.2.2.2");
}

TEST(AddDeviceDialog, TypedAddressesAreCheckedBeforeAnythingRuns)
{
    MainWindow w;
    listDevices(w, {"a"}, {"02:00:00:00:00:01"}, 1);
    ModalBoxes boxes;
    // The answer is registered before the dialog runs. Cancel on the warning about a duplicate
    // address must keep the user on the first page.
    boxes.answer("Add New Device", "", QMessageBox::Cancel);
    // With 0 the dialog starts on page 0, where an address is typed; the tests that pass 1 open it
    // on the appliance chosen in the table.
    AddDevice d(&w, 0);
    auto *pages = d.findChild<QStackedWidget *>("stackedWidAddDevice");
    auto *address = d.findChild<QLineEdit *>("lineEditDevIP");
    auto *next = d.findChild<QPushButton *>("pushButtonNext");
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(d.windowTitle(), "Add New Device");

    const struct {
        const char *typed;
        const char *title;
        const char *text;
    } cases[] = {
        {"", "Error", "Device IP address is empty."},
        {"256.1.1.1", "IP Address Validation", "IP address is out of valid range."},
        {"198.18.0.012", "IP Address Validation", "IP address is out of valid range."},
        {"198.18.0.100", "Add New Device", "Warning: Managed device IP already exists. Duplicate IP address?"},
    };
    for (const auto &c : cases) {
        boxes.seen.clear();
        address->setText(c.typed);
        next->click();
        ASSERT_EQ(boxes.seen.size(), 1) << c.typed;
        EXPECT_EQ(boxes.seen[0].title, c.title);
        EXPECT_EQ(boxes.seen[0].text, c.text);
        EXPECT_EQ(pages->currentIndex(), 0);
        // The typed text is kept, so the user can correct it instead of starting over.
        EXPECT_EQ(address->text(), c.typed);
    }
    // Escape does not close the dialog.
    d.show();
    // QDialog closes on Escape by default, so the dialog has to catch the key itself.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
}

TEST(AddDeviceDialog, AnApplianceFromTheTableOpensOnItsFactsAndNeedsAName)
{
    MainWindow w;
    // The model number decides both the page and the kind: 13 is a receiver, 15 a transmitter, and
    // a number that is not known leads to page 3.
    const struct {
        const char *model;
        int page;
        const char *kind;
    } cases[] = {{"740-013", 2, "Receiver"}, {"740-015", 2, "Transmitter"}, {"740-099", 3, ""}};
    for (const auto &c : cases) {
        // Starts from an empty selection, so no fact from the case before can make this one pass.
        w.currentAppliance = SelectedAppliance();
        w.currentAppliance.ipAddr = "198.18.0.40";
        w.currentAppliance.mac = "02:00:00:00:00:40";
        w.currentAppliance.model = c.model;
        w.currentAppliance.serial = "SN-123456789012345";
        w.currentAppliance.swVersion = "V2.3.0_r4120";
        AddDevice d(&w, 1);
        auto *pages = d.findChild<QStackedWidget *>("stackedWidAddDevice");
        EXPECT_EQ(pages->currentIndex(), c.page) << c.model;
        if (c.page == 2) {
            EXPECT_EQ(d.findChild<QLabel *>("labelDevType")->text(), c.kind);
            // The label shows the first 12 of the 18 characters of the serial number.
            EXPECT_EQ(d.findChild<QLabel *>("labelDevSerial2")->text(), "SN-123456789");
            EXPECT_EQ(d.findChild<QLabel *>("labelRetDevIP")->text(), "198.18.0.40");
            EXPECT_EQ(w.currentDev.mac, "02:00:00:00:00:40");
            ModalBoxes boxes;
            // The name was left empty, so the save must stop at a single message.
            d.findChild<QPushButton *>("pushButtonSave")->click();
            ASSERT_EQ(boxes.seen.size(), 1);
            EXPECT_EQ(boxes.seen[0].text, "No Device name entered");
        }
        if (c.page == 1) {
            EXPECT_EQ(d.findChild<QLabel *>("labelUnknownIP")->text(), "198.18.0.40");
        }
    }
}

TEST(AddDeviceDialog, ADeviceThatCannotBeSavedIsNotTakenUnderManagement)
{
    MainWindow w;
    xmldata db(&w);
    // The window just emits these signals; the xmldata object does the storing and removing. The
    // test makes the connections itself so that the save runs through to the files.
    QObject::connect(&w, &MainWindow::saveRXData, &db, &xmldata::saveRXData);
    QObject::connect(&w, &MainWindow::removeRX, &db, &xmldata::removeRX);
    w.currentAppliance = SelectedAppliance();
    w.currentAppliance.ipAddr = "198.18.0.40";
    w.currentAppliance.mac = "02:00:00:00:00:40";
    w.currentAppliance.model = "740-013";
    AddDevice d(&w, 1);
    d.findChild<QLineEdit *>("lineEditnewDevName")->setText("desk-40");
    // The permanent partition stops taking writes.
    ASSERT_EQ(::mount("tmpfs", "/mnt/perm", "tmpfs", MS_RDONLY, nullptr), 0);
    ModalBoxes boxes;
    d.findChild<QPushButton *>("pushButtonSave")->click();
    ::umount("/mnt/perm");
    ASSERT_FALSE(boxes.seen.isEmpty());
    // Other messages may come first, so it is the last one that must report the failure.
    EXPECT_EQ(boxes.seen.last().text, "Error saving the device. Device management failed.");
    EXPECT_TRUE(d.findChild<QPushButton *>("pushButtonSave")->isEnabled());
    // The name must still be free, which shows that nothing of the failed device stayed behind.
    // With the button enabled as well, the user can try again.
    EXPECT_FALSE(w.dbInterface->checkDuplicateName("desk-40"));
}

TEST(AddDeviceDialog, DeviceSearchHelpersShowTheBusyWindowAndReportSuccess)
{
    DeviceStatusThread status;
    EXPECT_EQ(status.process(), 0);

    QString title, label;
    // Starts at -1, a value the search window would not report, so the 0 expected below proves
    // that the window was seen.
    int maximum = -1;
    QTimer watcher;
    // process() does not return until the search is over, so the window is watched from a timer
    // that fires while it runs. Hidden dialogs and other top-level widgets are passed over.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *search = qobject_cast<QProgressDialog *>(widget);
            if (!search || !search->isVisible())
                continue;
            title = search->windowTitle();
            label = search->labelText();
            maximum = search->maximum();
        }
    });
    watcher.start(100);
    ProgressThread progress;
    // Four steps a second apart have three gaps, 3000 ms in all; the bound of 2900 leaves some
    // room for timers that fire a little early.
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(progress.process(), 0);
    // Four steps one second apart.
    EXPECT_GE(clock.elapsed(), 2900);
    watcher.stop();
    EXPECT_EQ(title, "Device Search");
    EXPECT_EQ(label, "Device search in progress.Please wait............");
    // A maximum of 0 makes Qt show a busy indicator without a percentage, as the length of the
    // search is not known.
    EXPECT_EQ(maximum, 0);
    // The search window must be gone, not just hidden, once process() has returned.
    for (QWidget *widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QProgressDialog *>(widget) && widget->windowTitle() == "Device Search");
}

} // namespace
