// The Control tab's settings pages on a main window in a world of its own:
// the default settings file, the auto-login user, the power mode through
// recording stand-ins of the power tools, the timers, the page buttons' log
// lines, and reboot and restore through recording stand-ins.
#include "gui_settings_file.h"
#include "isolation.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "syslog_sink.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QComboBox>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using vosttest::readFile;
using vosttest::writeFile;

// The stand-ins live here, away from the unit's own /usr/bin.
const std::string TOOLS = "/mnt/tools";
const std::string STATE = TOOLS + "/power_state";
// One line for each run of the write script, oldest first. Comparing the whole text therefore
// checks how many writes there were, their order and their arguments.
const std::string WRITES = TOOLS + "/power_writes";

// The scripts are started as programs of their own, so they need the execute bit. ASSERT_EQ leaves
// only this helper when it fails; the calling test goes on.
void executable(const std::string &path, const std::string &text)
{
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// dutyprofile_read reports the mode kept in STATE; dutyprofile_write records
// its argument and keeps it, as the real pair does through the controller.
void installPowerTools(const std::string &mode)
{
    // The shell runs cat when the script runs, not when it is written, so the text follows STATE:
    // after a write of SIGNAGE it prints "Power Mode is set to SIGNAGE". The two leading newlines
    // put the sentence on the third line of the output.
    executable(TOOLS + "/dutyprofile_read", "#!/bin/sh\nprintf '\\n\\nPower Mode is set to %s\\n' \"$(cat " + STATE +
                                                ")\"\n");
    // The argument is appended to WRITES but overwrites STATE: the first keeps the history, the
    // second only the latest mode.
    executable(TOOLS + "/dutyprofile_write", "#!/bin/sh\necho \"$1\" >> " + WRITES + "\necho \"$1\" > " + STATE +
                                                 "\nprintf '\\nPower Mode set to %s as requested\\n' \"$1\"\n");
    // The starting mode goes into STATE directly, not through the write script, so it leaves no
    // line in WRITES. Together with the removal below, a test that expects no write can compare
    // WRITES with an empty string.
    writeFile(STATE, mode + "\n");
    QFile::remove(QString::fromStdString(WRITES));
}

void pointAtStandIns(MainWindow &w)
{
    w.dutyprofileReadPath = QString::fromStdString(TOOLS + "/dutyprofile_read");
    w.dutyprofileWritePath = QString::fromStdString(TOOLS + "/dutyprofile_write");
    w.restoreScriptDir = QString::fromStdString(TOOLS + "/vostrane");
    w.rebootProgram = QString::fromStdString(TOOLS + "/reboot");
}

// The reboot stand-in the window is pointed at writes its arguments to the
// file returned, which does not exist until it runs.
std::string recordReboots()
{
    // An old record is deleted first, so that the existence of the file is proof of a reboot in
    // the current test.
    const std::string record = TOOLS + "/rebooted";
    QFile::remove(QString::fromStdString(record));
    executable(TOOLS + "/reboot", "#!/bin/sh\necho \"$@\" >> " + record + "\n");
    return record;
}

// Must run before a MainWindow is made, because the constructor creates the settings file when it
// is missing and logs on the file's user when the boot marker in /tmp is missing. Files that do
// not exist are no problem: QFile::remove just returns false.
void newUnit()
{
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/mnt/perm/VostDataA.xml",
                             "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA", "/mnt/perm/checksumB",
                             "/usr/local/gui_files/gui_settings.cfg"})
        QFile::remove(file);
}

// Reads the copy on disk, not the window's dbDocument, so a check through it proves that a save
// was written. If the file cannot be opened the document stays null, and unitSetting then answers
// "(none)".
QDomDocument savedCopy()
{
    QDomDocument document;
    QFile file("/mnt/perm/VostDataA.xml");
    if (file.open(QIODevice::ReadOnly))
        document.setContent(&file);
    return document;
}

// The default "(none)" tells a missing element or attribute from one stored empty. Auto-login
// switched off is stored as "", so the two must not look the same.
QString unitSetting(const QDomDocument &document, const char *element, const char *attribute)
{
    return document.documentElement().firstChildElement("Unit_Settings").firstChildElement(element).attribute(attribute,
                                                                                                             "(none)");
}

// Changes the document in memory only. Nothing is saved, and the window's list does not know the
// user until loadUsersList is called.
void addUser(MainWindow &w, const QString &name)
{
    QDomElement user = w.dbDocument.createElement("User");
    user.setAttribute("User_Name", name);
    user.setAttribute("Privilege", "User");
    w.dbDocument.documentElement().firstChildElement("Users").appendChild(user);
}

// The live copy turns read-only in this test's namespace while `act` runs.
template <typename Act> void withReadOnlyDatabase(Act act)
{
    // The directory is first bound onto itself, which makes it a mount of its own whose flags can
    // be changed; the second mount then makes just that one read-only. If this fails, the helper
    // returns before act runs.
    ASSERT_EQ(std::system("mount --bind /mnt/perm /mnt/perm && mount -o remount,bind,ro /mnt/perm"), 0);
    act();
    // Takes off the bind mount and so uncovers the writable directory beneath. Code after the
    // helper, such as a check that reads the copies, sees the normal state again.
    ASSERT_EQ(std::system("umount /mnt/perm"), 0);
}

// ----------------------------------------------------------- settings file

TEST(DefaultSettingsFile, MadeOnceWithTheModeTheReadToolReports)
{
    installPowerTools("SIGNAGE");
    newUnit();
    {
        // The first window has no stand-ins yet: the read tool is missing, Manual.
        MainWindow w;
    }
    EXPECT_EQ(readFile(guiSettingsPath.toStdString()), "autoLoginUsr=admin\npower_mode=Manual\nrememberLastUsrName=\n");
    newUnit();
    MainWindow w;
    pointAtStandIns(w);
    // The constructor has already made a file with Manual in it. createDefaultGuiSettings leaves
    // an existing file alone, so without this removal the mode from the read tool would never be
    // asked for.
    QFile::remove(guiSettingsPath);
    w.createDefaultGuiSettings();
    EXPECT_EQ(readFile(guiSettingsPath.toStdString()), "autoLoginUsr=admin\npower_mode=Auto\nrememberLastUsrName=\n");
    struct stat st {};
    ASSERT_EQ(::stat(guiSettingsPath.toLocal8Bit().constData(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // An existing file is left as it is.
    writeFile(guiSettingsPath.toStdString(), "power_mode=Manual\r\n");
    w.createDefaultGuiSettings();
    // The file has only one of the three keys and a carriage return before the newline. Completing
    // or rewriting it would change these bytes, so an exact match shows it was not touched.
    EXPECT_EQ(readFile(guiSettingsPath.toStdString()), "power_mode=Manual\r\n");
}

// ---------------------------------------------------------------- auto-login

TEST(AutoLogin, ChosenOnTheUsersTabAndUsedAtTheFirstStartAfterBoot)
{
    newUnit();
    {
        MainWindow w;
        addUser(w, "bob");
        // So far bob is only in the document. The list has to be loaded before the combo, which
        // takes its entries from it.
        w.loadUsersList();
        w.loadAutoLoginCombo();
        // The combo follows the sorted list; admin is the default file's user.
        ASSERT_EQ(w.ui->comboBoxALogUsr->count(), 2);
        EXPECT_EQ(w.ui->comboBoxALogUsr->itemText(0), "admin");
        EXPECT_EQ(w.ui->comboBoxALogUsr->currentText(), "admin");
        EXPECT_TRUE(w.ui->checkBoxAutoLog->isChecked());

        // Index 1 is bob, as the sorted entries are admin and bob. The one click has to reach both
        // places: the unit's database and the front-end's settings file.
        w.ui->comboBoxALogUsr->setCurrentIndex(1);
        w.ui->pushButtonSaveOnPUp->click();
        EXPECT_EQ(unitSetting(savedCopy(), "AutoLogin", "AutoLogUser"), "bob");
        EXPECT_EQ(readGuiSetting("autoLoginUsr"), "bob");
        EXPECT_EQ(readFile(guiSettingsPath.toStdString()), "autoLoginUsr=bob\npower_mode=Manual\nrememberLastUsrName=\n");
    }
    // A new boot: no boot marker, so the file's user is logged on.
    QFile::remove("/tmp/guiBootCount.txt");
    {
        // The first window is gone, so the name can only come from disk. The log-on at start uses
        // the settings file's autoLoginUsr, which now says bob.
        MainWindow w;
        EXPECT_EQ(w.ui->curUNamelbl->text(), "bob");
        // Unchecked: nobody, in the database and in the file.
        w.loadUsersList();
        w.loadAutoLoginCombo();
        EXPECT_EQ(w.ui->comboBoxALogUsr->currentText(), "bob");
        w.ui->checkBoxAutoLog->setChecked(false);
        w.ui->pushButtonSaveOnPUp->click();
        // Switching auto-login off stores an empty name and keeps the attribute; a removed one
        // would read "(none)" here.
        EXPECT_EQ(unitSetting(savedCopy(), "AutoLogin", "AutoLogUser"), "");
        EXPECT_EQ(readFile(guiSettingsPath.toStdString()), "autoLoginUsr=\npower_mode=Manual\nrememberLastUsrName=\n");
        w.loadAutoLoginCombo();
        EXPECT_FALSE(w.ui->checkBoxAutoLog->isChecked());
        EXPECT_EQ(w.ui->comboBoxALogUsr->currentIndex(), -1);
    }
}

// The settings file lies outside /mnt/perm and stays writable during the click. That it still
// names admin afterwards shows that a failed database save holds back the second write as well.
TEST(AutoLogin, AFailedSaveLeavesTheFileAndTheDatabaseAsTheyWereAndSaysSo)
{
    newUnit();
    MainWindow w;
    w.loadUsersList();
    w.loadAutoLoginCombo();
    w.ui->checkBoxAutoLog->setChecked(false);
    ModalBoxes boxes;
    withReadOnlyDatabase([&] { w.ui->pushButtonSaveOnPUp->click(); });
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    // This looks at the document in memory, not at the copy on disk: the change made for the save
    // must be gone from it again.
    EXPECT_EQ(unitSetting(w.dbDocument, "AutoLogin", "AutoLogUser"), "admin");
    EXPECT_EQ(readGuiSetting("autoLoginUsr"), "admin");
}

// ---------------------------------------------------------------- power mode

TEST(PowerMode, OpeningThePageBringsTheHardwareInLineWithTheFileAndApplyChangesAllThree)
{
    // Hardware on DESKTOP and, further down, a file that says Auto: the two disagree, so opening
    // the page has one thing to put right.
    installPowerTools("DESKTOP");
    newUnit();
    MainWindow w;
    pointAtStandIns(w);
    // The file says Auto (further letters behind it count): the page shows
    // Auto and sets the hardware.
    rewriteGuiSetting("power_mode", "Automatic");
    w.ui->toolButtonPowerMode->click();
    EXPECT_EQ(w.ui->stackedWidget->currentIndex(), 4);
    ASSERT_EQ(w.ui->comboBoxPowerMode->count(), 2);
    EXPECT_EQ(w.ui->comboBoxPowerMode->currentText(), "Auto");
    EXPECT_EQ(readFile(WRITES), "SIGNAGE\n");
    EXPECT_EQ(w.getPowerButtonMode(), "Auto");
    // Shown again with both in line: no write.
    w.loadPowerModeSetting();
    EXPECT_EQ(readFile(WRITES), "SIGNAGE\n");

    // Index 0 is Manual and index 1 is Auto. Applying it must change the database, the settings
    // file and the hardware, which gets DESKTOP as a second line in WRITES.
    w.ui->comboBoxPowerMode->setCurrentIndex(0);
    w.ui->applyButtonPowerMode->click();
    EXPECT_EQ(unitSetting(savedCopy(), "Power_Mode", "PowerMode"), "Manual");
    EXPECT_EQ(readGuiSetting("power_mode"), "Manual");
    EXPECT_EQ(readFile(WRITES), "SIGNAGE\nDESKTOP\n");
    EXPECT_EQ(w.getPowerButtonMode(), "Manual");

    // A read tool that names neither mode reads as Manual; the file wins.
    executable(TOOLS + "/dutyprofile_read", "#!/bin/sh\nprintf '\\n\\nPower Mode has not been successfully set\\n'\n");
    rewriteGuiSetting("power_mode", "Auto");
    w.loadPowerModeSetting();
    EXPECT_EQ(readFile(WRITES), "SIGNAGE\nDESKTOP\nSIGNAGE\n");
}

TEST(PowerMode, AHungToolIsStoppedAfterItsBoundAndChangesNothing)
{
    installPowerTools("DESKTOP");
    newUnit();
    MainWindow w;
    pointAtStandIns(w);
    // One second is well below the five seconds the test allows and far below the script's sleep
    // of 60, so a call that waits for the tool to end by itself fails the time check.
    w.powerToolBoundMs = 1000;
    // With exec the shell becomes the sleep process, so stopping the started program stops the
    // sleep too. A plain sleep would be a child that lives on after its shell.
    executable(TOOLS + "/dutyprofile_read", "#!/bin/sh\nexec sleep 60\n");
    rewriteGuiSetting("power_mode", "Auto");
    QElapsedTimer clock;
    clock.start();
    w.loadPowerModeSetting();
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(w.ui->comboBoxPowerMode->currentText(), "Auto");
    // File and hardware disagree, which would normally lead to a write of SIGNAGE. Since the mode
    // could not be read, nothing is written, while the page still shows the file's Auto.
    EXPECT_EQ(readFile(WRITES), "");
    // A hung write tool: the page comes back after the bound too.
    executable(TOOLS + "/dutyprofile_write", "#!/bin/sh\nexec sleep 60\n");
    clock.restart();
    w.applyPowerButtonMode("SIGNAGE");
    EXPECT_LT(clock.elapsed(), 5000);
    // The read tool hangs as well at this point, so Manual is the answer given when the bound runs
    // out, not a mode read from the unit.
    EXPECT_EQ(w.getPowerButtonMode(), "Manual");
}

TEST(PowerMode, AFailedDatabaseSaveTouchesNeitherTheFileNorTheHardware)
{
    installPowerTools("DESKTOP");
    newUnit();
    MainWindow w;
    pointAtStandIns(w);
    // The new settings file and the hardware both say Manual, so loading the page writes nothing.
    // WRITES is therefore still empty before the click, and a line in it afterwards could only
    // come from Apply.
    w.loadPowerModeSetting();
    w.ui->comboBoxPowerMode->setCurrentIndex(1);
    ModalBoxes boxes;
    withReadOnlyDatabase([&] { w.ui->applyButtonPowerMode->click(); });
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_EQ(unitSetting(w.dbDocument, "Power_Mode", "PowerMode"), "Manual");
    EXPECT_EQ(readGuiSetting("power_mode"), "Manual");
    EXPECT_EQ(readFile(WRITES), "");
}

// -------------------------------------------------------------------- timers

TEST(Timers, StoredValuesShownClampedAndSavedWithTheGuiTimerFollowing)
{
    newUnit();
    MainWindow w;
    // Shortens a minute to one second for the GUI timer: a setting of 5 gives an interval of 5000
    // ms and 60 gives 60000 ms.
    w.inactivityMinuteMs = 1000;
    // A new database shows 15 and 15, both off.
    w.ui->buttonTimerSettings->click();
    EXPECT_EQ(w.ui->stackedWidget->currentIndex(), 6);
    EXPECT_EQ(w.ui->spinBoxPreEmptInactiveTimer->value(), 15);
    EXPECT_FALSE(w.ui->checkBoxPreEmptInactiveTimer->isChecked());
    EXPECT_EQ(w.ui->spinBoxGUIInactiveTimer->value(), 15);
    EXPECT_FALSE(w.ui->checkBoxGUIInactiveTimer->isChecked());
    // Both boxes are unticked, so 0 is stored for off although the spin boxes show 15.
    w.ui->buttonApplyTimers->click();
    EXPECT_EQ(unitSetting(savedCopy(), "Connection_inactivity_Timer", "Value"), "0");
    EXPECT_EQ(unitSetting(savedCopy(), "GUI_Inactivity_Timer", "Value"), "0");

    struct Step {
        int stored;       // put in the database before the page opens
        bool guiOn;       // the GUI box after the page opened
        // -1 leaves the minutes as the page shows them.
        int guiMinutes;   // and its minutes
        const char *saved;
        int interval;     // of the running GUI timer, 0: stopped
    };
    // A stored 90 is shown as 60, and applying it unedited saves 60. The second row shortens 60 to
    // 5. The third unticks the box, which saves 0 and stops the timer that the second row left
    // running.
    const Step steps[] = {
        {90, true, -1, "60", 60},
        {60, true, 5, "5", 5},
        {5, false, -1, "0", 0},
    };
    for (const Step &s : steps) {
        QDomElement gui = w.dbDocument.documentElement().firstChildElement("Unit_Settings").firstChildElement(
            "GUI_Inactivity_Timer");
        // The element is a handle on the window's own document, so this changes the live value.
        // The page has to read it again on each opening for the next checks to hold.
        gui.setAttribute("Value", s.stored);
        w.ui->buttonTimerSettings->click();
        EXPECT_EQ(w.ui->spinBoxGUIInactiveTimer->value(), std::min(s.stored, 60)) << s.stored;
        EXPECT_TRUE(w.ui->checkBoxGUIInactiveTimer->isChecked()) << s.stored;
        w.ui->checkBoxGUIInactiveTimer->setChecked(s.guiOn);
        if (s.guiMinutes > 0)
            w.ui->spinBoxGUIInactiveTimer->setValue(s.guiMinutes);
        w.ui->checkBoxPreEmptInactiveTimer->setChecked(true);
        // The first row uses 2 minutes and the others 30, so a value that never changed would be
        // noticed.
        w.ui->spinBoxPreEmptInactiveTimer->setValue(s.stored > 60 ? 2 : 30);
        w.ui->buttonApplyTimers->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(unitSetting(savedCopy(), "GUI_Inactivity_Timer", "Value"), s.saved) << s.stored;
        EXPECT_EQ(w.getConnectionInactivityTimer(), s.stored > 60 ? 2 : 30);
        EXPECT_EQ(w.guiInactivityTimer->isActive(), s.interval != 0) << s.stored;
        // A stopped QTimer keeps its last interval, so the number is compared only in rows where
        // the timer should run.
        if (s.interval) {
            EXPECT_EQ(w.guiInactivityTimer->interval(), s.interval * w.inactivityMinuteMs) << s.stored;
        }
    }
}

// ------------------------------------------------- navigation, reboot, restore

TEST(ControlPages, EachButtonLogsItsLineAndShowsItsPage)
{
    newUnit();
    MainWindow w;
    // Has to listen before the first click, or the line of that click could be missed.
    rdmtest::SyslogSink log;
    // The broker button opens its dialog: closed again at once.
    ModalBoxes boxes;
    boxes.onDialog("ConnectionSettings", [](QDialog *dialog) { dialog->reject(); });
    const struct {
        QAbstractButton *button;
        const char *line;
        int page;
    } buttons[] = {
        {w.ui->screenResButton, "MainWindow: Action Open Screen Resolution Page.", 0},
        {w.ui->networkButton, "MainWindow: Action Open Local device Network Page.", 1},
        {w.ui->systemPageButton, "MainWindow: Action Open System Page.", 2},
        {w.ui->hot_keyButton, "MainWindow: Action Open Hot-Key Page.", 3},
        {w.ui->toolButtonPowerMode, "MainWindow: Action Open Power Mode Page.", 4},
        {w.ui->toolButtonPreferences, "MainWindow: Action Open Preferences Page.", 5},
        {w.ui->buttonTimerSettings, "MainWindow: Action Open Timers Page.", 6},
        {w.ui->brokerButton, "MainWindow: Action Open Broker Settings Dialog.", -1},
    };
    for (const auto &b : buttons) {
        // Starts from a page other than the expected one: page 1 when 2 is expected, otherwise
        // page 2. Without this the check could pass although the button did nothing.
        w.ui->stackedWidget->setCurrentIndex(b.page == 2 ? 1 : 2);
        // click() does nothing on a disabled button, so the button's state on a new unit must not
        // decide the test.
        b.button->setEnabled(true);
        b.button->click();
        const auto line = log.waitFor(b.line, 3000);
        ASSERT_TRUE(line.has_value()) << b.line;
        // The lowest three bits of a syslog priority are the severity, and 6 is informational. The
        // bits above hold the facility, which is not checked.
        EXPECT_EQ(line->priority & 7, 6) << b.line;
        if (b.page >= 0) {
            EXPECT_EQ(w.ui->stackedWidget->currentIndex(), b.page) << b.line;
        }
    }
    // The hot-key page is filled before it shows.
    EXPECT_EQ(w.ui->comboBoxHotKey->count(), 5);
}

TEST(Reboot, OnlyYesStartsTheForcedRebootAfterTheDisksAreSynced)
{
    newUnit();
    MainWindow w;
    pointAtStandIns(w);
    const std::string record = recordReboots();

    {
        ModalBoxes boxes;
        boxes.answer("Reboot", "", QMessageBox::No);
        w.sureReboot();
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].text, "Are you sure you want to Reboot the system?");
    }
    {
        // The inactivity time-out closes the question: no reboot.
        ModalBoxes boxes;
        boxes.answer("Reboot", "", QMessageBox::NoButton);
        // sureReboot returns only when its box has closed, so the timer is armed first and fires
        // while the box is waiting.
        QTimer::singleShot(300, &w, [&w] { emit w.closeActiveDialogs(); });
        w.sureReboot();
        EXPECT_EQ(boxes.seen.size(), 1);
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record)));

    ModalBoxes boxes;
    boxes.answer("Reboot", "", QMessageBox::Yes);
    rdmtest::SyslogSink log;
    // Goes through the window's action this time, not a direct call of sureReboot, so the
    // connection between them and the log line are covered too.
    w.rebootAction->trigger();
    EXPECT_TRUE(log.waitFor("MainWindow: Action Reboot.", 3000).has_value());
    EXPECT_TRUE(vosttest::waitFor([&] { return readFile(record) == "-f\n"; }, 5));
}

TEST(ShutDown, TheQuestionIsAskedButNoAnswerStopsTheUnit)
{
    newUnit();
    MainWindow w;
    pointAtStandIns(w);
    const std::string record = recordReboots();
    rdmtest::SyslogSink log;

    for (QMessageBox::StandardButton answer : {QMessageBox::Yes, QMessageBox::No}) {
        ModalBoxes boxes;
        boxes.answer("Shut Down", "", answer);
        w.surePoweroff();
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].text, "Are you sure you want to Shut Down the system?");
        EXPECT_EQ(boxes.seen[0].buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_TRUE(boxes.seen[0].modal);
    }
    {
        // The inactivity time-out closes the question.
        ModalBoxes boxes;
        boxes.answer("Shut Down", "", QMessageBox::NoButton);
        QTimer::singleShot(300, &w, [&w] { emit w.closeActiveDialogs(); });
        w.surePoweroff();
        EXPECT_EQ(boxes.seen.size(), 1);
    }
    w.systemPoweroff();
    QCoreApplication::processEvents();
    // Waiting for something that must not come costs the full time, so the limit is shorter than
    // the 3000 ms used where a line is expected.
    EXPECT_FALSE(log.waitFor("MainWindow: Action Reboot.", 500).has_value());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record)));
}

TEST(Restore, TheRolesScriptRunsAfterTheBoxAndAFailureOrAMissingScriptIsReported)
{
    newUnit();
    MainWindow w;
    pointAtStandIns(w);
    const std::string dir = TOOLS + "/vostrane";
    const std::string record = TOOLS + "/restored";
    QFile::remove(QString::fromStdString(record));
    // Each script records that it ran; the manager's fails.
    executable(dir + "/RX_restore.sh", "#!/bin/sh\necho RX >> " + record + "\n");
    // The exit status 3 makes the script count as failed, although it has run and left its line in
    // the record.
    executable(dir + "/Mgr_restore.sh", "#!/bin/sh\necho Mgr >> " + record + "\nexit 3\n");

    {
        ModalBoxes boxes;
        boxes.answer("Restore", "Do you want to restore to factory default settings?", QMessageBox::Cancel);
        w.ui->restoreButton->click();
        EXPECT_EQ(boxes.seen.size(), 1);
    }
    {
        ModalBoxes boxes;
        boxes.answer("Restore", "", QMessageBox::NoButton);
        QTimer::singleShot(300, &w, [&w] { emit w.closeActiveDialogs(); });
        w.ui->restoreButton->click();
        EXPECT_EQ(boxes.seen.size(), 1);
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record)));

    struct Case {
        unsigned char manager;
        // The whole record after the case, not just the case's own line. The file is not cleared
        // between cases, so the second expects "RX" from the first and then "Mgr".
        const char *ran;
        QStringList texts;
    };
    const Case cases[] = {
        {0, "RX\n", {"Do you want to restore to factory default settings?", "Device will Reboot now."}},
        {1, "RX\nMgr\n",
         {"Do you want to restore to factory default settings?", "Device will Reboot now.",
          "Restoring factory defaults failed."}},
    };
    for (const Case &c : cases) {
        // The flag is set on the same window, so the script must be chosen when the button is
        // clicked: RX_restore.sh for 0 and Mgr_restore.sh for 1.
        w.isManagerUnit = c.manager;
        ModalBoxes boxes;
        boxes.answer("Restore", "Do you want to restore to factory default settings?", QMessageBox::Yes);
        boxes.answer("Restore", "Device will Reboot now.", QMessageBox::Ok);
        w.ui->restoreButton->click();
        QStringList texts;
        for (const auto &box : boxes.seen)
            texts << box.text;
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(readFile(record), c.ran);
    }

    // A missing script is reported instead of the reboot announcement.
    QFile::remove(QString::fromStdString(dir + "/RX_restore.sh"));
    // The last case left the flag at 1, which would pick the manager's script, and that one still
    // exists.
    w.isManagerUnit = 0;
    ModalBoxes boxes;
    boxes.answer("Restore", "Do you want to restore to factory default settings?", QMessageBox::Yes);
    w.ui->restoreButton->click();
    ASSERT_EQ(boxes.seen.size(), 2);
    EXPECT_EQ(boxes.seen[1].text,
              QString::fromStdString("Factory defaults cannot be restored: " + dir + "/RX_restore.sh is missing."));
}

} // namespace
