// The front end's start: what the entry learns of the previous session, the
// main window's construction and tab switches, the event filter, Return on
// the focused control, and input given back when a progress window goes.
// Each program runs with empty /mnt, /usr/local and /tmp of its own.
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "event_filter.h"
#include "frontend_entry.h"
#include "isolation.h"
#include "launch_script.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "progress_window.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <tuple>

#include <sched.h>

namespace {

// Compared letter for letter with brokerLogonError. The table below expects it when the hand-over
// names "Connection_Broker" and the exit code is absent or is none of -f134, -f11, -f12 and -f0.
const char BROKER_FAILED[] = "Log On Via Connection Broker Failed, Check User Name, Password and Broker Settings.";

// The name goes into the attribute unescaped, so pass no quotes, ampersands or angle brackets, or
// the document is no longer well formed.
std::string handoverNaming(const std::string &user)
{
    return "<LogAfterConnect><Current_user User_Name=\"" + user + "\"/><Connected_VM VM_row=\"0\" VM_name=\"Desk\"/>"
           "</LogAfterConnect>";
}

std::string repeated(const char *text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The files sit at fixed paths shared by the tests, so a leftover would change the next start.
// Removing a file that does not exist merely returns false, which is ignored here.
void removeStartFiles()
{
    QFile::remove(launch::handoverPath);
    QFile::remove(noErrorCodePath);
}

// ---------------------------------------------------------------- start-up

struct StartCase {
    // Also becomes the test's name once other characters are turned into underscores, so names
    // must still differ after that.
    const char *name;
    // Entry 3 here is argv[4] for the code under test, the place the exit code is taken from.
    // Shorter lists leave it out altogether.
    std::vector<const char *> argv;  // after the program name
    // Serves twice: the user written into the file, and the user readHandover must return.
    const char *handover;            // nullptr: no hand-over file
    bool noErrorCode;
    bool handoverKept;
    // Compared only in rows with a hand-over file. Without one the earlier text must survive, so
    // the empty strings of those rows are not looked at.
    const char *brokerError;
    bool exitMessage;
};

// Two neighbours show the marker's effect: "bob" with -f134 gives a message, and the same start
// with the marker gives none while the hand-over still stays. For the broker the file goes
// whatever the code, and only the error text varies. The code is matched with its case, so -F134
// counts as a failed log-on.
const StartCase START_CASES[] = {
    {"no code, no file", {}, nullptr, false, false, "", false},
    {"empty fifth argument", {"a", "b", "c", ""}, nullptr, false, false, "", false},
    {"ordinary session -f134", {"a", "b", "c", "-f134"}, "bob", false, true, "", true},
    {"ordinary session -f0", {"a", "b", "c", "-f0"}, "bob", false, true, "", false},
    {"ordinary session, marker", {"a", "b", "c", "-f134"}, "bob", true, true, "", false},
    {"no file -f7", {"a", "b", "c", "-f7"}, nullptr, false, false, "", true},
    {"broker -f134", {"a", "b", "c", "-f134"}, "Connection_Broker", false, false, "", false},
    {"broker -f11", {"a", "b", "c", "-f11"}, "Connection_Broker", false, false, "", false},
    {"broker -f12", {"a", "b", "c", "-f12"}, "Connection_Broker", false, false, "", false},
    {"broker -f0", {"a", "b", "c", "-f0"}, "Connection_Broker", false, false, "", false},
    {"broker -f7", {"a", "b", "c", "-f7"}, "Connection_Broker", false, false, BROKER_FAILED, false},
    {"broker without code", {"a"}, "Connection_Broker", false, false, BROKER_FAILED, false},
    {"broker, marker", {"a", "b", "c", "-f7"}, "Connection_Broker", true, false, BROKER_FAILED, false},
    {"broker, case differs", {"a", "b", "c", "-F134"}, "Connection_Broker", false, false, BROKER_FAILED, false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class StartUp : public ::testing::TestWithParam<StartCase>
{
};

// The window is built before the hand-over and the marker are written, so its construction cannot
// act on them. The three entry functions then run in their working order: the code is needed to
// read the hand-over, and both code and user are needed for the report.
TEST_P(StartUp, ExitCodeHandoverAndMarkerDecideWhatSurvivesAndWhatIsShown)
{
    const StartCase &c = GetParam();
    removeStartFiles();
    MainWindow w;
    if (c.handover)
        vosttest::writeFile(launch::handoverPath.toStdString(), handoverNaming(c.handover));
    if (c.noErrorCode)
        vosttest::writeFile(noErrorCodePath.toStdString(), "");
    // A recognisable old value separates "set to empty" from "not touched": a broker start with
    // -f0 must clear it, a start without a file must leave it.
    brokerLogonError = "left from before";

    // Built like main's argument list but without the closing null pointer, so the reader has to
    // go by the count. The strings are literals and must not be written to.
    std::vector<char *> argv = {const_cast<char *>("vostgui")};
    for (const char *a : c.argv)
        argv.push_back(const_cast<char *>(a));
    const QString code = previousExitCode(int(argv.size()), argv.data());
    const QString user = readHandover(code);
    const bool shown = reportPreviousSession(w, code, user);

    EXPECT_EQ(user.toStdString(), c.handover ? c.handover : "");
    EXPECT_EQ(QFile::exists(launch::handoverPath), c.handoverKept);
    EXPECT_EQ(brokerLogonError.toStdString(), c.handover ? c.brokerError : "left from before");
    EXPECT_EQ(shown, c.exitMessage);
    // Holds for rows with and without the marker: it works for one start only, so the report has
    // to use it up.
    EXPECT_FALSE(QFile::exists(noErrorCodePath));
    // The message itself is the exit-message table's; -f134 prepares none.
    if (shown) {
        EXPECT_EQ(w.errMsgTitle.isEmpty(), code == "-f134");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUp, ::testing::ValuesIn(START_CASES),
                         [](const ::testing::TestParamInfo<StartCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "no file -f7" becomes "no_file__f7". The cast matters
                             // because isalnum is undefined for negative char values.
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The two names call for opposite outcomes with -f7: the broker's would have the file removed,
// "bob" keeps it. The file still being there shows that the second element was the one used.
TEST(StartUpHandover, TheLastCurrentUserDecides)
{
    removeStartFiles();
    vosttest::writeFile(launch::handoverPath.toStdString(),
                        "<L><Current_user User_Name=\"Connection_Broker\"/><Current_user User_Name=\"bob\"/></L>");
    EXPECT_EQ(readHandover("-f7"), "bob");
    EXPECT_TRUE(QFile::exists(launch::handoverPath));
    removeStartFiles();
}

// A hand-over file nested 300,000 deep once ended every start with a
// segmentation fault until /tmp was cleared. Each of its three readers (the
// entry, the user session, the exit message) takes a file that is not a
// sound, bounded document as no file at all, and removes it.
TEST(StartUpHandover, ADamagedOrOverBoundFileIsRemovedAsIfAbsentByEachReader)
{
    // "bob" stands before the nesting, so a reader that kept what it had found before giving up
    // would return him. The empty answer expected below shows that the whole file is refused.
    const std::string deep = "<L><Current_user User_Name=\"bob\"/>" + repeated("<a>", 300000)
                             + repeated("</a>", 300000) + "</L>";
    // Well formed and shallow: the padding alone equals the limit, and the tags around it push the
    // file past it, so size is the only ground for refusal.
    const std::string large = "<L><Current_user User_Name=\"bob\"/>" + std::string(vostdb::maxCopyBytes, ' ') + "</L>";
    // The first row names the broker in a document cut short. Read from a sound file with -f7,
    // that name would set the broker error; here the old text must stay.
    const struct {
        const char *behaviour;
        std::string bytes;
    } cases[] = {
        {"not XML", "<L><Current_user User_Name=\"Connection_Broker\""},
        {"nested 300,000 deep", deep},
        {"larger than a copy", large},
    };
    // Each reader removes the file, so it is written again before the next one has its turn.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        removeStartFiles();
        vosttest::writeFile(launch::handoverPath.toStdString(), c.bytes);
        brokerLogonError = "left from before";
        EXPECT_EQ(readHandover("-f7"), "");
        EXPECT_FALSE(QFile::exists(launch::handoverPath));
        EXPECT_EQ(brokerLogonError, "left from before");

        // The user session finds no session to come back to ("bob" is not
        // restored): a first start logs the auto-login user on.
        vosttest::writeFile(launch::handoverPath.toStdString(), c.bytes);
        MainWindow w;
        EXPECT_EQ(w.ui->curUNamelbl->text(), "admin");
        EXPECT_FALSE(QFile::exists(launch::handoverPath));

        // The exit message names no connection of that file.
        vosttest::writeFile(launch::handoverPath.toStdString(), c.bytes);
        w.showSessionExitMessage("-f7");
        EXPECT_TRUE(w.errMsgText.startsWith("Device at address ")) << w.errMsgText.toStdString();
        EXPECT_FALSE(QFile::exists(launch::handoverPath));
    }
    // This global outlives the test, so the marker text must not reach later ones.
    brokerLogonError.clear();

    // On the next start without the marker the code is reported again.
    vosttest::writeFile(noErrorCodePath.toStdString(), "");
    // Answers the log-on dialog should the construction open it; nobody is there to close it, and
    // a modal dialog would hold the test up.
    ModalBoxes boxes;
    boxes.onDialog("LoginDialog", [](QDialog *logOn) { logOn->reject(); });
    MainWindow w;
    // The same call gives two answers: the first uses up the marker and stays silent, the second
    // finds it gone and reports.
    EXPECT_FALSE(reportPreviousSession(w, "-f134", "bob"));
    EXPECT_TRUE(reportPreviousSession(w, "-f134", "bob"));
    removeStartFiles();
}

// ---------------------------------------------------------- construction

TEST(MainWindowConstruction, AnUnmanagedReceiverGetsAFramelessCentredWindowWithoutTheDevicesTab)
{
    removeStartFiles();
    MainWindow w;
    // Masking out the window type bits leaves the hints, and frameless must be the only one set.
    EXPECT_EQ(w.windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
    // Centred on a screen of 800 by 600. A window 700 wide, for example, would start at x = 50.
    EXPECT_EQ(w.pos(), QPoint((800 - w.width()) / 2, (600 - w.height()) / 2));
    EXPECT_EQ(w.ui->tabWidget->count(), 4);
    // The page is taken out of the tab widget but the object still exists, which is why other
    // tests can add it back as tab 4.
    EXPECT_EQ(w.ui->tabWidget->indexOf(w.ui->ManagerTab), -1);
    EXPECT_EQ(w.ui->labelWelcome->text(), "Unmanaged:");
    EXPECT_TRUE(w.ui->buttonApplyTimers->isEnabled());
    EXPECT_EQ(w.ui->spinBoxGUIInactiveTimer->minimum(), 2);
    EXPECT_EQ(w.ui->spinBoxPreEmptInactiveTimer->maximum(), 60);
    // The window has not been shown, so isVisible() would be false for every child. isVisibleTo
    // asks whether the child would appear once the window does.
    EXPECT_FALSE(w.ui->spinBoxPreEmptTimer->isVisibleTo(&w));
    EXPECT_EQ(w.discoveryManager, nullptr);
    EXPECT_EQ(w.maxListEntries, 32);
    // The power menu with its two actions.
    ASSERT_TRUE(w.powerMenu);
    EXPECT_EQ(w.powerMenu->title(), "pMenu");
    EXPECT_EQ(w.ui->powreOffButton->menu(), w.powerMenu);
    ASSERT_EQ(w.powerMenu->actions().size(), 2);
    EXPECT_EQ(w.powerMenu->actions()[0], w.logOffAction);
    EXPECT_EQ(w.logOffAction->text(), "Log Off");
    EXPECT_EQ(w.rebootAction->text(), "Reboot");
    // A new unit: the default settings file, and admin logged on by auto-login.
    EXPECT_EQ(vosttest::readFile("/usr/local/gui_files/gui_settings.cfg"),
              "autoLoginUsr=admin\npower_mode=Manual\nrememberLastUsrName=\n");
    EXPECT_EQ(w.ui->curUNamelbl->text(), "admin");
    EXPECT_EQ(w.ui->label_3->text(), "US");
    // The layout queued for the event loop's first pass.
    w.ui->tabWidget->setCurrentIndex(2);
    // Tab 2 was chosen just before, so finding tab 0 afterwards proves that the queued layout ran
    // in this pass and not during construction.
    QCoreApplication::processEvents();
    EXPECT_EQ(w.ui->tabWidget->currentIndex(), 0);
    EXPECT_EQ(w.ui->ipAddrlineEdit->maxLength(), 15);
    EXPECT_EQ(w.ui->listWidgetVM->count(), 1);
}

// A receiver is managed while its database lists its eth0 MAC among the
// receivers: its timers page is locked. Run with an eth0 of its own.
TEST(MainWindowConstruction, AReceiverListedAmongTheReceiversIsManagedUntilItIsRemoved)
{
    // Gives this thread, and the commands it starts, a separate network namespace, so an eth0 can
    // be created without touching the machine's own. It needs the privilege to do so, and the
    // thread stays in that namespace afterwards.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link add eth0 address 02:ab:cd:00:00:07 type veth peer name peer0"), 0);
    removeStartFiles();
    // Held by pointer so that it can be destroyed before the next window is built, as at a real
    // restart.
    std::unique_ptr<MainWindow> first(new MainWindow);
    QDomElement rx = first->dbDocument.createElement("RX");
    rx.setAttribute("Name", "desk");
    // Upper case and a trailing newline, while the interface was created with lower case: the
    // comparison has to ignore both differences for the unit to count as managed.
    rx.setAttribute("MAC", "02:AB:CD:00:00:07\n");
    first->dbDocument.documentElement().firstChildElement("RX_Devices").appendChild(rx);
    // The next window loads its database from the disk, so an entry left only in this document
    // would be lost.
    ASSERT_TRUE(first->dbFiles.saveBothCopies("test"));
    first.reset();

    // The order matters: the first pass finds the entry saved above and deletes it at its end,
    // which is what makes the second start unmanaged.
    const struct {
        bool listed;
        const char *welcome;
    } starts[] = {{true, "Managed:"}, {false, "Unmanaged:"}};
    for (const auto &start : starts) {
        SCOPED_TRACE(start.welcome);
        MainWindow w;
        EXPECT_EQ(w.isManagedReceiver, start.listed ? 1 : 0);
        EXPECT_EQ(w.ui->labelWelcome->text(), start.welcome);
        for (QWidget *widget : {static_cast<QWidget *>(w.ui->buttonApplyTimers),
                                static_cast<QWidget *>(w.ui->spinBoxGUIInactiveTimer),
                                static_cast<QWidget *>(w.ui->checkBoxPreEmptInactiveTimer),
                                static_cast<QWidget *>(w.ui->labelPreEmptTimerMinutes)})
            EXPECT_EQ(widget->isEnabled(), !start.listed) << widget->objectName().toStdString();
        // The unit is taken off the list for the next start.
        QDomElement group = w.dbDocument.documentElement().firstChildElement("RX_Devices");
        // Asks for the first child afresh each time, since a removed element no longer leads to
        // its siblings.
        while (!group.firstChildElement("RX").isNull())
            group.removeChild(group.firstChildElement("RX"));
        ASSERT_TRUE(w.dbFiles.saveBothCopies("test"));
    }
}

// A damaged flash or a planted copy: a sound checksum over a copy nested
// tens of thousands deep once crashed the front end at every start, and a
// copy of hundreds of megabytes took most of a minute and all the memory.
TEST(MainWindowConstruction, ACopyTooDeepOrTooLargeIsRepairedFromTheOtherAtStart)
{
    const QString copyA = vostdb::copyAPath, copyB = vostdb::copyBPath;
    // Used both as the good copy and as the expected bytes after a repair.
    const QByteArray sound = vostdb::serializeDatabase(vostdb::buildDefaultDatabase(false));
    const QByteArray deep = "<Data>" + QByteArray("<a>").repeated(50000) + QByteArray("</a>").repeated(50000)
                            + "</Data>\n";
    // Flat records, as a full device list is, past the size bound.
    const QByteArray huge = "<Data>\n" + QByteArray(" <RX Name=\"r\" IP_address=\"10.0.0.1\"/>\n").repeated(900000)
                            + "</Data>\n";
    // Each record is 38 bytes, so 900,000 of them make about 34.2 million. Should the limit be
    // raised past that, this stops the test instead of letting it pass with a copy that is no
    // longer too large.
    ASSERT_GT(huge.size(), vostdb::maxCopyBytes);
    // Nesting that no tag shows: an entity of a document type, or an
    // encoding whose ASCII is not ASCII bytes.
    QByteArray entities = sound;
    // The closing tag contains a slash and does not match, so only the start tag is replaced.
    // Expanding the entity then puts 100 nested elements inside the root.
    entities.replace("<Data>", "<!DOCTYPE Data [<!ENTITY e \"" + QByteArray("<a>").repeated(100)
                                   + QByteArray("</a>").repeated(100) + "\">]>\n<Data>&e;");
    // The byte order mark of little-endian UTF-16; each character that follows is written low byte
    // first, so "<" becomes 3c 00.
    QByteArray utf16("\xff\xfe");
    for (char c : deep)
        utf16 += QByteArray(1, c) + '\0';
    QByteArray deepButLegal = sound;
    // The root element is the first level and these add maxCopyDepth - 1 more, which lands exactly
    // on the limit. One more would be too deep.
    deepButLegal.replace("</Data>", QByteArray("<a>").repeated(vostdb::maxCopyDepth - 1)
                                        + QByteArray("</a>").repeated(vostdb::maxCopyDepth - 1) + "</Data>");
    const struct {
        const char *behaviour;
        QByteArray a, b;
        bool aKept;        // copy A is used as it is
        bool bothDamaged;  // both kept as ".damaged", a new database written
    } cases[] = {
        {"copy A nested 50,000 deep", deep, sound, false, false},
        {"copy A of 33 MB", huge, sound, false, false},
        {"copy B nested 50,000 deep", sound, deep, true, false},
        {"copy A with a document type", entities, sound, false, false},
        {"copy A in UTF-16", utf16, sound, false, false},
        {"copy A nested as deep as allowed", deepButLegal, sound, true, false},
        {"both copies nested 50,000 deep", deep, deep, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        removeStartFiles();
        // Checksums and ".damaged" files of the previous row would otherwise decide this one.
        for (const QString &f : QDir("/mnt/perm").entryList(QDir::Files))
            QFile::remove("/mnt/perm/" + f);
        for (const auto &[copy, checksum, bytes] :
             {std::make_tuple(copyA, vostdb::checksumAPath, c.a), std::make_tuple(copyB, vostdb::checksumBPath, c.b)}) {
            vosttest::writeFile(copy.toStdString(), bytes.toStdString());
            // Taken from the bytes just written, so the checksum matches even for a bad copy. Only
            // the content checks can then refuse it.
            vosttest::writeFile(checksum.toStdString(), vostdb::DatabaseFiles::md5OfFile(copy).toStdString() + "\n");
        }
        // Started after the files are prepared, so only the construction is timed.
        QElapsedTimer timer;
        timer.start();
        MainWindow w;
        EXPECT_LT(timer.elapsed(), 15000);
        // Copy A remains the working file even when its content had to come from copy B or from a
        // new database.
        EXPECT_EQ(w.dbFileName, copyA);
        EXPECT_EQ(w.ui->curUNamelbl->text(), "admin");
        const QByteArray a = QByteArray::fromStdString(vosttest::readFile(copyA.toStdString()));
        EXPECT_EQ(a == c.a, c.aKept);
        if (!c.aKept) {
            // Covers both ways of replacing it: copied from a sound copy B, or written as a new
            // default database, which must come out byte for byte the same.
            EXPECT_EQ(a, sound);
        }
        // With one sound copy left, the bad one is overwritten and nothing is set aside. Only when
        // both are bad are they kept under the new name.
        EXPECT_EQ(QFile::exists(copyA + ".damaged"), c.bothDamaged);
        EXPECT_EQ(QFile::exists(copyB + ".damaged"), c.bothDamaged);
        EXPECT_EQ(vosttest::readFile(vostdb::checksumAPath.toStdString()),
                  vostdb::DatabaseFiles::md5OfFile(copyA).toStdString() + "\n");
        EXPECT_EQ(vosttest::readFile(vostdb::checksumBPath.toStdString()),
                  vostdb::DatabaseFiles::md5OfFile(copyB).toStdString() + "\n");
    }
}

TEST(MainWindowConstruction, AfterTheFirstStartNobodyIsLoggedOnAndTheWindowClosesItself)
{
    removeStartFiles();
    // The presence of this file makes the start count as a later one, so auto-login does not log
    // admin on.
    vosttest::writeFile("/tmp/guiBootCount.txt", "");
    ModalBoxes boxes;
    // Must be in place before the window is built, because the log-on dialog opens without the
    // test asking for it. Rejecting it leaves nobody logged on.
    boxes.onDialog("LoginDialog", [](QDialog *logOn) { logOn->reject(); });
    MainWindow w;
    w.show();
    EXPECT_EQ(boxes.dialogs, QStringList{"LoginDialog"});
    EXPECT_TRUE(w.ui->curUNamelbl->text().isEmpty());
    // The window is still there when show() returns and goes away from the event loop, so the test
    // keeps the loop running for up to 5 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 5000)) << "waited for the window to go";
    // Left behind, it would turn the starts of later tests into log-on prompts.
    QFile::remove("/tmp/guiBootCount.txt");
}

TEST(MainWindowConstruction, TheInactivityTimeOutRunsWhenTheDatabaseGivesMinutes)
{
    removeStartFiles();
    MainWindow w;
    EXPECT_FALSE(w.guiInactivityTimer->isActive());
    EXPECT_FALSE(w.activityCheckTimer->isActive());

    // The setting is added to the document in memory only; startGuiTimers reads it from there, and
    // 3 minutes become 180,000 ms.
    QDomElement settings = w.dbDocument.documentElement().firstChildElement("Unit_Settings");
    QDomElement timer = w.dbDocument.createElement("GUI_Inactivity_Timer");
    timer.setAttribute("Value", "3");
    settings.appendChild(timer);
    w.startGuiTimers();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.guiInactivityTimer->isActive());
    EXPECT_EQ(w.guiInactivityTimer->interval(), 3 * 60000);
    EXPECT_EQ(w.activityCheckTimer->interval(), 2000);
    w.stopGuiTimers();
    EXPECT_FALSE(w.guiInactivityTimer->isActive());
}

TEST(MainWindowTabs, TheStatusTimerRunsExactlyWhileTheDevicesTabIsShown)
{
    removeStartFiles();
    MainWindow w;
    // An unmanaged start removes this page, so the test appends it after the four others, at index
    // 4.
    w.ui->tabWidget->addTab(w.ui->ManagerTab, "Devices");
    w.ui->tabWidget->setCurrentIndex(4);
    EXPECT_TRUE(w.statusTimer->isActive());
    EXPECT_EQ(w.statusTimer->interval(), 5000);
    EXPECT_FALSE(w.ui->toolButtonAddNewDev->isVisibleTo(&w));
    EXPECT_TRUE(w.ui->toolButtonAdvanced->isVisibleTo(&w));
    EXPECT_TRUE(w.ui->tableViewAllDevices->isColumnHidden(9));
    EXPECT_FALSE(w.ui->tableViewAllDevices->isColumnHidden(1));
    w.ui->tabWidget->setCurrentIndex(2);
    EXPECT_FALSE(w.statusTimer->isActive());
    w.ui->tabWidget->setCurrentIndex(4);
    EXPECT_TRUE(w.statusTimer->isActive());
    // The Control tab always lands on the Preferences page.
    w.ui->stackedWidget->setCurrentIndex(1);
    // Page 1 was selected just before, so arriving at page 5 can only come from the tab switch.
    w.ui->tabWidget->setCurrentIndex(1);
    EXPECT_FALSE(w.statusTimer->isActive());
    EXPECT_EQ(w.ui->stackedWidget->currentIndex(), 5);
    // The Users tab lists the users.
    w.ui->tabWidget->setCurrentIndex(2);
    EXPECT_EQ(w.ui->userlistWidget->count(), 1);
    EXPECT_EQ(w.ui->comboBoxALogUsr->currentText(), "admin");
}

TEST(MainWindowLookup, AnAddressResolvesToItselfAndAFailureSaysWhy)
{
    MainWindow w;
    // The result is read from a global straight after the call, so the lookup must have finished
    // by the time it returns.
    w.resolveHostName("198.18.0.7");
    EXPECT_EQ(hostLookupResult, "198.18.0.7");
    // The top-level name "invalid" is reserved and never resolves, so the failure does not depend
    // on the network.
    w.resolveHostName("no-such-host.invalid");
    EXPECT_EQ(hostLookupResult, "failed");
    EXPECT_FALSE(hostLookupError.isEmpty());
}

// ------------------------------------------------------------ event filter

TEST(EventFilter, WhileInputIsHeldBackPressesMovesAndKeysAreSwallowedAndNothingElse)
{
    // The events below are plain QEvent objects carrying nothing but a type. The filter may look
    // at the type and the target's name; casting to a mouse or key event would read past the
    // object.
    myEventFilter filter;
    QObject target;
    target.setObjectName("connectButton");
    const struct {
        QEvent::Type type;
        bool swallowed;
    } cases[] = {
        {QEvent::MouseButtonPress, true}, {QEvent::MouseButtonRelease, true}, {QEvent::MouseButtonDblClick, true},
        {QEvent::MouseMove, true},        {QEvent::KeyPress, true},           {QEvent::KeyRelease, false},
        {QEvent::Wheel, false},           {QEvent::Paint, false},             {QEvent::Timer, false},
    };
    inputAccepted = 0;
    activitySeen = 0;
    for (const auto &c : cases) {
        QEvent event(c.type);
        EXPECT_EQ(filter.eventFilter(&target, &event), c.swallowed) << c.type;
    }
    // Input that was swallowed must not count as activity either.
    EXPECT_EQ(activitySeen, 0);

    inputAccepted = 1;
    for (const auto &c : cases) {
        QEvent event(c.type);
        EXPECT_FALSE(filter.eventFilter(&target, &event)) << c.type;
    }
    inputAccepted = 0;
}

// The target's object name decides: input on log-on widgets is no activity, while an object
// without a name counts. "Label" counts and "labelWelcome" does not.
TEST(EventFilter, KeysAndMovesOutsideTheLogOnScreenAreActivityClicksNever)
{
    myEventFilter filter;
    const struct {
        const char *object;
        QEvent::Type type;
        bool activity;
    } cases[] = {
        {"connectButton", QEvent::MouseMove, true},    {"connectButton", QEvent::KeyPress, true},
        {"connectButton", QEvent::MouseButtonPress, false}, {"connectButton", QEvent::MouseButtonDblClick, false},
        {"LoginDialog", QEvent::MouseMove, false},     {"passwordlineEdit", QEvent::KeyPress, false},
        {"labelWelcome", QEvent::MouseMove, false},    {"Label", QEvent::MouseMove, true},
        {"", QEvent::KeyPress, true},
    };
    inputAccepted = 1;
    for (const auto &c : cases) {
        QObject target;
        target.setObjectName(c.object);
        // Cleared for each row, so that activity noted for one cannot pass for the next.
        activitySeen = 0;
        QEvent event(c.type);
        // Noting activity must not swallow the event, or typing would stop reaching the widgets.
        EXPECT_FALSE(filter.eventFilter(&target, &event));
        EXPECT_EQ(activitySeen, c.activity ? 1 : 0) << c.object << " " << c.type;
    }
    inputAccepted = 0;
    activitySeen = 0;
}

// -------------------------------------------------------------- Return key

class ReturnKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        removeStartFiles();
        w = std::make_unique<MainWindow>();
        w->ui->tabWidget->addTab(w->ui->ManagerTab, "Devices");
        // A widget reports focus only in an active window, so the window is shown, activated and
        // waited for. A failure here keeps the test body from running.
        w->show();
        QApplication::setActiveWindow(w.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    }
    // The tab comes first, because a widget on a hidden page cannot take the focus. A caller whose
    // widget sits in an inner stack has to select that page beforehand.
    void focusOn(int tab, QWidget *widget)
    {
        w->ui->tabWidget->setCurrentIndex(tab);
        widget->show();
        widget->setFocus();
        QCoreApplication::processEvents();
        ASSERT_TRUE(widget->hasFocus()) << widget->objectName().toStdString();
    }
    // Sent to the main window and not to the focused control, so its own key handling has to find
    // out what has the focus. The handling is finished on return.
    void press(Qt::Key key)
    {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &event);
    }
    std::unique_ptr<MainWindow> w;
};

// Qt tells the two keys apart: Key_Enter is the one on the keypad, Key_Return the main one. The
// box must keep its state on the first and change on the second.
TEST_F(ReturnKey, TogglesTheFocusedCheckBoxOfTheDevicesTabButNotOnEnter)
{
    w->ui->stackedWidgetManage->setCurrentIndex(1);
    focusOn(4, w->ui->checkBoxShowManaged);
    const bool before = w->ui->checkBoxShowManaged->isChecked();
    press(Qt::Key_Enter);
    EXPECT_EQ(w->ui->checkBoxShowManaged->isChecked(), before);
    press(Qt::Key_Return);
    EXPECT_NE(w->ui->checkBoxShowManaged->isChecked(), before);
}

TEST_F(ReturnKey, ClicksTheFocusedButtonsSlot)
{
    w->ui->stackedWidgetManage->setCurrentIndex(1);
    focusOn(4, w->ui->toolButtonClose);
    press(Qt::Key_Return);
    EXPECT_EQ(w->ui->stackedWidgetManage->currentIndex(), 0);

    focusOn(1, w->ui->networkButton);
    // Starts on a page other than 1, so that ending there shows the button's slot ran.
    w->ui->stackedWidget->setCurrentIndex(5);
    press(Qt::Key_Return);
    EXPECT_EQ(w->ui->stackedWidget->currentIndex(), 1);
}

TEST_F(ReturnKey, DoesNothingOnTheInformationTabOrOnThePingButton)
{
    focusOn(3, w->ui->tabWidget);
    press(Qt::Key_Return);
    EXPECT_EQ(w->ui->tabWidget->currentIndex(), 3);

    w->ui->stackedWidgetManage->setCurrentIndex(0);
    focusOn(4, w->ui->toolButtonPingAll);
    const int page = w->ui->stackedWidgetManage->currentIndex();
    press(Qt::Key_Return);
    EXPECT_EQ(w->ui->stackedWidgetManage->currentIndex(), page);
}

TEST_F(ReturnKey, OpensThePowerMenuWhenThePowerButtonHasTheFocus)
{
    // The menu runs its own loop: look while it is open, then close it.
    bool opened = false;
    // Has to be set before the key press: the menu's own loop holds press() until the menu closes,
    // and this timer is what closes it.
    QTimer::singleShot(200, [&] {
        opened = w->powerMenu->isVisible();
        w->powerMenu->close();
    });
    w->ui->powreOffButton->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(w->ui->powreOffButton->hasFocus());
    press(Qt::Key_Return);
    // Should press() return before the 200 ms are over, this keeps the loop running until the
    // timer has looked.
    EXPECT_TRUE(QTest::qWaitFor([&] { return opened; }, 5000)) << "waited for the power menu";
}

// ----------------------------------------------------------- progress window

TEST(ProgressWindow, ItsTeardownGivesInputBackWhateverPathEndedTheOperation)
{
    removeStartFiles();
    MainWindow w;
    inputAccepted = 1;
    QProgressDialog *progress = createProgressWindow(&w, "Discovery", "Discovering appliances. Please wait.");
    // Holds input back as an operation would. inputAccepted was set to 1 above so that the change
    // to 0 is visible.
    w.KandM_ignoreRqSlot();
    EXPECT_EQ(inputAccepted, 0);
    EXPECT_EQ(progress->width(), 400);
    EXPECT_TRUE(progress->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(progress->windowModality(), Qt::WindowModal);
    // By default QProgressDialog resets and hides itself on reaching its maximum. With both
    // settings off it stays until it is deleted.
    EXPECT_FALSE(progress->autoClose());
    EXPECT_FALSE(progress->autoReset());
    EXPECT_EQ(progress->maximum(), 100);
    // Nothing else is called to release the input: destroying the window alone must do it, so an
    // operation that ends early cannot leave the screen dead.
    delete progress;
    EXPECT_EQ(inputAccepted, 1);
    inputAccepted = 0;
}

} // namespace
