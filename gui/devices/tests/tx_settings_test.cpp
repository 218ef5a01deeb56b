// The transmitter settings dialog on Qt's offscreen platform: which actions a
// user may take by privilege, managed state and a taken address, the address
// checks, the progress bar's rule over a table of ticks, jobs against an
// address where nothing answers, the preferences shown, and the keys.
#include "mainwindow.h"

#include "modal_boxes.h"
#include "private_eth0.h"
#include "progress_windows.h"
#include "remote_job_worker.h"
#include "remote_progress.h"
#include "tx_settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QStackedWidget>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProgressDialog>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/mount.h>

namespace {

// The order matters: actionStates() joins the states in this order, the state strings in the test
// table follow it, and section(' ', 0, 4) relies on info, upgrade, restore, reboot and network
// being the first five. Discovery is sixth, outside that range, because it works without an
// address.
const char *const ACTIONS[] = {"txInfoButton", "txUpgradeButton", "txRestoreButton", "txRebootButton",
                               "networkButtonTX", "DiscoverTxIPButton", "txButtonPreferences", "txDiagnosticsButton"};

// Each action as "-" (hidden), "off" or "on".
QString actionStates(TXSettings &dialog)
{
    // isHidden() is asked rather than isVisible(), because the dialogs examined here are never
    // shown: isVisible() would be false for all the buttons, while isHidden() tells an explicitly
    // hidden button from one that merely waits for its window. The names must exist in the dialog,
    // as the pointer found is used unchecked.
    QStringList states;
    for (const char *name : ACTIONS) {
        auto *button = dialog.findChild<QAbstractButton *>(name);
        states << (button->isHidden() ? "-" : button->isEnabled() ? "on" : "off");
    }
    return states.join(' ');
}

// Builds a new dialog for each row, optionally takes an address, and compares the eight button
// states as one string. After that, one more dialog goes through the address checks, first with
// eth0 up and then with it down, since the unit's own address counts only while the network is up.
TEST(TxSettingsDialog, ActionsFollowPrivilegeManagedStateAndTheTakenAddress)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // 198.18.0.20/24
    MainWindow w;
    ModalBoxes boxes;
    // A managed unit keeps just restore and diagnostics once an address is taken, and loses even
    // discovery. For "Power User" six of the eight buttons are hidden, not disabled, so taking an
    // address changes info and reboot alone.
    const struct {
        const char *privilege;
        bool managed;
        bool take;
        const char *states; // info upgrade restore reboot network discover preferences diagnostics
    } cases[] = {
        {"Administrator", false, false, "off off off off off on off off"},
        {"Administrator", false, true, "on on on on on on on on"},
        {"User", false, true, "on on on on on on on on"},
        {"Administrator", true, true, "off off on off off off off on"},
        {"Power User", false, false, "off - - off - - - -"},
        {"Power User", false, true, "on - - on - - - -"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.privilege) + (c.managed ? " managed" : "") + (c.take ? " taken" : ""));
        TXSettings dialog(&w, c.managed, c.privilege);
        EXPECT_EQ(dialog.windowTitle(), "TX Settings");
        // Rows without a take check the state as constructed: for an administrator everything is
        // off but discovery.
        if (c.take) {
            dialog.findChild<QLineEdit *>("lineEditTxIP")->setText("198.18.0.33");
            dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
        }
        EXPECT_EQ(actionStates(dialog).toStdString(), c.states);
        // Any edit of the address takes every action away again (discovery
        // needs no address).
        dialog.findChild<QLineEdit *>("lineEditTxIP")->setText("198.18.0.3");
        // With "on" turned into "off" on both sides, what remains is which buttons are hidden: "on
        // - - on - - - -" becomes "off - - off - - - -". So this says that an edit of the address
        // neither hides nor reveals a button, and the next check says that the first five are off.
        EXPECT_EQ(actionStates(dialog).replace("on", "off").toStdString(),
                  QString(c.states).replace("on", "off").toStdString());
        // Fields 0 to 4 are info, upgrade, restore, reboot and network. Field 5, discovery, is
        // left out since it may stay on.
        EXPECT_FALSE(actionStates(dialog).section(' ', 0, 4).contains("on"));
    }

    // Refused addresses: this unit's own (exactly), and text that is no
    // dotted quad, such as a shell fragment.
    TXSettings dialog(&w, false, "Administrator");
    // Each address comes with the text of the box it must raise. The unit's own address is a valid
    // quad, so it gets a message of its own; a quad with a part missing and one with trailing text
    // share the other.
    const std::pair<const char *, const char *> refused[] = {
        {"198.18.0.20", "IP address entered is already in use by this Receiver"},
        {"1.1.1.1\";id;\"", "Transmitter IP Address is not valid."},
        {"198.18.0", "Transmitter IP Address is not valid."},
    };
    for (const auto &[address, text] : refused) {
        // The recorder outlives the loop, so it is emptied for each address; otherwise the count
        // of 1 below would include the boxes of earlier rows.
        boxes.seen.clear();
        dialog.findChild<QLineEdit *>("lineEditTxIP")->setText(address);
        dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
        // ASSERT, not EXPECT: seen[0] is read next and must exist.
        ASSERT_EQ(boxes.seen.size(), 1) << address;
        EXPECT_EQ(boxes.seen[0].text, text);
        // A refusal leaves the typed text as the dialog's address, so txIpAddress() alone does not
        // tell that an address was taken; the button states do.
        EXPECT_EQ(dialog.txIpAddress(), address);
        EXPECT_FALSE(actionStates(dialog).section(' ', 0, 4).contains("on")) << address;
    }
    boxes.seen.clear();
    dialog.findChild<QLineEdit *>("lineEditTxIP")->setText("198.18.0.2");
    dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
    EXPECT_TRUE(boxes.seen.isEmpty());

    // With the network down this unit has no address of its own (the
    // network status says so instead), as in the appliance dialog.
    ASSERT_EQ(std::system("ip link set eth0 down"), 0);
    // The very address refused in the first row above is accepted now, because eth0 no longer
    // gives the unit an address to compare with.
    dialog.findChild<QLineEdit *>("lineEditTxIP")->setText("198.18.0.20");
    dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(w.checkNetworkStatus(), "Network is down.");
}

// Reaches the network page through a taken address, checks the proposed multicast settings, then
// applies rows with one bad field each, and last a valid change whose file cannot be written. In
// none of these may a job start or the file appear.
TEST(TxSettingsDialog, TheNetworkPageChecksEveryFieldBeforeAnyJobAndWritesTheMulticastFile)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // 198.18.0.20/24
    MainWindow w;
    TXSettings dialog(&w, false, "Administrator");
    // Returns null for an unknown name, and the callers use the result directly, so the names must
    // match the dialog's widgets.
    auto edit = [&](const char *name) { return dialog.findChild<QLineEdit *>(name); };
    edit("lineEditTxIP")->setText("198.18.0.33");
    dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
    dialog.findChild<QAbstractButton *>("networkButtonTX")->click();

    // The proposal: 239 and the new address's last three parts, port 6003.
    edit("txIPLineEdit")->setText("192.168.1.30");
    emit edit("txIPLineEdit")->editingFinished();
    EXPECT_EQ(edit("lineEditMCastAddr")->text(), "239.168.1.30");
    EXPECT_EQ(edit("lineEditMCastPort")->text(), "6003");
    EXPECT_TRUE(edit("lineEditMCastPort")->isEnabled());
    // A static function, so the text of the file can be compared without writing one.
    EXPECT_EQ(TXSettings::multicastSettingsText("239.168.1.30", "6003"),
              "<Data>\n <Multicast>\n  <Address Multicast_Addr=\"239.168.1.30\"/>\n"
              "  <Port Multicast_Port=\"6003\"/>\n </Multicast>\n</Data>\n");

    const struct {
        const char *ip, *mask, *gateway, *port;
        const char *text;
        const char *maskAfter, *portAfter;
    } refused[] = {
        {"", "255.255.255.0", "192.168.1.1", "6003", "IP address field is mandatory.", "255.255.255.0", "6003"},
        {"192.168.1.300", "255.255.255.0", "192.168.1.1", "6003", "New IP Address is not valid.", "255.255.255.0", "6003"},
        {"192.168.1.30", "255.0.0.0.0", "192.168.1.1", "6003",
         "Network Mask is out of valid range. Reset default subnet mask.", "255.255.255.0", "6003"},
        {"192.168.1.30", "255.255.0.255", "192.168.1.1", "6003", "New Network Mask is not valid.", "255.255.0.255",
         "6003"},
        // The same text as the address is refused before its syntax is read.
        {"192.168.1.30", "255.255.255.0", "192.168.1.30", "6003",
         "Device IP address and Gateway IP address cannot be the same", "255.255.255.0", "6003"},
        {"192.168.1.30", "255.255.255.0", "1.1.1.1\";id;\"", "6003", "New Gateway is not valid.", "255.255.255.0",
         "6003"},
        {"198.18.0.20", "255.255.255.0", "198.18.0.1", "6003", "IP address entered is already in use by this Receiver",
         "255.255.255.0", "6003"},
        {"192.168.1.30", "255.255.255.0", "192.168.1.1", "0", "Transmitter Multicast Port is not valid",
         "255.255.255.0", "6003"},
        {"192.168.1.30", "255.255.255.0", "192.168.1.1", "65536", "Transmitter Multicast Port is not valid",
         "255.255.255.0", "6003"},
        {"192.168.1.30", "255.255.255.0", "192.168.1.1", "123456", "Transmitter Multicast Port is not valid",
         "255.255.255.0", "6003"},
        {"192.168.1.30", "255.255.255.0", "192.168.1.1", "12a", "Transmitter Multicast Port is not valid",
         "255.255.255.0", "6003"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.mask + " " + c.gateway + " " + c.port);
        ModalBoxes boxes;
        // All four fields are written again for each row, so a mask or port that the previous
        // refusal reset has no effect on this one.
        edit("txIPLineEdit")->setText(c.ip);
        edit("txMaskLineEdit")->setText(c.mask);
        edit("txGateLineEdit")->setText(c.gateway);
        edit("lineEditMCastPort")->setText(c.port);
        dialog.findChild<QAbstractButton *>("txApplyButton")->click();
        // Just the first box is compared, as it shows which check came first. The assertion guards
        // the access to seen[0].
        ASSERT_FALSE(boxes.seen.isEmpty());
        EXPECT_EQ(boxes.seen[0].text.toStdString(), c.text);
        EXPECT_EQ(edit("txMaskLineEdit")->text().toStdString(), c.maskAfter);
        EXPECT_EQ(edit("lineEditMCastPort")->text().toStdString(), c.portAfter);
        // The checks must come before the write: a refused row that left this file behind would
        // also make the later rows fail. The file must not exist when the test begins.
        EXPECT_FALSE(QFile::exists("/tmp/VostDataTx.xml"));
    }

    // A file that cannot be written stops the change. The address field kept
    // the focus, so no multicast address was proposed: Apply derives it.
    ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0);
    ModalBoxes boxes;
    edit("lineEditMCastAddr")->clear();
    edit("txIPLineEdit")->setText("192.168.7.31");
    edit("txGateLineEdit")->setText("192.168.7.1");
    // An empty port is not an error, unlike "0" or "12a": the user is told of the default and the
    // change goes on, here as far as the failing write.
    edit("lineEditMCastPort")->setText("");
    dialog.findChild<QAbstractButton *>("txApplyButton")->click();
    ::umount("/tmp");
    // Both boxes are expected in this order: the default port is settled first, since the file
    // that cannot be written contains it.
    ASSERT_EQ(boxes.seen.size(), 2);
    EXPECT_EQ(boxes.seen[0].text, "Transmitter Multicast Port will be set to default: 6003");
    EXPECT_EQ(boxes.seen[1].text, "Transmitter multicast settings could not be written. Network change canceled.");
    EXPECT_EQ(edit("lineEditMCastAddr")->text(), "239.168.7.31");
    // The write comes before the job, so its failure leaves no progress window.
    EXPECT_TRUE(progressWindows().isEmpty());
}

// Compares the class's own meta-object methods, by signature and position, with a fixed list.
// Adding, removing, renaming or reordering a slot in the class declaration changes the result, and
// the list here must then change with it.
TEST(TxSettingsDialog, ItsSlotsComeInTheirMetaObjectOrder)
{
    const char *const expected[] = {
        "on_networkButtonTX_clicked()", "on_connectToTXButton_clicked()", "on_DiscoverTxIPButton_clicked()",
        "on_txApplyButton_clicked()", "on_txInfoButton_clicked()", "on_txUpgradeButton_clicked()",
        "on_txRestoreButton_clicked()", "on_txRebootButton_clicked()", "disableButtons()", "recv_EndOfProc(int)",
        "progress_timer_ovf()", "on_txIPLineEdit_editingFinished()", "on_buttonSaveVideoQuality_clicked()",
        "on_txButtonPreferences_clicked()", "on_buttonCancelTxPreferences_clicked()", "on_pushButtonNetBack_clicked()",
        "retVideoSettingSlot(int,int,int,bool)", "on_txDiagnosticsButton_clicked()", "on_txCancelButton_clicked()",
        "on_buttonSaveHIDaudio_clicked()"};
    // methodOffset() skips what QDialog and its bases declare. The meta-object lists signals ahead
    // of slots, so a signal added to TXSettings would show up at the front and fail the comparison
    // too.
    const QMetaObject &meta = TXSettings::staticMetaObject;
    QStringList found;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        found << QString::fromLatin1(meta.method(i).methodSignature());
    QStringList want;
    for (const char *slot : expected)
        want << slot;
    // Joined into one string each, so that a failure prints both orders whole. The signatures are
    // in Qt's normalized form, without blanks after the commas.
    EXPECT_EQ(found.join(' ').toStdString(), want.join(' ').toStdString());
}

// Opens the dialog by the main window's own slot rather than by constructing it, because what is
// tested is that the slot passes localUnitManaged on. Discovery serves as the probe: it is the
// button whose state depends on that flag even before an address is taken.
TEST(TxSettingsDialog, TheTransmitterButtonHandsTheWindowsManagedFlagToTheDialog)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    MainWindow w;
    ModalBoxes boxes;
    bool discoverEnabled = false;
    // The callback reads the button while the dialog is open and then rejects it, so that the slot
    // that opened it can return and the loop go on.
    boxes.onDialog("TXSettings", [&](QDialog *d) {
        discoverEnabled = d->findChild<QAbstractButton *>("DiscoverTxIPButton")->isEnabled();
        d->reject();
    });
    // The order is useful: discoverEnabled starts false, which is also what the managed case
    // expects, so it is the second pass, expecting true, that proves the callback ran.
    for (bool managed : {true, false}) {
        w.localUnitManaged = managed;
        // The slot is called by name and, being in the same thread, runs directly. The call
        // returns false if no such slot exists.
        ASSERT_TRUE(QMetaObject::invokeMethod(&w, "on_transmitterButton_clicked"));
        EXPECT_EQ(discoverEnabled, !managed) << managed;
    }
}

// The dialog is taller than the main window on a unit's screen: it opens
// centred on the screen, as the main window is, not against the top edge.
TEST(TxSettingsDialog, OpensCentredOnTheScreen)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    MainWindow w;
    ModalBoxes boxes;
    QRect shown;
    boxes.onDialog("TXSettings", [&](QDialog *d) {
        // The geometry must be taken while the dialog is open, before reject(). If the callback
        // never ran, the rectangle would stay null, with its centre near the origin, and the
        // checks below would fail.
        shown = d->geometry();
        d->reject();
    });
    ASSERT_TRUE(QMetaObject::invokeMethod(&w, "on_transmitterButton_clicked"));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Centres are compared, not corners, so the dialog's size does not matter. Four pixels either
    // way allow for rounding and small offsets.
    EXPECT_LE(std::abs(shown.center().x() - screen.center().x()), 4) << shown.x();
    EXPECT_LE(std::abs(shown.center().y() - screen.center().y()), 4) << shown.y();
}

// Shows the dialog and sends Return with first the upgrade and then the diagnostics button
// focused. The first ends at once in an error box; the second starts a real job, whose failure
// arrives later through the event loop.
TEST(TxSettingsDialog, ReturnOnTheUpgradeAndDiagnosticsButtonsRunsTheirActions)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // nothing answers at 198.18.0.33
    // The diagnostics clean-up works in /usr/local: this test's own.
    ASSERT_EQ(::mount("tmpfs", "/usr/local", "tmpfs", 0, nullptr), 0);
    {
        // The window and the dialog live in this inner scope so that they are gone before
        // /usr/local is unmounted below.
        MainWindow w;
        ModalBoxes boxes;
        TXSettings dialog(&w, false, "Administrator");
        dialog.findChild<QLineEdit *>("lineEditTxIP")->setText("198.18.0.33");
        dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
        dialog.show();
        // The key goes to the dialog, not to the button, so it is the dialog that must find out
        // which button has the focus. Focus needs an active window, hence the wait. An ASSERT that
        // fails in here leaves the lambda alone, not the test.
        auto press = [&](const char *name) {
            QApplication::setActiveWindow(&dialog);
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
            dialog.findChild<QWidget *>(name)->setFocus();
            QTest::keyClick(&dialog, Qt::Key_Return);
        };
        // No stick can be mounted here: the upgrade stops before any job.
        press("txUpgradeButton");
        // No waiting is needed: the box is already there when the key press returns.
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].text, "Error 2. Can't open USB device....., Upgrade failed");
        // The diagnostics job runs under its progress window and fails.
        press("txDiagnosticsButton");
        // The window is looked for among the top-level widgets and before any events are processed
        // again, so the job's answer cannot have closed it yet.
        bool progressShown = false;
        for (QWidget *window : QApplication::topLevelWidgets())
            progressShown |= window->windowTitle() == "Diagnostics Progress" && window->isVisible();
        EXPECT_TRUE(progressShown);
        // Handles events for up to 30 s until the second box comes; the first is the upgrade's,
        // still in the list.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 2, 30000);
        // The beginning of the text, before the first full stop, is left open; the reason that
        // follows it is what counts.
        EXPECT_TRUE(boxes.seen[1].text.endsWith(". Transmitter Diagnostics failed. Unable to connect with Transmitter"))
            << boxes.seen[1].text.toStdString();
    }
    ::umount2("/usr/local", MNT_DETACH);
}

// Exercises a static function on the text of an announcement, with no dialog or network. The word
// "NULL" stands for no further details and gives the address line alone, ending in a newline; in
// the other cases the mask and gateway lines follow, and a gateway that is missing is left blank
// after its label.
TEST(TxSettingsDialog, ADiscoveredAddressIsShownWithWhatTheAnnouncementGives)
{
    const std::pair<const char *, const char *> cases[] = {
        {"NULL", "Transmitter IP address: 10.0.0.9 discovered.\n"},
        {"255.255.0.0\n\tgateway 10.0.0.1\n",
         "Transmitter IP address: 10.0.0.9 discovered.\nTransmitter Network Mask: 255.255.0.0\nTransmitter Gateway: "
         "10.0.0.1"},
        // Fewer lines than a gateway needs: what there is, nothing read past it.
        {"255.255.0.0", "Transmitter IP address: 10.0.0.9 discovered.\nTransmitter Network Mask: 255.255.0.0\n"
                        "Transmitter Gateway: "},
        {"255.255.0.0\n\tgateway", "Transmitter IP address: 10.0.0.9 discovered.\nTransmitter Network Mask: "
                                     "255.255.0.0\nTransmitter Gateway: "},
    };
    for (const auto &[netmask, message] : cases)
        EXPECT_EQ(TXSettings::discoveryMessage("10.0.0.9", netmask).toStdString(), message) << netmask;
}

// The Part's example says step 1 of the information job shows the bar at 1,
// while its creep rule, read literally, would add one on the same tick: a
// jump here shows the step's start and the bar creeps from the next tick.
TEST(TxSettingsDialog, TheProgressBarJumpsToEachStepAndCreepsWithinIt)
{
    // One row is one tick: the bar and label before it, the job's step and texts, and what must
    // come out. In the first row the label changes and the bar jumps from 0 to 1 with the range 1
    // to 9; in the second the label is the same and the bar creeps from 1 to 2. A floor of 0 with
    // a ceiling of 100 marks rows whose range is not compared.
    const struct {
        const char *job;
        int step;
        const char *status, *progressText;
        int value;        // before the tick
        const char *label; // before the tick
        int expectValue, expectFloor, expectCeiling;
        const char *expectLabel;
    } ticks[] = {
        {"GetTXUnitDeviceInfo", 1, "Connecting", "", 0, "Please wait...", 1, 1, 9, "Connecting"},
        {"GetTXUnitDeviceInfo", 1, "Connecting", "", 1, "Connecting", 2, 0, 100, "Connecting"},
        {"GetTXUnitDeviceInfo", 2, "Reading", "", 9, "Connecting", 10, 10, 40, "Reading"},
        {"GetTXUnitDeviceInfo", 12, "Done", "", 60, "Reading", 98, 98, 99, "Done"},
        {"RebootTXUnit", 1, "", "", 5, "Device reboot in progress. Please wait.", 5, 0, 100,
         "Device reboot in progress. Please wait."},
        {"RebootTXUnit", 6, "", "Rebooting", 40, "Waiting", 96, 96, 99, "Rebooting"},
        {"restoreUnit", 3, "Restoring", "", 10, "Attempting", 11, 1, 95, "Restoring"},
        {"restoreUnit", 6, "Done", "", 95, "Restoring", 96, 96, 99, "Done"},
        {"setTxHIDSettings", 7, "", "Configured", 90, "Rebooting", 99, 86, 99, "Configured"},
        // The HID change does not creep on the tick its text changes.
        {"setTxHIDSettings", 3, "", "Applying", 10, "Waiting", 10, 1, 85, "Applying"},
        {"setTxHIDSettings", 3, "", "Applying", 10, "Applying", 11, 0, 100, "Applying"},
        {"SomethingElse", 3, "Third", "", 5, "Second", 20, 20, 29, "Third"},
        {"SomethingElse", 3, "Third", "", 20, "Third", 20, 0, 100, "Third"},
    };
    // Each row begins with a new Progress, so the rows do not depend on one another and can be
    // reordered.
    for (const auto &t : ticks) {
        SCOPED_TRACE(std::string(t.job) + " step " + std::to_string(t.step) + " value " + std::to_string(t.value));
        TXSettings::Progress p;
        p.value = t.value;
        p.label = t.label;
        // progressTick() changes `p` in place. The label comes from the status text in some jobs
        // and from the progress text in others: the "RebootTXUnit" and "setTxHIDSettings" rows
        // fill the latter, and with both empty the old label stays.
        TXSettings::progressTick(t.job, t.step, t.status, t.progressText, p);
        EXPECT_EQ(p.value, t.expectValue);
        EXPECT_EQ(p.label.toStdString(), t.expectLabel);
        // Rows with 0 and 100 are skipped here: their label does not change, so no new range is
        // expected of the tick.
        if (t.expectFloor != 0 || t.expectCeiling != 100) {
            EXPECT_EQ(p.floor, t.expectFloor);
            EXPECT_EQ(p.ceiling, t.expectCeiling);
        }
    }
}

// On eth0's network, where nothing answers: a job to it fails after a few
// seconds of address resolution.
const char *const SILENT = "198.18.0.99";

// Types the address and clicks connect, which enables the actions before a job can be started. The
// address must be a dotted quad other than this unit's own, or the dialog answers with a box and
// leaves the actions off.
void take(TXSettings &dialog, const char *address)
{
    dialog.findChild<QLineEdit *>("lineEditTxIP")->setText(address);
    dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
}

// Three parts share one main window and one box recorder: a failing job with a second action
// refused meanwhile, a dialog destroyed under its running job, and five dialogs with a job each.
// Each part waits for its jobs to end, so that none reports into the next one.
TEST(TxSettingsDialog, AJobIsReportedByItsOwnResultOneAtATimeAndOutlivesItsDialog)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // 198.18.0.20/24
    MainWindow w;
    ModalBoxes boxes;
    {
        SCOPED_TRACE("a failed network change after words another one left");
        TXSettings dialog(&w, false, "Administrator");
        take(dialog, SILENT);
        // Plants the job name and status of an earlier network change that had got as far as
        // reconnecting, to the very address entered below. A dialog that judged its job by this
        // shared text instead of the job's own result would not report the failure expected here.
        setRemoteJobName("SetTXUnitNetworkSettings");
        setRemoteStatusText("Attempting reconnection to 198.18.0.98");
        dialog.findChild<QAbstractButton *>("networkButtonTX")->click();
        dialog.findChild<QLineEdit *>("txIPLineEdit")->setText("198.18.0.98");
        emit dialog.findChild<QLineEdit *>("txIPLineEdit")->editingFinished();
        dialog.findChild<QLineEdit *>("txGateLineEdit")->setText("198.18.0.1");
        dialog.findChild<QAbstractButton *>("txApplyButton")->click();
        // The job is running but its answer needs the event loop, so the window is certain to be
        // still there for the second click and for the title check below.
        ASSERT_EQ(progressWindows().size(), 1);
        // A second action while the job runs starts nothing.
        dialog.findChild<QAbstractButton *>("txInfoButton")->click();
        ASSERT_EQ(progressWindows().size(), 1);
        EXPECT_EQ(progressWindows()[0]->windowTitle(), "TX Network Settings");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 20000));
        // The refused action opened no progress window, so no job of its own
        // is queued behind this one; what the answer itself queued has run.
        QCoreApplication::processEvents();
        // Exactly one box: a second would mean that the refused click had reported something as
        // well.
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title + "|" + boxes.seen[0].text,
                  "Error|Error 3. Transmitter Network Changes failed. Unable to connect with Transmitter");
        EXPECT_TRUE(progressWindows().isEmpty());
        EXPECT_EQ(dialog.txIpAddress(), SILENT);
    }
    {
        SCOPED_TRACE("the dialog closed while its job runs");
        boxes.seen.clear();
        {
            // The inner scope destroys the dialog right after the click, while its job is still
            // trying to reach the address.
            TXSettings dialog(&w, false, "Administrator");
            take(dialog, SILENT);
            dialog.findChild<QAbstractButton *>("txInfoButton")->click();
            ASSERT_EQ(progressWindows().size(), 1);
        }
        // The progress window belongs to the main window, so Qt does not delete it along with the
        // dialog's children; the dialog has to see to it. No events are processed in between, so a
        // deletion merely postponed would fail here.
        EXPECT_TRUE(progressWindows().isEmpty());
        // The job ends with nobody to tell; its progress window went with
        // the dialog. The released worker goes once its job has answered.
        ASSERT_TRUE(QTest::qWaitFor([] { return VostThr::living() == 0; }, 30000))
            << "waited for the closed dialog's job to end";
        // Checked after the wait, when a late answer would have had its chance to show a box for
        // the destroyed dialog.
        EXPECT_TRUE(boxes.seen.isEmpty());
        EXPECT_TRUE(progressWindows().isEmpty());
    }
    {
        SCOPED_TRACE("several dialogs at once, each told of its own job");
        // The refusal of a second action holds within one dialog, so five dialogs may run five
        // jobs together. The last entry names a slot instead of a button: findChild() finds
        // nothing by that name, and the loop calls the slot directly.
        const std::pair<const char *, const char *> jobs[] = {
            {"txInfoButton", "Error|Error 3. Unable to connect with Transmitter"},
            {"txRestoreButton", "Error|Error 3. Transmitter Restore failed. Unable to connect with Transmitter"},
            {"txRebootButton", "Error|Error 3. Device reboot failed. Unable to connect with Transmitter"},
            {"txButtonPreferences",
             "Error|Error 3. Transmitter Settings read failed. Unable to connect with Transmitter"},
            {"on_buttonSaveHIDaudio_clicked", "Error|Error 3. Set HID configurations on Transmitter failed."},
        };
        std::vector<std::unique_ptr<TXSettings>> dialogs;
        // The reboot announces itself with a box of its own before its job fails, so six boxes are
        // expected from five jobs.
        QStringList expected{"Transmitter Reboot|Transmitter will reboot now."};
        boxes.seen.clear();
        for (const auto &[action, text] : jobs) {
            // Held by pointer because a QObject can be neither copied nor moved, and kept in the
            // vector so that all the dialogs are alive when their answers come.
            dialogs.push_back(std::make_unique<TXSettings>(&w, false, "Administrator"));
            take(*dialogs.back(), SILENT);
            if (auto *button = dialogs.back()->findChild<QAbstractButton *>(action))
                button->click();
            else
                ASSERT_TRUE(QMetaObject::invokeMethod(dialogs.back().get(), action));
            expected << text;
        }
        // Counted before events are processed again, so no job's answer has closed a window yet.
        EXPECT_EQ(progressWindows().size(), 5);
        // The wait ends at six boxes or more; a surplus or a wrong one is then caught by the
        // comparison of the lists.
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen.size() >= expected.size(); }, 30000));
        QStringList shown;
        for (const ModalBoxes::Box &box : boxes.seen)
            shown << box.title + "|" + box.text;
        // The jobs run at the same time and may end in any order, so both lists are sorted before
        // they are compared.
        shown.sort();
        expected.sort();
        EXPECT_EQ(shown.join("\n").toStdString(), expected.join("\n").toStdString());
        EXPECT_TRUE(progressWindows().isEmpty());

        // The video quality is saved without a job, the window waiting.
        boxes.seen.clear();
        // Feeds in a successful read with level 3, as a job would deliver it, so that the
        // preferences page has a quality to save.
        ASSERT_TRUE(QMetaObject::invokeMethod(dialogs[0].get(), "retVideoSettingSlot", Q_ARG(int, 0), Q_ARG(int, 3),
                                              Q_ARG(int, 1), Q_ARG(bool, true)));
        dialogs[0]->findChild<QAbstractButton *>("buttonSaveVideoQuality")->click();
        // The box is there as soon as the click returns, with no event loop run by the test,
        // because the save blocks until it has failed.
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title + "|" + boxes.seen[0].text, "Error|Error 3. Transmitter Video Quality Set Failed.");
    }
}

// A restore of a transmitter that is down, as while it reboots: nothing
// answers at its address, and the failed job's answer is there when the
// progress window's timer next ticks. The ticks move the bar and handle nothing; the
// answer then closes the window from the event loop and the error is shown.
TEST(TxSettingsDialog, ARestoreOfATransmitterThatIsDownShowsTheErrorAfterTheProgressTicks)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // 198.18.0.20/24
    MainWindow w;
    ModalBoxes boxes;
    TXSettings dialog(&w, false, "Administrator");
    take(dialog, SILENT);
    // Must be in place before the click: the job's thread could otherwise log its line before
    // anyone listens, and the wait would run out after 20 s.
    JobAnswerWait answer("Thread call restoreUnit return:");
    dialog.findChild<QAbstractButton *>("txRestoreButton")->click();
    ASSERT_EQ(progressWindows().size(), 1);
    // Sleeps without handling events, so when it returns the job is over and its answer is still
    // queued, the state in which the ticks below have to leave the window alone.
    ASSERT_TRUE(answer.wait());
    // The restore's timer ticks every 150 ms.
    const bool handledInTick =
        ticksHandleEvents(5, 150, [&] { QMetaObject::invokeMethod(&dialog, "progress_timer_ovf"); });
    // A tick that ran the event loop would deliver the waiting answer, which deletes the progress
    // window while the tick is still using it.
    EXPECT_FALSE(handledInTick);
    EXPECT_TRUE(boxes.seen.isEmpty());
    ASSERT_EQ(progressWindows().size(), 1);
    // The bar crept from its start, one a tick.
    EXPECT_EQ(progressWindows()[0]->value(), 4);

    // The event loop runs for the first time since the click, so the queued answer is handled
    // here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 10000));
    EXPECT_TRUE(progressWindows().isEmpty());
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title + "|" + boxes.seen[0].text,
              "Error|Error 3. Transmitter Restore failed. Unable to connect with Transmitter");
}

// Calls the slot that receives a preferences read directly with chosen results, so no transmitter
// is needed, and checks the page, both lists and the box for each.
TEST(TxSettingsDialog, ThePreferencesReadAreShownOrTheirFailureSaid)
{
    MainWindow w;
    ModalBoxes boxes;
    // The quality is an index from 0, its text counts from 1: setting 2 shows "3 Default" and 4,
    // the last, "5 Best Compression"; 5 is past the end. HID mode 0 is "Basic" and 1 "Default",
    // set even when the read failed. Page 2 holds the preferences, page 1 is the main page.
    // Statuses 20, 6 and 27 have messages of their own, while 5 gets the general one with its
    // number in it.
    const struct {
        int status, setting, hidAudio;
        bool hidEnabled;
        int page;
        const char *quality, *hid;
        const char *box;
    } cases[] = {
        {0, 2, 1, true, 2, "3 Default", "Default", ""},
        {0, 4, 0, false, 2, "5 Best Compression", "Basic", ""},
        // No level: the page is not shown, the HID mode still set.
        {0, 5, 0, true, 1, "", "Basic", ""},
        {20, 0, 1, false, 1, "", "Default",
         "Video Quality|Video Quality Settings are not supported on this Transmitter model"},
        {6, 0, 1, false, 1, "", "Default", "Access Denied|The device you are trying to access is not a Transmitter."},
        {27, 0, 1, false, 1, "", "Default",
         "Restricted Action|You do not have permission to reconfigure this Transmitter. It is part of another domain"},
        {5, 0, 1, false, 1, "", "Default",
         "Error|Error 5. Transmitter Settings read failed. Unable to connect with Transmitter"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.setting));
        TXSettings dialog(&w, false, "Administrator");
        take(dialog, "198.18.0.33");
        boxes.seen.clear();
        // Read twice: the lists are filled afresh.
        for (int i = 0; i < 2; ++i)
            QMetaObject::invokeMethod(&dialog, "retVideoSettingSlot", Q_ARG(int, c.status), Q_ARG(int, c.setting),
                                      Q_ARG(int, c.hidAudio), Q_ARG(bool, c.hidEnabled));
        auto *hid = dialog.findChild<QComboBox *>("comboBoxHIDaudio");
        auto *quality = dialog.findChild<QComboBox *>("comboBoxVideoQuality");
        EXPECT_EQ(dialog.findChild<QStackedWidget *>("stackedWidget")->currentIndex(), c.page);
        // Still two entries after two reads; a slot that added to the list without clearing it
        // would give four.
        EXPECT_EQ(hid->count(), 2);
        EXPECT_EQ(hid->currentText().toStdString(), c.hid);
        EXPECT_EQ(hid->isEnabled(), c.hidEnabled);
        EXPECT_EQ(dialog.findChild<QAbstractButton *>("buttonSaveHIDaudio")->isEnabled(), c.hidEnabled);
        // Connecting is blocked while the preferences are open, so the address cannot be changed
        // under the settings shown.
        EXPECT_EQ(dialog.findChild<QAbstractButton *>("connectToTXButton")->isEnabled(), c.page != 2);
        if (c.page == 2) {
            EXPECT_EQ(quality->count(), 5);
            EXPECT_EQ(quality->currentText().toStdString(), c.quality);
            EXPECT_TRUE(quality->isEnabled());
            // Back to the main page: the address may be taken again.
            dialog.findChild<QAbstractButton *>("buttonCancelTxPreferences")->click();
            EXPECT_EQ(dialog.findChild<QStackedWidget *>("stackedWidget")->currentIndex(), 1);
            EXPECT_TRUE(dialog.findChild<QAbstractButton *>("connectToTXButton")->isEnabled());
        }
        QStringList shown;
        for (const ModalBoxes::Box &box : boxes.seen)
            shown << box.title + "|" + box.text;
        // The slot ran twice, so a row with a message expects it twice, on two lines. An empty
        // `box` means that no box may have appeared at all.
        EXPECT_EQ(shown.join("\n").toStdString(), *c.box ? std::string(c.box) + "\n" + c.box : std::string());
    }
}

// One dialog goes through a sequence of key presses, each step starting from the page and state
// that the last one left, so the order of the steps matters.
TEST(TxSettingsDialog, OnlyReturnActsAndOnTheFocusedButton)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress); // 198.18.0.20/24
    MainWindow w;
    ModalBoxes boxes;
    TXSettings dialog(&w, false, "Administrator");
    dialog.show();
    // The dialog must be shown and active for the focus to count. The key is sent to the dialog
    // itself, whose handling of the focused widget is under test.
    auto press = [&](const char *focus, Qt::Key key) {
        QApplication::setActiveWindow(&dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        dialog.findChild<QWidget *>(focus)->setFocus();
        QTest::keyClick(&dialog, key);
    };
    dialog.findChild<QLineEdit *>("lineEditTxIP")->setText("198.18.0.33");
    press("lineEditTxIP", Qt::Key_Return);
    press("connectToTXButton", Qt::Key_Enter);
    // Covers both presses above: Return in the address field and Enter, the keypad's key, on the
    // connect button must each leave the address untaken.
    EXPECT_FALSE(dialog.findChild<QAbstractButton *>("txInfoButton")->isEnabled());
    press("connectToTXButton", Qt::Key_Return);
    EXPECT_TRUE(dialog.findChild<QAbstractButton *>("txInfoButton")->isEnabled());
    press("networkButtonTX", Qt::Key_Return);
    // Page 0 is the network page, so Return on the network button has opened it.
    EXPECT_EQ(dialog.findChild<QStackedWidget *>("stackedWidget")->currentIndex(), 0);
    press("pushButtonNetBack", Qt::Key_Return); // not a Return target
    EXPECT_EQ(dialog.findChild<QStackedWidget *>("stackedWidget")->currentIndex(), 0);
    // QDialog closes on Escape by default; this dialog must stay open.
    press("txIPLineEdit", Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    // A click does what Return did not and leaves the network page, before Return on the cancel
    // button closes the dialog.
    dialog.findChild<QAbstractButton *>("pushButtonNetBack")->click();
    press("txCancelButton", Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    // A dialog's result is Rejected from the start too, so it is the visibility check above that
    // proves the closing; this one rules out that it was accepted.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(boxes.seen.isEmpty());
}

} // namespace
