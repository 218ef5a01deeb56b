// The connect action on a main window with the default database: what it
// leaves for the start script when it connects, and every refusal, which
// keeps the window open and writes nothing. Each test has its own eth0.
#include "isolation.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "private_eth0.h"
#include "ui_mainwindow.h"

#include <QDomDocument>
#include <QFile>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const char DEFAULT_CONNECTION[] = "Default_TX_192.168.1.22";

void clearSessionFiles()
{
    for (const char *file : {"/tmp/startapp.sh", "/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt"})
        QFile::remove(file);
    QFile::remove("/tmp/connection_control/persistent_connection");
}

QDomElement defaultConnection(MainWindow &w)
{
    return w.dbDocument.documentElement().firstChildElement("Connections").firstChildElement("Connection");
}

void setUnitSetting(MainWindow &w, const QString &tag, const QString &attribute, const QString &value)
{
    QDomElement settings = w.dbDocument.documentElement().firstChildElement("Unit_Settings");
    QDomElement element = settings.firstChildElement(tag);
    if (element.isNull())
        element = settings.appendChild(w.dbDocument.createElement(tag)).toElement();
    element.setAttribute(attribute, value);
}

unsigned modeOf(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ConnectAction, TheSelectedConnectionLeavesItsScriptAndHandoverFileAndTheWindowCloses)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    clearSessionFiles();
    MainWindow w;  // a new unit: admin logged on, the default connection listed
    ASSERT_EQ(w.ui->curUNamelbl->text(), "admin");
    ASSERT_EQ(w.ui->listWidgetVM->count(), 1);
    setUnitSetting(w, "Hot_Key", "hotkey", "3");
    setUnitSetting(w, "Connection_inactivity_Timer", "Value", "20");
    defaultConnection(w).setAttribute("Persistent", "true");
    defaultConnection(w).setAttribute("Password", "py'lon $HOME");
    w.show();
    QCoreApplication::processEvents();
    ModalBoxes boxes;

    // A double click on a row connects.
    emit w.ui->listWidgetVM->itemDoubleClicked(w.ui->listWidgetVM->item(0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 5000)) << "waited for the window to go";
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(vosttest::readFile("/tmp/startapp.sh"),
              "export DFBARGS=mode=1280x1024\n"
              "/usr/bin/dfreerdp -u demo -p 'py'\\''lon $HOME' -g 1280x1024 --dfb:no-banner --dfb:mode=1280x1024 "
              "-a 32 -x l --rfx --ignore-certificate --no-tls --no-nla --composition --no-osb --no-bmp-cache -o "
              "--hotkey 3 --inactive 20 192.168.1.22\n");
    EXPECT_EQ(modeOf("/tmp/startapp.sh"), 0600u);
    EXPECT_EQ(modeOf("/tmp/logAfterConnect.xml"), 0600u);
    EXPECT_TRUE(QFile::exists("/tmp/connection_control/persistent_connection"));
    QDomDocument handover;
    QFile file("/tmp/logAfterConnect.xml");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(handover.setContent(&file));
    EXPECT_EQ(handover.documentElement().firstChildElement("Current_user").attribute("User_Name"), "admin");
    const QDomElement vm = handover.documentElement().firstChildElement("Connected_VM");
    EXPECT_EQ(vm.attribute("VM_row"), "0");
    EXPECT_EQ(vm.attribute("VM_name"), DEFAULT_CONNECTION);
    // The hot-key page was filled on the way.
    EXPECT_EQ(w.ui->comboBoxHotKey->currentText(), "Shift-Shift");
}

TEST(ConnectAction, AHostNameIsResolvedAndAPlainConnectionLeavesNoMarker)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    clearSessionFiles();
    MainWindow w;
    defaultConnection(w).setAttribute("IP_address", "localhost");
    ModalBoxes boxes;
    w.ui->connectButton->click();
    EXPECT_TRUE(boxes.seen.isEmpty());
    const std::string script = vosttest::readFile("/tmp/startapp.sh");
    EXPECT_NE(script.find(" --inactive 0 127.0.0.1\n"), std::string::npos) << script;
    EXPECT_EQ(script.find("--hotkey"), std::string::npos);
    EXPECT_FALSE(QFile::exists("/tmp/connection_control/persistent_connection"));
}

// A stored address with leading zeros is the decimal address the dialogs'
// check reads; the resolver would have taken "012" as octal 10.
TEST(ConnectAction, AStoredAddressWithLeadingZerosConnectsToTheDecimalAddress)
{
    vosttest::privateEth0(vosttest::Eth0::UpWithAddress);
    clearSessionFiles();
    MainWindow w;
    defaultConnection(w).setAttribute("IP_address", "198.18.0.012");
    ModalBoxes boxes;
    w.ui->connectButton->click();
    EXPECT_TRUE(boxes.seen.isEmpty());
    const std::string script = vosttest::readFile("/tmp/startapp.sh");
    EXPECT_NE(script.find(" --inactive 0 198.18.0.12\n"), std::string::npos) << script;
}

// What the connect action reads of the unit's settings.
TEST(ConnectInputs, HotKeyNumberInactivityMinutesAndResolutionFromTheDatabase)
{
    clearSessionFiles();
    MainWindow w;
    const struct {
        const char *stored;  // nullptr: no Hot_Key element
        int number;
        const char *entry;   // the hot-key combo's current entry
    } keys[] = {{nullptr, 0, "Alt-Alt"}, {"", 0, "PrintScrn"}, {"1", 1, "Crtl-Crtl"}, {"2", 2, "Alt-Alt"},
                {"3", 3, "Shift-Shift"}, {"4", 4, "Mouse Left+Right"}, {"9", 0, "Alt-Alt"}};
    QDomElement settings = w.dbDocument.documentElement().firstChildElement("Unit_Settings");
    for (const auto &key : keys) {
        settings.removeChild(settings.firstChildElement("Hot_Key"));
        if (key.stored)
            setUnitSetting(w, "Hot_Key", "hotkey", key.stored);
        EXPECT_EQ(w.loadHotKeyPage(), key.number) << (key.stored ? key.stored : "none");
        EXPECT_EQ(w.ui->comboBoxHotKey->currentText(), key.entry) << (key.stored ? key.stored : "none");
        EXPECT_EQ(w.ui->comboBoxHotKey->count(), 5);
        if (key.number == 4) {
            // The mouse combination has no functional keys.
            EXPECT_FALSE(w.ui->checkBoxFunctionalHotKey->isEnabled());
            EXPECT_FALSE(w.ui->checkBoxFunctionalHotKey->isChecked());
        }
    }

    EXPECT_EQ(w.getConnectionInactivityTimer(), 0);
    setUnitSetting(w, "Connection_inactivity_Timer", "Value", "abc");
    EXPECT_EQ(w.getConnectionInactivityTimer(), 0);
    setUnitSetting(w, "Connection_inactivity_Timer", "Value", "45");
    EXPECT_EQ(w.getConnectionInactivityTimer(), 45);

    EXPECT_EQ(w.getScreenResolutionSetting(), "1280x1024");
    settings.removeChild(settings.firstChildElement("Screen_Resolution"));
    EXPECT_EQ(w.getScreenResolutionSetting(), "");
}

struct Refusal {
    const char *name;
    vosttest::Eth0 eth0;
    // Change to the window before the click: 0 none, 1 empty list, 2 the
    // selected name has no record, 3 an address that does not resolve.
    int change;
    const char *title;
    const char *text;  // prefix of the box's text
};

const Refusal REFUSALS[] = {
    {"empty list", vosttest::Eth0::UpWithAddress, 1, "Information",
     "Create new connection and data to perform connection."},
    {"eth0 missing", vosttest::Eth0::Missing, 0, "Network Status", "Connection failed. Network is down."},
    {"eth0 down", vosttest::Eth0::Down, 0, "Network Status", "Connection failed. Network is down."},
    {"eth0 without address", vosttest::Eth0::UpWithoutAddress, 0, "Network Status",
     "Connection failed. DHCP server not found."},
    {"name without record", vosttest::Eth0::UpWithAddress, 2, "Information", "No connection specified."},
    {"unresolvable host", vosttest::Eth0::UpWithAddress, 3, "Information", "Error: Invalid IP address or "},
};

class ConnectRefusal : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(ConnectRefusal, SaysWhyKeepsTheWindowAndLeavesThePreviousScript)
{
    const Refusal &c = GetParam();
    vosttest::privateEth0(c.eth0);
    clearSessionFiles();
    MainWindow w;
    w.show();
    if (c.change == 1)
        w.ui->listWidgetVM->clear();
    if (c.change == 2)
        w.ui->listWidgetVM->currentItem()->setText("Gone");
    if (c.change == 3)
        defaultConnection(w).setAttribute("IP_address", "no-such-host.invalid");
    vosttest::writeFile("/tmp/startapp.sh", "previous session\n");
    ModalBoxes boxes;
    w.ui->connectButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 5000)) << "waited for the box";
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, c.title);
    EXPECT_TRUE(boxes.seen[0].text.startsWith(c.text)) << boxes.seen[0].text.toStdString();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(vosttest::readFile("/tmp/startapp.sh"), "previous session\n");
    EXPECT_FALSE(QFile::exists("/tmp/logAfterConnect.xml"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
