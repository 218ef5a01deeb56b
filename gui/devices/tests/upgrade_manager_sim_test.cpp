// The remote upgrade of the ticked devices, run by the main window inside a
// simulated management unit against simulated units of both generations:
// each row's result, the versions handed to the database, the window locked
// until the last result, the simulation mode, and what the discovery manager
// hears of a batch while it audits units that run the discovery daemon.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "device_tables.h"
#include "discovery_audit_ds.h"
#include "discovery_manager.h"
#include "modal_boxes.h"
#include "upgrade_reconnect.h"
#include "xmldata.h"

#include "testsupport/isolation.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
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
        RebootWaitTiming timing;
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

// "group ip" -> software version of each device record in the database file.
std::map<std::string, std::string> storedVersions(const QString &path)
{
    QFile file(path);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
        return {};
    std::map<std::string, std::string> versions;
    for (const char *group : {"RX", "TX"}) {
        for (QDomElement device = document.firstChildElement().firstChildElement(QString(group) + "_Devices")
                                      .firstChildElement(group);
             !device.isNull(); device = device.nextSiblingElement(group))
            versions[device.attribute("IP_address").toStdString() + " " + group] =
                device.attribute("SW_ver").toStdString();
    }
    return versions;
}

TEST_F(upgrade_manager, tickedUnitsUpgradedAtOnceEachRowWithItsResult)
{
    MainWindow w;
    // The database holds each unit once; the new versions reach it through
    // the database object.
    xmldata db(&w);
    QObject::connect(&w, &MainWindow::updateSwVersion, &db, &xmldata::updateSwVersion);
    for (const Device &device : DEVICES) {
        if (QLatin1String(device.name) == QLatin1String("rxvo") || QLatin1String(device.name) == QLatin1String("idle"))
            continue;
        QDomElement group =
            w.dbDocument.firstChildElement().firstChildElement(device.receiver ? "RX_Devices" : "TX_Devices");
        QDomElement record = w.dbDocument.createElement(device.receiver ? "RX" : "TX");
        record.setAttribute("Name", device.name);
        record.setAttribute("IP_address", device.ip);
        record.setAttribute("SW_ver", "V2.3.0_r4120");
        group.appendChild(record);
    }
    ASSERT_TRUE(w.dbFiles.saveBothCopies("test"));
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
    const std::map<std::string, std::string> stored = {
        {"198.18.0.81 RX", NEW_VERSION}, {"198.18.0.80 TX", NEW_VERSION}, {"198.18.0.82 TX", NEW_VERSION},
        {"198.18.0.83 TX", "V2.3.0_r4120"}, {"198.18.0.84 TX", NEW_VERSION}};
    EXPECT_EQ(storedVersions(w.dbFileName), stored);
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

// Units of the upgrade LAN that run the discovery daemon, with the MACs the
// fixture gives them; receivers first, as the database lists them.
struct Audited {
    const char *name;
    const char *ip;
    const char *model;
    const char *mac;
    bool receiver;
};
const Audited AUDITED[] = {
    {"mdrx", "198.18.0.88", "740-023", "02:56:53:00:02:02", true}, // no package of its brand: its worker ends at once
    {"mdidle", "198.18.0.89", "740-013", "02:56:53:00:02:03", true},
    {"mdtx", "198.18.0.87", "740-015", "02:56:53:00:02:01", false},
};
enum { FAST_ROW = 0, IDLE_ROW = 1, SLOW_ROW = 2 };

bool macBytes(const char *text, unsigned char bytes[6])
{
    unsigned int b[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// The audit state the discovery manager holds for the unit of `row`
// (0 offline, 1 online, 2 upgrading), or -1 without an entry.
int auditState(int row)
{
    unsigned char mac[6];
    if (!macBytes(AUDITED[row].mac, mac))
        return -1;
    const int index = discovery_mgr::discovery_audit_ds_findApplianceRecord(mac);
    int state = -1;
    if (index < 0 || discovery_mgr::discovery_audit_ds_getApplianceRecordAuditState(index, &state) != 1)
        return -1;
    return state;
}

TEST_F(upgrade_manager, discoveryHearsOfEachUpgradeAtItsStartAndOfAllOfThemWhenTheBatchEnds)
{
    MainWindow w;
    ASSERT_TRUE(w.discoveryManager);
    QStringList names, ips, macs, models, types, versions;
    for (const Audited &unit : AUDITED) {
        names << unit.name;
        ips << unit.ip;
        macs << unit.mac;
        models << unit.model;
        types << (unit.receiver ? "Receiver" : "Transmitter");
        versions << "V2.3.0_r4120";
        // Managed, as the window does for each device of its database.
        unsigned char mac[6];
        ASSERT_TRUE(macBytes(unit.mac, mac));
        discovery_mgr::discovery_manager_send_manage_event(w.discoveryManager, w.ipStringToWord(unit.ip), mac);
    }
    w.retSearchAllDevSlot(2, 3, names, ips, macs, models, types, versions);
    w.devicesModel->item(FAST_ROW, 7)->setCheckState(Qt::Checked);
    w.devicesModel->item(SLOW_ROW, 7)->setCheckState(Qt::Checked);
    // Each unit's daemon answers its audits.
    ASSERT_TRUE(QTest::qWaitFor([] { return auditState(0) == 1 && auditState(1) == 1 && auditState(2) == 1; },
                                30000))
        << auditState(0) << auditState(1) << auditState(2);

    ModalBoxes boxes;
    boxes.answer(QStringLiteral("Information"), QString(), QMessageBox::Ok);
    w.ui->toolButtonSelectUpgrade->setEnabled(true);
    w.ui->toolButtonSelectUpgrade->click();
    // The ticked units are upgrading from their workers' start; the other
    // one is still audited.
    EXPECT_TRUE(QTest::qWaitFor([] { return auditState(FAST_ROW) == 2 && auditState(SLOW_ROW) == 2; }, 3000));
    // The first result does not end that unit's upgrade for discovery: no
    // audit reaches it until the whole batch is over.
    EXPECT_TRUE(QTest::qWaitFor([] { return UpgradeProgressTable[FAST_ROW].upgradeCode == 9; }, 10000));
    QElapsedTimer held;
    held.start();
    QString seen;
    while (w.upgradeInProgress && held.elapsed() < 180000) {
        const QString states = QString::number(auditState(FAST_ROW)) + QString::number(auditState(IDLE_ROW)) +
                               QString::number(auditState(SLOW_ROW));
        if (!seen.endsWith(states))
            seen += " " + states;
        QTest::qWait(100);
    }
    EXPECT_EQ(w.upgradeInProgress, 0);
    EXPECT_EQ(seen.toStdString(), " 212") << "audit states (fast, idle, slow) while the batch ran";
    // The transmitter's upgrade (its extraction wait, installation and
    // reboot) outlasts an audit period: the daemon would have been asked.
    EXPECT_GT(held.elapsed(), 10000);
    EXPECT_EQ(UpgradeProgressTable[SLOW_ROW].upgradeCode, 0);
    ASSERT_EQ(boxes.seen.size(), 1);
    // Once the batch is over both are audited again, and their daemons answer.
    EXPECT_TRUE(QTest::qWaitFor([] { return auditState(FAST_ROW) == 1 && auditState(SLOW_ROW) == 1; }, 20000))
        << auditState(FAST_ROW) << auditState(SLOW_ROW);
}

} // namespace
