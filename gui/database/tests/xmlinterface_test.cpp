// The shared database interface as the device pages and the broker settings
// dialog call it: the document, the files on disk and what the main window's
// table and edit dialog are handed.
#include "database_test_support.h"
#include "database_window_fake.h"
#include "xmlinterface.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <memory>

using namespace vostdb;
using namespace dbtest;

namespace {

// The fixture holds one Broker, one transmitter and two receivers, plus an Other element that sits
// among the receivers but is no RX. The SW_ver of rx1 ends in a line feed, written as a character
// reference because XML parsing would turn a literal one into a space. The record of rx2 leaves
// most attributes out, so it stands for missing values.
const char *const devices = R"(<Data>
 <Unit_Settings>
  <Broker Con_Via_Active_Dir="false" Con_Via_Broker="true" VM_Resourse="2" Web_Access_Addr="w1" Con_Broker_Ip="10.1.1.1" Domain="D1" Default_Broker_Ip="" Load_Bal_Info="lb1"/>
 </Unit_Settings>
 <TX_Devices>
  <TX Name="Desk1" IP_Type="Static" IP_address="10.0.0.9" Network_Mask="255.0.0.0" DNS_Address="10.0.0.2" DNS_2_Address="10.0.0.3" Default_Gateway="10.0.0.254" MAC="M9" Model_num="740-015" Serial_num="S9" SW_ver="V2.0"/>
 </TX_Devices>
 <RX_Devices>
  <RX Name="rx1" IP_Type="Static" IP_address="10.0.0.1" Network_Mask="255.0.0.0" DNS_Address="10.0.0.2" DNS_2_Address="" Default_Gateway="10.0.0.254" MAC="M1" Model_num="740-013" Serial_num="S1" SW_ver="V2.1.0_r5&#xa;" RX_Screen_Resolution="1280x1024" AutoLogin="ann" RememberLastUser="ann" Hot_Key="1"/>
  <RX Name="rx2" IP_Type="DHCP" IP_address="10.0.0.2" MAC="M2" SW_ver="V2.2"/>
  <Other Name="x"/>
 </RX_Devices>
</Data>
)";

// A main window of each test's own, which the interface is bound to while
// it lives, as to the front end's one window for its whole run.
class xmlinterface_calls : public PermWorld {
protected:
    // Also called by hand from SavingADeviceFromTheCurrentRecord to start each case afresh, so it
    // has to work with a window left from the case before.
    void SetUp() override
    {
        PermWorld::SetUp();
        // The old window goes first: while it lives, getInstance stays bound to it and would not
        // take the new one.
        mainWindow.reset();
        // The second callback collects each message as "title/text", the form in which the tests
        // compare them.
        mainWindow = std::make_unique<FakeWindow>(DatabaseHost{
            [] { return false; }, [this](const QString &title, const QString &text) { shown << title + "/" + text; }});
        window().files.dbDocument = parse(devices);
        // Cleared after the window is set up, so that a test sees just the messages its own calls
        // cause.
        shownMessages().clear();
        db = xmlinterface::getInstance(&window());
    }

    FakeWindow &window() { return *mainWindow; }
    QStringList &shownMessages() { return shown; }

    // Returns the first record of that name in the first such group. Without a match it returns a
    // null element, which has no attributes and hands back the default for each one asked for, so
    // callers can compare without a null check.
    QDomElement record(const char *group, const char *tag, const QString &name)
    {
        const QDomElement g = window().files.dbDocument.documentElement().firstChildElement(group);
        for (QDomElement r = g.firstChildElement(tag); !r.isNull(); r = r.nextSiblingElement(tag)) {
            if (r.attribute("Name") == name)
                return r;
        }
        return QDomElement();
    }

    // Declared before the window, whose callback writes into it: members are destroyed in reverse
    // order, so the list outlives the window.
    QStringList shown;
    std::unique_ptr<FakeWindow> mainWindow;
    // Not owned. It is the one shared object, and the tests expect the same pointer back even
    // after the window it is bound to has changed.
    xmlinterface *db = nullptr;
};

// The front end has one main window for its whole run; a process that
// makes another once the first is gone (as tests do) gets an interface
// bound to it, never one that calls the window destroyed.
TEST_F(xmlinterface_calls, TheFirstMainWindowStaysBoundWhileItLives)
{
    // A second window while the first one lives gets the same interface, still bound to the first,
    // so the table of the next load lands in window() and not here.
    FakeWindow other(host());
    EXPECT_EQ(xmlinterface::getInstance(&other), db);
    db->loadDeviceLists();
    EXPECT_EQ(window().tables.size(), 1);
    EXPECT_TRUE(other.tables.isEmpty());

    // With the bound window gone, the next getInstance call rebinds the same object to the window
    // it is given. The load after it must reach that window.
    mainWindow.reset();
    EXPECT_EQ(xmlinterface::getInstance(&other), db);
    db->loadDeviceLists();
    EXPECT_EQ(other.tables.size(), 1);
    // A window it was never bound to unbinds nothing when it goes.
    {
        FakeWindow passing(host());
        EXPECT_EQ(xmlinterface::getInstance(&passing), db);
    }
    // The passing window has been destroyed by now. If its end had cleared the binding, this load
    // would not bring the other window's tables from one to two.
    db->loadDeviceLists();
    EXPECT_EQ(other.tables.size(), 2);
}

TEST_F(xmlinterface_calls, DeviceListsHoldEveryReceiverBeforeEveryTransmitter)
{
    // TX_Devices stands before RX_Devices in the fixture, yet receivers come first in the table,
    // so the order comes from the kind and not from the document.
    db->loadDeviceLists();
    ASSERT_EQ(window().tables.size(), 1);
    const DeviceTable &t = window().tables.first();
    // The Other element inside RX_Devices is not counted: two RX records and one TX make three
    // items.
    EXPECT_EQ(t.numRxItems, 2);
    EXPECT_EQ(t.totalItems, 3);
    EXPECT_EQ(t.names, (QStringList{"rx1", "rx2", "Desk1"}));
    EXPECT_EQ(t.addresses, (QStringList{"10.0.0.1", "10.0.0.2", "10.0.0.9"}));
    EXPECT_EQ(t.macs, (QStringList{"M1", "M2", "M9"}));
    // A missing attribute gives an empty entry rather than none, which keeps the lists the same
    // length and row i of each about the same device.
    EXPECT_EQ(t.models, (QStringList{"740-013", "", "740-015"}));
    EXPECT_EQ(t.types, (QStringList{"Receiver", "Receiver", "Transmitter"}));
    // The line feed at the end of the stored SW_ver is dropped for the table only; the save test
    // below finds it still in the record.
    EXPECT_EQ(t.versions, (QStringList{"V2.1.0_r5", "V2.2", "V2.0"}));
}

TEST_F(xmlinterface_calls, DuplicateNamesAcrossKindsAndCaseSensitively)
{
    // The name "x" does exist in the document, but on the Other element, which is neither kind of
    // device and so takes no name.
    const struct {
        const char *name;
        bool duplicate;
    } cases[] = {{"Desk1", true}, {"desk1", false}, {"rx1", true}, {"x", false}, {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(db->checkDuplicateName(c.name), c.duplicate) << c.name;
}

TEST_F(xmlinterface_calls, FindDeviceByNameOpensTheEditDialogOnlyOnAStoredUnit)
{
    // cloneNode makes a deep copy, so appending it gives a second, separate rx1. Appending the
    // element itself would only move it.
    QDomElement twin = record("RX_Devices", "RX", "rx1").cloneNode().toElement();
    window().files.dbDocument.documentElement().firstChildElement("RX_Devices").appendChild(twin);

    const struct {
        const char *type;
        const char *name;
        bool found;
        int values;
    } cases[] = {
        {"rx", "rx1", true, 30}, // two receivers of that name, 15 values each
        {"tx", "Desk1", true, 9}, // no name servers for a transmitter
        {"rx", "rx2", true, 15},
        {"RX", "rx1", false, 0},
        {"tx", "rx1", false, 0},
        {"rx", "gone", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name);
        // Cleared for each case, so that the number of dialogs is that of this one call: one for a
        // hit, even with two matching records, and none for a miss.
        window().editDialogs.clear();
        EXPECT_EQ(db->findDeviceByName(c.type, c.name), c.found);
        ASSERT_EQ(window().editDialogs.size(), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(window().editDialogs.first().first, c.type);
            EXPECT_EQ(window().editDialogs.first().second.size(), c.values);
        }
    }
    // The last case above finds nothing and leaves the list empty, so this call's dialog is the
    // first entry and the Desk1 one after it is the last.
    db->findDeviceByName("rx", "rx2");
    // The dialog gets bare values, told apart by position alone: the MAC is the sixth and the
    // version the ninth. Attributes that rx2 lacks are empty strings, so there are still 15.
    EXPECT_EQ(window().editDialogs.first().second,
              (QStringList{"rx2", "DHCP", "10.0.0.2", "", "", "M2", "", "", "V2.2", "", "", "", "", "", ""}));
    db->findDeviceByName("tx", "Desk1");
    EXPECT_EQ(window().editDialogs.last().second,
              (QStringList{"Desk1", "Static", "10.0.0.9", "255.0.0.0", "10.0.0.254", "M9", "740-015", "S9", "V2.0"}));
}

TEST_F(xmlinterface_calls, SavingADeviceFromTheCurrentRecord)
{
    struct Case {
        const char *behaviour;
        bool receiver;
        DeviceRecord dev;
        const char *name;                        // record looked at afterwards
        std::vector<std::pair<const char *, const char *>> expected; // its attributes
        int attributeCount;
    };
    // An empty oldName asks for a new record. The mcPort value has no attribute to go to, which
    // the count of 15 confirms.
    DeviceRecord newRx;
    newRx.newName = "rx3";
    newRx.ipType = "Static";
    newRx.ipAddr = "10.0.0.3";
    newRx.DNS1 = "10.0.0.53";
    newRx.screenRes = "1920x1080";
    newRx.mcPort = "ignored";
    DeviceRecord newTx;
    newTx.newName = "tx3";
    newTx.DNS2 = "10.0.0.54";
    // Set to show that a transmitter takes no receiver attribute: the count must stay at 11.
    newTx.screenRes = "not for a transmitter";
    // The newName stays empty here, and an empty field of a change means "keep what is stored", so
    // the record is still called rx1 afterwards.
    DeviceRecord addressOnly;
    addressOnly.oldName = "rx1";
    addressOnly.ipAddr = "10.0.0.7";
    DeviceRecord sameName;
    sameName.oldName = "Desk1";
    sameName.newName = "Desk1";
    sameName.swVersion = "V2.5";
    DeviceRecord renamed;
    renamed.oldName = "Desk1";
    renamed.newName = "Desk2";
    DeviceRecord unknown;
    unknown.oldName = "nobody";
    unknown.newName = "someone";
    unknown.ipAddr = "1.1.1.1";

    const Case cases[] = {
        {"a new receiver gets all 15 attributes, RememberLastUser empty", true, newRx, "rx3",
         {{"Name", "rx3"}, {"IP_Type", "Static"}, {"IP_address", "10.0.0.3"}, {"DNS_Address", "10.0.0.53"},
          {"DNS_2_Address", ""}, {"RX_Screen_Resolution", "1920x1080"}, {"RememberLastUser", ""}, {"Hot_Key", ""}},
         15},
        {"a new transmitter gets its 11", false, newTx, "tx3", {{"Name", "tx3"}, {"DNS_2_Address", "10.0.0.54"}}, 11},
        {"a change of the address alone keeps every other attribute and empties RememberLastUser", true,
         addressOnly, "rx1",
         {{"Name", "rx1"}, {"IP_address", "10.0.0.7"}, {"AutoLogin", "ann"}, {"RememberLastUser", ""},
          {"SW_ver", "V2.1.0_r5\n"}, {"DNS_2_Address", ""}},
         15},
        {"a change under the same name keeps the name", false, sameName, "Desk1",
         {{"Name", "Desk1"}, {"SW_ver", "V2.5"}, {"IP_address", "10.0.0.9"}}, 11},
        {"a rename", false, renamed, "Desk2", {{"Name", "Desk2"}, {"MAC", "M9"}}, 11},
        {"an old name that matches nothing changes nothing", true, unknown, "someone", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Gives each case the fixture document unchanged by the case before. It also replaces the
        // window and db, so the current device is set after it and not before.
        SetUp();
        window().currentDev = c.dev;
        if (c.receiver)
            db->saveUpdateRXData();
        else
            db->saveUpdateTXDataSlot();

        const QDomElement r = record(c.receiver ? "RX_Devices" : "TX_Devices", c.receiver ? "RX" : "TX", c.name);
        // For the unknown old name no record "someone" exists, so r is null and the count is 0.
        EXPECT_EQ(r.attributes().count(), c.attributeCount);
        for (const auto &e : c.expected)
            EXPECT_EQ(r.attribute(e.first, "(missing)"), e.second) << e.first;
        if (!r.isNull() && c.dev.oldName.isEmpty()) {
            EXPECT_TRUE(r.nextSibling().isNull()) << "a new record is its group's last child";
        }
        // Saved and reloaded whatever happened.
        EXPECT_TRUE(bothCopiesAreSound());
        EXPECT_TRUE(sameTree(window().files.dbDocument, parseFile(copyBPath)));
        // One table for each save, the case that changes nothing included.
        EXPECT_EQ(window().tables.size(), 1);
        EXPECT_EQ(window().currentDev.oldName, c.dev.oldName) << "the current device is only read";
    }
}

TEST_F(xmlinterface_calls, BrokerSettingsReadTheLastBrokerAndWriteEveryOne)
{
    BrokerSettings read = db->readBrokerSettings();
    EXPECT_EQ(read.conViaBroker, "true");
    EXPECT_EQ(read.loadBalInfo, "lb1");

    // QDom elements are handles on shared nodes, so what is appended to settings below goes
    // straight into the window's document.
    QDomElement settings = window().files.dbDocument.documentElement().firstChildElement("Unit_Settings");
    QDomElement second = settings.firstChildElement("Broker").cloneNode().toElement();
    second.setAttribute("Domain", "D2");
    second.removeAttribute("Load_Bal_Info");
    settings.appendChild(second);
    read = db->readBrokerSettings();
    EXPECT_EQ(read.domain, "D2");
    // The second Broker has no Load_Bal_Info. An empty result shows that nothing is carried over
    // from the first one, which holds "lb1".
    EXPECT_EQ(read.loadBalInfo, "");

    // Just three fields are set. The others are written as empty values over the stored ones,
    // unlike the empty fields of a device change.
    BrokerSettings values;
    values.conViaActiveDir = "true";
    values.vmResource = "1";
    values.defaultBrokerIp = "10.9.9.9";
    db->saveBrokerSettings(values);
    EXPECT_TRUE(bothCopiesAreSound());
    const QDomDocument saved = parseFile(copyAPath);
    int brokers = 0;
    for (QDomElement b = saved.documentElement().firstChildElement("Unit_Settings").firstChildElement("Broker");
         !b.isNull(); b = b.nextSiblingElement("Broker"), ++brokers) {
        EXPECT_EQ(b.attribute("Con_Via_Active_Dir"), "true");
        // The default "(missing)" tells an attribute that is present but empty from one that is
        // absent, as a plain attribute() call would give "" for both.
        EXPECT_EQ(b.attribute("Con_Via_Broker", "(missing)"), "");
        EXPECT_EQ(b.attribute("Domain", "(missing)"), "");
        EXPECT_EQ(b.attribute("Default_Broker_Ip"), "10.9.9.9");
        EXPECT_EQ(b.attribute("Load_Bal_Info", "(missing)"), "");
    }
    // The count also guards the loop above, whose checks would pass unseen if it found no Broker
    // at all.
    EXPECT_EQ(brokers, 2);
}

TEST_F(xmlinterface_calls, WithoutABrokerNothingIsReadOrAddedButBothCopiesAreSaved)
{
    QDomElement settings = window().files.dbDocument.documentElement().firstChildElement("Unit_Settings");
    settings.removeChild(settings.firstChildElement("Broker"));
    const BrokerSettings read = db->readBrokerSettings();
    EXPECT_TRUE(read.conViaActiveDir.isEmpty() && read.vmResource.isEmpty() && read.loadBalInfo.isEmpty());
    // A deep copy, as a plain QDomDocument copy shares its tree with the original and would change
    // along with it.
    const QDomDocument before = window().files.dbDocument.cloneNode().toDocument();
    BrokerSettings values;
    values.domain = "D";
    db->saveBrokerSettings(values);
    EXPECT_TRUE(sameTree(before, window().files.dbDocument));
    EXPECT_TRUE(bothCopiesAreSound());
}

// A save that cannot be written is no success: the document is put back,
// the user is told, and a copy that was written gets the document as it was
// again, so the next load (which repairs the unwritable copy from it) does
// not bring the undone edit back.
TEST_F(xmlinterface_calls, AFailedSaveIsUndoneInMemoryAndOnDiskAndSaid)
{
    // Both copies are written first, so that there is a good state on disk which the failed saves
    // must leave behind.
    ASSERT_TRUE(window().files.saveBothCopies("test"));
    const QDomDocument before = window().files.dbDocument.cloneNode().toDocument();
    struct FailCase {
        const char *behaviour;
        std::function<bool()> save;
        QStringList messages;  // a device's dialog tells the user itself
    };
    const FailCase cases[] = {
        {"broker settings",
         [this] {
             BrokerSettings values;
             values.conViaActiveDir = "true";
             values.webAccessAddr = "https://new";
             return db->saveBrokerSettings(values);
         },
         {"Error/Settings could not be saved."}},
        {"a device",
         [this] {
             window().currentDev.oldName = "rx1";
             window().currentDev.newName = "rx9";
             return db->saveUpdateRXData();
         },
         {}},
    };
    // Copy A cannot be replaced; copy B can.
    QFile::remove(copyAPath);
    // A directory at the path cannot be replaced by a file, even when the tests run as root, whom
    // permission bits would not stop.
    ASSERT_TRUE(QDir().mkpath(copyAPath));
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        // The window is shared by both cases here, so the messages of the first must not count for
        // the second.
        shownMessages().clear();
        EXPECT_FALSE(c.save());
        EXPECT_TRUE(sameTree(before, window().files.dbDocument));
        EXPECT_EQ(shownMessages(), c.messages);
        EXPECT_TRUE(copyIsSound(copyBPath, checksumBPath));
        EXPECT_TRUE(sameTree(before, parseFile(copyBPath)));
    }

    // The next start finds copy A unusable and loads copy B: the settings
    // as they were.
    ASSERT_TRUE(QDir(copyAPath).removeRecursively());
    // A separate DatabaseFiles starts with nothing in memory, so what it ends up with comes from
    // disk. The name is chosen and stored before the load, which takes no argument.
    DatabaseFiles next(DatabaseHost{[] { return false; }, [](const QString &, const QString &) {}});
    next.dbFileName = next.currentFileCheck();
    next.loadDatabaseFile();
    EXPECT_TRUE(sameTree(before, next.dbDocument));
}

TEST_F(xmlinterface_calls, ASavedBrokerSettingIsSaidToBeSaved)
{
    // Starts from the stored values, as a save writes each field and one left empty would wipe
    // what was there.
    BrokerSettings values = db->readBrokerSettings();
    values.domain = "D9";
    EXPECT_TRUE(db->saveBrokerSettings(values));
    // Success is told by the return value alone; a message is for failure.
    EXPECT_TRUE(shownMessages().isEmpty());
    EXPECT_TRUE(bothCopiesAreSound());
}

} // namespace
