// The new and edit connection dialogs and the broker settings dialog on a
// main window with the default database, each test in a world of its own:
// the widgets of each connect-via mode, what each mode stores and reads
// back, the checks of Save with their texts, the grants and renames in the
// users' lists, and the broker settings' modes and saved attributes.
#include "connectionsettings.h"
#include "database_serializer.h"
#include "editconnection.h"
#include "isolation.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "newconnection.h"
#include "ui_connectionsettings.h"
#include "ui_editconnection.h"
#include "ui_mainwindow.h"
#include "ui_newconnection.h"

#include <QCheckBox>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

// Readable failures: texts as text.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
// The list prints joined by "|", so ("a", "b") shows as [a|b]. An empty list and a list of one
// empty text both show as []. Both overloads stand outside the unnamed namespace because gtest
// finds PrintTo by the argument's own namespace, which for Qt types is the global one.
void PrintTo(const QStringList &list, std::ostream *out)
{
    *out << '[' << list.join("|").toStdString() << ']';
}

namespace {

// Name of a connection that the default database already holds; the edit tests open it without
// creating a record first.
const char DEFAULT_CONNECTION[] = "Default_TX_192.168.1.22";

// Every test calls this before it builds MainWindow, so that the window starts without the stored
// copies, checksums and logs of an earlier run.
void newUnit()
{
    // A file that does not exist is no problem: QFile::remove just returns false, and the result
    // is ignored.
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/mnt/perm/VostDataA.xml",
                             "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA", "/mnt/perm/checksumB"})
        QFile::remove(file);
}

// Gives a null element when the group is absent, and lookups chained on a null element give null
// again instead of crashing. QDom elements are shared handles, so appending to the result changes
// the document itself; addUser and the removal in the checks test rely on that.
QDomElement group(const QDomDocument &document, const char *name)
{
    return document.documentElement().firstChildElement(name);
}

// Parses a stored copy afresh, so a test sees what reached the disk and not the window's memory.
// The default path is copy A; the broker test also asks for copy B.
QDomDocument fileDocument(const char *path = "/mnt/perm/VostDataA.xml")
{
    QDomDocument document;
    QFile file(path);
    // A file that cannot be opened leaves the document empty. Lookups in it then give null
    // elements, and the caller's expectation fails with a readable difference.
    if (file.open(QIODevice::ReadOnly))
        document.setContent(&file);
    return document;
}

// Exact, case-sensitive match that returns the first hit, or a null element when no record has the
// name. Given the window's own document, the result is a live handle: setting an attribute on it
// edits that document.
QDomElement connectionNamed(const QDomDocument &document, const QString &name)
{
    for (QDomElement c = group(document, "Connections").firstChildElement("Connection"); !c.isNull();
         c = c.nextSiblingElement("Connection")) {
        if (c.attribute("Name") == name)
            return c;
    }
    return QDomElement();
}

// Same lookup as connectionNamed, but over the Users group and its User_Name attribute.
QDomElement userNamed(const QDomDocument &document, const QString &name)
{
    for (QDomElement u = group(document, "Users").firstChildElement("User"); !u.isNull();
         u = u.nextSiblingElement("User")) {
        if (u.attribute("User_Name") == name)
            return u;
    }
    return QDomElement();
}

// The names a user's children of `tag` carry in `attribute`.
QStringList links(const QDomDocument &document, const QString &user, const char *tag, const char *attribute)
{
    // A user without such children and a user who does not exist both give an empty list.
    QStringList names;
    for (QDomElement c = userNamed(document, user).firstChildElement(tag); !c.isNull(); c = c.nextSiblingElement(tag))
        names << c.attribute(attribute);
    return names;
}

// Adds the user to the window's memory only. It reaches the file with the next successful Save of
// a dialog, which is how the tests later find it in fileDocument().
void addUser(MainWindow &w, const QString &name, const QString &privilege)
{
    QDomElement user = w.dbDocument.createElement("User");
    user.setAttribute("User_Name", name);
    user.setAttribute("Privilege", privilege);
    group(w.dbDocument, "Users").appendChild(user);
}

// Gives the user a child element such as Associated_connections with one attribute. The user must
// be in the document already, because appending to a null element does nothing. Like addUser it
// changes memory only.
void link(MainWindow &w, const QString &user, const char *tag, const char *attribute, const QString &value)
{
    QDomElement element = w.dbDocument.createElement(tag);
    element.setAttribute(attribute, value);
    userNamed(w.dbDocument, user).appendChild(element);
}

// The attributes of `record` in document order, "name=value" each.
QStringList attributes(const QDomElement &record)
{
    QStringList list;
    const QDomNamedNodeMap map = record.attributes();
    for (int i = 0; i < map.count(); ++i)
        list << map.item(i).nodeName() + "=" + map.item(i).nodeValue();
    // Sorting makes the result independent of the order in which the attribute map hands out its
    // entries. The expected lists must therefore be sorted too, by character code: "NLA=" stands
    // before "Name=", and "viaTX=" comes last because lower case follows upper case.
    list.sort();
    return list;
}

// Compares each copy with its own checksum file, which holds the MD5 text and one newline. It does
// not compare copy A with copy B; the broker settings test does that separately.
void expectCopiesSound()
{
    for (auto pair : {std::make_pair("/mnt/perm/VostDataA.xml", "/mnt/perm/checksumA"),
                      std::make_pair("/mnt/perm/VostDataB.xml", "/mnt/perm/checksumB")})
        EXPECT_EQ(vostdb::DatabaseFiles::md5OfFile(pair.first) + "\n",
                  QString::fromStdString(vosttest::readFile(pair.second)))
            << pair.first;
}

// Fills the new connection form for a mode with texts that can be told apart in the stored record.
// The mode has to be set first, since it decides which fields are enabled and so which ones get a
// text.
void fill(Ui::NewConnection *ui, const QString &mode)
{
    ui->comboBoxConnVia->setCurrentText(mode);
    ui->lineEditNewVMName->setText("c1");
    for (QLineEdit *field : {ui->lineEditNewVMIPAddr, ui->lineEditNewVMPort, ui->userNameLineEdit,
                             ui->lineEditNewVMPassword, ui->lineEditNewVMDomain, ui->lineEditLoadBalNew}) {
        // Each enabled field gets the last four letters of its object name: lineEditNewVMPassword
        // gives "word", userNameLineEdit "Edit", lineEditNewVMDomain "main" and lineEditLoadBalNew
        // "lNew". The port is skipped so that the text set by the mode, such as 3389 for VM
        // Direct, is what gets saved.
        if (field->isEnabled() && field != ui->lineEditNewVMPort)
            field->setText(field->objectName().right(4));
    }
    // The address needs its own value because the "Addr" written by the loop is replaced here by a
    // real address. A disabled address field is emptied.
    ui->lineEditNewVMIPAddr->setText(ui->lineEditNewVMIPAddr->isEnabled() ? "10.0.0.5" : "");
}

// ------------------------------------------------------------ the modes

struct ModeCase {
    // Must equal the combo box entry exactly, spaces included. The edit dialog's choice is
    // compared with it, and the test's name is made from it.
    const char *mode;
    // Widget states after choosing the mode.
    bool address, port, credentials, loadBalance, typeEnabled, nlaChecked, nlaEnabled, persistentEnabled;
    // Text and placeholder are separate because only the text is stored: Transmitter shows 3389 as
    // a placeholder, yet its new record has an empty Port, while VM Direct has 3389 as text and
    // stores it.
    const char *portText;
    const char *portPlaceholder;
    // What Save stores (sorted "name=value" list), after fill().
    QStringList stored;
    // What a save without changes in the edit dialog stores.
    QStringList edited;
};

// The flags follow the order of the fields in ModeCase. Transmitter stores the fixed pair demo and
// pylon although its credential fields are disabled. The second list shows how the edit dialog
// differs: for Transmitter it leaves out Domain, Load_Bal and Port, and for the other three modes
// it adds PreEmption_mode=false.
const ModeCase MODE_CASES[] = {
    {"Transmitter", true, false, false, false, true, false, false, true, "", "3389",
     {"Audio=", "Broker=", "Colour_depth=32", "Connection_type=Private", "Domain=", "ExtDesk=", "IP_address=10.0.0.5",
      "Load_Bal=", "NLA=", "Name=c1", "Password=pylon", "Persistent=false", "Pool=", "Port=", "USB_Redirection=",
      "User_Name=demo", "viaTX=true"},
     {"Audio=", "Broker=", "Colour_depth=32", "Connection_type=Private", "ExtDesk=", "IP_address=10.0.0.5", "NLA=",
      "Name=c1", "Password=pylon", "Persistent=false", "Pool=", "USB_Redirection=", "User_Name=demo", "viaTX=true"}},
    {"VM Direct", true, true, true, false, false, false, true, false, "3389", "",
     {"Audio=", "Broker=", "Colour_depth=32", "Connection_type=Private", "Domain=main", "ExtDesk=",
      "IP_address=10.0.0.5", "Load_Bal=", "NLA=", "Name=c1", "Password=word", "Persistent=false", "Pool=", "Port=3389",
      "USB_Redirection=", "User_Name=Edit", "viaTX=false"},
     {"Audio=", "Broker=", "Colour_depth=32", "Connection_type=Private", "Domain=main", "ExtDesk=",
      "IP_address=10.0.0.5", "Load_Bal=", "NLA=", "Name=c1", "Password=word", "Persistent=false", "Pool=", "Port=3389",
      "PreEmption_mode=false", "USB_Redirection=", "User_Name=Edit", "viaTX=false"}},
    {"VM Pool", false, false, false, false, false, true, false, false, "", "",
     {"Audio=", "Broker=", "Colour_depth=32", "Connection_type=Private", "Domain=", "ExtDesk=", "IP_address=",
      "Load_Bal=", "NLA=Yes", "Name=c1", "Password=", "Persistent=false", "Pool=true", "Port=", "USB_Redirection=",
      "User_Name=", "viaTX=false"},
     {"Audio=", "Broker=", "Colour_depth=32", "Connection_type=Private", "Domain=", "ExtDesk=", "IP_address=",
      "Load_Bal=", "NLA=Yes", "Name=c1", "Password=", "Persistent=false", "Pool=true", "Port=", "PreEmption_mode=false",
      "USB_Redirection=", "User_Name=", "viaTX=false"}},
    {"Broker", true, true, true, true, false, true, false, false, "", "",
     {"Audio=", "Broker=Yes", "Colour_depth=32", "Connection_type=Private", "Domain=main", "ExtDesk=",
      "IP_address=10.0.0.5", "Load_Bal=lNew", "NLA=Yes", "Name=c1", "Password=word", "Persistent=false", "Pool=",
      "Port=", "USB_Redirection=", "User_Name=Edit", "viaTX=false"},
     {"Audio=", "Broker=Yes", "Colour_depth=32", "Connection_type=Private", "Domain=main", "ExtDesk=",
      "IP_address=10.0.0.5", "Load_Bal=lNew", "NLA=Yes", "Name=c1", "Password=word", "Persistent=false", "Pool=",
      "Port=", "PreEmption_mode=false", "USB_Redirection=", "User_Name=Edit", "viaTX=false"}},
};

// Carries no state of its own; it only gives the test below one run for each ModeCase.
class ConnectVia : public ::testing::TestWithParam<ModeCase>
{
};

// Follows one connection through both dialogs: choose the mode, check the widgets, save, read the
// record from the file, open it in the edit dialog, save again unchanged and read it once more.
TEST_P(ConnectVia, WidgetsStoredRecordAndItsRoundTripThroughTheEditDialog)
{
    const ModeCase &c = GetParam();
    newUnit();
    MainWindow w;
    ModalBoxes boxes;
    NewConnection d(&w, "Connections", "New Connection", w.dbFileName);
    // Another mode first, so this one is applied from a changed form.
    d.ui->comboBoxConnVia->setCurrentText(QString(c.mode) == "Broker" ? "VM Direct" : "Broker");
    // The form was first put in Broker or VM Direct, which both enable the domain field, so both
    // texts are in place before the switch. The switch must keep the name and clear the domain,
    // even between these two modes.
    d.ui->lineEditNewVMName->setText("kept");
    d.ui->lineEditNewVMDomain->setText("gone");
    d.ui->comboBoxConnVia->setCurrentText(c.mode);
    EXPECT_EQ(d.ui->lineEditNewVMName->text(), "kept");
    EXPECT_EQ(d.ui->lineEditNewVMDomain->text(), "");
    EXPECT_EQ(d.ui->lineEditNewVMIPAddr->isEnabled(), c.address);
    EXPECT_EQ(d.ui->lineEditNewVMPort->isEnabled(), c.port);
    EXPECT_EQ(d.ui->lineEditNewVMPort->text(), c.portText);
    EXPECT_EQ(d.ui->lineEditNewVMPort->placeholderText(), c.portPlaceholder);
    // The list type is spelled out because line edits and a label are mixed, and the compiler
    // cannot deduce a common pointer type for them. The user name's label must be greyed together
    // with its field.
    for (QWidget *field : std::initializer_list<QWidget *>{d.ui->userNameLineEdit, d.ui->lineEditNewVMPassword,
                                                           d.ui->lineEditNewVMDomain, d.ui->uNameLbl})
        EXPECT_EQ(field->isEnabled(), c.credentials) << field->objectName().toStdString();
    EXPECT_EQ(d.ui->lineEditLoadBalNew->isEnabled(), c.loadBalance);
    EXPECT_EQ(d.ui->labelLoadBalNew->isEnabled(), c.loadBalance);
    // Private is expected in every mode, even though only Transmitter lets the user change the
    // type.
    EXPECT_EQ(d.ui->comboBoxConnType->currentText(), "Private");
    EXPECT_EQ(d.ui->comboBoxConnType->isEnabled(), c.typeEnabled);
    EXPECT_EQ(d.ui->checkBoxNLANew->isChecked(), c.nlaChecked);
    EXPECT_EQ(d.ui->checkBoxNLANew->isEnabled(), c.nlaEnabled);
    EXPECT_EQ(d.ui->checkBoxPersistentConn->isEnabled(), c.persistentEnabled);
    EXPECT_TRUE(d.ui->checkBoxUSBRedir->isEnabled() && d.ui->checkBoxAudio->isEnabled());
    EXPECT_TRUE(d.ui->checkBoxExtDesk->isHidden());  // a single-head unit
    EXPECT_TRUE(d.ui->checkBoxPreEmption->isHidden() && d.ui->comboBoxColourD->isHidden());

    // The mode is already chosen, so this adds only the texts. The name "kept" becomes "c1", which
    // the lookups below ask for.
    fill(d.ui, c.mode);
    d.ui->saveNewConnectionButton->click();
    // No message box at all: a successful save of a new connection is silent, unlike that of the
    // broker settings.
    EXPECT_TRUE(boxes.seen.isEmpty());
    ASSERT_EQ(d.result(), QDialog::Accepted);
    // Read from the file, so the case fails if the record was changed in memory but not written.
    EXPECT_EQ(attributes(connectionNamed(fileDocument(), "c1")), c.stored);
    EXPECT_EQ(w.ui->listWidgetVM->currentItem()->text(), "c1");  // admin is granted it
    expectCopiesSound();

    EditConnection e(&w, "Connections", "Edit Connection", "c1", w.dbFileName);
    // No attribute holds the mode's name. The edit dialog has to work it out from the record,
    // where the modes differ in viaTX, Pool and Broker: viaTX=true belongs to Transmitter,
    // Pool=true to VM Pool, Broker=Yes to Broker, and VM Direct has none of these.
    EXPECT_EQ(e.ui->comboBoxConnVia->currentText(), c.mode);
    EXPECT_EQ(e.ui->lineEditVMIPAddr->text(), connectionNamed(w.dbDocument, "c1").attribute("IP_address"));
    EXPECT_EQ(e.ui->checkBoxNLAEdit->isChecked(), c.nlaChecked);
    // The name is unchanged here, so this save also shows that a connection does not count as a
    // duplicate of itself.
    e.ui->saveConnectionButton->click();
    EXPECT_TRUE(boxes.seen.isEmpty());
    ASSERT_EQ(e.result(), QDialog::Accepted);
    EXPECT_EQ(attributes(connectionNamed(fileDocument(), "c1")), c.edited);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectVia, ::testing::ValuesIn(MODE_CASES),
                         [](const ::testing::TestParamInfo<ModeCase> &info) {
                             // gtest allows no spaces in the names of parameterized tests, so "VM
                             // Direct" becomes "VMDirect".
                             return QString(info.param.mode).remove(' ').toStdString();
                         });

// No mode is chosen, so the one the dialog opens in applies; the type and persistent boxes must be
// usable there.
TEST(NewConnectionDialog, SharedTurnsAudioAndUsbOffAndIsStored)
{
    newUnit();
    MainWindow w;
    NewConnection d(&w, "Connections", "New Connection", w.dbFileName);
    // Both boxes are ticked first, so choosing Shared has to clear them as well as disable them.
    // The joined conditions below fail if either half is missed.
    d.ui->checkBoxAudio->setChecked(true);
    d.ui->checkBoxUSBRedir->setChecked(true);
    d.ui->comboBoxConnType->setCurrentText("Shared");
    EXPECT_FALSE(d.ui->checkBoxAudio->isChecked() || d.ui->checkBoxAudio->isEnabled());
    EXPECT_FALSE(d.ui->checkBoxUSBRedir->isChecked() || d.ui->checkBoxUSBRedir->isEnabled());
    d.ui->lineEditNewVMName->setText("tx");
    d.ui->lineEditNewVMIPAddr->setText("10.0.0.7");
    d.ui->checkBoxPersistentConn->setChecked(true);
    d.ui->saveNewConnectionButton->click();
    const QDomElement saved = connectionNamed(fileDocument(), "tx");
    EXPECT_EQ(saved.attribute("Connection_type"), "Shared");
    EXPECT_EQ(saved.attribute("Persistent"), "true");
    EXPECT_EQ(saved.attribute("Audio"), "");
}

// The Connection element of the live copy named `name`, as its bytes stand
// (from its '<' on).
std::string storedLine(const QString &name)
{
    // Raw text is searched instead of a parsed document, because parsing would hide attribute
    // order, quoting and spacing, which are what this check is about.
    const std::string bytes = vosttest::readFile("/mnt/perm/VostDataA.xml");
    // The leading space keeps User_Name="c1" from matching, and the closing quote keeps "c1" from
    // matching "c10". The name goes in unescaped, so it must not hold characters that XML escapes.
    const std::string key = " Name=\"" + name.toStdString() + "\"";
    // Walks the file line by line and relies on each Connection element standing on one line. A
    // last line without a newline ends at the end of the file.
    for (size_t start = 0, end; start < bytes.size(); start = end + 1) {
        end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        // The space after the tag name keeps the enclosing Connections element out. The position
        // also serves to cut off the indentation before the element.
        const size_t element = line.find("<Connection ");
        if (element != std::string::npos && line.find(key) != std::string::npos)
            return line.substr(element);
    }
    // Equals no expected record, so a missing connection shows up as a plain text difference.
    return "(missing)";
}

// Stored files and peers read these records: each dialog's bytes, with every
// box ticked so that no attribute hides behind an empty value.
TEST(ConnectionRecords, EachDialogStoresTheSameBytesInEveryMode)
{
    struct RecordCase {
        const char *mode;
        bool shared;
        // Expected bytes from the new dialog, where the connection is called c1. The record from
        // the edit dialog is called c2, because the test renames it.
        const char *fromNew;
        const char *fromEdit;
    };
    // Besides the name, two things change between the dialogs. ExtDesk goes from "Yes" to empty in
    // every case, and the set of attributes changes as in MODE_CASES: Transmitter loses Domain,
    // Load_Bal and Port, the others gain PreEmption_mode. With Shared, Audio and USB_Redirection
    // stay empty although the test ticks every box it can.
    const RecordCase cases[] = {
        {"Transmitter", false,
         R"(<Connection Audio="Yes" Broker="" Colour_depth="32" Connection_type="Private" Domain="" ExtDesk="Yes" IP_address="10.0.0.5" Load_Bal="" NLA="" Name="c1" Password="pylon" Persistent="true" Pool="" Port="" USB_Redirection="Yes" User_Name="demo" viaTX="true"/>)",
         R"(<Connection Audio="Yes" Broker="" Colour_depth="32" Connection_type="Private" ExtDesk="" IP_address="10.0.0.5" NLA="" Name="c2" Password="pylon" Persistent="true" Pool="" USB_Redirection="Yes" User_Name="demo" viaTX="true"/>)"},
        {"Transmitter", true,
         R"(<Connection Audio="" Broker="" Colour_depth="32" Connection_type="Shared" Domain="" ExtDesk="Yes" IP_address="10.0.0.5" Load_Bal="" NLA="" Name="c1" Password="pylon" Persistent="true" Pool="" Port="" USB_Redirection="" User_Name="demo" viaTX="true"/>)",
         R"(<Connection Audio="" Broker="" Colour_depth="32" Connection_type="Shared" ExtDesk="" IP_address="10.0.0.5" NLA="" Name="c2" Password="pylon" Persistent="true" Pool="" USB_Redirection="" User_Name="demo" viaTX="true"/>)"},
        {"VM Direct", false,
         R"(<Connection Audio="Yes" Broker="" Colour_depth="32" Connection_type="Private" Domain="main" ExtDesk="Yes" IP_address="10.0.0.5" Load_Bal="" NLA="Yes" Name="c1" Password="word" Persistent="false" Pool="" Port="3389" USB_Redirection="Yes" User_Name="Edit" viaTX="false"/>)",
         R"(<Connection Audio="Yes" Broker="" Colour_depth="32" Connection_type="Private" Domain="main" ExtDesk="" IP_address="10.0.0.5" Load_Bal="" NLA="Yes" Name="c2" Password="word" Persistent="false" Pool="" Port="3389" PreEmption_mode="false" USB_Redirection="Yes" User_Name="Edit" viaTX="false"/>)"},
        {"VM Pool", false,
         R"(<Connection Audio="Yes" Broker="" Colour_depth="32" Connection_type="Private" Domain="" ExtDesk="Yes" IP_address="" Load_Bal="" NLA="Yes" Name="c1" Password="" Persistent="false" Pool="true" Port="" USB_Redirection="Yes" User_Name="" viaTX="false"/>)",
         R"(<Connection Audio="Yes" Broker="" Colour_depth="32" Connection_type="Private" Domain="" ExtDesk="" IP_address="" Load_Bal="" NLA="Yes" Name="c2" Password="" Persistent="false" Pool="true" Port="" PreEmption_mode="false" USB_Redirection="Yes" User_Name="" viaTX="false"/>)"},
        {"Broker", false,
         R"(<Connection Audio="Yes" Broker="Yes" Colour_depth="32" Connection_type="Private" Domain="main" ExtDesk="Yes" IP_address="10.0.0.5" Load_Bal="lNew" NLA="Yes" Name="c1" Password="word" Persistent="false" Pool="" Port="" USB_Redirection="Yes" User_Name="Edit" viaTX="false"/>)",
         R"(<Connection Audio="Yes" Broker="Yes" Colour_depth="32" Connection_type="Private" Domain="main" ExtDesk="" IP_address="10.0.0.5" Load_Bal="lNew" NLA="Yes" Name="c2" Password="word" Persistent="false" Pool="" Port="" PreEmption_mode="false" USB_Redirection="Yes" User_Name="Edit" viaTX="false"/>)"},
    };
    for (const RecordCase &c : cases) {
        // Names the case in each failure. A failed ASSERT leaves the whole test, so the cases
        // after it do not run.
        SCOPED_TRACE(std::string(c.mode) + (c.shared ? " shared" : ""));
        newUnit();
        MainWindow w;
        ModalBoxes boxes;
        NewConnection d(&w, "Connections", "New Connection", w.dbFileName);
        fill(d.ui, c.mode);
        if (c.shared)
            d.ui->comboBoxConnType->setCurrentText("Shared");
        // Has to follow the mode and the type, since they decide what is enabled. A disabled box
        // keeps its state: Persistent stays false for VM Direct, and NLA stays ticked for VM Pool.
        // ExtDesk is hidden but enabled, so it is ticked as well.
        for (QCheckBox *box : {d.ui->checkBoxExtDesk, d.ui->checkBoxAudio, d.ui->checkBoxUSBRedir,
                               d.ui->checkBoxNLANew, d.ui->checkBoxPersistentConn})
            box->setChecked(box->isChecked() || box->isEnabled());
        d.ui->saveNewConnectionButton->click();
        ASSERT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(storedLine("c1"), c.fromNew);

        EditConnection e(&w, "Connections", "Edit Connection", "c1", w.dbFileName);
        // The rename shows that the edit replaces the name in the record, and lets storedLine find
        // the edited record under "c2".
        e.ui->lineEditVMName->setText("c2");
        e.ui->saveConnectionButton->click();
        ASSERT_EQ(e.result(), QDialog::Accepted);
        EXPECT_EQ(storedLine("c2"), c.fromEdit);
        EXPECT_TRUE(boxes.seen.isEmpty());
    }
}

// ------------------------------------------------------ the Save checks

struct CheckCase {
    // All texts are plain pointers that the case does not own, so whatever they point to must
    // outlive the list of cases.
    const char *mode;
    const char *name;
    const char *address;
    const char *port;      // null: as the mode leaves it
    const char *userName;
    const char *password;
    const char *title;     // null: accepted
    // Null together with a title means one of the two lists of invalid characters; the test picks
    // the list by whether the case has a user name.
    const char *text;
};

const QString userNameList = "User Name can't contain certain characters. Invalid characters are:\n"
                             "\" ' / \\ [ ] : ; | = , + * ? < > `";
// Three characters are refused here against seventeen in a user name, which is why the password
// "a/b" is accepted in the cases below while the user name "us/er" is not.
const QString passwordList = "Password can't contain certain characters. Invalid characters are:\n\" ' `";

std::vector<CheckCase> checkCases()
{
    // The first two rows also fix the order of the checks: with name and address both empty, the
    // message is about the name. The port rows test both edges of the range: 0 and 65536 are
    // refused, 65535 is accepted. Accepted rows all use the name "n", which the test relies on
    // when it removes them.
    std::vector<CheckCase> cases = {
        {"VM Direct", "", "", nullptr, "", "", "Information", "At least one symbol should identify Connection Name."},
        {"VM Direct", "n", "", nullptr, "", "", "Information", "IP address/Host name field is mandatory."},
        {"VM Pool", "n", "", nullptr, "", "", nullptr, nullptr},
        // Numbers joined by dots are an address, never a host name: the
        // resolver would read "198.18.0.012" as octal .10.
        {"VM Direct", "n", "300.1.1.1", nullptr, "", "", "Information",
         "300.1.1.1 is not a valid IP address or DNS Host name."},
        {"VM Direct", "n", "198.18.0.012", nullptr, "", "", "Information",
         "198.18.0.012 is not a valid IP address or DNS Host name."},
        {"VM Direct", "n", "198.18.0.12", nullptr, "", "", nullptr, nullptr},
        {"VM Direct", "n", "0", nullptr, "", "", nullptr, nullptr},
        {"VM Direct", "n", "my-host.local", nullptr, "", "", nullptr, nullptr},
        {"VM Direct", "n", "256", nullptr, "", "", "Information", "256 is not a valid IP address or DNS Host name."},
        {"VM Direct", "n", "12", nullptr, "", "", "Information", "12 is not a valid IP address or DNS Host name."},
        {"VM Direct", "n", "my_host", nullptr, "", "", "Information",
         "my_host is not a valid IP address or DNS Host name."},
        {"VM Direct", "n", "a b", nullptr, "", "", "Information", "a b is not a valid IP address or DNS Host name."},
        {"VM Direct", "n", "10.0.0.1", "0", "", "", "Information", "Port must be a number from 1 to 65535."},
        {"VM Direct", "n", "10.0.0.1", "65536", "", "", "Information", "Port must be a number from 1 to 65535."},
        {"Broker", "n", "10.0.0.1", "33 9", "", "", "Information", "Port must be a number from 1 to 65535."},
        {"Broker", "n", "10.0.0.1", "65535", "", "", nullptr, nullptr},
        {"VM Direct", "n", "10.0.0.1", nullptr, "", "a/b", nullptr, nullptr},
        {"VM Direct", "n", "10.0.0.1", nullptr, "", "a`b", "WARNING", nullptr},
        {"VM Direct", "n", "10.0.0.1", nullptr, "", "a\"b", "WARNING", nullptr},
        {"VM Direct", "n", "10.0.0.1", nullptr, "", "a'b", "WARNING", nullptr},
    };
    static const char *const bad[] = {"\"", "'", "/", "\\", "[", "]", ":", ";", "|", "=", ",", "+", "*", "?", "<", ">", "`"};
    // Static, because the cases keep c_str() pointers into these strings after the function has
    // returned. A second call rebuilds the strings, so the cases from an earlier call must not be
    // used after it.
    static std::vector<std::string> names;
    names.clear();
    for (const char *c : bad)
        names.push_back(std::string("us") + c + "er");
    // A separate loop, run once the vector is complete. Adding a string can move the ones before
    // it, and pointers taken earlier would then dangle. It yields one case for each character,
    // such as "us/er".
    for (const std::string &n : names)
        cases.push_back({"Broker", "n", "10.0.0.1", nullptr, n.c_str(), "", "WARNING", nullptr});
    return cases;
}

// Drives the new connection dialog through all the cases on one window. Since the window is
// shared, each case must leave no connection "n" behind, or the next accepted case would be
// refused as a duplicate.
TEST(ConnectionChecks, EachRefusalSaysWhyInBothDialogsAndLeavesTheDocument)
{
    newUnit();
    MainWindow w;
    for (const CheckCase &c : checkCases()) {
        SCOPED_TRACE(std::string(c.mode) + " name=" + c.name + " address=" + c.address + " user=" + c.userName
                     + " password=" + c.password);
        // Taken anew for each case, because accepted cases before it may have changed other parts
        // of the document, such as the list of the administrator who is granted the connection.
        const std::string before = vostdb::serializeDatabase(w.dbDocument).toStdString();
        // A new recorder for each case, so that seen holds only the boxes of this one Save.
        ModalBoxes boxes;
        NewConnection d(&w, "Connections", "New Connection", w.dbFileName);
        d.ui->comboBoxConnVia->setCurrentText(c.mode);
        d.ui->lineEditNewVMName->setText(c.name);
        d.ui->lineEditNewVMIPAddr->setText(c.address);
        // A null port leaves the text set by the mode, so VM Direct is then checked with its 3389.
        if (c.port)
            d.ui->lineEditNewVMPort->setText(c.port);
        d.ui->userNameLineEdit->setText(c.userName);
        d.ui->lineEditNewVMPassword->setText(c.password);
        d.ui->saveNewConnectionButton->click();
        if (!c.title) {
            EXPECT_TRUE(boxes.seen.isEmpty());
            EXPECT_EQ(d.result(), QDialog::Accepted);
            // Taken out again for the next case.
            QDomElement connections = group(w.dbDocument, "Connections");
            // Removes it from memory only. The file may still hold "n" until the next save, but
            // the comparison below looks at memory alone.
            connections.removeChild(connectionNamed(w.dbDocument, "n"));
            continue;
        }
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title, c.title);
        const QString text = c.text ? QString(c.text) : (QString(c.userName).isEmpty() ? passwordList : userNameList);
        EXPECT_EQ(boxes.seen[0].text, text);
        EXPECT_NE(d.result(), QDialog::Accepted);
        // A refused Save must not leave a half-made record or a grant in memory.
        EXPECT_EQ(vostdb::serializeDatabase(w.dbDocument).toStdString(), before);
        if (QString(c.title) == "WARNING") {
            QLineEdit *field = QString(c.userName).isEmpty() ? d.ui->lineEditNewVMPassword : d.ui->userNameLineEdit;
            // After a refused character the whole text of the field at fault is selected, so that
            // typing replaces it. This is checked only for the WARNING boxes.
            EXPECT_EQ(field->selectedText(), field->text());
        }
    }
}

// Three refusals in a fixed order: a duplicate in the new dialog, an empty address in the edit
// dialog, then a duplicate there. The edit dialog says "IP address field" where the new one says
// "IP address/Host name field".
TEST(ConnectionChecks, TheEditDialogsOwnWordingAndDuplicateNames)
{
    newUnit();
    MainWindow w;
    ModalBoxes boxes;
    NewConnection other(&w, "Connections", "New Connection", w.dbFileName);
    other.ui->lineEditNewVMName->setText("Other");
    other.ui->lineEditNewVMIPAddr->setText("10.0.0.8");
    other.ui->saveNewConnectionButton->click();
    NewConnection same(&w, "Connections", "New Connection", w.dbFileName);
    same.ui->lineEditNewVMName->setText("Other");
    same.ui->lineEditNewVMIPAddr->setText("10.0.0.9");
    same.ui->saveNewConnectionButton->click();

    EditConnection e(&w, "Connections", "Edit Connection", DEFAULT_CONNECTION, w.dbFileName);
    e.ui->lineEditVMIPAddr->clear();
    e.ui->saveConnectionButton->click();
    // The address is put right before the name is changed, so the duplicate name is the only
    // reason left for the next refusal.
    e.ui->lineEditVMIPAddr->setText("10.0.0.1");
    e.ui->lineEditVMName->setText("Other");
    e.ui->saveConnectionButton->click();
    // Exactly three also shows that the first dialog saved silently and that each refusal opened
    // just one box.
    ASSERT_EQ(boxes.seen.size(), 3);
    EXPECT_EQ(boxes.seen[0].text, "Same connection name already exist.");
    EXPECT_EQ(boxes.seen[1].text, "IP address field is mandatory.");
    EXPECT_EQ(boxes.seen[2].text, "Same connection name already exist.");
    // Another letter case is another name.
    e.ui->lineEditVMName->setText("other");
    // The same dialog is used after two refusals, which shows that a refused Save leaves it open
    // and usable.
    e.ui->saveConnectionButton->click();
    EXPECT_EQ(e.result(), QDialog::Accepted);
    EXPECT_FALSE(connectionNamed(fileDocument(), "other").isNull());
}

// --------------------------------------------------- grants and renames

TEST(ConnectionUsers, ANewConnectionGoesToEveryAdministratorAndARenameToEveryUser)
{
    newUnit();
    MainWindow w;
    // Three users beside the built-in admin cover the privileges: the new connection must reach
    // both administrators, and neither the power user nor the plain one.
    addUser(w, "boss", "Administrator");
    addUser(w, "power", "Power User");
    addUser(w, "plain", "User");
    NewConnection d(&w, "Connections", "New Connection", w.dbFileName);
    d.ui->lineEditNewVMName->setText("desk");
    d.ui->lineEditNewVMIPAddr->setText("10.0.0.7");
    d.ui->saveNewConnectionButton->click();
    const QDomDocument saved = fileDocument();
    EXPECT_TRUE(links(saved, "admin", "Associated_connections", "Connection_Name").contains("desk"));
    EXPECT_TRUE(links(saved, "boss", "Associated_connections", "Connection_Name").contains("desk"));
    EXPECT_TRUE(links(saved, "power", "Associated_connections", "Connection_Name").isEmpty());
    EXPECT_TRUE(links(saved, "plain", "Associated_connections", "Connection_Name").isEmpty());

    // The two users without a grant now get one by hand, along with an auto-connect, so the rename
    // has links to follow for every kind of user.
    for (const char *user : {"power", "plain"}) {
        link(w, user, "Associated_connections", "Connection_Name", "desk");
        link(w, user, "Auto_connect", "Auto_Connect_name", "desk");
    }
    EditConnection e(&w, "Connections", "Edit Connection", "desk", w.dbFileName);
    e.ui->lineEditVMName->setText("desk 2");
    e.ui->saveConnectionButton->click();
    ASSERT_EQ(e.result(), QDialog::Accepted);
    const QDomDocument renamed = fileDocument();
    for (const char *user : {"admin", "boss", "power", "plain"}) {
        SCOPED_TRACE(user);
        const QStringList names = links(renamed, user, "Associated_connections", "Connection_Name");
        EXPECT_TRUE(names.contains("desk 2"));
        // The old name must be gone, not just joined by the new one.
        EXPECT_FALSE(names.contains("desk"));
    }
    // The auto-connect follows the rename: it would stop silently otherwise.
    EXPECT_EQ(links(renamed, "plain", "Auto_connect", "Auto_Connect_name"), QStringList({"desk 2"}));
    EXPECT_EQ(w.ui->listWidgetVM->currentItem()->text(), "desk 2");
}

TEST(ConnectionUsers, AFailedWriteKeepsMemoryAndCopiesAndARetrySaves)
{
    newUnit();
    MainWindow w;
    // Memory and copy A are both recorded before the directory is made read-only, to be compared
    // after the failed save.
    const std::string before = vostdb::serializeDatabase(w.dbDocument).toStdString();
    const std::string copyA = vosttest::readFile("/mnt/perm/VostDataA.xml");
    ModalBoxes boxes;
    NewConnection d(&w, "Connections", "New Connection", w.dbFileName);
    d.ui->lineEditNewVMName->setText("desk");
    d.ui->lineEditNewVMIPAddr->setText("10.0.0.7");
    // Binds the directory onto itself and makes that mount read-only. Root could still write past
    // plain permission bits, but not past a read-only mount. It needs the right to mount, and the
    // test stops here if that fails.
    ASSERT_EQ(std::system("mount --bind /mnt/perm /mnt/perm && mount -o remount,bind,ro /mnt/perm"), 0);
    d.ui->saveNewConnectionButton->click();
    // Unmounted before anything else is checked, so that a failing check cannot leave the
    // directory read-only.
    ASSERT_EQ(std::system("umount /mnt/perm"), 0);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_EQ(vostdb::serializeDatabase(w.dbDocument).toStdString(), before);
    EXPECT_EQ(vosttest::readFile("/mnt/perm/VostDataA.xml"), copyA);
    expectCopiesSound();
    // The same dialog with the same name: had the failed save left "desk" in memory, this click
    // would be refused as a duplicate. The count of boxes must therefore stay at one.
    d.ui->saveNewConnectionButton->click();
    EXPECT_EQ(boxes.seen.size(), 1);  // no "already exist"
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST(EditConnectionDialog, LoadsWhatIsStoredAndSavesItsColourDepthAndLoadedPort)
{
    struct DepthCase {
        const char *stored;  // null: no attribute
        // A missing depth is saved as an empty attribute, 15 stays 15, and 24 comes back as 32.
        const char *saved;
    };
    for (const DepthCase &c : {DepthCase{nullptr, ""}, DepthCase{"15", "15"}, DepthCase{"24", "32"}}) {
        newUnit();
        MainWindow w;
        // A live handle into the window's document, so the changes below are what the edit dialog
        // loads. Nothing has to be written first.
        QDomElement record = connectionNamed(w.dbDocument, DEFAULT_CONNECTION);
        record.removeAttribute("Colour_depth");
        if (c.stored)
            record.setAttribute("Colour_depth", c.stored);
        record.setAttribute("viaTX", "false");
        // Differs on purpose from the 3389 that choosing VM Direct fills in, so the check shows
        // that the loaded port wins over the mode's own.
        record.setAttribute("Port", "4000");
        record.setAttribute("Connection_type", "Shared");
        record.setAttribute("Audio", "Yes");
        EditConnection e(&w, "Connections", "Edit Connection", DEFAULT_CONNECTION, w.dbFileName);
        EXPECT_EQ(e.ui->comboBoxConnVia->currentText(), "VM Direct");
        EXPECT_EQ(e.ui->lineEditVMPort->text(), "4000");
        EXPECT_TRUE(e.ui->checkBoxAudio->isChecked());
        // Loading the record keeps the stored tick although the box is disabled, and Save writes
        // "Yes" back. In the new dialog, choosing Shared clears the tick. The type itself is saved
        // as Private for this mode.
        EXPECT_FALSE(e.ui->checkBoxAudio->isEnabled());
        e.ui->saveConnectionButton->click();
        const QDomElement saved = connectionNamed(fileDocument(), DEFAULT_CONNECTION);
        // The fallback text tells a missing attribute from an empty one, which matters for the
        // case that starts without a depth.
        EXPECT_EQ(saved.attribute("Colour_depth", "(missing)"), c.saved);
        EXPECT_EQ(saved.attribute("Port"), "4000");
        EXPECT_EQ(saved.attribute("Connection_type"), "Private");
        EXPECT_EQ(saved.attribute("Audio"), "Yes");
    }
}

// ------------------------------------------------------ broker settings

void storeBroker(MainWindow &w, const QStringList &values)
{
    // This order is the one in which BrokerCase lists its values, and savedBroker reads them back
    // the same way. The two name lists must be changed together.
    static const char *const names[] = {"Con_Via_Active_Dir", "Con_Via_Broker", "VM_Resourse", "Web_Access_Addr",
                                        "Con_Broker_Ip", "Domain", "Default_Broker_Ip", "Load_Bal_Info"};
    QDomElement broker = group(w.dbDocument, "Unit_Settings").firstChildElement("Broker");
    // The list must hold eight values, because at() does not tolerate an index past the end. Only
    // memory is changed, so the dialog has to be built afterwards.
    for (int i = 0; i < 8; ++i)
        broker.setAttribute(names[i], values.at(i));
}

QStringList savedBroker()
{
    const QDomElement b = group(fileDocument(), "Unit_Settings").firstChildElement("Broker");
    QStringList values;
    // A missing attribute reads as "(missing)", so it cannot pass for one that was saved empty.
    for (const char *name : {"Con_Via_Active_Dir", "Con_Via_Broker", "VM_Resourse", "Web_Access_Addr", "Con_Broker_Ip",
                             "Domain", "Default_Broker_Ip", "Load_Bal_Info"})
        values << b.attribute(name, "(missing)");
    return values;
}

struct BrokerCase {
    // Used directly as the test's name, so only letters, digits and underscores will do.
    const char *name;
    QStringList stored;
    // Widgets after opening: web box checked/enabled, broker box checked/enabled,
    // web field enabled, broker field enabled, load-balance field enabled, pool radio.
    bool web, webEnabled, broker, brokerEnabled, webField, brokerField, loadField, pool;
    QStringList saved;
};

// Save clears the texts that the mode does not use: Broker empties the web address, WebAccess the
// load-balance text, and no mode at all also the broker and the domain. Default_Broker_Ip is kept
// in every case. VM_Resourse stays 2 only when it was 2; empty and 7 open with the pool radio
// chosen and are saved as 1.
const BrokerCase BROKER_CASES[] = {
    {"WebAccess", {"true", "false", "2", "https://w", "cb", "dom", "def", "lb"},
     true, true, false, false, true, true, false, false,
     {"true", "false", "2", "https://w", "cb", "dom", "def", ""}},
    {"BothTrueOpensAsWebAccess", {"true", "true", "1", "https://w", "cb", "dom", "", "lb"},
     true, true, false, false, true, true, false, true,
     {"true", "false", "1", "https://w", "cb", "dom", "", ""}},
    {"Broker", {"false", "true", "", "https://w", "cb", "dom", "def", "lb"},
     false, false, true, true, false, true, true, true,
     {"false", "true", "1", "", "cb", "dom", "def", "lb"}},
    {"CaseMattersSoNoBroker", {"True", "TRUE", "7", "https://w", "cb", "dom", "def", "lb"},
     false, true, false, true, false, false, false, true,
     {"false", "false", "1", "", "", "", "def", ""}},
};

class BrokerSettingsDialog : public ::testing::TestWithParam<BrokerCase>
{
};

TEST_P(BrokerSettingsDialog, OpensInItsModeAndSavesBothCopies)
{
    const BrokerCase &c = GetParam();
    newUnit();
    MainWindow w;
    storeBroker(w, c.stored);
    ModalBoxes boxes;
    // The dialog reads the settings while it is built, so storeBroker has to come first.
    ConnectionSettings d(&w);
    EXPECT_EQ(d.windowTitle(), "Broker Settings");
    EXPECT_EQ(d.ui->checkBoxConnActiveDir->isChecked(), c.web);
    EXPECT_EQ(d.ui->checkBoxConnActiveDir->isEnabled(), c.webEnabled);
    EXPECT_EQ(d.ui->checkBoxConViaBroker->isChecked(), c.broker);
    EXPECT_EQ(d.ui->checkBoxConViaBroker->isEnabled(), c.brokerEnabled);
    EXPECT_EQ(d.ui->LineEditWebUrl->isEnabled(), c.webField);
    EXPECT_EQ(d.ui->lineEditConBrokerIP->isEnabled(), c.brokerField);
    EXPECT_EQ(d.ui->lineEditDomain->isEnabled(), c.brokerField);
    EXPECT_EQ(d.ui->lineEditLoadBal->isEnabled(), c.loadField);
    EXPECT_EQ(d.ui->txLoadBal->isEnabled(), c.loadField);
    EXPECT_EQ(d.ui->radioButtonPool->isChecked(), c.pool);
    // The radio buttons are hidden, yet they still carry the VM_Resourse value from loading to
    // saving.
    EXPECT_TRUE(d.ui->radioButtonPool->isHidden() && d.ui->radioButtonPVD->isHidden());
    EXPECT_EQ(d.ui->LineEditWebUrl->maxLength(), 255);

    d.ui->txApplyButton->click();
    EXPECT_EQ(savedBroker(), c.saved);
    expectCopiesSound();
    // Both copies are parsed and written out again before the comparison, so it is about their
    // content; expectCopiesSound has already checked the bytes of each against its checksum.
    EXPECT_EQ(vostdb::serializeDatabase(fileDocument("/mnt/perm/VostDataB.xml")).toStdString(),
              vostdb::serializeDatabase(fileDocument()).toStdString());
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Broker Settings");
    EXPECT_EQ(boxes.seen[0].text, "Broker Settings Saved");
    EXPECT_TRUE(d.result() != QDialog::Accepted);  // stays open until Close
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokerSettingsDialog, ::testing::ValuesIn(BROKER_CASES),
                         [](const ::testing::TestParamInfo<BrokerCase> &info) { return info.param.name; });

TEST(BrokerSettings, ModesMoveThroughNoBrokerKeepingTextsAndAFailedSaveIsNotCalledSaved)
{
    newUnit();
    MainWindow w;
    // Neither mode is on, and every text except the default broker is filled, so it can be seen
    // which ones survive the switches.
    storeBroker(w, {"false", "false", "2", "https://w", "cb", "dom", "", "lb"});
    ModalBoxes boxes;
    ConnectionSettings d(&w);
    EXPECT_FALSE(d.ui->LineEditWebUrl->isEnabled());
    EXPECT_EQ(d.ui->LineEditWebUrl->text(), "https://w");  // shown greyed
    d.ui->checkBoxConViaBroker->setChecked(true);
    EXPECT_FALSE(d.ui->checkBoxConnActiveDir->isEnabled());
    // Turning the broker mode on empties the web address at once, in the form and not just at
    // Save.
    EXPECT_EQ(d.ui->LineEditWebUrl->text(), "");
    d.ui->checkBoxConViaBroker->setChecked(false);
    EXPECT_TRUE(d.ui->checkBoxConnActiveDir->isEnabled());
    // Turning the broker mode off again disables the load-balance field but keeps its text, so
    // ticking the box by mistake does not lose it.
    EXPECT_EQ(d.ui->lineEditLoadBal->text(), "lb");
    EXPECT_FALSE(d.ui->lineEditLoadBal->isEnabled());

    // Copy A cannot be replaced: the user hears of the failure, not of a save.
    QFile::remove("/mnt/perm/VostDataA.xml");
    // A directory now stands where copy A belongs, and a file cannot be written over it. The
    // stored file has to be removed first, since the path cannot be both.
    ASSERT_TRUE(QDir().mkpath("/mnt/perm/VostDataA.xml"));
    d.ui->checkBoxConnActiveDir->setChecked(true);
    d.ui->txApplyButton->click();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    // The tick made before the failed Save must not stay in the window's document, or a later save
    // from another dialog would store it.
    EXPECT_EQ(group(w.dbDocument, "Unit_Settings").firstChildElement("Broker").attribute("Con_Via_Active_Dir"),
              "false");
    d.ui->pushButtonNetBack->click();
    // The back button closes the dialog as accepted even though nothing was saved, so the result
    // does not tell whether a save succeeded.
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST(BrokerSettings, TheSystemPageOpensItAndReturnTogglesTheFocusedBox)
{
    newUnit();
    MainWindow w;
    ModalBoxes boxes;
    bool toggled = false;
    // Registered before the click, because the handler has to act while the dialog is open. It
    // reports through the captured flag, as the dialog may be gone by the time the checks run.
    boxes.onDialog("ConnectionSettings", [&toggled](QDialog *dialog) {
        // The handler is registered under this class name, which is what makes the unchecked cast
        // valid.
        auto *d = static_cast<ConnectionSettings *>(dialog);
        d->activateWindow();
        d->ui->checkBoxConViaBroker->setFocus();
        QTest::keyClick(d->ui->checkBoxConViaBroker, Qt::Key_Return);
        toggled = d->ui->checkBoxConViaBroker->isChecked();
        QTest::keyClick(d->ui->checkBoxConViaBroker, Qt::Key_Escape);
        d->ui->pushButtonNetBack->setFocus();
        // Return on the focused back button presses it, which closes the dialog and lets the click
        // that opened it finish.
        QTest::keyClick(d->ui->pushButtonNetBack, Qt::Key_Return);
    });
    // Enabled by hand, because click() on a disabled button does nothing.
    w.ui->brokerButton->setEnabled(true);
    w.ui->brokerButton->click();
    EXPECT_EQ(boxes.dialogs, QStringList({"ConnectionSettings"}));
    EXPECT_TRUE(toggled);
}

} // namespace
