// The edit device dialog and the appliance network dialog on Qt's offscreen
// platform, in private namespaces: how they open, what they refuse before any
// job starts, the rename with the database files, and the keyboard rule.
// Their remote jobs are tested against simulated units (devices_sim_test).
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "config_appliance.h"
#include "edit_device.h"
#include "modal_boxes.h"
#include "private_eth0.h"
#include "progress_windows.h"
#include "xmlinterface.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace {

// The order is the rule here: storeDevice pairs these names by index with its values, so both
// lists must change together. The first nine, up to SW_ver at index 8, make a transmitter's
// record; a receiver's has all fifteen.
const QStringList RX_ATTRIBUTES = {"Name", "IP_Type", "IP_address", "Network_Mask", "Default_Gateway", "MAC",
                                   "Model_num", "Serial_num", "SW_ver", "RX_Screen_Resolution", "AutoLogin",
                                   "RememberLastUser", "Hot_Key", "DNS_Address", "DNS_2_Address"};

// A stored receiver or transmitter, saved in both copies.
void storeDevice(MainWindow &w, bool receiver, const QString &name, const QString &ip, const QString &mac)
{
    // The group element must already be in the document, because appending to a null QDomElement
    // does nothing and the device would be lost without an error.
    QDomElement group = w.dbDocument.firstChildElement().firstChildElement(receiver ? "RX_Devices" : "TX_Devices");
    QDomElement device = w.dbDocument.createElement(receiver ? "RX" : "TX");
    const QStringList values = {name, "Static", ip, "255.255.255.0", "198.18.0.1", mac, "740-013",
                                "SN0000000001", "V2.3.0_r4120", "1920x1080", "", "", "0", "198.18.0.53",
                                "198.18.0.54"};
    // A transmitter gets only attributes 0 to 8, so it has no resolution, login, hot key or name
    // server attributes at all, rather than empty ones.
    for (int i = 0; i < (receiver ? 15 : 9); ++i)
        device.setAttribute(RX_ATTRIBUTES[i], values[i]);
    group.appendChild(device);
    // The save comes before the lists are loaded again. A failed ASSERT leaves only this helper,
    // so the calling test goes on, with the table not reloaded.
    ASSERT_TRUE(w.dbFiles.saveBothCopies("test"));
    w.dbInterface->loadDeviceLists();
}

// A file that cannot be opened gives the same empty array as an empty file, so a comparison of two
// results alone does not prove that the file exists.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A receiver's record in the field order of RX_ATTRIBUTES. The line breaks in the MAC, model and
// version and the serial of 20 letters are deliberate: they give the dialog something to clean.
QStringList rxRecord(const QString &name)
{
    return {name, "Static", "198.18.0.60", "255.255.255.0", "198.18.0.1", "02:00:00:00:00:60\n", "740-\n013",
            "ABCDEFGHIJKLMNOPQRST", "V2.3.0\n_r4120", "1920x1080", "x", "y", "3", "198.18.0.53", "198.18.0.54"};
}

// Finds a widget by type and object name at any depth below the dialog. A missing one is reported
// by name, but the null pointer is still returned, since EXPECT does not stop the caller.
template <class T> T *child(QObject *dialog, const char *name)
{
    T *found = dialog->findChild<T *>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(EditDeviceDialog, OpensOnlyOnAWholeRecordAndShowsItsCleanedFields)
{
    MainWindow w;
    ModalBoxes boxes;
    QStringList shown;
    // Runs while the dialog is open and adds two entries for each dialog: the labels first, then
    // the window's current device. The reject at the end lets searchDevByNameSlot return.
    boxes.onDialog("EditDevice", [&](QDialog *d) {
        shown << child<QLabel>(d, "labelEditDeviceType")->text() + "|" + child<QLabel>(d, "labelMacAddress")->text() +
                     "|" + child<QLabel>(d, "labelModelNum")->text() + "|" +
                     child<QLabel>(d, "labelSerial")->text() + "|" + child<QLabel>(d, "labelSoftwareVersion")->text();
        shown << w.currentDev.screenRes + "|" + w.currentDev.hotKey + "|" + w.currentDev.DNS1 + "|" +
                     w.currentDev.DNS2 + "|" + w.currentDev.ipType;
        EXPECT_EQ(child<QStackedWidget>(d, "stackedWidgetEditDevice")->currentIndex(), 0);
        EXPECT_EQ(d->windowTitle(), "Device Information");
        d->reject();
    });

    // Records too short for their kind open nothing.
    w.searchDevByNameSlot("rx", rxRecord("desk").mid(0, 14));
    // Each record is one field short: 14 of the receiver's 15 above, and 8 of the transmitter's 9
    // here.
    w.searchDevByNameSlot("tx", rxRecord("cam").mid(0, 8));
    // The wait gives a dialog that opens late, from the event loop, time to be noticed before the
    // list is found empty.
    QTest::qWait(100);
    EXPECT_TRUE(boxes.dialogs.isEmpty());

    w.searchDevByNameSlot("rx", rxRecord("desk"));
    // The same nine fields that are too few for a receiver are a whole transmitter record.
    w.searchDevByNameSlot("tx", rxRecord("cam").mid(0, 9));
    ASSERT_EQ(shown.size(), 4) << shown.join("\n").toStdString();
    // The MAC loses its trailing line break, "740-\n013" is joined to 740-013, "V2.3.0\n_r4120" to
    // V2.3.0_r4120, and the serial A to T is cut to its first 12 letters, A to L.
    EXPECT_EQ(shown[0].toStdString(), "Receiver|02:00:00:00:00:60|740-013|ABCDEFGHIJKL|V2.3.0_r4120");
    EXPECT_EQ(shown[1].toStdString(), "1920x1080|3|198.18.0.53|198.18.0.54|Static");
    // The receiver's dialog ran first on this same window, so the four empty fields checked below
    // also show that none of its values were carried over to the transmitter.
    EXPECT_EQ(shown[2].toStdString(), "Transmitter|02:00:00:00:00:60|740-013|ABCDEFGHIJKL|V2.3.0_r4120");
    // A transmitter's record has no name servers: what the window held (empty).
    EXPECT_EQ(shown[3].toStdString(), "||||Static");
    // The window forgets the device once the dialog is gone.
    EXPECT_TRUE(w.currentDev.oldName.isEmpty());

    // The tick length depends on the whole key, so a receiver and a transmitter of one family
    // differ. "null" is an ordinary text key here, not a null pointer.
    const std::pair<const char *, int> ticks[] = {
        {"RX_Fennic_VO", 550}, {"TX_Fennic_TW", 400}, {"RX_Kestal_VO", 420}, {"TX_Kestal_TW", 450}, {"null", 600}};
    for (const auto &[key, ms] : ticks)
        EXPECT_EQ(EditDevice::rebootTickMs(key), ms) << key;
}

TEST(EditDeviceDialog, EditButtonOpensTheFirstCheckedRowAndDoubleClickWaitsForUpgrades)
{
    MainWindow w;
    storeDevice(w, true, "desk-1", "198.18.0.61", "02:00:00:00:00:61");
    storeDevice(w, true, "desk-2", "198.18.0.62", "02:00:00:00:00:62");
    storeDevice(w, false, "cam-1", "198.18.0.63", "02:00:00:00:00:63");
    // The rows are desk-1, desk-2, cam-1: receivers come before transmitters. The row numbers used
    // below depend on this order.
    ASSERT_EQ(w.devicesModel->rowCount(), 3);
    ModalBoxes boxes;
    QStringList opened;
    boxes.onDialog("EditDevice", [&](QDialog *d) {
        opened << child<QLabel>(d, "labelEditDeviceName")->text();
        d->reject();
    });
    // Column 7 holds the check boxes. Rows 1 and 2 are checked and row 0 is not, so the button has
    // to skip desk-1 and stop at desk-2 without opening cam-1.
    w.devicesModel->item(1, 7)->setCheckState(Qt::Checked);
    w.devicesModel->item(2, 7)->setCheckState(Qt::Checked);
    w.ui->toolButtonEditDev->click();
    EXPECT_EQ(opened, QStringList{"desk-2"});

    // While this is set a double click is ignored and the count stays at 1. The same click on row
    // 2 opens cam-1 once it is 0 again.
    w.upgradeInProgress = 1;
    emit w.ui->tableViewAllDevices->doubleClicked(w.devicesModel->index(2, 1));
    EXPECT_EQ(opened.size(), 1);
    w.upgradeInProgress = 0;
    emit w.ui->tableViewAllDevices->doubleClicked(w.devicesModel->index(2, 1));
    EXPECT_EQ(opened, (QStringList{"desk-2", "cam-1"}));
}

// A restore pressed while the unit is still down from a reboot: it answers
// ping, but nothing takes its SSH connection. The job fails at once, and its
// answer is there when the progress window's timer next ticks. The tick moves
// the bar and handles nothing; the answer then closes the window from the
// event loop, the error is shown, and the dialog lives until it is closed.
TEST(EditDeviceDialog, ARestoreOfAUnitThatIsDownShowsTheErrorAfterTheProgressTicks)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // the unit: 198.18.0.20, no SSH server
    MainWindow w;
    ModalBoxes boxes;
    boxes.answer("Restore", "", QMessageBox::Yes);
    QStringList record = rxRecord("desk-1");
    // Index 2 is the IP address. The record now points at the private interface's own address,
    // which answers ping at once while no SSH server listens there.
    record[2] = "198.18.0.20";
    // The start values are all failing ones. If the handler never runs or leaves early, -1, true
    // and false cannot pass the checks after the dialog has closed.
    int value = -1;
    bool handledInTick = true;
    qsizetype boxesAfterTicks = -1;
    bool closed = false;
    boxes.onDialog("EditDevice", [&](QDialog *d) {
        // The dialog could be deleted while events are handled below. The QPointer then turns
        // null, where a plain pointer would dangle in the check and in the final reject.
        QPointer<QDialog> dialog(d);
        // A failed ASSERT returns from the innermost function only. Inside this lambda it skips
        // the remaining steps but still reaches the reject below, without which the dialog would
        // stay open and block the test.
        [&] {
            // The waiter is made before the click, because the job fails at once and its answer
            // could otherwise come before anyone listens for it.
            JobAnswerWait answer("Thread call restoreUnit return:");
            child<QToolButton>(d, "toolButtonRestore")->click();
            ASSERT_EQ(progressWindows().size(), 1);
            ASSERT_TRUE(answer.wait());
            // The restore's timer ticks every 100 ms.
            handledInTick =
                ticksHandleEvents(5, 100, [&] { QMetaObject::invokeMethod(d, "progress_timer_ovf"); });
            // Read before the event loop runs again. Had a tick handled the waiting answer, the
            // error box would be counted here and the progress window would be gone.
            boxesAfterTicks = boxes.seen.size();
            ASSERT_TRUE(dialog);
            ASSERT_EQ(progressWindows().size(), 1);
            // With the job's first step at 1, the first tick leaves the bar at 2, and the four
            // ticks after it take it to 3, 4, 5 and 6.
            value = progressWindows()[0]->value();

            // Only now does the event loop run and deliver the answer. The second box is the
            // error; the first was the restore question.
            ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen.size() == 2; }, 10000));
            EXPECT_TRUE(progressWindows().isEmpty());
            // True when the edit dialog is still alive after the error has been shown, so that the
            // reject below is what ends it.
            closed = !dialog.isNull();
        }();
        // Closed on every path, so that a failure ends the test.
        if (dialog)
            dialog->reject();
    });
    w.searchDevByNameSlot("rx", record);
    EXPECT_FALSE(handledInTick);
    EXPECT_EQ(boxesAfterTicks, 1); // the question only
    ASSERT_TRUE(closed);
    // The ticks moved the bar: to the job's first step and one up, then one
    // up on each.
    EXPECT_EQ(value, 6);
    ASSERT_EQ(boxes.seen.size(), 2);
    EXPECT_EQ(boxes.seen[1].title + "|" + boxes.seen[1].text,
              "Error|Error 3. Device restore failed. Unable to connect with Device");
    // The dialog has gone, and the window's edited device with it.
    EXPECT_TRUE(w.currentDev.oldName.isEmpty());
}

TEST(EditDeviceDialog, RenameRefusesEmptyAndTakenNamesThenSavesBothCopies)
{
    MainWindow w;
    storeDevice(w, true, "desk-1", "198.18.0.61", "02:00:00:00:00:61");
    storeDevice(w, false, "cam-1", "198.18.0.63", "02:00:00:00:00:63");
    // The file and its checksum are kept as they are before any rename, to tell a refused name
    // from a saved one further down.
    const QByteArray fileBefore = fileBytes("/mnt/perm/VostDataA.xml");
    const QByteArray sumBefore = fileBytes("/mnt/perm/checksumA");
    ModalBoxes boxes;
    // Built directly instead of through the window, so the dialog object outlives its own closing
    // and its result can still be read after the save.
    EditDevice dialog("rx", {"desk-1", "Static", "198.18.0.61", "255.255.255.0", "198.18.0.1", "02:00:00:00:00:61",
                             "740-013", "SN0000000001", "V2.3.0_r4120", "1920x1080", "", "", "0", "", ""},
                      &w);
    child<QToolButton>(&dialog, "toolButtonChangeName")->click();
    auto *pages = child<QStackedWidget>(&dialog, "stackedWidgetEditDevice");
    auto *nameEdit = child<QLineEdit>(&dialog, "lineEditDeviceName");
    auto *save = child<QPushButton>(&dialog, "pushButtonSaveDeviceName");
    EXPECT_EQ(pages->currentIndex(), 2);
    EXPECT_EQ(nameEdit->text(), "desk-1");

    // Each name must bring exactly one box and leave the dialog on the name page. The taken names
    // cover a device of the other kind, cam-1, as well as the unit itself.
    const struct {
        const char *name;
        const char *message;
    } refused[] = {
        {"", "At least one symbol should identify Device Name."},
        {"cam-1", "Same device name already exist."},
        // The unit's own name counts as taken.
        {"desk-1", "Same device name already exist."},
    };
    for (const auto &c : refused) {
        boxes.seen.clear();
        nameEdit->setText(c.name);
        save->click();
        ASSERT_EQ(boxes.seen.size(), 1) << c.name;
        EXPECT_EQ(boxes.seen[0].title, "Information");
        EXPECT_EQ(boxes.seen[0].text, c.message);
        EXPECT_EQ(pages->currentIndex(), 2);
        // Keyboard and mouse reach the widgets again.
        EXPECT_EQ(inputAccepted, 1) << c.name;
    }
    // Three refused saves have left the stored file the same byte for byte.
    EXPECT_EQ(fileBytes("/mnt/perm/VostDataA.xml"), fileBefore);

    // A save that cannot be written leaves the record and the dialog open.
    ASSERT_EQ(::mount("tmpfs", "/mnt/perm", "tmpfs", MS_RDONLY, nullptr), 0);
    boxes.seen.clear();
    nameEdit->setText("desk-9");
    // The read-only tmpfs now covers /mnt/perm, so the save cannot write. The real files lie
    // untouched beneath it and come back with the unmount that follows.
    save->click();
    ::umount("/mnt/perm");
    ASSERT_FALSE(boxes.seen.isEmpty());
    EXPECT_EQ(boxes.seen.last().text, "Settings could not be saved.");
    // The document in memory must go back too: desk-9 is not known and desk-1 still is. Otherwise
    // the next successful save would write the failed name.
    EXPECT_FALSE(w.dbInterface->checkDuplicateName("desk-9"));
    EXPECT_TRUE(w.dbInterface->checkDuplicateName("desk-1"));
    // 0 is what a QDialog holds before it is closed, so the failed save has not accepted it.
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(inputAccepted, 1);

    // A space inside a name is allowed.
    nameEdit->setText("desk one");
    save->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(w.dbInterface->checkDuplicateName("desk one"));
    EXPECT_FALSE(w.dbInterface->checkDuplicateName("desk-1"));
    const QByteArray fileAfter = fileBytes("/mnt/perm/VostDataA.xml");
    EXPECT_NE(fileAfter, fileBefore);
    EXPECT_TRUE(fileAfter.contains("Name=\"desk one\""));
    // The checksum has to change with the file, and copy B has to equal copy A, so one rename is
    // followed through all the stored files checked here.
    EXPECT_NE(fileBytes("/mnt/perm/checksumA"), sumBefore);
    EXPECT_EQ(fileBytes("/mnt/perm/VostDataB.xml"), fileAfter);
    // The visible table is updated as well; column 1 is the name.
    EXPECT_EQ(w.devicesModel->item(0, 1)->text(), "desk one");
}

TEST(EditDeviceDialog, NetworkApplyChecksEveryFieldAlsoAfterTheDuplicateQuestion)
{
    MainWindow w;
    storeDevice(w, true, "desk-1", "198.18.0.61", "02:00:00:00:00:61");
    EditDevice dialog("rx", rxRecord("desk-1"), &w);
    child<QToolButton>(&dialog, "toolButtonChangeIP")->click();
    EXPECT_EQ(child<QStackedWidget>(&dialog, "stackedWidgetEditDevice")->currentIndex(), 1);
    auto *ip = child<QLineEdit>(&dialog, "lineEditIPAddress");
    auto *mask = child<QLineEdit>(&dialog, "lineEditNetwMask");
    auto *gw = child<QLineEdit>(&dialog, "lineEditDefaultGateway");
    EXPECT_EQ(ip->text(), "198.18.0.60");
    // The record does hold name servers, yet the field opens disabled and empty.
    EXPECT_FALSE(child<QLineEdit>(&dialog, "lineEditPrimaryDNS")->isEnabled());
    EXPECT_TRUE(child<QLineEdit>(&dialog, "lineEditPrimaryDNS")->text().isEmpty());

    const char *dup = "Warning: Managed device IP already exists. Duplicate IP address?";
    const struct {
        const char *ip, *mask, *gw;
        QMessageBox::StandardButton duplicateAnswer;
        QStringList texts;
    } cases[] = {
        {"", "255.255.255.0", "198.18.0.1", QMessageBox::Yes, {"IP address field is mandatory."}},
        {"198.18.0.70", "", "198.18.0.1", QMessageBox::Yes, {"Network mask field is mandatory."}},
        {"198.18.0.70", "255.255.255.0", "", QMessageBox::Yes, {"Default gateway field is mandatory."}},
        {"198.18.0.300", "255.255.255.0", "198.18.0.1", QMessageBox::Yes, {"Error, IP address is out of valid range."}},
        {"198.18.0.070", "255.255.255.0", "198.18.0.1", QMessageBox::Yes, {"Error, IP address is out of valid range."}},
        {"198.18.0.70", "255.255.255.0", "198.18.0.01", QMessageBox::Yes,
         {"Error, Default gateway is out of valid range."}},
        {"198.18.0.70", "255.255.0.255", "198.18.0.1", QMessageBox::Yes, {"Error, Network mask is out of valid range."}},
        {"198.18.0.70", "255.255.255.0", "1.2.3.4;reboot", QMessageBox::Yes,
         {"Error, Default gateway is out of valid range."}},
        // A Yes to the duplicate question does not let a bad mask or gateway through.
        {"198.18.0.61", "255.0.255.0", "198.18.0.1", QMessageBox::Yes, {dup, "Error, Network mask is out of valid range."}},
        {"198.18.0.61", "255.255.255.0", "198.18.0.1;id", QMessageBox::Yes,
         {dup, "Error, Default gateway is out of valid range."}},
        {"198.18.0.61", "255.255.255.0", "198.18.0.1", QMessageBox::Cancel, {dup}},
        {"198.18.0.70", "255.255.255.0", "198.18.1.1", QMessageBox::Yes,
         {"The New Default Gateway Address is not in the same subnet as the New Device IP Address"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip + std::string(" ") + c.mask + " " + c.gw);
        // Each case gets its own recorder, so the boxes and the answer of one case cannot leak
        // into the next.
        ModalBoxes caseBoxes;
        caseBoxes.answer("Appliance configuration", dup, c.duplicateAnswer);
        ip->setText(c.ip);
        mask->setText(c.mask);
        gw->setText(c.gw);
        child<QPushButton>(&dialog, "pushButtonApplyNewIP")->click();
        // Only as many texts as the case lists are compared. With fewer boxes than expected the
        // joined texts differ, so a missing message still fails.
        QStringList texts;
        for (const ModalBoxes::Box &box : caseBoxes.seen)
            texts << box.text;
        // The subnet check may add its own message after a field's.
        EXPECT_EQ(texts.mid(0, c.texts.size()).join("\n").toStdString(), c.texts.join("\n").toStdString());
        // A refused input must not touch the current device, and the missing progress dialog
        // checked next shows that no job was started.
        EXPECT_EQ(w.currentDev.ipAddr, "198.18.0.60");
        EXPECT_EQ(dialog.findChild<QProgressDialog *>(), nullptr);
    }
    EXPECT_EQ(w.currentDev.netMask, "255.255.255.0");

    // A valid change runs; a unit that cannot be reached keeps its old
    // address in the dialog and the record.
    ModalBoxes boxes;
    ip->setText("198.18.0.71");
    mask->setText("255.255.255.0");
    gw->setText("198.18.0.1");
    child<QPushButton>(&dialog, "pushButtonApplyNewIP")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 30000));
    EXPECT_EQ(boxes.seen[0].title, "Error");
    // Only the end of the text is compared; the error code in front of it is left open.
    EXPECT_TRUE(boxes.seen[0].text.endsWith(". Device Network Changes failed. Unable to connect with Device"))
        << boxes.seen[0].text.toStdString();
    EXPECT_EQ(w.currentDev.ipAddr, "198.18.0.60");
    EXPECT_TRUE(fileBytes("/mnt/perm/VostDataA.xml").contains("198.18.0.61"));
}

TEST(EditDeviceDialog, ReturnActsOnTheFocusedButtonAndOtherKeysDoNothing)
{
    MainWindow w;
    ModalBoxes boxes;
    boxes.answer("Restore", "Do you want to restore device to factory default settings?", QMessageBox::Cancel);
    EditDevice dialog("rx", rxRecord("desk-1"), &w);
    dialog.show();
    // The key goes to the dialog itself and not to the focused button, so it is the dialog's own
    // key handling that must look up the focus. A failed ASSERT in here leaves only this lambda.
    auto press = [&](QWidget *focus, Qt::Key key) {
        QApplication::setActiveWindow(&dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        focus->setFocus();
        QTest::keyClick(&dialog, key);
    };
    auto *pages = child<QStackedWidget>(&dialog, "stackedWidgetEditDevice");
    // A plain QDialog closes on Escape; this one has to stay open and on its first page.
    press(child<QToolButton>(&dialog, "toolButtonChangeName"), Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(pages->currentIndex(), 0);
    press(child<QToolButton>(&dialog, "toolButtonRestore"), Qt::Key_Return);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, "Do you want to restore device to factory default settings?");
    // Without a close button the question can only be left through one of its answers.
    EXPECT_FALSE(boxes.seen[0].flags & Qt::WindowCloseButtonHint);
    press(child<QToolButton>(&dialog, "toolButtonChangeIP"), Qt::Key_Return);
    EXPECT_EQ(pages->currentIndex(), 1);
    // Key_Enter is the keypad's key and differs from Key_Return. On the same focused button it
    // changes nothing, while Return goes back to page 0.
    press(child<QPushButton>(&dialog, "pushButtonBack"), Qt::Key_Enter);
    EXPECT_EQ(pages->currentIndex(), 1);
    press(child<QPushButton>(&dialog, "pushButtonBack"), Qt::Key_Return);
    EXPECT_EQ(pages->currentIndex(), 0);
    // Cancel closes the dialog with Accepted, the same result a saved name gives, so the result
    // alone does not tell the two apart.
    press(child<QPushButton>(&dialog, "pushButtonCancel"), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(ConfigApplianceDialog, ChecksTheInputExactlyAndSendsOneRequestAtATime)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // 198.18.0.20/24
    MainWindow w;
    storeDevice(w, true, "desk-1", "198.18.0.61", "02:00:00:00:00:61");
    ModalBoxes boxes;
    // The window's current appliance must be filled before the dialog is built, since the dialog
    // takes its labels and fields from it.
    w.currentAppliance.mac = "02:00:00:00:00:77";
    w.currentAppliance.ipAddr = "198.18.0.77";
    w.currentAppliance.netMask = "255.255.255.0";
    w.currentAppliance.defGW = "198.18.0.1";
    ConfigAppliance dialog(&w);
    EXPECT_EQ(dialog.windowTitle(), "Discovered Appliance");
    EXPECT_EQ(child<QLabel>(&dialog, "labelMacValue")->text(), "02:00:00:00:00:77");
    auto *ip = child<QLineEdit>(&dialog, "lineEditIPAddress");
    auto *mask = child<QLineEdit>(&dialog, "lineEditNetwMask");
    auto *gw = child<QLineEdit>(&dialog, "lineEditDefaultGateway");
    EXPECT_EQ(ip->text(), "198.18.0.77");

    const char *dup = "Warning: Managed device IP already exists. Duplicate IP address?";
    const struct {
        const char *ip, *mask, *gw;
        QStringList texts;
    } refused[] = {
        {"198.18.0.20", "255.255.255.0", "198.18.0.1", {"IP address entered is already in use by this Receiver"}},
        {"198.18.0.78", "255.255.255.128.", "198.18.0.1", {"Error: Network mask is out of valid range."}},
        {"198.18.0.78", "255.255.255.0", "198.18.0.78", {"Error, IP address and gateway address cannot be the same."}},
        {"198.18.0.61", "255.255.0.255", "198.18.0.1", {dup, "Error: Network mask is out of valid range."}},
        {"198.18.0.61", "255.255.255.0", "198.18.0.61", {dup, "Error, IP address and gateway address cannot be the same."}},
        {"1.2.3", "255.255.255.0", "198.18.0.1", {"Error: IP address is out of valid range."}},
        {"198.18.0.078", "255.255.255.0", "198.18.0.1", {"Error: IP address is out of valid range."}},
    };
    boxes.answer("Appliance configuration", dup, QMessageBox::Yes);
    for (const auto &c : refused) {
        SCOPED_TRACE(c.ip);
        boxes.seen.clear();
        ip->setText(c.ip);
        mask->setText(c.mask);
        gw->setText(c.gw);
        child<QPushButton>(&dialog, "pushButtonApply")->click();
        QStringList texts;
        for (const ModalBoxes::Box &box : boxes.seen)
            texts << box.text;
        EXPECT_EQ(texts.mid(0, c.texts.size()).join("\n").toStdString(), c.texts.join("\n").toStdString());
        // The window keeps the old address, and the null progress pointer checked next means that
        // no request was sent.
        EXPECT_EQ(w.currentAppliance.ipAddr, "198.18.0.77");
        EXPECT_EQ(w.applianceProgress, nullptr);
    }

    // An address that only begins like this unit's own is another address.
    boxes.seen.clear();
    ip->setText("198.18.0.2");
    mask->setText("255.255.255.0");
    gw->setText("198.18.0.1");
    child<QPushButton>(&dialog, "pushButtonApply")->click();
    EXPECT_TRUE(boxes.seen.isEmpty());
    // The new address is stored as soon as the request goes out, and the progress object marks it
    // as pending.
    EXPECT_EQ(w.currentAppliance.ipAddr, "198.18.0.2");
    ASSERT_NE(w.applianceProgress, nullptr);
    // While that request is pending another Apply sends nothing.
    ip->setText("198.18.0.3");
    child<QPushButton>(&dialog, "pushButtonApply")->click();
    EXPECT_EQ(w.currentAppliance.ipAddr, "198.18.0.2");

    // Return on Back closes; Escape does not.
    delete w.applianceProgress;
    // The pointer is cleared along with the deletion, because a non-null value stands for a
    // pending request and would otherwise point at a deleted object.
    w.applianceProgress = nullptr;
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    child<QPushButton>(&dialog, "pushButtonBack")->setFocus();
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST(ConfigApplianceDialog, ManagedAndOrphanedAppliancesAreNotOpened)
{
    MainWindow w;
    auto *model = new QStandardItemModel(1, 14, &w);
    // The window's own pointer and the view must share one model, as the code under test may read
    // the row through either. Setting it on the view also starts with no selection.
    w.discoveryModel = model;
    w.ui->tableViewDiscovery->setModel(model);
    ModalBoxes boxes;
    boxes.onDialog("ConfigAppliance", [](QDialog *d) { d->reject(); });
    // No row selected: nothing opens.
    w.ui->toolButtonSetIp->click();
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_TRUE(boxes.dialogs.isEmpty());
    for (const char *state : {"Managed", "Managed Other", "Orphaned"}) {
        boxes.seen.clear();
        // The model owns its items, so setting a new one at column 8, the state, deletes the one
        // from the round before.
        model->setItem(0, 8, new QStandardItem(state));
        w.ui->tableViewDiscovery->selectRow(0);
        w.ui->toolButtonSetIp->click();
        ASSERT_EQ(boxes.seen.size(), 1) << state;
        EXPECT_EQ(boxes.seen[0].title, "Discovered Device");
        EXPECT_EQ(boxes.seen[0].text, "Cannot edit managed device");
    }
    EXPECT_TRUE(boxes.dialogs.isEmpty());
    // "Unmanaged" contains the letters of "managed", so a loose search that ignored case would
    // refuse it too. It must be the one state here that opens the dialog.
    model->setItem(0, 8, new QStandardItem("Unmanaged"));
    w.ui->tableViewDiscovery->selectRow(0);
    w.ui->toolButtonSetIp->click();
    EXPECT_EQ(boxes.dialogs, QStringList{"ConfigAppliance"});
}

} // namespace
