// The log-on dialog and the user session on the offscreen platform: local
// log-on, the remembered name, the keyboard-layout menu, Return, the
// privilege matrix, the hand-over file and the inactivity time-out. Each
// test runs as its own program with empty /mnt, /usr/local and /tmp, so the
// main window starts on a new database with "admin" logged on automatically.
#include "atomic_file.h"
#include "database_files.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "gui_settings_file.h"
#include "isolation.h"
#include "logindialog.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "ui_logindialog.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <functional>
#include <sys/mount.h>
#include <utility>

namespace {

const char HANDOVER[] = "/tmp/logAfterConnect.xml";
// Compared in full, including the leading space, which belongs to the text of the message box.
const char INCORRECT[] = " User Name or Password entered is incorrect.";

// Adds a user with its connections to the database in memory and on both copies.
void addUser(MainWindow &w, const QString &name, const QString &password, const QString &privilege,
             const QStringList &connections = {})
{
    // Adds to the first Users group; two calls with the same name give two records, which the test
    // of equal records relies on. The save matters to tests that build a second MainWindow, since
    // that one starts from the copies on the partition. A failed save ends this helper but not the
    // test that called it.
    QDomElement users = w.dbDocument.documentElement().firstChildElement("Users");
    QDomElement user = w.dbDocument.createElement("User");
    user.setAttribute("User_Name", name);
    user.setAttribute("Password", password);
    user.setAttribute("Privilege", privilege);
    for (const QString &connection : connections) {
        // A link carries no more than the connection's name. No Connection record is created here,
        // and the list on the Connections tab still shows the name.
        QDomElement link = w.dbDocument.createElement("Associated_connections");
        link.setAttribute("Connection_Name", connection);
        user.appendChild(link);
    }
    users.appendChild(user);
    ASSERT_TRUE(w.dbFiles.saveBothCopies("test"));
}

QLineEdit *field(QDialog *logOn, const char *name)
{
    // Gives null if no line edit has that object name. Callers use the result at once, so renaming
    // a field in the form also means changing these tests.
    return logOn->findChild<QLineEdit *>(name);
}

// Types a name and password and presses Log On; a dialog still open after
// that (a refused log-on) is then closed by the person walking away.
std::function<void(QDialog *)> logOnAs(const QString &name, const QString &password, bool remember = false)
{
    // Captures by copy because the returned function runs later, when the dialog opens, after the
    // arguments of this call are gone.
    return [=](QDialog *logOn) {
        field(logOn, "userNamelineEdit")->setText(name);
        field(logOn, "passwordlineEdit")->setText(password);
        logOn->findChild<QCheckBox *>("rememberCheckBox")->setChecked(remember);
        logOn->findChild<QToolButton *>("logonButton")->click();
        // An accepted log-on has already closed the dialog, so this branch is for the refused one.
        // Without it the dialog would stay open and startLog() would not return.
        if (logOn->isVisible())
            logOn->reject();
    };
}

// A unit as it comes from the factory: no database, settings or session files.
void newUnit()
{
    // Has to run before a MainWindow is constructed, as the constructor reads these files.
    // Removing a file that is not there merely returns false, so the list may be applied in any
    // state. Tests that build several windows call this again between them.
    for (const char *file : {"/mnt/perm/VostDataA.xml", "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA",
                             "/mnt/perm/checksumB", "/usr/local/gui_files/gui_settings.cfg", HANDOVER,
                             "/tmp/guiBootCount.txt"})
        QFile::remove(file);
}

// Every test starts on a unit as it comes from the factory, whatever the
// tests before it in this process left (an auto-login user emptied, a boot
// marker that stops the next auto-login).
class NewUnit : public testing::Test {
protected:
    // GoogleTest calls this before the test body, and so before any MainWindow in it. It runs once
    // per test, not once per row of a table.
    void SetUp() override { newUnit(); }
};
// The derived fixtures are empty; they give each subject its own test-suite name while sharing the
// same clean start.
class Inactivity : public NewUnit {};
class LocalLogOn : public NewUnit {};
class LogOnBrokerSettings : public NewUnit {};
class LogOnDialog : public NewUnit {};
class PrivilegeMatrix : public NewUnit {};
class RememberedName : public NewUnit {};
class StartAfterASession : public NewUnit {};

// Returns titles in display order. Tabs taken out for a privilege are no longer counted by the
// widget, so a comparison checks both which tabs are there and their order.
QStringList tabTitles(MainWindow &w)
{
    QStringList titles;
    for (int i = 0; i < w.ui->tabWidget->count(); ++i)
        titles << w.ui->tabWidget->tabText(i);
    return titles;
}

// ------------------------------------------------------------ local log-on

struct LogOnCase {
    const char *name;
    const char *user;
    const char *password;
    bool accepted;
};

// Each refused row differs from an accepted one in a single point. "Admin" checks that case
// counts, and "s3cret " with its trailing space checks that the password is not trimmed before it
// is compared.
const LogOnCase LOG_ON_CASES[] = {
    {"admin with the empty password", "admin", "", true},
    {"admin with any password fails", "admin", "x", false},
    {"names compare case-sensitively", "Admin", "", false},
    {"an empty name fails", "", "", false},
    {"a user with a password", "ann", "s3cret", true},
    {"a password compares exactly", "ann", "s3cret ", false},
};

// The rows share one window and one database, so whatever a log-on leaves behind must be reset
// before the next row.
TEST_F(LocalLogOn, RightWrongAndEmptyPasswords)
{
    MainWindow w;
    addUser(w, "ann", "s3cret", "User");
    for (const LogOnCase &c : LOG_ON_CASES) {
        ModalBoxes boxes;
        boxes.onDialog("LoginDialog", logOnAs(c.user, c.password));
        // The start has already logged on admin, and earlier rows leave their own user. With the
        // name cleared, a refused log-on must leave it empty, which would otherwise be hidden by
        // the previous value.
        w.currentUserName.clear();
        EXPECT_EQ(w.startLog(), c.accepted ? 1 : 0) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(boxes.seen.isEmpty()) << c.name;
            EXPECT_EQ(w.currentUserName, c.user) << c.name;
            EXPECT_EQ(w.ui->curUNamelbl->text(), c.user) << c.name;
            EXPECT_TRUE(w.isVisible()) << c.name;
        } else {
            // The box says so and the dialog stays open until it is closed.
            ASSERT_EQ(boxes.seen.size(), 1) << c.name;
            EXPECT_EQ(boxes.seen[0].title, "Warning:");
            EXPECT_EQ(boxes.seen[0].text, INCORRECT);
            EXPECT_TRUE(w.currentUserName.isEmpty()) << c.name;
            // A refused log-on leaves the main window hidden, so nobody can work in it without a
            // user.
            EXPECT_FALSE(w.isVisible()) << c.name;
        }
    }
}

TEST_F(LocalLogOn, TheFirstOfTwoEqualRecordsLogsOnOnce)
{
    MainWindow w;
    addUser(w, "twin", "pw", "User");
    // Same name and password but another privilege, so the privilege in force afterwards tells
    // which of the two records was used.
    addUser(w, "twin", "pw", "Administrator");
    ModalBoxes boxes;
    boxes.onDialog("LoginDialog", logOnAs("twin", "pw"));
    // Calls the log-on step by itself, without startLog() around it; the user's settings are then
    // applied by the explicit call that follows.
    ASSERT_EQ(w.mgrStartLog(), 1);
    w.applyCurUSett();
    // Applied once, as the first record's User: the Information tab stays.
    EXPECT_EQ(w.currentPrivilege, "User");
    EXPECT_EQ(tabTitles(w), (QStringList{"Connections", "Information"}));
}

TEST_F(LocalLogOn, AUserAnOlderUnitStoredInLatin1LogsOnAndIsSavedInUtf8)
{
    // Both copies as an older unit wrote them: no declaration, Latin-1.
    QByteArray copy = vostdb::serializeDatabase(vostdb::buildDefaultDatabase(false));
    // The user is inserted right behind the opening tag, whose text "<Users>" is seven characters
    // long. The assertion stops the test if the default database ever writes that tag differently.
    const int users = copy.indexOf("<Users>");
    ASSERT_GE(users, 0);
    // The literal is broken after \xF1 because a hex escape takes in all hex digits that follow:
    // the "a" of "ana" would otherwise become part of the number.
    copy.insert(users + 7, "<User Password=\"Ma\xF1"
                           "ana\" Privilege=\"User\" User_Name=\"Jos\xE9\"/>");
    // Computed after the insertion, over the Latin-1 bytes as they will lie on the partition. A
    // checksum of the unchanged default would not match the copies.
    const QByteArray checksum = QCryptographicHash::hash(copy, QCryptographicHash::Md5).toHex() + '\n';
    for (const auto &[path, bytes] : {std::make_pair(vostdb::copyAPath, copy), std::make_pair(vostdb::copyBPath, copy),
                                      std::make_pair(vostdb::checksumAPath, checksum),
                                      std::make_pair(vostdb::checksumBPath, checksum)}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) << path.toStdString();
    }

    MainWindow w;
    ModalBoxes boxes;
    // The name is typed as Unicode while the file holds the single byte E9, so the log-on succeeds
    // only if the copy was decoded as Latin-1.
    boxes.onDialog("LoginDialog", logOnAs(QStringLiteral("Jos\u00e9"), QStringLiteral("Ma\u00f1ana")));
    w.currentUserName.clear();
    ASSERT_EQ(w.startLog(), 1);
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(w.currentUserName, QStringLiteral("Jos\u00e9"));
    ASSERT_TRUE(w.dbFiles.saveBothCopies("test"));
    QFile saved(vostdb::copyAPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The saved form of U+00E9 is the two bytes C3 A9. The file is checked as bytes, since a
    // parser would return the same name for either encoding.
    EXPECT_TRUE(saved.readAll().contains("User_Name=\"Jos\xC3\xA9\""));
}

TEST_F(LocalLogOn, ABrokerWarningLeftByTheLastSessionIsShownFirst)
{
    MainWindow w;
    // Set by hand in place of a failed broker session; the variable is global and outlives a
    // single log-on dialog.
    brokerLogonError = "Log On Via Connection Broker Failed, Check User Name, Password and Broker Settings.";
    {
        ModalBoxes boxes;
        boxes.onDialog("LoginDialog", logOnAs("admin", ""));
        ASSERT_EQ(w.startLog(), 1);
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title, "Warning:");
        // The text is compared with the variable itself, so this also shows that startLog()
        // displays the warning without clearing it.
        EXPECT_EQ(boxes.seen[0].text, brokerLogonError);
    }
    // Log-off forgets it.
    ModalBoxes next;
    next.onDialog("LoginDialog", logOnAs("admin", ""));
    // logoff() opens the log-on dialog again before it returns, which is why the handler is in
    // place first. The warning must be gone by then: no box may appear.
    w.logoff();
    EXPECT_TRUE(brokerLogonError.isEmpty());
    EXPECT_TRUE(next.seen.isEmpty());
}

// -------------------------------------------------------- broker settings

TEST_F(LogOnBrokerSettings, TheLastBrokerElementCountsAndTheDialogKeepsIt)
{
    MainWindow w;
    QDomElement root = w.dbDocument.documentElement();
    QDomElement unit = root.firstChildElement("Unit_Settings");
    ASSERT_FALSE(unit.isNull());
    // Carries values for attributes that the later element lacks. If the reader merged the
    // elements attribute by attribute, "FIRST" and "true" would show through in the result.
    QDomElement first = w.dbDocument.createElement("Broker");
    first.setAttribute("Con_Via_Broker", "true");
    first.setAttribute("Domain", "FIRST");
    first.setAttribute("Load_Bal_Info", "tsv://first");
    unit.appendChild(first);
    // A later Unit_Settings group with a Broker lacking Domain.
    QDomElement later = w.dbDocument.createElement("Unit_Settings");
    QDomElement last = w.dbDocument.createElement("Broker");
    last.setAttribute("Con_Via_Active_Dir", "true");
    last.setAttribute("Web_Access_Addr", "https://rdweb.example/RDWeb");
    last.setAttribute("Load_Bal_Info", "tsv://last");
    later.appendChild(last);
    root.appendChild(later);

    LoginDialog dialog(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                       &MainWindow::logLanguageSet);
    // The last element replaces the earlier one as a whole: domain and conViaBroker come back
    // empty, not as "FIRST" and "true".
    const vostdb::BrokerSettings read = dialog.loadBrokerSettings();
    EXPECT_EQ(read.conViaActiveDir, "true");
    EXPECT_EQ(read.conViaBroker, "");
    EXPECT_EQ(read.webAccessAddr, "https://rdweb.example/RDWeb");
    EXPECT_EQ(read.domain, "");
    EXPECT_EQ(read.loadBalInfo, "tsv://last");
    // The settings are returned and also left in the global brokerVal; both must agree.
    EXPECT_EQ(brokerVal.webAccessAddr, read.webAccessAddr);
    EXPECT_EQ(brokerVal.loadBalInfo, read.loadBalInfo);
}

TEST_F(LogOnBrokerSettings, RunCommandGivesTheShellLatin1AndReturnsSystemsStatus)
{
    MainWindow w;
    LoginDialog dialog(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                       &MainWindow::logLanguageSet);
    // The result is the wait status of system(), not the exit code. The code sits in the second
    // byte, so "exit 3" gives 3 * 256 = 768.
    EXPECT_EQ(dialog.runCommand("exit 3"), 3 * 256);
    // The two bytes C3 A9 become one character in the QString and must reach the shell as the
    // single Latin-1 byte E9, which printf writes to the file unchanged.
    EXPECT_EQ(dialog.runCommand(QString::fromUtf8("printf %s '\xc3\xa9' > /tmp/latin1")), 0);
    EXPECT_EQ(vosttest::readFile("/tmp/latin1"), "\xe9");
}

// ------------------------------------------------------- remembered name

QString rememberedInDatabase(MainWindow &w)
{
    // Reads the first Unit_Settings group. A missing element gives an empty string, so "forgotten"
    // and "not stored yet" look the same here.
    return w.dbDocument.documentElement().firstChildElement("Unit_Settings").firstChildElement("RememberLastUser")
        .attribute("User_name");
}

TEST_F(RememberedName, TickedTheNameIsStoredAndOfferedNextTimeUntickedItIsForgotten)
{
    MainWindow w;
    {
        ModalBoxes boxes;
        boxes.onDialog("LoginDialog", logOnAs("admin", "", true));
        ASSERT_EQ(w.startLog(), 1);
    }
    EXPECT_EQ(rememberedInDatabase(w), "admin");
    // The name is kept in two places, the database and the GUI settings file, and a log-on has to
    // update both.
    EXPECT_EQ(readGuiSetting("rememberLastUsrName"), "admin");
    // The copy on the partition says the same.
    w.dbFiles.loadDatabaseFile();
    EXPECT_EQ(rememberedInDatabase(w), "admin");

    QString offered;
    bool ticked = false;
    ModalBoxes second;
    // Reads what the dialog offers before logOnAs() overwrites the fields, then runs that function
    // on the same dialog with the box unticked.
    second.onDialog("LoginDialog", [&](QDialog *logOn) {
        offered = field(logOn, "userNamelineEdit")->text();
        ticked = logOn->findChild<QCheckBox *>("rememberCheckBox")->isChecked();
        logOnAs("admin", "", false)(logOn);
    });
    ASSERT_EQ(w.startLog(), 1);
    EXPECT_EQ(offered, "admin");
    EXPECT_TRUE(ticked);
    // Forgetting empties the value but leaves the key in the file, and the neighbouring lines stay
    // as they were.
    EXPECT_EQ(vosttest::readFile(guiSettingsPath.toStdString()),
              "autoLoginUsr=admin\npower_mode=Manual\nrememberLastUsrName=\n");
    EXPECT_EQ(rememberedInDatabase(w), "");
}

TEST_F(RememberedName, AFailedAttemptStillStoresTheTickedName)
{
    MainWindow w;
    ModalBoxes boxes;
    // The tick is honoured whether or not the log-on succeeds: "nobody" is not a user, yet the
    // name is stored.
    boxes.onDialog("LoginDialog", logOnAs("nobody", "x", true));
    EXPECT_EQ(w.startLog(), 0);
    EXPECT_EQ(readGuiSetting("rememberLastUsrName"), "nobody");
}

// A typed name no copy can hold (U+FFFF) is not written, and not kept in
// memory either, where every later save would refuse it.
TEST_F(RememberedName, ANameNoCopyCanHoldIsUndoneWhereItCouldNotBeWritten)
{
    MainWindow w;
    const QString before = rememberedInDatabase(w);
    // The bytes are kept to show that the refused save did not touch the copy on the partition.
    const QByteArray copyBefore = QByteArray::fromStdString(vosttest::readFile("/mnt/perm/VostDataA.xml"));
    ModalBoxes boxes;
    // EF BF BF is the UTF-8 form of U+FFFF, which XML does not allow. The literal is split before
    // "body" because "b" is a hex digit and would be drawn into the escape.
    boxes.onDialog("LoginDialog", logOnAs(QString::fromUtf8("no\xEF\xBF\xBF" "body"), "x", true));
    EXPECT_EQ(w.startLog(), 0);
    EXPECT_EQ(rememberedInDatabase(w), before);
    EXPECT_EQ(QByteArray::fromStdString(vosttest::readFile("/mnt/perm/VostDataA.xml")), copyBefore);
    // An empty fault means the document in memory can still be written, so the bad name does not
    // block later saves.
    EXPECT_TRUE(vostdb::savedCopyFault(w.dbDocument).isEmpty());
}

void turnReadOnlyAfterCopyA(vostdb::FileStep step, const QString &path)
{
    // Waits for exactly one moment, the finished rename of copy A. From then on the partition
    // refuses writes, including the rename of the checksum file that should follow.
    if (step == vostdb::FileStep::Renamed && path == vostdb::copyAPath) {
        ASSERT_EQ(::mount(nullptr, "/mnt/perm", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
}

// The partition turns read-only between the copy's rename and its checksum
// file's: the checksum's temporary was on the medium before the copy's
// rename, and the next start installs it, so the name is kept, and the
// front end holds what the next start loads.
TEST_F(RememberedName, ANameWhoseChecksumCouldNotFollowItsCopyIsWhatTheNextStartLoads)
{
    // A file system of its own lets the hook remount it without affecting anything else. It hides
    // what was in the directory before, so it must be mounted before the main window writes its
    // database there.
    vosttest::mountTmpfs("/mnt/perm");
    MainWindow w;
    // Makes sure "admin" is not already remembered; the checks further down would otherwise pass
    // without any save.
    ASSERT_NE(rememberedInDatabase(w), "admin");
    {
        ModalBoxes boxes;
        boxes.onDialog("LoginDialog", logOnAs("admin", "", true));
        // Installed just around the log-on and taken out again at once, so that the setup and the
        // later steps run without it. The result of startLog() is not checked, since the stored
        // name is what matters.
        vostdb::setFileStepHook(turnReadOnlyAfterCopyA);
        w.startLog();
        vostdb::setFileStepHook(nullptr);
    }
    // Writable again, because the next start has to put the waiting checksum file in its place.
    ASSERT_EQ(::mount(nullptr, "/mnt/perm", nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_EQ(rememberedInDatabase(w), "admin");

    // Plays the next start without a second window. currentFileCheck() comes first, as it settles
    // which file is to be loaded, and loadDatabaseFile() then reads that one.
    vostdb::DatabaseFiles next(vostdb::DatabaseHost{[] { return false; }, nullptr});
    next.dbFileName = next.currentFileCheck();
    next.loadDatabaseFile();
    EXPECT_EQ(next.dbDocument.documentElement()
                  .firstChildElement("Unit_Settings")
                  .firstChildElement("RememberLastUser")
                  .attribute("User_name"),
              "admin");
    ::umount2("/mnt/perm", MNT_DETACH);
}

// Kept at file level because a plain function serves as the hook and has nowhere else to count.
// The test sets it back to zero before use.
int copiesWritten = 0;

void countCopiesWritten(vostdb::FileStep step, const QString &path)
{
    // Counts finished renames of the two database copies. Checksum and other files pass through
    // the same hook and are left out.
    if (step == vostdb::FileStep::Renamed && (path == vostdb::copyAPath || path == vostdb::copyBPath))
        ++copiesWritten;
}

// Each group that ends without a match once saved the whole database again:
// a copy of many Users groups held the log-on for one save a group.
TEST_F(RememberedName, AFailedAttemptSavesOnceHoweverManyUsersGroups)
{
    MainWindow w;
    QDomElement root = w.dbDocument.documentElement();
    // With 200 extra groups and no match in any of them, one save per group would mean at least
    // 200 renamed copies against the two allowed at the end.
    for (int i = 0; i < 200; ++i) {
        QDomElement users = w.dbDocument.createElement("Users");
        QDomElement user = w.dbDocument.createElement("User");
        user.setAttribute("User_Name", QString("user%1").arg(i));
        users.appendChild(user);
        root.appendChild(users);
    }
    ASSERT_TRUE(w.dbFiles.saveBothCopies("test"));
    // Reset after the save that lays out the test data, and before the hook goes in, so the count
    // covers the log-on alone.
    copiesWritten = 0;
    vostdb::setFileStepHook(countCopiesWritten);
    ModalBoxes boxes;
    boxes.onDialog("LoginDialog", logOnAs("nobody", "x", true));
    EXPECT_EQ(w.startLog(), 0);
    vostdb::setFileStepHook(nullptr);
    EXPECT_EQ(readGuiSetting("rememberLastUsrName"), "nobody");
    EXPECT_EQ(rememberedInDatabase(w), "nobody");
    // The check's backup and the live copy: one save.
    EXPECT_LE(copiesWritten, 2);
}

TEST_F(RememberedName, TwoLinesReadAsTheLastAndOneWithoutEqualsAsNone)
{
    MainWindow w;
    vosttest::writeFile(guiSettingsPath.toStdString(),
                        "rememberLastUsrName=ann\nautoLoginUsr=admin\nrememberLastUsrName=bob\n");
    LoginDialog dialog(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                       &MainWindow::logLanguageSet);
    // Of two lines with the same key the later one wins, so the dialog offers "bob" and not "ann".
    EXPECT_EQ(dialog.ui->userNamelineEdit->text(), "bob");
    EXPECT_TRUE(dialog.ui->rememberCheckBox->isChecked());
    dialog.saveRememberLastUsrName();
    // Saving puts the value on the first of the two lines and drops the second, so a file with
    // duplicates comes out with one line per key and the order is kept.
    EXPECT_EQ(vosttest::readFile(guiSettingsPath.toStdString()), "rememberLastUsrName=bob\nautoLoginUsr=admin\n");

    vosttest::writeFile(guiSettingsPath.toStdString(), "rememberLastUsrName\n");
    // A key without an equals sign has no value and reads as empty; it does not raise an error or
    // return the key itself.
    EXPECT_EQ(dialog.readRememberLastUsrName(), "");
}

QStringList *debugLines = nullptr;
void collectDebug(QtMsgType, const QMessageLogContext &, const QString &line)
{
    // A null pointer means nobody is listening, and the line is dropped. The handler is a plain
    // function, so the list to fill is passed through this variable.
    if (debugLines)
        debugLines->append(line);
}

TEST_F(RememberedName, EachSaveSaysOnTheDebugOutputWhereTheLineWent)
{
    MainWindow w;
    LoginDialog dialog(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                       &MainWindow::logLanguageSet);
    // A missing file and an empty one must lead to the same message. The other two rows tell a
    // rewritten line from one that is added to a file without it.
    const struct {
        const char *before; // nullptr: no file
        const char *line;
    } cases[] = {
        {nullptr, "GUI: gui settings was empty rememberLastUsrName is added to newSettingsList"},
        {"", "GUI: gui settings was empty rememberLastUsrName is added to newSettingsList"},
        {"autoLoginUsr=admin\nrememberLastUsrName=bob\n", "GUI: rememberLastUsrName rewritten to newSettingsList"},
        {"autoLoginUsr=admin\n",
         "GUI: rememberLastUsrName did not existed before and now is added to newSettingsList"},
    };
    for (const auto &c : cases) {
        QFile::remove(guiSettingsPath);
        if (c.before)
            vosttest::writeFile(guiSettingsPath.toStdString(), c.before);
        QStringList lines;
        debugLines = &lines;
        // Installed right before the save, so that messages from building the dialog are not
        // collected. The former handler goes back in before the list goes out of scope.
        QtMessageHandler previous = qInstallMessageHandler(collectDebug);
        dialog.saveRememberLastUsrName();
        qInstallMessageHandler(previous);
        debugLines = nullptr;
        // The message has to be among the collected lines as a whole; other debug output around it
        // is allowed, and is printed if the check fails.
        EXPECT_TRUE(lines.contains(c.line)) << c.line << " / " << lines.join(" | ").toStdString();
    }
}

// ----------------------------------------------------- the dialog's menus

TEST_F(LogOnDialog, FramelessWithItsFieldsMenusAndLayoutCode)
{
    MainWindow w;
    // Written before the dialog is built, because the label gets its "FR" from this file during
    // construction.
    vosttest::writeFile("/mnt/perm/keymap", "fr");
    LoginDialog dialog(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                       &MainWindow::logLanguageSet);
    // The window-type bits are masked out, so the comparison covers the hints alone: frameless
    // must be set, and no other hint may be.
    EXPECT_EQ(dialog.windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
    EXPECT_EQ(dialog.objectName(), "LoginDialog");
    EXPECT_EQ(dialog.ui->userNamelineEdit->placeholderText(), "User Name");
    EXPECT_EQ(dialog.ui->passwordlineEdit->maxLength(), 32);
    EXPECT_EQ(dialog.ui->passwordlineEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.ui->label->text(), "FR");
    ASSERT_EQ(dialog.ui->poweroffButton->menu(), dialog.powerMenu);
    EXPECT_EQ(dialog.powerMenu->actions().value(0)->text(), "Reboot");
    QStringList layouts;
    for (QAction *a : dialog.keyboardMenu->actions())
        layouts << a->text();
    // The order matters beyond looks: the cases below pick a layout by its index, with 0 for
    // English UK and 3 for German.
    EXPECT_EQ(layouts, (QStringList{"English UK", "English US", "French", "German", "Swedish", "Norwegian"}));
    EXPECT_EQ(dialog.keyboardMenu->title(), "&Keyboard");
}

struct LayoutCase {
    // Index into the dialog's layoutActions.
    int action;
    // The exact content the keymap file must have afterwards, without a newline.
    const char *written;
};

const LayoutCase LAYOUT_CASES[] = {{0, "uk"}, {1, "us"}, {2, "fr"}, {3, "de-ndk"}, {4, "sv"}, {5, "no"}};

TEST_F(LogOnDialog, ALayoutChoiceWritesTheKeymapAndClosesTheFrontEnd)
{
    MainWindow w;
    for (const LayoutCase &c : LAYOUT_CASES) {
        // "de" is reported as German, so every choice here is a change.
        vosttest::writeFile("/mnt/perm/keymap", c.action == 3 ? "sv" : "de");
        // The marker from the previous round is removed, so finding it later proves that this
        // choice created it.
        QFile::remove("/tmp/noErrorCode.txt");
        LoginDialog dialog(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                           &MainWindow::logLanguageSet);
        // The dialog is never executed here; the spy on rejected() shows that choosing a layout
        // closes it.
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        dialog.layoutActions[c.action]->trigger();
        EXPECT_EQ(rejected.count(), 1) << c.written;
        EXPECT_EQ(vosttest::readFile("/mnt/perm/keymap"), c.written);
        EXPECT_TRUE(QFile::exists("/tmp/noErrorCode.txt")) << c.written;
    }
    // The layout in use: nothing is written and the dialog stays open.
    vosttest::writeFile("/mnt/perm/keymap", "us");
    QFile::remove("/tmp/noErrorCode.txt");
    LoginDialog dialog(&w, "User Name", "Password", w.dbFileName, &MainWindow::setUserLabelText,
                       &MainWindow::logLanguageSet);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    // Index 1 is English US, the layout just written to the file, so this choice changes nothing.
    dialog.layoutActions[1]->trigger();
    EXPECT_EQ(rejected.count(), 0);
    EXPECT_FALSE(QFile::exists("/tmp/noErrorCode.txt"));
    // German is written as "de-ndk", which is not reported as German: it can be chosen again.
    vosttest::writeFile("/mnt/perm/keymap", "de-ndk");
    // The dialog and the spy are the ones from the step before, where the count was 0; one
    // rejection now must come from this choice.
    dialog.layoutActions[3]->trigger();
    EXPECT_EQ(rejected.count(), 1);
}

TEST_F(LogOnDialog, ReturnInAFieldLogsOnEscapeAndEnterDoNothingReturnTogglesTheBox)
{
    MainWindow w;
    ModalBoxes boxes;
    bool stillOpenAfterKeys = false;
    bool tickedByReturn = false;
    boxes.onDialog("LoginDialog", [&](QDialog *logOn) {
        QLineEdit *password = field(logOn, "passwordlineEdit");
        password->setFocus();
        // QDialog by itself closes on Escape and presses its default button on Enter.
        // Qt::Key_Enter is the key on the keypad and differs from Qt::Key_Return, which is the one
        // that logs on here.
        QTest::keyClick(password, Qt::Key_Escape);
        QTest::keyClick(password, Qt::Key_Enter);
        stillOpenAfterKeys = logOn->isVisible();
        QCheckBox *remember = logOn->findChild<QCheckBox *>("rememberCheckBox");
        // Starts from an unticked box, so a tick afterwards can only come from the Return key.
        remember->setChecked(false);
        remember->setFocus();
        QTest::keyClick(remember, Qt::Key_Return);
        tickedByReturn = remember->isChecked();
        // The password field stays empty, which is the right password for admin, so Return in it
        // completes the log-on.
        field(logOn, "userNamelineEdit")->setText("admin");
        password->setFocus();
        QTest::keyClick(password, Qt::Key_Return);
    });
    EXPECT_EQ(w.startLog(), 1);
    EXPECT_TRUE(stillOpenAfterKeys);
    EXPECT_TRUE(tickedByReturn);
    // The name was stored because the box had been ticked by the key press, so the toggle took
    // effect beyond the screen.
    EXPECT_EQ(readGuiSetting("rememberLastUsrName"), "admin");
}

// -------------------------------------------------------- privilege matrix

enum Role { RECEIVER, MANAGED, MANAGER };

// What a user of each privilege sees on each kind of unit. Shown: not
// hidden; the enabled flags are checked where the role sets them.
struct PrivilegeCase {
    const char *name;
    // Turned into the window's two flags, isManagerUnit and isManagedReceiver; a plain receiver
    // has neither set.
    Role role;
    const char *privilege;
    QStringList tabs;
    // Shown and enabled are independent. A button can be visible but greyed out, as with new
    // connections for an administrator on a managed unit, or hidden while still enabled, as for a
    // power user.
    bool newConnectionShown, newConnectionEnabled;
    bool networkShown, networkEnabled;
    bool myPasswordShown, myPasswordEnabled;
    bool transmitterShown;
    bool hotKeyShown, hotKeyEnabled;
    bool timersShown;
    bool addUserEnabled;
    bool brokerEnabled;
};

// The Devices tab appears in one row of the table alone, for the administrator on the manager.
const QStringList ALL = {"Connections", "Control", "Users", "Information"};
const QStringList WITH_DEVICES = {"Connections", "Control", "Users", "Information", "Devices"};
const QStringList NO_USERS = {"Connections", "Control", "Information"};
const QStringList USER_TABS = {"Connections", "Information"};

const PrivilegeCase PRIVILEGE_CASES[] = {
    // name                         role      privilege        tabs          new         network     my pw       tx     hot key     timers add  broker
    {"administrator on a receiver", RECEIVER, "Administrator", ALL, true, true, true, true, true, true, true, true, true, true, true, true},
    {"administrator, managed", MANAGED, "Administrator", ALL, true, false, true, false, true, false, true, true, false, true, false, false},
    {"administrator on the manager", MANAGER, "Administrator", WITH_DEVICES, true, true, true, true, true, true, true, true, true, true, true, true},
    {"power user on a receiver", RECEIVER, "Power User", NO_USERS, false, true, false, true, true, true, true, false, true, false, true, true},
    {"power user, managed", MANAGED, "Power User", NO_USERS, false, true, false, true, true, false, false, false, true, false, true, true},
    {"power user on the manager", MANAGER, "Power User", NO_USERS, false, true, false, true, true, true, false, false, true, false, true, true},
    {"user on a receiver", RECEIVER, "User", USER_TABS, false, true, true, true, false, true, true, true, true, true, true, true},
    {"user, managed", MANAGED, "User", USER_TABS, false, true, true, true, false, true, true, true, true, true, true, true},
    {"user on the manager", MANAGER, "User", USER_TABS, false, true, true, true, false, true, true, true, true, true, true, true},
};

TEST_F(PrivilegeMatrix, EachPrivilegeSeesItsTabsAndButtonsOnEachKindOfUnit)
{
    for (const PrivilegeCase &c : PRIVILEGE_CASES) {
        SCOPED_TRACE(c.name);
        // SetUp() ran once for the whole table, so each row has to clear the previous row's
        // database and session files itself.
        newUnit();
        MainWindow w;
        addUser(w, "pat", "pw", c.privilege, {"Desk"});
        // The roles are set by hand after construction, which would otherwise decide them, and
        // before the log-off, since the log-on inside it applies the privilege for the role then
        // in force.
        w.isManagerUnit = c.role == MANAGER;
        w.isManagedReceiver = c.role == MANAGED;
        // A session of the other extreme before: log-off puts every tab back.
        ModalBoxes boxes;
        boxes.onDialog("LoginDialog", logOnAs("pat", "pw"));
        // Logs off the automatic admin session and returns after the dialog has logged on "pat",
        // so the checks below see the new user's view.
        w.logoff();
        ASSERT_EQ(w.ui->curUNamelbl->text(), "pat");
        EXPECT_EQ(w.currentPrivilege, c.privilege);
        EXPECT_EQ(tabTitles(w), c.tabs);
        EXPECT_EQ(w.ui->tabWidget->currentIndex(), 0);
        const Ui::MainWindow &f = *w.ui;
        // Uses isHidden() because isVisible() is also false for a button whose tab page or window
        // is not showing at the moment.
        EXPECT_EQ(!f.newConnectionButton->isHidden(), c.newConnectionShown);
        EXPECT_EQ(f.newConnectionButton->isEnabled(), c.newConnectionEnabled);
        EXPECT_EQ(!f.networkButton->isHidden(), c.networkShown);
        EXPECT_EQ(f.networkButton->isEnabled(), c.networkEnabled);
        EXPECT_EQ(!f.toolButtonMyPassCh->isHidden(), c.myPasswordShown);
        EXPECT_EQ(f.toolButtonMyPassCh->isEnabled(), c.myPasswordEnabled);
        EXPECT_EQ(!f.transmitterButton->isHidden(), c.transmitterShown);
        EXPECT_EQ(!f.hot_keyButton->isHidden(), c.hotKeyShown);
        EXPECT_EQ(f.hot_keyButton->isEnabled(), c.hotKeyEnabled);
        EXPECT_EQ(!f.buttonTimerSettings->isHidden(), c.timersShown);
        EXPECT_EQ(f.addUserButton->isEnabled(), c.addUserEnabled);
        EXPECT_EQ(f.brokerButton->isEnabled(), c.brokerEnabled);
        // The user's connection is listed and can be connected.
        ASSERT_EQ(f.listWidgetVM->count(), 1);
        EXPECT_EQ(f.listWidgetVM->item(0)->text(), "Desk");
        EXPECT_TRUE(f.connectButton->isEnabled());
    }
}

TEST_F(PrivilegeMatrix, AnUnknownPrivilegeChangesNoTabAndLogOffAfterAUserBringsTheTabsBack)
{
    MainWindow w;
    // "Guest" is none of the three privileges of the matrix above.
    addUser(w, "odd", "", "Guest");
    addUser(w, "u", "", "User");
    {
        ModalBoxes boxes;
        boxes.onDialog("LoginDialog", logOnAs("u", ""));
        w.logoff();
    }
    EXPECT_EQ(tabTitles(w), USER_TABS);
    // Captured while the dialog is open, between the end of the old session and the start of the
    // new one. That separates the restoring of the tabs at log-off from anything the next user's
    // privilege does.
    QStringList tabsWhenAsked;
    ModalBoxes next;
    next.onDialog("LoginDialog", [&](QDialog *logOn) {
        tabsWhenAsked = tabTitles(w);
        logOnAs("odd", "")(logOn);
    });
    w.logoff();
    // User "u" had left two tabs; all four are back before the next user is known. The unknown
    // privilege then leaves them alone.
    EXPECT_EQ(tabsWhenAsked, ALL);
    EXPECT_EQ(tabTitles(w), ALL);
    EXPECT_EQ(w.currentPrivilege, "Guest");
}

// -------------------------------------------------- start after a session

TEST_F(StartAfterASession, TheSessionsUserIsBackWithItsRowAndNoDialog)
{
    {
        // The first window exists to save the user and is destroyed before the second starts, so
        // "ann" can reach the second one only through the files.
        MainWindow w;
        addUser(w, "ann", "", "User", {"Alpha", "Beta", "Gamma"});
    }
    // Rows count from zero: 2 is the third connection, Gamma, which matches VM_name.
    vosttest::writeFile(HANDOVER, "<LogAfterConnect><Current_user User_Name=\"ann\"/>"
                                  "<Connected_VM VM_row=\"2\" VM_name=\"Gamma\"/></LogAfterConnect>");
    // With this marker and no hand-over file the start opens the log-on dialog, as a later test
    // shows. That no dialog appears here is therefore the work of the hand-over file.
    vosttest::writeFile("/tmp/guiBootCount.txt", "");
    ModalBoxes boxes;
    // If a dialog does open, it is closed at once, so the test fails on its checks and does not
    // hang.
    boxes.onDialog("LoginDialog", [](QDialog *logOn) { logOn->reject(); });
    MainWindow w;
    EXPECT_TRUE(boxes.dialogs.isEmpty());
    EXPECT_EQ(w.ui->curUNamelbl->text(), "ann");
    EXPECT_EQ(w.ui->listWidgetVM->currentRow(), 2);
    EXPECT_EQ(tabTitles(w), USER_TABS);
}

TEST_F(StartAfterASession, AFileWithoutAUserOrWithAnUnknownOneLeadsToTheLogOnDialog)
{
    for (const char *file : {"<LogAfterConnect><Connected_VM VM_row=\"0\"/></LogAfterConnect>",
                             "<LogAfterConnect><Current_user User_Name=\"ghost\"/></LogAfterConnect>"}) {
        SCOPED_TRACE(file);
        newUnit();
        // Both texts are sound XML but name no user who can be restored. No boot marker is
        // written, so the dialog appears because of the file's content and not because this is a
        // second start.
        vosttest::writeFile(HANDOVER, file);
        ModalBoxes boxes;
        // Registered before the window is created, since the dialog opens inside its constructor.
        boxes.onDialog("LoginDialog", logOnAs("admin", ""));
        MainWindow w;
        EXPECT_EQ(boxes.dialogs, QStringList{"LoginDialog"});
        EXPECT_EQ(w.ui->curUNamelbl->text(), "admin");
        EXPECT_EQ(tabTitles(w), ALL);
    }
}

// A file that is not a sound document restores nobody and would fail every
// start alike: it is removed, and the start goes as without one.
TEST_F(StartAfterASession, ADamagedFileIsRemovedAndTheStartGoesAsWithoutOne)
{
    // Runs one complete start and returns the dialogs seen together with the user shown, so two
    // starts can be compared in a single step.
    auto start = [](const char *handover) {
        newUnit();
        if (handover)
            vosttest::writeFile(HANDOVER, handover);
        ModalBoxes boxes;
        boxes.onDialog("LoginDialog", logOnAs("admin", ""));
        MainWindow w;
        EXPECT_FALSE(QFile::exists(HANDOVER));
        return std::make_pair(boxes.dialogs, w.ui->curUNamelbl->text());
    };
    // The cut-off file is measured against a start without any file, not against fixed values, so
    // the test holds whatever such a start does.
    EXPECT_EQ(start("<Log"), start(nullptr));
}

TEST_F(StartAfterASession, WithoutAFileTheSecondStartAsksEvenWithAnAutoLoginUser)
{
    // The marker alone is enough: a new unit would log on admin automatically at its first start,
    // but a second start has to ask.
    vosttest::writeFile("/tmp/guiBootCount.txt", "");
    ModalBoxes boxes;
    boxes.onDialog("LoginDialog", logOnAs("admin", ""));
    MainWindow w;
    EXPECT_EQ(boxes.dialogs, QStringList{"LoginDialog"});
    EXPECT_EQ(w.ui->curUNamelbl->text(), "admin");
}

// ------------------------------------------------------------ inactivity

TEST_F(Inactivity, IdleTimeClosesEveryOpenDialogBeforeTheLogOnDialogOpens)
{
    MainWindow w;
    QDomElement timer = w.dbDocument.createElement("GUI_Inactivity_Timer");
    // One minute, which the shortened minute below turns into a 300 ms interval.
    timer.setAttribute("Value", "1");
    w.dbDocument.documentElement().firstChildElement("Unit_Settings").appendChild(timer);
    ASSERT_TRUE(w.dbFiles.saveBothCopies("test"));
    vosttest::writeFile(HANDOVER, "<LogAfterConnect/>");
    vosttest::writeFile("/tmp/startapp.sh", "");
    w.show();

    // One minute lasts 300 ms here.
    w.inactivityMinuteMs = 300;
    w.guiTimerUpdate();
    ASSERT_TRUE(w.guiInactivityTimer->isActive());
    EXPECT_EQ(w.guiInactivityTimer->interval(), 300);

    ModalBoxes boxes;
    // NoButton leaves the message box unanswered, so something other than the test has to close
    // it.
    boxes.answer("Idle", "", QMessageBox::NoButton);
    boxes.onDialog("Pending", [](QDialog *) {});
    bool pendingReturned = false;
    // Takes a copy of the flag at the moment the log-on dialog opens. If that dialog opened inside
    // the pending dialog's event loop, exec() would not have returned yet and the copy would stay
    // false.
    bool pendingReturnedBeforeLogOn = false;
    boxes.onDialog("LoginDialog", [&](QDialog *logOn) {
        pendingReturnedBeforeLogOn = pendingReturned;
        logOnAs("admin", "")(logOn);
    });
    // A settings dialog over a message box left open.
    QDialog pending;
    pending.setObjectName("Pending");
    // The window's signal is what ends open dialogs at the time-out. This dialog belongs to the
    // test, so the test has to connect it.
    QObject::connect(&w, &MainWindow::closeActiveDialogs, &pending, &QDialog::reject);
    // A zero delay postpones the message box until the event loop of pending.exec() is running,
    // which puts the box on top of that dialog.
    QTimer::singleShot(0, &w, [&w] { w.userMessage("Idle", "left open"); });
    // Blocks until the time-out rejects the dialog; its own handler does nothing.
    EXPECT_EQ(pending.exec(), QDialog::Rejected);
    pendingReturned = true;
    // The log-on dialog opens after exec() has returned, so events must be processed while
    // waiting. Five seconds is the upper limit, not a fixed delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.dialogs.filter("LoginDialog").isEmpty(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isVisible(); }, 5000));
    EXPECT_TRUE(pendingReturnedBeforeLogOn);
    // The box was shown, left open, and closed by the time-out.
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Idle");
    // No modal window may be left over, as it would block input to the main window after the new
    // log-on.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The time-out ends the session, so the hand-over file and the launch script written above
    // must not remain for the next start.
    EXPECT_FALSE(QFile::exists(HANDOVER));
    EXPECT_FALSE(QFile::exists("/tmp/startapp.sh"));
    // Logged on again: the time-out runs anew.
    EXPECT_EQ(w.ui->curUNamelbl->text(), "admin");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.guiInactivityTimer->isActive(); }, 5000))
        << "waited for the time-out to run again";
}

TEST_F(Inactivity, AZeroOrMissingTimeOutStartsNoTimer)
{
    MainWindow w;
    // The short minute would make a wrongly started timer show up quickly; the database is left as
    // a new unit has it.
    w.inactivityMinuteMs = 300;
    w.startGuiTimers();
    // Gives queued events a chance to run, so a timer started with a delay of zero would be
    // noticed as well.
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.guiInactivityTimer->isActive());
    // The time-out and the timer that watches for activity belong together, and neither may run
    // without a limit to enforce.
    EXPECT_FALSE(w.activityCheckTimer->isActive());
}

} // namespace
