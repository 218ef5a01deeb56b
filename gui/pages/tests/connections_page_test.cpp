// The Connections tab's list and its removals, and the message for the
// previous RDP session's exit code, on a main window with the default
// database in a world of its own.
#include "isolation.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "private_eth0.h"
#include "resource_icon.h"
#include "ui_mainwindow.h"

#include <QDomDocument>
#include <QFile>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Called before the window is built in each test, so that what an earlier test saved cannot show
// up in the next one. An absent file only makes QFile::remove return false, which is ignored, so
// the first test needs no special case.
void clearSessionFiles()
{
    // Each test starts as a new unit: no database, no session files.
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/dfreerdp_info", "/tmp/guiBootCount.txt",
                             "/mnt/perm/VostDataA.xml", "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA",
                             "/mnt/perm/checksumB"})
        QFile::remove(file);
}

// The returned element shares its node with the window's document, so appending to it changes
// w.dbDocument itself. A group that does not exist gives a null element, and appending to that
// adds nothing.
QDomElement group(MainWindow &w, const char *name)
{
    return w.dbDocument.documentElement().firstChildElement(name);
}

// Changes only the document in memory: the list is not reloaded and nothing is saved. Names are
// not checked for duplicates, which the icon test uses to make two connections called "twice". A
// record alone does not list the connection; that takes a link from associate().
void addConnection(MainWindow &w, const QString &name, const QString &ip, const QString &type)
{
    QDomElement record = w.dbDocument.createElement("Connection");
    record.setAttribute("Name", name);
    record.setAttribute("IP_address", ip);
    record.setAttribute("Connection_type", type);
    group(w, "Connections").appendChild(record);
}

// Links by name only, without looking for a matching connection record, so a test can list an
// entry that has none. A user name that is not in the document is skipped silently, so addUser()
// has to come first for a new user.
void associate(MainWindow &w, const QString &user, const QString &connection)
{
    for (QDomElement u = group(w, "Users").firstChildElement("User"); !u.isNull(); u = u.nextSiblingElement("User")) {
        if (u.attribute("User_Name") != user)
            continue;
        QDomElement link = w.dbDocument.createElement("Associated_connections");
        link.setAttribute("Connection_Name", connection);
        u.appendChild(link);
    }
}

void addUser(MainWindow &w, const QString &name)
{
    QDomElement user = w.dbDocument.createElement("User");
    user.setAttribute("User_Name", name);
    group(w, "Users").appendChild(user);
}

// Keeps the row order, so comparing the result with a literal list checks the sorting as well as
// the content.
QStringList listed(MainWindow &w)
{
    QStringList names;
    for (int i = 0; i < w.ui->listWidgetVM->count(); ++i)
        names << w.ui->listWidgetVM->item(i)->text();
    return names;
}

// Takes the document as an argument so that the same check serves the live database and the copy
// read back from disk. A document without a root gives an empty list.
QStringList connectionNames(const QDomDocument &document)
{
    QStringList names;
    for (QDomElement c = document.documentElement().firstChildElement("Connections").firstChildElement("Connection");
         !c.isNull(); c = c.nextSiblingElement("Connection"))
        names << c.attribute("Name");
    return names;
}

// Parses the file afresh instead of looking at w.dbDocument, so it shows what really reached the
// disk. A file that cannot be opened gives an empty document.
QDomDocument savedCopy()
{
    QDomDocument document;
    QFile file("/mnt/perm/VostDataA.xml");
    if (file.open(QIODevice::ReadOnly))
        document.setContent(&file);
    return document;
}

// ------------------------------------------------------------------ list

TEST(ConnectionsList, SortedWithRowZeroSelectedAndTheFirstCountLimitEntriesOfAnUnmanagedUnit)
{
    clearSessionFiles();
    MainWindow w;
    addConnection(w, "Shared desk", "10.0.0.9", "Shared");
    // Only "Shared desk" has a connection record here; the other three are bare links and are
    // listed all the same.
    for (const char *name : {"zeta", "Shared desk", "alpha", "Unknown"})
        associate(w, "admin", name);
    w.loadConnectionsList();
    // The sort is case-sensitive, by character code: "Unknown" comes before "alpha" because
    // capitals sort ahead of small letters.
    EXPECT_EQ(listed(w), QStringList({"Default_TX_192.168.1.22", "Shared desk", "Unknown", "alpha", "zeta"}));
    EXPECT_EQ(w.ui->listWidgetVM->currentRow(), 0);

    w.reloadConnectionsAndSelect("alpha");
    EXPECT_EQ(w.ui->listWidgetVM->currentItem()->text(), "alpha");
    // A name that is not in the list falls back to row 0, so an entry stays selected after the
    // reload.
    w.reloadConnectionsAndSelect("not listed");
    EXPECT_EQ(w.ui->listWidgetVM->currentRow(), 0);

    // Only the first countLimit in document order, then sorted; a managed
    // receiver lists them all.
    w.maxListEntries = 3;
    w.loadConnectionsList();
    EXPECT_EQ(listed(w), QStringList({"Default_TX_192.168.1.22", "Shared desk", "zeta"}));
    // The limit is still 3, so the five rows show that the managed flag overrides it.
    w.isManagedReceiver = 1;
    w.loadConnectionsList();
    EXPECT_EQ(w.ui->listWidgetVM->count(), 5);
}

// Each entry's icon is the type the look-up gives its name: the last
// namesake wins, a connection without a type and an entry without a
// connection are private, and a database that starts with an XML declaration
// keeps every icon.
TEST(ConnectionsList, EachIconIsTheTypeTheLookUpGivesTheEntry)
{
    clearSessionFiles();
    MainWindow w;
    addConnection(w, "twice", "10.0.0.1", "Shared");
    addConnection(w, "twice", "10.0.0.2", "Private");
    addConnection(w, "shared", "10.0.0.3", "Shared");
    addConnection(w, "untyped", "10.0.0.4", "Shared");
    // Has to follow the "untyped" record directly, since it changes whichever connection was added
    // last. Removing the attribute tests a missing type, which addConnection() cannot produce.
    group(w, "Connections").lastChildElement().removeAttribute("Connection_type");
    for (const char *name : {"twice", "shared", "untyped", "nowhere"})
        associate(w, "admin", name);

    // Compares icons by cache key, which is equal only for copies of one icon. The entries must
    // therefore get their icons from resourceIcon() too: an icon loaded separately from the same
    // picture would count as "other".
    auto icons = [&w] {
        const qint64 shared = resourceIcon(":/icons/icons/sharedConn.png").cacheKey();
        const qint64 privateIcon = resourceIcon(":/icons/icons/privateConn.png").cacheKey();
        QStringList kinds;
        for (int i = 0; i < w.ui->listWidgetVM->count(); ++i) {
            const qint64 key = w.ui->listWidgetVM->item(i)->icon().cacheKey();
            kinds << (key == shared ? "shared" : key == privateIcon ? "private" : "other");
        }
        return kinds;
    };
    w.loadConnectionsList();
    EXPECT_EQ(listed(w), QStringList({"Default_TX_192.168.1.22", "nowhere", "shared", "twice", "untyped"}));
    // "twice" was added as Shared and then as Private, and the later record decides. "nowhere" has
    // no record and "untyped" no type, so both show the private icon.
    EXPECT_EQ(icons(), QStringList({"private", "private", "shared", "private", "private"}));

    // The declaration becomes the document's first node and the root element its second. Code that
    // took the first node for the root would find no connections and turn the "shared" icon
    // private.
    w.dbDocument.insertBefore(w.dbDocument.createProcessingInstruction("xml", "version=\"1.0\""),
                              w.dbDocument.firstChild());
    w.loadConnectionsList();
    EXPECT_EQ(listed(w), QStringList({"Default_TX_192.168.1.22", "nowhere", "shared", "twice", "untyped"}));
    EXPECT_EQ(icons(), QStringList({"private", "private", "shared", "private", "private"}));
}

TEST(ConnectionsList, AFullListRefusesANewConnectionNamingTheLimit)
{
    clearSessionFiles();
    MainWindow w;
    ModalBoxes boxes;
    // The default database already holds one connection, so a limit of 1 is reached without adding
    // any.
    w.maxListEntries = 1;
    // click() does nothing on a disabled button, so the button is enabled first whatever state the
    // window left it in.
    w.ui->newConnectionButton->setEnabled(true);
    w.ui->newConnectionButton->click();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Information");
    EXPECT_EQ(boxes.seen[0].text, "The maximum number of connections is limited to 1. Remove any connection before "
                                  "adding new connection.");
}

// --------------------------------------------------------------- removal

TEST(ConnectionRemoval, TheQuestionDecidesAndYesRemovesFromEveryUserAndSaves)
{
    clearSessionFiles();
    MainWindow w;
    addUser(w, "bob");
    // A second user holds the same link, so the later search for Associated_connections fails if
    // the removal cleans up one user only.
    associate(w, "bob", "Default_TX_192.168.1.22");
    {
        ModalBoxes boxes;
        boxes.answer("Remove connection", "", QMessageBox::Cancel);
        // With "button_clicked" the selected entry is meant and the user is asked first. The next
        // test passes a connection's name instead, and no question appears.
        EXPECT_FALSE(w.removeConnection("button_clicked"));
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].text, "Do you want to remove connection 'Default_TX_192.168.1.22' ?");
        EXPECT_EQ(connectionNames(w.dbDocument).size(), 1);
    }

    // The box handler of the cancelled attempt ended with its block above, so its Cancel answer
    // cannot meet this second question.
    ModalBoxes yes;
    yes.answer("Remove connection", "", QMessageBox::Yes);
    w.ui->removeConnectionButton->setEnabled(true);
    w.ui->removeConnectionButton->click();
    EXPECT_TRUE(connectionNames(w.dbDocument).isEmpty());
    EXPECT_EQ(w.ui->listWidgetVM->count(), 0);
    const QDomDocument saved = savedCopy();
    EXPECT_TRUE(connectionNames(saved).isEmpty());
    EXPECT_FALSE(saved.toString().contains("Associated_connections"));
    // The backup copy still has the state before the removal.
    QFile backup("/mnt/perm/VostDataB.xml");
    ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
    EXPECT_TRUE(backup.readAll().contains("Default_TX_192.168.1.22"));

    // Nothing selected: nothing asked, nothing removed.
    ModalBoxes none;
    EXPECT_FALSE(w.removeConnection("button_clicked"));
    EXPECT_TRUE(none.seen.isEmpty());
}

TEST(ConnectionRemoval, AFailedSaveKeepsTheConnectionAndSaysSo)
{
    clearSessionFiles();
    MainWindow w;
    // The permanent partition turns read-only (in this test's namespace).
    ASSERT_EQ(std::system("mount --bind /mnt/perm /mnt/perm && mount -o remount,bind,ro /mnt/perm"), 0);
    ModalBoxes boxes;
    EXPECT_FALSE(w.removeConnection("Default_TX_192.168.1.22"));
    // Unmounted before the result checks, because a failing ASSERT leaves the test at once and
    // would keep the partition read-only for whatever runs next.
    ASSERT_EQ(std::system("umount /mnt/perm"), 0);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    // The document in memory, the list and the file must all still hold the connection. A removal
    // that stayed in memory after the failed save would leave the window disagreeing with the
    // disk.
    EXPECT_EQ(connectionNames(w.dbDocument), QStringList({"Default_TX_192.168.1.22"}));
    EXPECT_EQ(listed(w), QStringList({"Default_TX_192.168.1.22"}));
    EXPECT_EQ(connectionNames(savedCopy()), QStringList({"Default_TX_192.168.1.22"}));
}

TEST(ConnectionRemoval, ByAddressEveryConnectionToItGoesAndOthersStay)
{
    clearSessionFiles();
    MainWindow w;
    // Same address as the default connection under another name, so the removal has to match on
    // the address and go on after its first hit.
    addConnection(w, "second", "192.168.1.22", "Private");
    addConnection(w, "other", "192.168.1.99", "Private");
    associate(w, "admin", "second");
    associate(w, "admin", "other");
    w.removeConnectionsByIp("192.168.1.22");
    EXPECT_EQ(connectionNames(w.dbDocument), QStringList({"other"}));
    EXPECT_EQ(connectionNames(savedCopy()), QStringList({"other"}));
    EXPECT_EQ(listed(w), QStringList({"other"}));
    // An address that no connection uses is no error and changes nothing.
    w.removeConnectionsByIp("10.9.9.9");
    EXPECT_EQ(connectionNames(w.dbDocument), QStringList({"other"}));
}

// ----------------------------------------------------------- exit messages

struct ExitCase {
    const char *code;
    bool handover;  // hand-over file naming "Desk"
    const char *title;
    const char *text;
};

// With a hand-over file the text names "Desk". Without one it says "Target", except that -f7 gives
// the address from the report file. The -f1310 row begins like -f131 but gets the general text, so
// codes must be compared whole and not by prefix.
const ExitCase EXIT_CASES[] = {
    {"-f7", true, "Unable To Connect To Target", "The connection Desk is in use by another user. Unable to connect."},
    {"-f7", false, "Unable To Connect To Target",
     "Device at address 10.1.1.7 is in use by another user. Unable to connect."},
    {"-f131", true, "Unable To Connect To Target",
     "Unable to connect to Desk. Please confirm Desk is powered up and connected to the network."},
    {"-f132", true, "Lost Connection",
     "Lost connection to Desk due to connection problem. Please confirm local Ethernet connection."},
    {"-f138", false, "Lost Connection",
     "Lost connection to Target due to connection problem. Please confirm local Ethernet connection."},
    {"-f139", true, "Unable To Connect To Target",
     "Unable to connect to Desk. Network level authentication failure. Check NLA is enabled."},
    {"-f140", true, "Unable To Connect To Target",
     "Unable to connect to Desk. Network level authentication failure. Check NLA credentials are valid."},
    {"-f141", true, "Unable To Connect To Target", "Unable to connect to Desk. Exit code -f141."},
    {"-f142", true, "Connection Timeout", "Disconnection from Desk due to user inactivity."},
    {"-f143", true, "Access Denied", "Access to Server Desk denied"},
    {"-f145", true, "Access Denied", "Connection unsuccessful. Desk is busy."},
    {"-f146", true, "Access Denied", "Connection unsuccessful. Desk is in use by another user."},
    {"-f147", true, "Access Denied", "Connection unsuccessful. You do not have permission to make this connection."},
    {"-f148", true, "System Error", "We have detected an error, it may take up to a minute to resolve."},
    {"-f150", false, "Unable To Connect To Target", "Unable to connect to Target. Exit code -f150."},
    {"-f1310", true, "Unable To Connect To Target", "Unable to connect to Desk. Exit code -f1310."},
};

class ExitMessages : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(ExitMessages, TitleAndTextNameTheConnectionAndTheReportIsConsumed)
{
    const ExitCase &c = GetParam();
    clearSessionFiles();
    // Without an eth0 the lost-connection rows, -f132 and -f138, ask to check the local Ethernet
    // connection. With a running eth0 the text differs, as a later test shows.
    vosttest::privateEth0(vosttest::Eth0::Missing);
    MainWindow w;
    if (c.handover)
        vosttest::writeFile("/tmp/logAfterConnect.xml",
                            "<root><Current_user User_Name=\"admin\"/><Connected_VM VM_row=\"0\" VM_name=\"Desk\"/>"
                            "</root>");
    vosttest::writeFile("/tmp/dfreerdp_info", "Server:10.1.1.7,Port:3389,other");
    w.showSessionExitMessage(c.code);
    // Title and text are set during the call itself, while the box follows about a second later,
    // so there is no need to wait here.
    EXPECT_EQ(w.errMsgTitle, c.title);
    EXPECT_EQ(w.errMsgText, c.text);
    EXPECT_FALSE(QFile::exists("/tmp/dfreerdp_info"));
    // The hand-over file is only read: it must survive when it was there and must not be created
    // when it was not.
    EXPECT_EQ(QFile::exists("/tmp/logAfterConnect.xml"), c.handover);
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitMessages, ::testing::ValuesIn(EXIT_CASES),
                         [](const ::testing::TestParamInfo<ExitCase> &info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique. The + 1 skips the dash, and the suffix separates the two
                             // -f7 rows: "f7_named" and "f7_unnamed".
                             return std::string(info.param.code + 1) + (info.param.handover ? "_named" : "_unnamed");
                         });

TEST(ExitMessage, LostConnectionWithARunningEth0AsksToCheckTheTarget)
{
    clearSessionFiles();
    // Must differ from the fixture above only in the state of eth0: the code is the same -f132,
    // but the advice now concerns the target. No hand-over file is written, hence "Target".
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    MainWindow w;
    w.showSessionExitMessage("-f132");
    EXPECT_EQ(w.errMsgText, "Lost connection to Target. Please confirm Target is powered up and connected to the "
                            "network.");
}

TEST(ExitMessage, CodesWithoutAMessageShowNoBoxAndLeaveTheReport)
{
    for (const char *code : {"-f134", "-f11", "-f12"}) {
        clearSessionFiles();
        MainWindow w;
        vosttest::writeFile("/tmp/dfreerdp_info", "Server:10.1.1.7");
        ModalBoxes boxes;
        w.showSessionExitMessage(code);
        // Longer than the one-second delay of a real message, so a box that was wrongly scheduled
        // would have appeared by now.
        QTest::qWait(1200);
        EXPECT_TRUE(boxes.seen.isEmpty()) << code;
        EXPECT_TRUE(QFile::exists("/tmp/dfreerdp_info")) << code;
    }
}

TEST(ExitMessage, TheBoxComesASecondLaterOnTopWithTheNameAsPlainText)
{
    clearSessionFiles();
    MainWindow w;
    // The XML parser turns the entities back into "<b>Desk</b>", so the name reaches the message
    // with real tags in it, and the expected text must show them literally.
    vosttest::writeFile("/tmp/logAfterConnect.xml",
                        "<root><Connected_VM VM_row=\"0\" VM_name=\"&lt;b&gt;Desk&lt;/b&gt;\"/></root>");
    ModalBoxes boxes;
    w.showSessionExitMessage("-f142");
    // A timer never fires early: at 700 ms the box cannot be there, however
    // loaded the machine; it comes once the second has passed.
    QTest::qWait(700);
    EXPECT_TRUE(boxes.seen.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 10000)) << "waited for the box";
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Connection Timeout");
    EXPECT_EQ(boxes.seen[0].text, "Disconnection from <b>Desk</b> due to user inactivity.");
    EXPECT_TRUE(boxes.seen[0].flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(boxes.seen[0].modal);
}

TEST(ExitMessage, TheBoxClosesWhenTheWindowClosesItsDialogs)
{
    clearSessionFiles();
    MainWindow w;
    w.errMsgTitle = "t";
    w.errMsgText = "x";
    // Has to be set before disErr(), which blocks in the box's own event loop; the timer fires
    // inside that loop.
    QTimer::singleShot(100, &w, [&w] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        EXPECT_NE(box, nullptr);
        // EXPECT_NE does not stop the function, so the pointer is tested again before use. The
        // signal stays outside this check.
        if (box) {
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
        }
        emit w.closeActiveDialogs();
    });
    w.disErr();  // returns only when the box is gone
}

} // namespace
