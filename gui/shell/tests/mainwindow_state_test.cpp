// MainWindow's signals, shared members and process-wide flags, and the
// slots through which device changes leave the window.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

// Checks what a MainWindow shows to the code around it: the text and order of its signals, the
// starting values of its members and the arguments its slots pass on. The signature tests read
// only the static meta object; the others build a new window and call its slots directly, with
// QSignalSpy recording what is emitted. strings() turns one recorded emission into text, so that
// all its arguments compare as a single list. The input flags belong to the process and not to a
// window, so a test that changes them has to put them back.
QStringList strings(const QList<QVariant> &arguments)
{
    QStringList out;
    for (const QVariant &v : arguments)
        out << v.toString();
    return out;
}

TEST(MainWindowState, TenSignalsInDeclarationOrderWithTheirParameterNames)
{
    const struct {
        const char *signature;
        const char *parameters;
    } expected[] = {
        {"searchAllDevSig()", ""},
        {"saveRXData(QString,QString,QString,QString,QString,QString,QString,QString,QString,QString,QString,"
         "QString,QString)",
         "oldName newName ipType ipAddr netMask defGW screenRes autoLogUsr hotKey swVersion modelNum SerialNum mac"},
        {"saveTXData(QString,QString,QString,QString,QString,QString,QString,QString,QString,QString)",
         "oldName newName ipType ipAddr netMask defGW swVersion SerialNum modelNum mac"},
        {"saveUpdateRXData(QString,QString,QString,QString,QString,QString,QString,QString,QString,QString,"
         "QString,QString,QString)",
         "oldName newName ipType ipAddr netMask defGW screenRes autoLogUsr hotKey swVersion modelNum SerialNum mac"},
        {"saveUpdateTXData(QString,QString,QString,QString,QString,QString,QString,QString,QString,QString)",
         "oldName newName ipType ipAddr netMask defGW swVersion SerialNum modelNum mac"},
        {"searchDevByName(QString,QString)", "dType dName"},
        {"removeTX(QString)", "dName"},
        {"removeRX(QString)", "dName"},
        {"updateSwVersion(QString,QString,QString)", "dType ipAddr swVersion"},
        {"closeActiveDialogs()", ""},
    };
    const QMetaObject &meta = MainWindow::staticMetaObject;
    std::vector<QMetaMethod> signals_;
    // methodOffset() skips the inherited methods. moc keeps a class's signals in declaration
    // order, which is what makes entry i comparable with expected[i].
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        if (meta.method(i).methodType() == QMetaMethod::Signal)
            signals_.push_back(meta.method(i));
    }
    // This has to stop the test on a mismatch, because the loop below indexes the ten rows of
    // expected[] by the number of signals found.
    ASSERT_EQ(signals_.size(), 10u);
    for (size_t i = 0; i < signals_.size(); ++i) {
        EXPECT_EQ(signals_[i].methodSignature().toStdString(), expected[i].signature);
        QStringList names;
        for (const QByteArray &name : signals_[i].parameterNames())
            names << QString::fromLatin1(name);
        EXPECT_EQ(names.join(" ").toStdString(), expected[i].parameters);
    }
}

// The texts the entry connects with, exactly as it writes them.
// The local upgrade's steps are slots of the window.
TEST(MainWindowState, TheLocalUpgradeStepsAreSlots)
{
    // indexOfSlot() gives -1 for a method that is not a slot, so a step turned into a plain member
    // function fails here although it would still compile.
    for (const char *slot : {"prepareRelease(const char*,const char*)", "checkForReleaseArchive(char*,const char*)",
                             "checkForReleaseDirectories(char*,const char*)", "waitForDeCompress()"})
        EXPECT_GE(MainWindow::staticMetaObject.indexOfSlot(slot), 0) << slot;
}

TEST(MainWindowState, TheEntrysConnectionTextsNameTheWindowsSignalsAndSlot)
{
    const char *const signalTexts[] = {
        "searchAllDevSig()",
        "searchDevByName(QString, QString)",
        "saveRXData(QString ,QString ,QString ,QString ,QString ,QString , QString ,QString ,QString ,QString , "
        "QString ,QString, QString)",
        "saveTXData(QString ,QString ,QString ,QString ,QString ,QString , QString ,QString ,QString,QString)",
        "saveUpdateRXData(QString ,QString ,QString ,QString ,QString ,QString , QString ,QString ,QString ,"
        "QString , QString ,QString, QString)",
        "saveUpdateTXData(QString ,QString ,QString ,QString ,QString ,QString , QString ,QString ,QString,QString)",
        "removeTX(QString)",
        "removeRX(QString)",
        "updateSwVersion(QString,QString,QString)",
    };
    const QMetaObject &meta = MainWindow::staticMetaObject;
    // The lookup compares normalized text exactly, so the uneven blanks have to go first:
    // "searchDevByName(QString, QString)" becomes "searchDevByName(QString,QString)".
    for (const char *text : signalTexts)
        EXPECT_GE(meta.indexOfSignal(QMetaObject::normalizedSignature(text)), 0) << text;
    EXPECT_GE(meta.indexOfSlot(QMetaObject::normalizedSignature(
                  "retSearchAllDevSlot(int,int, QStringList, QStringList, QStringList, QStringList, QStringList, "
                  "QStringList)")),
              0);
}

TEST(MainWindowState, SharedMembersAndFlagsStartAtTheirInitialValues)
{
    // Read before a window exists, so these are the static initial values. A test that left one of
    // them changed would make this one fail when it runs later in the same process.
    EXPECT_EQ(inputAccepted, 0);
    EXPECT_EQ(activitySeen, 0);
    EXPECT_TRUE(brokerLogonError.isEmpty());

    MainWindow w;
    EXPECT_TRUE(w.ui);
    // A unit without a database gets a new one and loads it.
    EXPECT_EQ(w.dbDocument.documentElement().tagName(), "Data");
    EXPECT_EQ(w.dbFileName, "/mnt/perm/VostDataA.xml");
    EXPECT_EQ(w.isManagerUnit, 0);
    EXPECT_EQ(w.isManagedReceiver, 0);
    EXPECT_EQ(w.maxListEntries, 32);
    EXPECT_EQ(w.upgradeInProgress, 0);
    EXPECT_EQ(w.upgradeSimulation, 0);
    EXPECT_EQ(w.showManagedAppliances, 1);
    EXPECT_EQ(w.showUnmanagedAppliances, 1);
    // The device pages' names for the same flags.
    EXPECT_EQ(&w.localUnitIsManager, &w.isManagerUnit);
    // Addresses are compared because both flags are 0 in a new window and separate variables would
    // pass a comparison of values. One address means that a write through either name is seen
    // through the other.
    EXPECT_EQ(&w.localUnitManaged, &w.isManagedReceiver);
    EXPECT_EQ(&w.showManaged, &w.showManagedAppliances);
    EXPECT_EQ(&w.showUnmanaged, &w.showUnmanagedAppliances);
    EXPECT_EQ(w.discoveryManager, nullptr);
    EXPECT_EQ(w.devicesModel, nullptr);
    for (QTimer *timer : {w.progressTimer, w.statusTimer, w.guiInactivityTimer, w.activityCheckTimer}) {
        ASSERT_TRUE(timer);
        EXPECT_FALSE(timer->isActive());
    }
    EXPECT_EQ(w.progressTimer->parent(), &w);
    EXPECT_EQ(w.statusTimer->parent(), &w);
    EXPECT_EQ(w.activityCheckTimer->parent(), &w);
    // Without a parent this timer is not deleted by Qt together with the window, unlike the three
    // above.
    EXPECT_EQ(w.guiInactivityTimer->parent(), nullptr);
    EXPECT_TRUE(w.currentDev.newName.isEmpty());
}

TEST(MainWindowState, DeviceSlotsEmitTheirSignalsInTheDatabaseObjectsOrder)
{
    MainWindow w;
    // The spies have to exist before the slots run, since a spy records only what is emitted after
    // it was connected.
    QSignalSpy rx(&w, &MainWindow::saveRXData), tx(&w, &MainWindow::saveTXData), removeRx(&w, &MainWindow::removeRX),
        removeTx(&w, &MainWindow::removeTX), version(&w, &MainWindow::updateSwVersion);

    w.saveRX("old", "new", "Static", "10.0.0.5", "255.0.0.0", "10.0.0.1", "1024x768", "admin", "F12", "V2",
             "740-013", "SN1", "00:11:22:33:44:55");
    ASSERT_EQ(rx.count(), 1);
    EXPECT_EQ(strings(rx.first()), QStringList({"old", "new", "Static", "10.0.0.5", "255.0.0.0", "10.0.0.1",
                                                "1024x768", "admin", "F12", "V2", "740-013", "SN1",
                                                "00:11:22:33:44:55"}));

    // saveTX() takes no arguments and sends what currentDev holds, so the fields are filled first.
    // Each has a value of its own, so that two swapped fields would show.
    w.currentDev.oldName = "old";
    w.currentDev.newName = "new";
    w.currentDev.ipType = "DHCP";
    w.currentDev.ipAddr = "10.0.0.6";
    w.currentDev.netMask = "255.0.0.0";
    w.currentDev.defGW = "10.0.0.1";
    w.currentDev.swVersion = "V2";
    w.currentDev.modelNum = "740-015";
    w.currentDev.serialNum = "SN2";
    w.currentDev.mac = "00:11:22:33:44:66";
    w.saveTX();
    ASSERT_EQ(tx.count(), 1);
    // The serial number comes before the model number here, unlike saveRXData.
    EXPECT_EQ(strings(tx.first()), QStringList({"old", "new", "DHCP", "10.0.0.6", "255.0.0.0", "10.0.0.1", "V2",
                                                "SN2", "740-015", "00:11:22:33:44:66"}));

    // The long and the short name of a type lead to the same signal, while "Manager" matches
    // neither and emits nothing. Five calls therefore leave two emissions on each spy.
    w.removeDevice("Transmitter", "t1");
    w.removeDevice("tx", "t2");
    w.removeDevice("Receiver", "r1");
    w.removeDevice("rx", "r2");
    w.removeDevice("Manager", "m");
    ASSERT_EQ(removeTx.count(), 2);
    ASSERT_EQ(removeRx.count(), 2);
    EXPECT_EQ(removeTx.at(1).first().toString(), "t2");
    EXPECT_EQ(removeRx.at(0).first().toString(), "r1");

    // Only the first call, with 0 and 3, emits updateSwVersion; the one with 14 and 4 does not.
    // The type moves to the front of the emitted arguments and the MAC address is left out.
    w.upgradeStatus("10.0.0.7", 0, 3, "tx", "V2.4", "00:11:22:33:44:77");
    w.upgradeStatus("10.0.0.8", 14, 4, "rx", "V2.4", "00:11:22:33:44:88");
    ASSERT_EQ(version.count(), 1);
    EXPECT_EQ(strings(version.first()), QStringList({"tx", "10.0.0.7", "V2.4"}));

    w.clearEditedDevice();
    EXPECT_TRUE(w.currentDev.mac.isEmpty());
}

TEST(MainWindowState, InactivityTimeOutClosesDialogsAndInputFlagsFollowTheSlots)
{
    MainWindow w;
    QSignalSpy closing(&w, &MainWindow::closeActiveDialogs);
    // A single shot of 0 ms is due on the next pass of the event loop. wait() runs that loop, and
    // the 2000 ms are only its upper limit.
    w.guiInactivityTimer->setSingleShot(true);
    w.guiInactivityTimer->start(0);
    ASSERT_TRUE(closing.wait(2000));

    // Starts from 1 so that the ignoring slot has something to clear; from 0 the check would pass
    // even if the slot did nothing.
    inputAccepted = 1;
    w.KandM_ignoreRqSlot();
    EXPECT_EQ(inputAccepted, 0);
    w.KandM_acceptRqSlot();
    EXPECT_EQ(inputAccepted, 1);
    // The flag outlives the window, and the test of the initial values expects 0.
    inputAccepted = 0;
}

TEST(MainWindowState, DeviceListBuildsTenColumnsAndNeverReadsPastAShortList)
{
    MainWindow w;
    // The second argument is the number of devices. The lists run in parallel, so index i of every
    // list describes the same device.
    w.retSearchAllDevSlot(1, 3, {"rx1", "tx1", "tx2"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
                          {"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:03"},
                          {"740-013", "740-015", "740-015"}, {"Receiver", "Transmitter", "Transmitter"},
                          {"V2.3.0_r4120", "V2.3.0", "V1"});
    QStandardItemModel *model = w.devicesModel;
    ASSERT_TRUE(model);
    EXPECT_EQ(w.ui->tableViewAllDevices->model(), model);
    ASSERT_EQ(model->columnCount(), 10);
    EXPECT_EQ(model->horizontalHeaderItem(9)->text(), "MAC Address");
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->item(0, 0)->text(), "rx");
    EXPECT_EQ(model->item(1, 0)->text(), "tx");
    // The text from the underscore on is not shown: "V2.3.0_r4120" appears as "V2.3.0".
    EXPECT_EQ(model->item(0, 5)->text(), "V2.3.0");
    EXPECT_TRUE(model->item(2, 7)->isCheckable());
    EXPECT_EQ(w.devicesMacList.size(), 3);

    // A count larger than a list gives the rows every list can fill.
    w.retSearchAllDevSlot(0, 5, {"a", "b"}, {"1", "2", "3"}, {"m", "m", "m"}, {"x", "x", "x"}, {"t", "t", "t"},
                          {"v", "v", "v"});
    // The count is 5, but the name list has 2 entries and the others 3, so 2 rows result. They
    // replace the earlier three and are not added to them. The model is fetched from the window
    // again, so the check also holds if the slot installed another one.
    EXPECT_EQ(w.devicesModel->rowCount(), 2);
}

TEST(MainWindowState, AuditHelpersConvertAddressesAndMacTexts)
{
    MainWindow w;
    // The word is in network byte order, hence htonl(). Text that is no address gives 0, which is
    // also the word for 0.0.0.0.
    EXPECT_EQ(w.ipStringToWord("192.168.1.2"), htonl(0xc0a80102));
    EXPECT_EQ(w.ipStringToWord(""), 0u);
    EXPECT_EQ(w.ipStringToWord("not an address"), 0u);
    unsigned char mac[6] = {};
    // Hex digits of either case and groups of one digit are accepted, so "2" becomes 0x02. Fewer
    // than six groups give -1.
    EXPECT_EQ(w.macStringToBytes("00:1A:0b:ff:2:3", mac), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(mac), 6), QByteArray("\x00\x1a\x0b\xff\x02\x03", 6));
    EXPECT_EQ(w.macStringToBytes("00:1A:0B:FF:02", mac), -1);
    EXPECT_EQ(w.macStringToBytes("", mac), -1);
}

TEST(MainWindowState, ExpandShowsTheManagedDeviceButtonsAndHidesItself)
{
    MainWindow w;
    // isVisible() is true only when all the parents are shown too, so the tab, the stacked page
    // and the window have to be in place before the click.
    w.ui->tabWidget->addTab(w.ui->ManagerTab, "Devices");
    w.ui->tabWidget->setCurrentIndex(4);
    w.ui->stackedWidgetManage->setCurrentIndex(0);
    w.show();
    // Hidden by hand, so that only the click can make the button checked below visible.
    for (QWidget *b : {w.ui->toolButtonDiscoverAll, w.ui->toolButtonAddNewDev, w.ui->toolButtonEditDev})
        b->hide();
    w.ui->toolButtonAdvanced->click();
    EXPECT_FALSE(w.ui->toolButtonAdvanced->isVisible());
    EXPECT_TRUE(w.ui->toolButtonEditDev->isVisible());
}

} // namespace
