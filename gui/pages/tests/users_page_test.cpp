// The Users tab and the three user dialogs (new user, edit user, password)
// on a main window with the default database, each test in a world of its
// own: what the list shows, what each dialog stores, what it refuses, and
// that a save which cannot be written leaves memory and both copies as they
// were.
#include "changepassword.h"
#include "database_serializer.h"
#include "edituserdata.h"
#include "gui_settings_file.h"
#include "isolation.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "resource_icon.h"
#include "ui_changepassword.h"
#include "ui_edituserdata.h"
#include "ui_mainwindow.h"
#include "ui_userdata.h"
#include "userdata.h"

#include <QDomDocument>
#include <QFile>
#include <QKeyEvent>
#include <QListWidget>
#include <QAbstractButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A unit as it leaves the factory. The front-end settings file goes too: an
// earlier test may have emptied its auto-login user, and a main window made
// then would wait at the log-on dialog.
void newUnit()
{
    // Has to run before the window is made, which reads or creates these files. With the boot
    // marker gone too, the window starts as after a boot and logs on the user named in the
    // settings file, which for a new file is admin.
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/mnt/perm/VostDataA.xml",
                             "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA", "/mnt/perm/checksumB",
                             "/usr/local/gui_files/gui_settings.cfg"})
        QFile::remove(file);
}

// A missing group gives a null element. Look-ups on it give null or empty results, so a test then
// fails at its comparison and not in here.
QDomElement group(const QDomDocument &document, const char *name)
{
    return document.documentElement().firstChildElement(name);
}

// The name must match exactly, letter case included, so "bob" and "Bob" are two users. The element
// returned still belongs to the document: a change to it changes the document, which link relies
// on.
QDomElement userNamed(const QDomDocument &document, const QString &name)
{
    for (QDomElement u = group(document, "Users").firstChildElement("User"); !u.isNull();
         u = u.nextSiblingElement("User")) {
        if (u.attribute("User_Name") == name)
            return u;
    }
    return QDomElement();
}

// Names come in document order, not sorted. That makes it possible to check that a renamed user
// keeps its place.
QStringList userNames(const QDomDocument &document)
{
    QStringList names;
    for (QDomElement u = group(document, "Users").firstChildElement("User"); !u.isNull();
         u = u.nextSiblingElement("User"))
        names << u.attribute("User_Name");
    return names;
}

// Adds the record in memory only. A test that needs the user on disk before it starts must save
// the database itself.
void addUser(MainWindow &w, const QString &name, const QString &privilege = "User", const QString &password = "")
{
    QDomElement user = w.dbDocument.createElement("User");
    user.setAttribute("User_Name", name);
    user.setAttribute("Password", password);
    user.setAttribute("Privilege", privilege);
    group(w.dbDocument, "Users").appendChild(user);
}

// Adds a record at the end of the group without looking for the name, so two connections of one
// name can be made.
void addConnection(MainWindow &w, const QString &name, const QString &type = "Private")
{
    QDomElement record = w.dbDocument.createElement("Connection");
    record.setAttribute("Name", name);
    record.setAttribute("Connection_type", type);
    group(w.dbDocument, "Connections").appendChild(record);
}

// Hangs one child element under the user's record. The user must have been added before: on a null
// element appendChild does nothing and the link would be lost silently.
void link(MainWindow &w, const QString &user, const QString &tag, const QString &attribute, const QString &value)
{
    QDomElement element = w.dbDocument.createElement(tag);
    element.setAttribute(attribute, value);
    userNamed(w.dbDocument, user).appendChild(element);
}

// Texts in the order shown, to be compared with an expected list in a single check.
QStringList rows(const QListWidget *list)
{
    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        names << list->item(i)->text();
    return names;
}

// Parses the file on disk, independent of the window's document. A file that cannot be opened
// gives a null document, in which no user is found.
QDomDocument fileDocument(const char *path)
{
    QDomDocument document;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        document.setContent(&file);
    return document;
}

// Each copy matches its checksum file.
void expectCopiesSound()
{
    // The sum is calculated afresh from each copy and compared with the stored line, which ends in
    // a newline. Copy A goes with checksumA and copy B with checksumB.
    for (auto pair : {std::make_pair("/mnt/perm/VostDataA.xml", "/mnt/perm/checksumA"),
                      std::make_pair("/mnt/perm/VostDataB.xml", "/mnt/perm/checksumB")})
        EXPECT_EQ(vostdb::DatabaseFiles::md5OfFile(pair.first) + "\n",
                  QString::fromStdString(vosttest::readFile(pair.second)))
            << pair.first;
}

// The permanent partition turns read-only in this test's namespace, and back.
void permReadOnly()
{
    // Binding the directory onto itself gives it a mount of its own, and only that mount is made
    // read-only. Each call needs a permWritable after it, or later writes to the partition fail as
    // well.
    ASSERT_EQ(std::system("mount --bind /mnt/perm /mnt/perm && mount -o remount,bind,ro /mnt/perm"), 0);
}
void permWritable()
{
    // Removes the upper mount only; the files below are the same ones and can be written again.
    // Tests call this straight after the failing save, before any ASSERT that could leave the test
    // early.
    ASSERT_EQ(std::system("umount /mnt/perm"), 0);
}

// The order counts: a widget gets the keyboard focus only in an active window, so the dialog is
// shown and activated first. show() does not wait for the dialog to close, so the caller can go on
// and look at it.
void pressReturn(QWidget *dialog, QWidget *focus)
{
    dialog->show();
    dialog->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
    focus->setFocus();
    QTest::keyClick(focus, Qt::Key_Return);
}

// ---------------------------------------------------------------- the list

struct ListCase {
    const char *name;
    // The total is one more than this number: 31 makes 32 users and 39 makes 40.
    int extraUsers;      // beside "admin" (-1: none at all)
    int limit;
    bool managed;
    int rowsShown;
    // In the managed row false means untouched: the test disables the buttons beforehand and the
    // load must leave them so.
    bool addEnabled;
    const char *selected; // null: no current row
};

// The rows around the limit of 32 differ in one rule: with 4 users another may be added, with 32
// or 40 not. The managed row has the same 40 users and the same limit but shows them all.
const ListCase LIST_CASES[] = {
    {"Empty", -1, 32, false, 0, true, nullptr},
    {"BelowTheLimit", 3, 32, false, 4, true, "admin"},
    {"AtTheLimit", 31, 32, false, 32, false, "u30"},
    // 40 stored: the first 32 in document order, sorted, and the first of
    // them in document order ("u38", stored before admin) stays selected.
    {"AboveTheLimit", 39, 32, false, 32, false, "u38"},
    {"ManagedListsEveryoneUnsorted", 39, 32, true, 40, false, nullptr},
};

class UsersList : public ::testing::TestWithParam<ListCase>
{
};

TEST_P(UsersList, RowsOrderSelectionAndButtons)
{
    const ListCase &c = GetParam();
    newUnit();
    MainWindow w;
    QDomElement users = group(w.dbDocument, "Users");
    if (c.extraUsers < 0) {
        // Takes out every child, admin included, for the one row that needs an empty list.
        while (!users.firstChild().isNull())
            users.removeChild(users.firstChild());
    }
    for (int i = 0; i < c.extraUsers; ++i) {
        // Two digits with a leading zero make the order of the texts the order of the numbers:
        // "u02" comes before "u10", where "u2" would come after it.
        QDomElement user = w.dbDocument.createElement("User");
        user.setAttribute("User_Name", QString("u%1").arg(i, 2, 10, QChar('0')));
        users.insertBefore(user, QDomNode());
        // Inserting a node that is already in the tree moves it, so the user is not stored twice.
        if (i == c.extraUsers - 1)
            users.insertBefore(user, users.firstChild());  // the last one goes first
    }
    // Limit and role are set on the finished window and take effect with the next loadUsersList.
    w.maxListEntries = c.limit;
    w.isManagedReceiver = c.managed;
    // Buttons in a state the managed unit must leave alone.
    for (QAbstractButton *b : {static_cast<QAbstractButton *>(w.ui->addUserButton), static_cast<QAbstractButton *>(w.ui->editUserButton), static_cast<QAbstractButton *>(w.ui->removeUserButton)})
        b->setEnabled(false);
    // Clears a selection left from the window's start, so that a current row found later was set
    // by the load under test.
    w.ui->userlistWidget->setCurrentRow(-1);
    w.loadUsersList();

    const QStringList shown = rows(w.ui->userlistWidget);
    EXPECT_EQ(shown.size(), c.rowsShown);
    const QStringList stored = userNames(w.dbDocument);
    // A managed unit shows the stored order without limit, sets no current row and does not touch
    // the buttons. The rules further down do not apply to it, hence the early return.
    if (c.managed) {
        EXPECT_EQ(shown, stored);
        EXPECT_EQ(w.ui->userlistWidget->currentItem(), nullptr);
        EXPECT_FALSE(w.ui->addUserButton->isEnabled());
        return;
    }
    // The list is cut before it is sorted. The other way round, a name stored behind the limit
    // could push out one that belongs in the list.
    QStringList expected = stored.mid(0, c.limit);
    expected.sort();
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(w.ui->addUserButton->isEnabled(), c.addEnabled);
    // Editing and removing need at least one row, whatever the limit says; adding depends on the
    // limit alone.
    EXPECT_EQ(w.ui->editUserButton->isEnabled(), c.rowsShown > 0);
    EXPECT_EQ(w.ui->removeUserButton->isEnabled(), c.rowsShown > 0);
    if (c.selected) {
        ASSERT_NE(w.ui->userlistWidget->currentItem(), nullptr);
        EXPECT_EQ(w.ui->userlistWidget->currentItem()->text(), c.selected);
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Users, UsersList, ::testing::ValuesIn(LIST_CASES),
                         [](const ::testing::TestParamInfo<ListCase> &info) { return info.param.name; });

TEST(UsersPage, AFullListRefusesANewUserNamingTheLimit)
{
    newUnit();
    MainWindow w;
    for (int i = 0; i < 31; ++i)
        addUser(w, QString("u%1").arg(i));
    w.loadUsersList();
    EXPECT_FALSE(w.ui->addUserButton->isEnabled());
    ModalBoxes boxes;
    // 31 added users and admin make 32, so loading has disabled the button, and a disabled button
    // ignores click(). It is enabled by hand to reach the check in the click's own handler.
    w.ui->addUserButton->setEnabled(true);
    w.ui->addUserButton->click();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Information");
    EXPECT_EQ(boxes.seen[0].text, "The maximum number of users is limited to 32. Remove any user before adding new "
                                  "user.");
    // The refusal has to come before the dialog: no user dialog may have been opened.
    EXPECT_TRUE(boxes.dialogs.isEmpty());
}

// ------------------------------------------------------------- removal

TEST(UserRemoval, AdminAndTheLoggedOnUserAreRefusedWithoutAQuestion)
{
    newUnit();
    MainWindow w;
    addUser(w, "bob");
    w.reloadUsersAndSelect("admin");
    ModalBoxes boxes;
    w.ui->removeUserButton->click();
    // The label with the current user's name is set by hand, which is enough to make bob count as
    // logged on for the removal.
    w.ui->curUNamelbl->setText("bob");
    w.reloadUsersAndSelect("bob");
    w.ui->removeUserButton->click();
    // Exactly two boxes, and both are refusals. A question would be a third, or would stand in
    // place of one of them.
    ASSERT_EQ(boxes.seen.size(), 2);
    EXPECT_EQ(boxes.seen[0].text, "User admin is protected and can not be removed.");
    EXPECT_EQ(boxes.seen[1].text, "User bob is currently logged in and can not be removed.");
    EXPECT_EQ(userNames(w.dbDocument), QStringList({"admin", "bob"}));
}

TEST(UserRemoval, TheQuestionDecidesAndYesClearsTheAutoLoginEverywhere)
{
    newUnit();
    MainWindow w;
    addUser(w, "bob");
    // Bob is made the auto-login user in both places that hold the name, the database and the
    // settings file, so that the removal has to clear both.
    group(w.dbDocument, "Unit_Settings").firstChildElement("AutoLogin").setAttribute("AutoLogUser", "bob");
    ASSERT_TRUE(rewriteGuiSetting("autoLoginUsr", "bob"));
    w.reloadUsersAndSelect("bob");
    {
        ModalBoxes boxes;
        boxes.answer("Remove User", "", QMessageBox::Cancel);
        w.ui->removeUserButton->click();
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].text, "Do you want to remove user 'bob' ?");
        EXPECT_EQ(userNames(w.dbDocument), QStringList({"admin", "bob"}));
    }
    ModalBoxes yes;
    yes.answer("Remove User", "", QMessageBox::Yes);
    w.reloadUsersAndSelect("bob");
    w.ui->removeUserButton->click();
    // The user must be gone from memory here and from the saved copy in the next check.
    EXPECT_EQ(userNames(w.dbDocument), QStringList({"admin"}));
    EXPECT_EQ(userNames(fileDocument("/mnt/perm/VostDataA.xml")), QStringList({"admin"}));
    EXPECT_EQ(group(fileDocument("/mnt/perm/VostDataA.xml"), "Unit_Settings")
                  .firstChildElement("AutoLogin")
                  .attribute("AutoLogUser"),
              "");
    EXPECT_EQ(readGuiSetting("autoLoginUsr"), "");
    EXPECT_FALSE(w.ui->checkBoxAutoLog->isChecked());
    EXPECT_EQ(rows(w.ui->userlistWidget), QStringList({"admin"}));
    expectCopiesSound();
}

// ------------------------------------------------------- new user dialog

TEST(NewUser, SavesTheRecordAndSelectsItAndRefusesWhatItMust)
{
    newUnit();
    MainWindow w;
    addConnection(w, "beta", "Shared");
    addConnection(w, "alpha");
    addUser(w, "Bob");
    ModalBoxes boxes;
    UserData d(&w, "New User Data");
    EXPECT_EQ(rows(d.ui->allConectionsListWidget), QStringList({"Default_TX_192.168.1.22", "alpha", "beta"}));
    EXPECT_EQ(d.ui->comboBoxPrivilege->currentText(), "User");

    // Three refused saves, one for each rule: a blank name, a name that exists in exactly this
    // spelling, and passwords that differ only in letter case. "bob" passes the second rule
    // although "Bob" is stored.
    d.ui->saveUsrDataButton->click();
    d.ui->lineEditUsrName->setText("Bob");
    d.ui->saveUsrDataButton->click();
    d.ui->lineEditUsrName->setText("bob");
    d.ui->lineEditUsrPass->setText("pw");
    d.ui->lineEditConfPass->setText("pW");
    d.ui->saveUsrDataButton->click();
    ASSERT_EQ(boxes.seen.size(), 3);
    EXPECT_EQ(boxes.seen[0].text, "Blank User name is not valid.");
    EXPECT_EQ(boxes.seen[1].text, "Same user name already exist.");
    EXPECT_EQ(boxes.seen[2].text, "Password does not match.");
    // The result is still 0, so a refusal neither accepts nor rejects the dialog, and the entries
    // can be corrected.
    EXPECT_EQ(d.result(), 0);

    // Two connections picked at once, one of them twice: listed once each.
    d.ui->allConectionsListWidget->clearSelection();
    // Rows 1 and 2 are alpha and beta. The selection stays after the first click, so the second
    // one offers the same two again.
    d.ui->allConectionsListWidget->item(1)->setSelected(true);
    d.ui->allConectionsListWidget->item(2)->setSelected(true);
    d.ui->addConn2UsrButton->click();
    d.ui->addConn2UsrButton->click();
    EXPECT_EQ(rows(d.ui->usrConnectionsListWidget), QStringList({"alpha", "beta"}));
    d.ui->checkBoxAutoConnect->setChecked(true);
    d.ui->RmvConnFromUsrButton->click();  // takes "alpha" out, unticks the box
    EXPECT_EQ(rows(d.ui->usrConnectionsListWidget), QStringList({"beta"}));
    EXPECT_FALSE(d.ui->checkBoxAutoConnect->isChecked());
    // Removing a connection unticked the box, so it is ticked again. Beta is the only connection
    // left and must become the auto-connect name.
    d.ui->checkBoxAutoConnect->setChecked(true);
    d.ui->comboBoxPrivilege->setCurrentText("Power User");
    d.ui->lineEditConfPass->setText("pw");
    d.ui->saveUsrDataButton->click();
    EXPECT_EQ(boxes.seen.size(), 3);
    EXPECT_EQ(d.result(), QDialog::Accepted);

    // Read from disk, so the checks cover what the save wrote and not what the dialog still holds.
    const QDomElement saved = userNamed(fileDocument("/mnt/perm/VostDataA.xml"), "bob");
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.attribute("Password"), "pw");
    EXPECT_EQ(saved.attribute("Privilege"), "Power User");
    EXPECT_EQ(saved.firstChildElement("Associated_connections").attribute("Connection_Name"), "beta");
    EXPECT_EQ(saved.firstChildElement("Auto_connect").attribute("Auto_Connect_name"), "beta");
    EXPECT_EQ(w.ui->userlistWidget->currentItem()->text(), "bob");
    expectCopiesSound();
}

TEST(NewUser, AnEmptyDatabaseGivesEmptyListsAndAnEmptyAutoConnectIsStoredAsTicked)
{
    newUnit();
    MainWindow w;
    QDomElement connections = group(w.dbDocument, "Connections");
    // The default database has this one connection; without it the dialog has nothing to offer.
    connections.removeChild(connections.firstChildElement("Connection"));
    ModalBoxes boxes;
    UserData d(&w, "New User Data");
    EXPECT_EQ(d.ui->allConectionsListWidget->count(), 0);
    // Two spaces are accepted as a name. Only a field with nothing in it counts as blank.
    d.ui->lineEditUsrName->setText("  ");
    d.ui->checkBoxAutoConnect->setChecked(true);
    d.ui->saveUsrDataButton->click();
    const QDomElement saved = userNamed(w.dbDocument, "  ");
    ASSERT_FALSE(saved.isNull());
    EXPECT_TRUE(saved.firstChildElement("Associated_connections").isNull());
    // The element itself stands for the ticked box, so it must be there even though the name in it
    // is empty.
    ASSERT_FALSE(saved.firstChildElement("Auto_connect").isNull());
    EXPECT_EQ(saved.firstChildElement("Auto_connect").attribute("Auto_Connect_name"), "");
}

TEST(NewUser, AFailedWriteKeepsMemoryAndBothCopiesAndARetrySaves)
{
    newUnit();
    MainWindow w;
    // The whole database is compared as text, so a left-over anywhere in it would show, not only a
    // surplus user.
    const std::string before = vostdb::serializeDatabase(w.dbDocument).toStdString();
    const std::string copyA = vosttest::readFile("/mnt/perm/VostDataA.xml");
    const std::string copyB = vosttest::readFile("/mnt/perm/VostDataB.xml");
    ModalBoxes boxes;
    UserData d(&w, "New User Data");
    d.ui->lineEditUsrName->setText("carol");
    permReadOnly();
    d.ui->saveUsrDataButton->click();
    permWritable();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(vostdb::serializeDatabase(w.dbDocument).toStdString(), before);
    EXPECT_EQ(vosttest::readFile("/mnt/perm/VostDataA.xml"), copyA);
    EXPECT_EQ(vosttest::readFile("/mnt/perm/VostDataB.xml"), copyB);
    expectCopiesSound();

    // The partition writable again: the same Save stores the user, with no
    // "already exist".
    d.ui->saveUsrDataButton->click();
    // Still the one box from the failed attempt. Had carol stayed in memory after the failure,
    // this second save would be refused for a name that already exists.
    EXPECT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(userNamed(fileDocument("/mnt/perm/VostDataA.xml"), "carol").isNull());
}

TEST(NewUser, ReturnActsOnTheFocusedControlAndEscapeIsDropped)
{
    newUnit();
    MainWindow w;
    UserData d(&w, "New User Data");
    d.ui->allConectionsListWidget->clearSelection();
    // Return acts like a click on the control that has the focus: it ticks the box here, adds the
    // connection further down and finally cancels the dialog.
    pressReturn(&d, d.ui->checkBoxAutoConnect);
    EXPECT_TRUE(d.ui->checkBoxAutoConnect->isChecked());
    d.ui->allConectionsListWidget->item(0)->setSelected(true);
    pressReturn(&d, d.ui->addConn2UsrButton);
    EXPECT_EQ(d.ui->usrConnectionsListWidget->count(), 1);
    // A QDialog normally closes on Escape. Here the key must do nothing, so entries are not lost
    // by it.
    QTest::keyClick(d.ui->lineEditUsrName, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    pressReturn(&d, d.ui->CancelUsrDataButton);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(d.isVisible());
}

// ------------------------------------------- the shared list buttons rule

struct ButtonCase {
    const char *name;
    int available;
    // Never more than available, because the links name the connections c0, c1 and so on made just
    // before.
    int given;
    bool addEnabled;
    bool removeEnabled;
};

// Adding is possible while fewer connections are given than exist. Removing is off only when none
// are given though some exist, so with nothing anywhere, 0 and 0, the remove button stays enabled.
const ButtonCase BUTTON_CASES[] = {
    {"NothingAnywhere", 0, 0, false, true},
    {"NoneGiven", 3, 0, true, false},
    {"SomeGiven", 3, 1, true, true},
    {"AllGiven", 3, 3, false, true},
};

class UserListButtons : public ::testing::TestWithParam<ButtonCase>
{
};

TEST_P(UserListButtons, FollowTheCountsInBothDialogs)
{
    const ButtonCase &c = GetParam();
    newUnit();
    MainWindow w;
    QDomElement connections = group(w.dbDocument, "Connections");
    // The default connection would make the count one too high, for example 4 in place of 3.
    connections.removeChild(connections.firstChildElement("Connection"));
    addUser(w, "bob");
    for (int i = 0; i < c.available; ++i)
        addConnection(w, QString("c%1").arg(i));
    for (int i = 0; i < c.given; ++i)
        link(w, "bob", "Associated_connections", "Connection_Name", QString("c%1").arg(i));
    // This dialog finds the given connections in bob's stored record, while the one for a new user
    // starts without any and needs them added by hand. The buttons must end up the same in both.
    EditUData edit(&w, "Edit User Data", "bob", w.dbFileName);
    EXPECT_EQ(edit.ui->addUConChangeButton->isEnabled(), c.addEnabled);
    EXPECT_EQ(edit.ui->remUConChangeButton->isEnabled(), c.removeEnabled);
    if (c.given > 0) {
        EXPECT_EQ(edit.ui->listWidgetUConnEdt->currentRow(), 0);
    }

    UserData fresh(&w, "New User Data");
    for (int i = 0; i < c.given; ++i)
        fresh.ui->allConectionsListWidget->item(i)->setSelected(true);
    if (c.given > 0)
        fresh.ui->addConn2UsrButton->click();
    EXPECT_EQ(fresh.ui->addConn2UsrButton->isEnabled(), c.addEnabled);
    EXPECT_EQ(fresh.ui->RmvConnFromUsrButton->isEnabled(), c.removeEnabled);
}

INSTANTIATE_TEST_SUITE_P(Counts, UserListButtons, ::testing::ValuesIn(BUTTON_CASES),
                         [](const ::testing::TestParamInfo<ButtonCase> &info) { return info.param.name; });

// ------------------------------------------------------ edit user dialog

TEST(EditUser, AdminKeepsNameAndPrivilegeAndConnectionsButNotItsAutoConnect)
{
    newUnit();
    MainWindow w;
    addConnection(w, "other");
    // The last but one argument names the record to edit. For admin the dialog locks the name, the
    // privilege and the connection buttons but leaves auto-connect open.
    EditUData d(&w, "Edit User Data", "admin", w.dbFileName);
    EXPECT_FALSE(d.ui->lineEditUNameEdt->isEnabled());
    EXPECT_FALSE(d.ui->comboBoxEdtUPriv->isEnabled());
    EXPECT_FALSE(d.ui->addUConChangeButton->isEnabled());
    EXPECT_FALSE(d.ui->remUConChangeButton->isEnabled());
    EXPECT_EQ(d.ui->groupBoxEdtUData->title(), "admin Data");
    d.ui->checkBoxEdtConOnLogin->setChecked(true);
    d.ui->saveUsrDataChangesButton->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    const QDomElement saved = userNamed(fileDocument("/mnt/perm/VostDataA.xml"), "admin");
    EXPECT_EQ(saved.attribute("Privilege"), "Administrator");
    // Ticking the box without a choice takes the name the combo shows, which here is the default
    // connection and not "other".
    EXPECT_EQ(saved.firstChildElement("Auto_connect").attribute("Auto_Connect_name"), "Default_TX_192.168.1.22");
}

// The user's connections and those added to them carry the icon of the
// type the look-up gives: the last namesake's, private without a type or a
// connection, the same in a database that starts with an XML declaration.
TEST(EditUser, EachConnectionsIconIsTheTypeTheLookUpGives)
{
    newUnit();
    MainWindow w;
    addConnection(w, "twice", "Private");
    addConnection(w, "twice", "Shared");
    addConnection(w, "shared", "Shared");
    addConnection(w, "untyped", "Shared");
    // The connection just added is the last child of the group, so it is the one that loses its
    // type.
    group(w.dbDocument, "Connections").lastChildElement().removeAttribute("Connection_type");
    addUser(w, "bob");
    // The cases of the look-up: "twice" has a private and then a shared record, "untyped" has a
    // record without a type, and "nowhere" has no record at all.
    for (const char *name : {"twice", "untyped", "nowhere"})
        link(w, "bob", "Associated_connections", "Connection_Name", name);
    auto icons = [](const QListWidget *list) {
        // Icons are told apart by their cache key, which is the same for copies of one icon.
        // Whatever is not the shared icon is reported as private.
        const qint64 shared = resourceIcon(":/icons/icons/sharedConn.png").cacheKey();
        QStringList kinds;
        for (int i = 0; i < list->count(); ++i)
            kinds << list->item(i)->text() + (list->item(i)->icon().cacheKey() == shared ? " shared" : " private");
        return kinds;
    };
    for (const bool declared : {false, true}) {
        SCOPED_TRACE(declared ? "declared" : "plain");
        // From now on the first child of the document is the declaration and not the root element.
        // A look-up that took the first child for the root would find no connection types in this
        // pass.
        if (declared)
            w.dbDocument.insertBefore(w.dbDocument.createProcessingInstruction("xml", "version=\"1.0\""),
                                      w.dbDocument.firstChild());
        const char *shared = " shared";
        // A new dialog for each pass. The one before was never saved, so bob still has the same
        // three links.
        EditUData d(&w, "Edit User Data", "bob", w.dbFileName);
        EXPECT_EQ(icons(d.ui->listWidgetUConnEdt),
                  QStringList({"nowhere private", QString("twice") + shared, "untyped private"}));
        const QList<QListWidgetItem *> found = d.ui->listWidgetAvailConnEdt->findItems("shared", Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1);
        found.first()->setSelected(true);
        d.ui->addUConChangeButton->click();
        EXPECT_TRUE(icons(d.ui->listWidgetUConnEdt).contains(QString("shared") + shared));
    }
}

TEST(EditUser, LoadsTheRecordAndRenamesTheLoggedOnAndAutoLoginUserEverywhere)
{
    newUnit();
    MainWindow w;
    addConnection(w, "zed");
    addUser(w, "bob", "Power User", "secret");
    addUser(w, "Carol");
    link(w, "bob", "Associated_connections", "Connection_Name", "zed");
    link(w, "bob", "Associated_connections", "Connection_Name", "Default_TX_192.168.1.22");
    // "gone" is neither a connection in the database nor one of bob's. The dialog must still show
    // it and save it unchanged.
    link(w, "bob", "Auto_connect", "Auto_Connect_name", "gone");
    ASSERT_TRUE(rewriteGuiSetting("autoLoginUsr", "bob"));
    // The name of the logged-on user is held twice, in the label and in currentUserName. Both are
    // set so that the rename has to update both.
    w.ui->curUNamelbl->setText("bob");
    w.currentUserName = "bob";
    ModalBoxes boxes;
    EditUData d(&w, "Edit User Data", "bob", w.dbFileName);
    EXPECT_EQ(d.ui->comboBoxEdtUPriv->itemText(0), "Power User");
    EXPECT_EQ(d.ui->comboBoxEdtUPriv->itemText(1), "User");
    // Zed was linked first, so this order comes from sorting and not from the record.
    EXPECT_EQ(rows(d.ui->listWidgetUConnEdt), QStringList({"Default_TX_192.168.1.22", "zed"}));
    EXPECT_EQ(d.ui->comboBoxEdtConOnLogin->currentText(), "gone");
    EXPECT_TRUE(d.ui->checkBoxEdtConOnLogin->isChecked());

    // "Carol" taken exactly is refused; in other letter case it is a new name.
    d.ui->lineEditUNameEdt->setText("Carol");
    d.ui->saveUsrDataChangesButton->click();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, "Same User name already exist.");
    d.ui->lineEditUNameEdt->setText("carol");
    d.ui->saveUsrDataChangesButton->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);

    const QDomElement saved = userNamed(fileDocument("/mnt/perm/VostDataA.xml"), "carol");
    ASSERT_FALSE(saved.isNull());
    // The renamed record keeps its position between admin and Carol; it is not removed and added
    // again at the end.
    EXPECT_EQ(userNames(w.dbDocument), QStringList({"admin", "carol", "Carol"}));  // in bob's place
    EXPECT_EQ(saved.attribute("Password"), "secret");
    EXPECT_EQ(saved.firstChildElement("Auto_connect").attribute("Auto_Connect_name"), "gone");
    EXPECT_EQ(readGuiSetting("autoLoginUsr"), "carol");
    EXPECT_EQ(w.ui->curUNamelbl->text(), "carol");
    EXPECT_EQ(w.currentUserName, "carol");
    EXPECT_EQ(w.ui->userlistWidget->currentItem()->text(), "carol");
    expectCopiesSound();
}

TEST(EditUser, APasswordResetSurvivesCancelAndSave)
{
    newUnit();
    MainWindow w;
    addUser(w, "bob", "User", "old");
    w.reloadUsersAndSelect("bob");
    ModalBoxes boxes;
    // The function is kept and called when the password dialog opens, inside the click on
    // buttonChangePassw. It fills in the fields and saves, which also closes the dialog, so that
    // the click can return.
    boxes.onDialog("ChangePassword", [](QDialog *dialog) {
        auto *p = static_cast<ChangePassword *>(dialog);
        p->ui->lineEditYourPassw->setText("");  // admin's own (empty) password
        p->ui->lineEditUPasswEdt->setText("new");
        p->ui->lineEditUPassConfEdt->setText("new");
        p->ui->buttonSavePass->click();
    });
    {
        EditUData d(&w, "Edit User Data", "bob", w.dbFileName);
        d.ui->buttonChangePassw->click();
        EXPECT_EQ(boxes.dialogs, QStringList({"ChangePassword"}));
        // The password dialog has already written its change by itself. Cancelling the edit dialog
        // drops only that dialog's own entries, so the new password must still be on disk.
        d.ui->cancelUsrDataChangesButton->click();
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
    EXPECT_EQ(userNamed(fileDocument("/mnt/perm/VostDataA.xml"), "bob").attribute("Password"), "new");
    EditUData again(&w, "Edit User Data", "bob", w.dbFileName);
    // Saving without an edit must write back the password the record has now. One replaced or
    // emptied by the edit dialog would show in the next line.
    again.ui->saveUsrDataChangesButton->click();
    EXPECT_EQ(userNamed(fileDocument("/mnt/perm/VostDataA.xml"), "bob").attribute("Password"), "new");
    EXPECT_TRUE(boxes.seen.isEmpty());
}

TEST(EditUser, AFailedWriteKeepsTheOldRecordAndTheDialogOpen)
{
    newUnit();
    MainWindow w;
    addUser(w, "bob");
    // Puts bob on disk first. Otherwise the copy would hold only admin, and the later check for
    // the old record in the file could not succeed.
    ASSERT_TRUE(w.dbFiles.saveDatabaseFile());
    const std::string before = vostdb::serializeDatabase(w.dbDocument).toStdString();
    ModalBoxes boxes;
    EditUData d(&w, "Edit User Data", "bob", w.dbFileName);
    d.ui->lineEditUNameEdt->setText("robert");
    permReadOnly();
    d.ui->saveUsrDataChangesButton->click();
    // The partition is made writable before anything is asserted, so a failing check cannot leave
    // it read-only.
    permWritable();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(vostdb::serializeDatabase(w.dbDocument).toStdString(), before);
    // Bob is still there under the old name, and robert is in neither the document nor the file.
    EXPECT_EQ(userNames(fileDocument("/mnt/perm/VostDataA.xml")), QStringList({"admin", "bob"}));
    expectCopiesSound();
}

// -------------------------------------------------------- password dialog

TEST(ChangePasswordDialog, ChecksTheConfirmingUsersPasswordAndStoresTheNewOne)
{
    newUnit();
    MainWindow w;
    addUser(w, "bob", "User", "Pass");
    ModalBoxes boxes;
    // The third argument is the user whose password changes, the fourth the user who has to
    // confirm with their own. Here bob does both.
    ChangePassword d(&w, "Password Change", "bob", "bob");
    EXPECT_EQ(d.windowTitle(), "Password Change");
    // Other letter case, a trailing space and an empty field: the password is compared exactly,
    // without trimming.
    for (const char *wrong : {"pass", "Pass ", ""}) {
        d.ui->lineEditYourPassw->setText(wrong);
        d.ui->buttonSavePass->click();
    }
    d.ui->lineEditYourPassw->setText("Pass");
    d.ui->lineEditUPasswEdt->setText("a");
    d.ui->lineEditUPassConfEdt->setText("b");
    d.ui->buttonSavePass->click();
    // Three wrong confirmations and then one pair that differs. The second message appears only
    // once the confirming password is right, so that check comes first.
    ASSERT_EQ(boxes.seen.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(boxes.seen[i].text, "Your entered password is incorrect");
    EXPECT_EQ(boxes.seen[3].text, "New password does not match");
    EXPECT_EQ(userNamed(w.dbDocument, "bob").attribute("Password"), "Pass");

    // An empty new password is a password too.
    d.ui->lineEditUPasswEdt->setText("");
    d.ui->lineEditUPassConfEdt->setText("");
    d.ui->buttonSavePass->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    const QDomElement saved = userNamed(fileDocument("/mnt/perm/VostDataA.xml"), "bob");
    // An empty password is stored as an attribute with an empty value. attribute() returns "" for
    // a missing one too, so its presence is checked separately.
    EXPECT_TRUE(saved.hasAttribute("Password"));
    EXPECT_EQ(saved.attribute("Password"), "");
    expectCopiesSound();
}

TEST(ChangePasswordDialog, NobodyWithoutARecordConfirmsAndAMissingTargetIsSaid)
{
    newUnit();
    MainWindow w;
    ModalBoxes boxes;
    {
        // An empty field must not pass for the password of a user who has none.
        ChangePassword d(&w, "Password Reset", "admin", "ghost");
        // The field for the confirming password stays empty. Reading the password of a user
        // without a record also gives an empty text, so the missing record has to be noticed for
        // itself.
        d.ui->lineEditUPasswEdt->setText("x");
        d.ui->lineEditUPassConfEdt->setText("x");
        d.ui->buttonSavePass->click();
        EXPECT_NE(d.result(), QDialog::Accepted);
    }
    {
        // Admin's password is empty, so the untouched field confirms correctly and the save gets
        // as far as looking for ghost's record.
        ChangePassword d(&w, "Password Reset", "ghost", "admin");
        d.ui->buttonSavePass->click();
        EXPECT_NE(d.result(), QDialog::Accepted);
    }
    ASSERT_EQ(boxes.seen.size(), 2);
    EXPECT_EQ(boxes.seen[0].text, "Your entered password is incorrect");
    EXPECT_EQ(boxes.seen[1].text, "User ghost does not exist.");
    // Admin was the target of the first dialog, whose new password "x" must not have been stored.
    EXPECT_EQ(userNamed(w.dbDocument, "admin").attribute("Password"), "");
}

TEST(ChangePasswordDialog, AFailedWriteKeepsTheOldPasswordAndReturnActsOnTheButtons)
{
    newUnit();
    MainWindow w;
    ModalBoxes boxes;
    ChangePassword d(&w, "Password Change", "admin", "admin");
    d.ui->lineEditUPasswEdt->setText("new");
    d.ui->lineEditUPassConfEdt->setText("new");
    permReadOnly();
    // Return on the save button starts the save, and the write fails because the partition is
    // read-only. The old, empty password must then be back in memory.
    pressReturn(&d, d.ui->buttonSavePass);
    permWritable();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_EQ(userNamed(w.dbDocument, "admin").attribute("Password"), "");
    expectCopiesSound();
    // Neither Escape nor Return in a text field may close the dialog. Only Return on a button
    // acts, as the cancel button shows at the end.
    QTest::keyClick(d.ui->lineEditUPasswEdt, Qt::Key_Escape);
    pressReturn(&d, d.ui->lineEditUPasswEdt);
    EXPECT_TRUE(d.isVisible());
    pressReturn(&d, d.ui->buttonCancelPass);
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

} // namespace
