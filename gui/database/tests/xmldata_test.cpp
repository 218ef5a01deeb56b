// The database object as the main window drives it: its nine signals
// connected as the front end's entry connects them, the answers seen through
// QSignalSpy and the database copies on disk.
#include "database_test_support.h"
#include "database_window_fake.h"
#include "database_walk.h"
#include "xmldata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <cstdlib>
#include <functional>

using namespace vostdb;
using namespace dbtest;

// The main window's signals as it declares them, in its order.
class MainWindowSignals : public QObject {
    Q_OBJECT
signals:
    void searchAllDevSig();
    void saveRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask, QString defGW,
                    QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion, QString modelNum,
                    QString SerialNum, QString mac);
    // Here SerialNum comes before modelNum, while in saveRXData modelNum comes first. Each
    // argument is a QString, so a swapped pair still compiles and simply lands in the wrong
    // attribute. The two update signals have the same difference.
    void saveTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask, QString defGW,
                    QString swVersion, QString SerialNum, QString modelNum, QString mac);
    void saveUpdateRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                          QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                          QString modelNum, QString SerialNum, QString mac);
    void saveUpdateTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                          QString defGW, QString swVersion, QString SerialNum, QString modelNum, QString mac);
    // dType is compared with the lower-case words "rx" and "tx". Any other spelling, "RX"
    // included, matches no unit.
    void searchDevByName(QString dType, QString dName);
    void removeTX(QString dName);
    void removeRX(QString dName);
    // Units are found by type and address here, not by name, so one emission can change several
    // records that share an address.
    void updateSwVersion(QString dType, QString ipAddr, QString swVersion);
    void closeActiveDialogs();
};

namespace {

// The receiver's version ends in a line feed written as a character reference, because an XML
// parser turns a raw line feed inside an attribute into a space. Take care when adding text:
// edited expects each fragment it replaces to occur exactly once.
const char *const baseDatabase = R"(<Data>
 <Connections>
  <Connection Name="desk" IP_address="10.0.0.50" Connection_type="Private"/>
  <Connection Name="lab" IP_address="10.0.0.51" Connection_type="Shared"/>
 </Connections>
 <Users>
  <User User_Name="admin" Password="" Privilege="Administrator">
   <Associated_connections Connection_Name="desk"/>
  </User>
  <User User_Name="ann" Password="pw" Privilege="User">
   <Associated_connections Connection_Name="desk"/>
   <Associated_connections Connection_Name="lab"/>
   <Auto_connect Auto_Connect_name="lab"/>
  </User>
 </Users>
 <Unit_Settings/>
 <RX_Devices>
  <RX Name="rx1" IP_Type="Static" IP_address="10.0.0.1" Network_Mask="255.0.0.0" Default_Gateway="10.0.0.254" MAC="00:1B:2C:00:00:01" Model_num="740-013" Serial_num="S1" SW_ver="V2.1.0_r5&#xa;" RX_Screen_Resolution="1280x1024" AutoLogin="ann" RememberLastUser="ann" Hot_Key="1" DNS_Address="10.0.0.2"/>
 </RX_Devices>
 <TX_Devices>
  <TX Name="tx1" IP_Type="Static" IP_address="10.0.0.9" Network_Mask="255.0.0.0" Default_Gateway="10.0.0.254" MAC="00:1B:2C:00:00:09" Model_num="740-015" Serial_num="S9" SW_ver="V2.0"/>
 </TX_Devices>
 <MgmtUnit_Settings>
  <Mgmt Name="mgr" IP_Type="Static" IP_address="192.168.1.23" RememberLastUser="ann"/>
 </MgmtUnit_Settings>
</Data>
)";

// The base database with `from` replaced by `to` (each must occur once).
QByteArray edited(std::initializer_list<std::pair<const char *, const char *>> replacements)
{
    // Works on a copy, so baseDatabase stays the same for the next row. The replacements run in
    // order, each on the result of the one before, so a later fragment must still occur exactly
    // once after the earlier edits.
    QByteArray text(baseDatabase);
    for (const auto &r : replacements) {
        // QByteArray::replace changes all occurrences, so a fragment found twice would edit two
        // places and one found nowhere would leave the expected document unedited. The check
        // reports both and names the fragment.
        EXPECT_EQ(text.count(r.first), 1) << r.first;
        text.replace(r.first, r.second);
    }
    return text;
}

// This must match the RX element in baseDatabase byte for byte, since edited searches for it as
// plain text. Rows use it to replace, double or delete the whole receiver; tx1 does the same for
// the transmitter.
const char *const rx1 = R"(<RX Name="rx1" IP_Type="Static" IP_address="10.0.0.1" Network_Mask="255.0.0.0" Default_Gateway="10.0.0.254" MAC="00:1B:2C:00:00:01" Model_num="740-013" Serial_num="S1" SW_ver="V2.1.0_r5&#xa;" RX_Screen_Resolution="1280x1024" AutoLogin="ann" RememberLastUser="ann" Hot_Key="1" DNS_Address="10.0.0.2"/>)";
const char *const tx1 = R"(<TX Name="tx1" IP_Type="Static" IP_address="10.0.0.9" Network_Mask="255.0.0.0" Default_Gateway="10.0.0.254" MAC="00:1B:2C:00:00:09" Model_num="740-015" Serial_num="S9" SW_ver="V2.0"/>)";

using Action = std::function<void(MainWindowSignals &, xmldata &)>;

// One request and its expected outcome. The test loads before, runs action, then compares the
// document in memory with after, counts the answers and looks at the files.
struct Case {
    const char *behaviour;
    QByteArray before;
    // Gets both the signals and the object, so a row can go through a connection or call a slot
    // directly, as the user rows of the failure test do.
    Action action;
    QByteArray after; // the document afterwards
    int deviceLists;  // retSearchAllDevSig answers
    bool saved;       // both copies written (and sound) with the document
};

// A null QString, which also counts as empty. It stands for "no old name" in the save requests.
const QString none;

// The table is built on call, so the EXPECT checks inside edited run within the calling test. Most
// rows expect one answer and a save. The exceptions are updateSwVersion without a match, which
// does neither, and searchAllDevSig, which answers without saving.
std::vector<Case> deviceCases()
{
    return {
        {"saveRXData with an empty old name appends a receiver with its 13 attributes, RememberLastUser empty",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // Thirteen arguments and thirteen attributes, but not the same thirteen: the old name
             // is not stored, and RememberLastUser has no argument, so it is written empty. No
             // DNS_Address is written for a new receiver.
             emit w.saveRXData(none, "rx2", "DHCP", "10.0.0.3", "255.0.0.0", "10.0.0.254", "1920x1080", "admin", "3",
                               "V2.3", "740-013", "S3", "00:1B:2C:00:00:03");
         },
         edited({{"DNS_Address=\"10.0.0.2\"/>\n", "DNS_Address=\"10.0.0.2\"/>\n"
                  "<RX Name=\"rx2\" IP_Type=\"DHCP\" IP_address=\"10.0.0.3\" Network_Mask=\"255.0.0.0\" "
                  "Default_Gateway=\"10.0.0.254\" MAC=\"00:1B:2C:00:00:03\" Model_num=\"740-013\" Serial_num=\"S3\" "
                  "SW_ver=\"V2.3\" RX_Screen_Resolution=\"1920x1080\" AutoLogin=\"admin\" RememberLastUser=\"\" "
                  "Hot_Key=\"3\"/>\n"}}),
         1, true},
        {"saveRXData with an old name that matches nothing changes nothing but saves and answers",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // A non-empty old name means "edit", so no rx2 is created when no receiver is called
             // "ghost". The save and the answer do not depend on a match.
             emit w.saveRXData("ghost", "rx2", "DHCP", "", "", "", "", "", "", "", "", "", "");
         },
         baseDatabase, 1, true},
        {"saveRXData with an old name sets all 13 attributes, empty ones emptied",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // saveRXData overwrites with what it is given, so empty arguments wipe the mask, the
             // gateway, the MAC and the rest. DNS_Address survives because it is not among the
             // attributes the slot sets.
             emit w.saveRXData("rx1", "rx1b", "", "10.0.0.4", "", "", "", "", "", "", "", "", "");
         },
         edited({{rx1, R"(<RX Name="rx1b" IP_Type="" IP_address="10.0.0.4" Network_Mask="" Default_Gateway="" MAC="" Model_num="" Serial_num="" SW_ver="" RX_Screen_Resolution="" AutoLogin="" RememberLastUser="" Hot_Key="" DNS_Address="10.0.0.2"/>)"}}),
         1, true},
        {"saveTXData with an old name keeps the stored value of every empty argument",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // Unlike saveRXData, an empty argument here means "leave as it is". Only the address
             // and the version are given, so tx1 keeps its name, serial number and MAC.
             emit w.saveTXData("tx1", "", "", "10.0.0.10", "", "", "V2.4", "", "", "");
         },
         edited({{"IP_address=\"10.0.0.9\"", "IP_address=\"10.0.0.10\""}, {"SW_ver=\"V2.0\"", "SW_ver=\"V2.4\""}}),
         1, true},
        {"saveUpdateTXData creates a transmitter for the old name \"empty\"",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // The old name is the literal word "empty", which asks for a new record. The gateway
             // passed as empty text still becomes an attribute with an empty value, so the new
             // element has all nine.
             emit w.saveUpdateTXData("empty", "tx2", "Static", "10.0.0.11", "255.0.0.0", "", "V1", "S11", "740-011",
                                     "M11");
         },
         edited({{tx1, QByteArray(tx1) + R"(<TX Name="tx2" IP_Type="Static" IP_address="10.0.0.11" Network_Mask="255.0.0.0" Default_Gateway="" MAC="M11" Model_num="740-011" Serial_num="S11" SW_ver="V1"/>)"}}),
         1, true},
        {"saveUpdateTXData creates a transmitter for the empty old name too",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // For transmitters both the word "empty" and empty text ask for a new record. The
             // receiver slot in the next row differs, so the two must not be merged without
             // keeping this distinction.
             emit w.saveUpdateTXData(none, "tx2", "", "", "", "", "", "", "", "");
         },
         edited({{tx1, QByteArray(tx1) + R"(<TX Name="tx2" IP_Type="" IP_address="" Network_Mask="" Default_Gateway="" MAC="" Model_num="" Serial_num="" SW_ver=""/>)"}}),
         1, true},
        {"saveUpdateRXData creates only for \"empty\": the empty text is an old name that matches nothing",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             emit w.saveUpdateRXData(none, "rx2", "DHCP", "", "", "", "", "", "", "", "", "", "");
         },
         baseDatabase, 1, true},
        {"saveUpdateRXData changes the given fields, keeps the others and empties RememberLastUser",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // Only the address is given, yet RememberLastUser is emptied as well, since the
             // signal has no argument for it. The expected edit includes AutoLogin in its search
             // text because RememberLastUser="ann" also occurs in the Mgmt element, which must
             // stay unchanged.
             emit w.saveUpdateRXData("rx1", "", "", "10.0.0.5", "", "", "", "", "", "", "", "", "");
         },
         edited({{"IP_address=\"10.0.0.1\"", "IP_address=\"10.0.0.5\""},
                 {"AutoLogin=\"ann\" RememberLastUser=\"ann\"", "AutoLogin=\"ann\" RememberLastUser=\"\""}}),
         1, true},
        {"removeRX removes every receiver of that name",
         edited({{rx1, QByteArray(rx1) + rx1}}),
         [](MainWindowSignals &w, xmldata &) { emit w.removeRX("rx1"); },
         edited({{rx1, ""}}), 1, true},
        {"removeRX of an unknown name still rewrites both copies and answers",
         baseDatabase, [](MainWindowSignals &w, xmldata &) { emit w.removeRX("nobody"); }, baseDatabase, 1, true},
        {"removeTX removes the transmitter",
         baseDatabase, [](MainWindowSignals &w, xmldata &) { emit w.removeTX("tx1"); }, edited({{tx1, ""}}), 1, true},
        {"updateSwVersion compares the type case-sensitively: \"RX\" changes, saves and sends nothing",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) { emit w.updateSwVersion("RX", "10.0.0.1", "V3"); },
         baseDatabase, 0, false},
        {"updateSwVersion with no unit at that address saves and sends nothing",
         baseDatabase,
         [](MainWindowSignals &w, xmldata &) { emit w.updateSwVersion("tx", "10.0.0.1", "V3"); },
         baseDatabase, 0, false},
        {"updateSwVersion sets the version of every match, then saves and answers once",
         edited({{rx1, QByteArray(rx1) + rx1 + rx1}}),
         [](MainWindowSignals &w, xmldata &) { emit w.updateSwVersion("rx", "10.0.0.1", "V3"); },
         edited({{rx1, QByteArray(rx1).replace("V2.1.0_r5&#xa;", "V3") + QByteArray(rx1).replace("V2.1.0_r5&#xa;", "V3")
                           + QByteArray(rx1).replace("V2.1.0_r5&#xa;", "V3")}}),
         1, true},
        {"searchAllDevSig answers with the lists and writes nothing",
         baseDatabase, [](MainWindowSignals &w, xmldata &) { emit w.searchAllDevSig(); }, baseDatabase, 1, false},
    };
}

class xmldata_device : public PermWorld {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, because the window is built from host().
        PermWorld::SetUp();
        window = std::make_unique<FakeWindow>(host());
        // The object gets a plain pointer to the window and works on its files.dbDocument; the
        // fixture keeps ownership of both.
        object = std::make_unique<xmldata>(window.get());
        MainWindowSignals *w = &mainSignals;
        xmldata *x = object.get();
        // Sender and receiver live in the test's thread, so these are direct calls: the slot has
        // finished when emit returns. The tests rely on this and check results at once, without
        // running an event loop.
        link(w, &MainWindowSignals::searchAllDevSig, x, &xmldata::searchAllDevSlot);
        link(w, &MainWindowSignals::searchDevByName, x, &xmldata::searchDevByName);
        link(w, &MainWindowSignals::saveRXData, x, &xmldata::saveRXData);
        link(w, &MainWindowSignals::saveTXData, x, &xmldata::saveTXData);
        link(w, &MainWindowSignals::saveUpdateRXData, x, &xmldata::saveUpdateRXData);
        link(w, &MainWindowSignals::saveUpdateTXData, x, &xmldata::saveUpdateTXData);
        link(w, &MainWindowSignals::removeTX, x, &xmldata::removeTX);
        link(w, &MainWindowSignals::removeRX, x, &xmldata::removeRX);
        link(w, &MainWindowSignals::updateSwVersion, x, &xmldata::updateSwVersion);
    }

    template <typename Signal, typename Slot>
    static void link(MainWindowSignals *w, Signal signal, xmldata *x, Slot slot)
    {
        // A failed ASSERT only leaves this helper, not SetUp, so the remaining connections are
        // still tried while the test is already marked as failed.
        ASSERT_TRUE(QObject::connect(w, signal, x, slot));
    }

    // Replaces only the document in memory. Files on disk stay as they are, so a test that needs a
    // clean start there must remove them itself.
    void load(const QByteArray &xml) { window->files.dbDocument = parse(xml); }

    // Members are destroyed in reverse order: first the object, then the window it points to, then
    // the signals. Moving object above window would leave it with a dangling pointer during
    // teardown.
    MainWindowSignals mainSignals;
    std::unique_ptr<FakeWindow> window;
    std::unique_ptr<xmldata> object;
};

TEST_F(xmldata_device, EachRequestEditsTheDocumentSavesBothCopiesAndAnswersWithTheLists)
{
    for (const Case &c : deviceCases()) {
        SCOPED_TRACE(c.behaviour);
        // The rows share one fixture, so the files of the row before are still there. Without
        // this, a row that must not save would find old copies and fail.
        for (const QString &f : {copyAPath, copyBPath, checksumAPath, checksumBPath})
            QFile::remove(f);
        load(c.before);
        // A new spy for each row starts its count at zero, although the object is the same
        // throughout.
        QSignalSpy lists(object.get(), &xmldata::retSearchAllDevSig);

        c.action(mainSignals, *object);

        EXPECT_TRUE(sameTree(parse(c.after), window->files.dbDocument));
        EXPECT_EQ(lists.count(), c.deviceLists);
        // A saved row needs both copies to match their checksums and to hold the same tree as the
        // document in memory; a sound copy of an older document would not do.
        if (c.saved) {
            EXPECT_TRUE(bothCopiesAreSound());
            EXPECT_TRUE(sameTree(window->files.dbDocument, parseFile(copyAPath)));
            EXPECT_TRUE(sameTree(window->files.dbDocument, parseFile(copyBPath)));
        } else {
            EXPECT_FALSE(QFileInfo::exists(copyAPath));
            EXPECT_FALSE(QFileInfo::exists(copyBPath));
        }
        if (!lists.isEmpty()) {
            // The answer describes the document as it stands after the edit.
            const QList<QVariant> answer = lists.last();
            const DeviceLists expected = collectDeviceLists(window->files.dbDocument);
            // The first three arguments of the answer are the number of receivers, the total of
            // both kinds and the names. The names after position numRxItems are therefore
            // transmitters.
            EXPECT_EQ(answer.at(0).toInt(), expected.numRxItems);
            EXPECT_EQ(answer.at(1).toInt(), expected.totalItems);
            EXPECT_EQ(answer.at(2).toStringList(), expected.nameList);
        }
    }
}

TEST_F(xmldata_device, ListsCarryReceiversFirstWithoutLineEndsInVersions)
{
    struct ListCase {
        const char *behaviour;
        QByteArray database;
        int numRx;
        QStringList names, types, versions;
    };
    // In the second row the file has the transmitter first, yet the answer is r1, r2, t with a
    // receiver count of 2. The Other element is skipped, a missing SW_ver gives an empty version,
    // and "1" followed by CR and LF is listed as "1".
    const ListCase cases[] = {
        {"a normal database", baseDatabase, 1, {"rx1", "tx1"}, {"Receiver", "Transmitter"}, {"V2.1.0_r5", "V2.0"}},
        {"receivers after transmitters in the file are still listed first",
         R"(<Data><TX_Devices><TX Name="t" SW_ver="1&#xd;&#xa;"/></TX_Devices>)"
         R"(<RX_Devices><RX Name="r1"/><RX Name="r2"/><Other Name="x"/></RX_Devices></Data>)",
         2, {"r1", "r2", "t"}, {"Receiver", "Receiver", "Transmitter"}, {"", "", "1"}},
        {"no TX_Devices group: every entry is a receiver",
         R"(<Data><RX_Devices><RX Name="r"/></RX_Devices></Data>)", 1, {"r"}, {"Receiver"}, {""}},
        {"groups are matched case-sensitively", R"(<Data><rx_devices><RX Name="r"/></rx_devices></Data>)", 0, {}, {}, {}},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        load(c.database);
        QSignalSpy lists(object.get(), &xmldata::retSearchAllDevSig);
        emit mainSignals.searchAllDevSig();
        ASSERT_EQ(lists.count(), 1);
        const QList<QVariant> a = lists.first();
        EXPECT_EQ(a.at(0).toInt(), c.numRx);
        // The total must equal the length of the name list, so the last row, whose group name is
        // in lower case, gives 0 for both counts and still one answer.
        EXPECT_EQ(a.at(1).toInt(), c.names.size());
        EXPECT_EQ(a.at(2).toStringList(), c.names);
        // Types are argument 6 and versions argument 7, each in the order of the names.
        EXPECT_EQ(a.at(6).toStringList(), c.types);
        EXPECT_EQ(a.at(7).toStringList(), c.versions);
    }
    // The version keeps its line end in the file.
    load(baseDatabase);
    // Removing an unknown name changes nothing but still saves, which makes it a way to write the
    // loaded document to disk as it is.
    emit mainSignals.removeRX("nobody");
    EXPECT_TRUE(fileBytes(copyAPath).contains("V2.1.0_r5&#xa;"));
}

// The saves and the answer come once for all the records at the address;
// the line on standard output still comes once for each.
TEST_F(xmldata_device, UpdateSwVersionPrintsEveryMatchButSavesOnce)
{
    struct PrintCase {
        const char *type;
        QByteArray before;
        const char *address;
        std::string printed;
    };
    const PrintCase cases[] = {
        {"rx", edited({{rx1, QByteArray(rx1) + rx1 + rx1}}), "10.0.0.1",
         "Found ipAddress 10.0.0.1\nFound ipAddress 10.0.0.1\nFound ipAddress 10.0.0.1\n"},
        {"tx", edited({{tx1, QByteArray(tx1) + tx1}}), "10.0.0.9",
         "Found ipAddress 10.0.0.9.\nFound ipAddress 10.0.0.9.\n"},
    };
    for (const PrintCase &c : cases) {
        SCOPED_TRACE(c.type);
        load(c.before);
        QSignalSpy lists(object.get(), &xmldata::retSearchAllDevSig);
        testing::internal::CaptureStdout();
        emit mainSignals.updateSwVersion(c.type, c.address, "V4");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(lists.count(), 1);
        EXPECT_TRUE(bothCopiesAreSound());
        // The second row finds the copies of the first still on disk, and those would be sound
        // too. Only the comparison with the current document shows that this row saved.
        EXPECT_TRUE(sameTree(window->files.dbDocument, parseFile(copyAPath)));
    }
}

TEST_F(xmldata_device, SearchByNameAnswersOnceWithEveryMatch)
{
    // Two transmitters with the same name, so the search for tx1 has two matches to report.
    load(edited({{tx1, QByteArray(tx1) + tx1}}));
    QSignalSpy found(object.get(), &xmldata::retSearchDevByName);
    emit mainSignals.searchDevByName("rx", "rx1");
    emit mainSignals.searchDevByName("tx", "tx1");
    emit mainSignals.searchDevByName("RX", "rx1");
    emit mainSignals.searchDevByName("rx", "nobody");
    // Four requests give four answers: a search without a match also answers, with an empty list.
    ASSERT_EQ(found.count(), 4);
    // One receiver gives 13 fields in a fixed order, without DNS_Address. The version keeps its
    // line end here, unlike in the answer to searchAllDevSig.
    EXPECT_EQ(found.at(0).at(1).toStringList(),
              (QStringList{"rx1", "Static", "10.0.0.1", "255.0.0.0", "10.0.0.254", "00:1B:2C:00:00:01", "740-013", "S1",
                           "V2.1.0_r5\n", "1280x1024", "ann", "ann", "1"}));
    // Matches are joined into one flat list: two transmitters with nine fields each make 18
    // entries.
    EXPECT_EQ(found.at(1).at(1).toStringList().size(), 18);
    // The type is sent back as it was asked, even though "RX" matches nothing.
    EXPECT_EQ(found.at(2).at(0).toString(), "RX");
    EXPECT_TRUE(found.at(2).at(1).toStringList().isEmpty());
    EXPECT_TRUE(found.at(3).at(1).toStringList().isEmpty());
}

// Half a save is no save: the copy that could be written gets the document
// as it was again, so no later repair from it brings the undone edit back.
TEST_F(xmldata_device, ACopyThatCannotBeWrittenLeavesTheOtherCopyAsItWasAndTheAnswerSent)
{
    load(baseDatabase);
    // Copy B starts as a good file with a fitting checksum, which is the state it must be back in
    // after the failed save. The file goes first because the checksum line is made for it.
    putFile(copyBPath, baseDatabase);
    putFile(checksumBPath, md5sumLine(copyBPath));
    // A directory where copy A should be: it cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(copyAPath));
    QSignalSpy lists(object.get(), &xmldata::retSearchAllDevSig);
    emit mainSignals.removeTX("tx1");
    EXPECT_EQ(lists.count(), 1);
    EXPECT_TRUE(QFileInfo(copyAPath).isDir());
    // No checksum may appear for a copy that was not written.
    EXPECT_FALSE(QFileInfo::exists(checksumAPath));
    // Copy B, written first, is written back as it was.
    EXPECT_TRUE(sameTree(parse(baseDatabase), parseFile(copyBPath)));
    // Putting back the text alone is not enough: the checksum must fit it again, or the one
    // remaining good copy would count as damaged.
    EXPECT_TRUE(copyIsSound(copyBPath, checksumBPath));
    EXPECT_EQ(messages, QStringList{"Error/Settings could not be saved."});
}

// A save that fails is no success: the loaded document is put back as it
// was, the user is told once, and the answer describes the document as it
// stands, so the caller's table does not show an edit that was not saved.
TEST_F(xmldata_device, AnEditWhoseSaveFailsIsUndoneAndTheUserIsTold)
{
    // There is no expected document here, as in each row the result has to equal before.
    struct FailCase {
        const char *behaviour;
        QByteArray before;
        Action action;
        // One answer for the device requests, none for the two user rows, which do not send the
        // device lists.
        int deviceLists;
    };
    const FailCase cases[] = {
        {"a new receiver", baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             emit w.saveRXData(none, "rx2", "DHCP", "10.0.0.3", "", "", "", "", "", "", "", "", "");
         },
         1},
        {"a changed transmitter", baseDatabase,
         [](MainWindowSignals &w, xmldata &) {
             // The new name makes a missing undo visible in the answer too: the name list must
             // still say tx1, not tx1b.
             emit w.saveUpdateTXData("tx1", "tx1b", "", "10.0.0.10", "", "", "", "", "", "");
         },
         1},
        {"a removal", baseDatabase, [](MainWindowSignals &w, xmldata &) { emit w.removeRX("rx1"); }, 1},
        {"a software version at an address that two receivers share", edited({{rx1, QByteArray(rx1) + rx1}}),
         [](MainWindowSignals &w, xmldata &) { emit w.updateSwVersion("rx", "10.0.0.1", "V3"); }, 1},
        {"a user", baseDatabase, [](MainWindowSignals &, xmldata &x) { x.removeUsr("ann"); }, 0},
        {"the remembered user", baseDatabase, [](MainWindowSignals &, xmldata &x) { x.saveLastUser("admin"); }, 0},
    };
    // Directories where both copies should be: neither can be replaced.
    ASSERT_TRUE(QDir().mkpath(copyAPath));
    ASSERT_TRUE(QDir().mkpath(copyBPath));
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Messages add up over the rows, so without this the second row would see two entries
        // where exactly one is expected.
        messages.clear();
        load(c.before);
        QSignalSpy lists(object.get(), &xmldata::retSearchAllDevSig);

        c.action(mainSignals, *object);

        EXPECT_TRUE(sameTree(parse(c.before), window->files.dbDocument));
        EXPECT_EQ(messages, QStringList{"Error/Settings could not be saved."});
        ASSERT_EQ(lists.count(), c.deviceLists);
        if (!lists.isEmpty()) {
            // The names are computed from a fresh parse of before. For the new receiver the answer
            // must be rx1, tx1, without the rx2 that could not be saved.
            EXPECT_EQ(lists.last().at(2).toStringList(), collectDeviceLists(parse(c.before)).nameList);
        }
        // A failed save must leave what stands at the path in place, and the following rows need
        // these directories to fail as well.
        EXPECT_TRUE(QFileInfo(copyAPath).isDir());
        EXPECT_TRUE(QFileInfo(copyBPath).isDir());
    }
}

// The slots that nothing in the front end connects yet.
TEST_F(xmldata_device, UserConnectionAndManagementSlots)
{
    load(baseDatabase);
    QSignalSpy credentials(object.get(), &xmldata::sendCredentials);
    // The password is compared case-sensitively: "pw" is accepted and answered with the privilege,
    // "PW" is rejected with an empty one.
    object->getUPassword("ann", "pw");
    object->getUPassword("ann", "PW");
    ASSERT_EQ(credentials.count(), 2);
    EXPECT_EQ(credentials.at(0), (QList<QVariant>{"accepted", "User"}));
    EXPECT_EQ(credentials.at(1), (QList<QVariant>{"rejected", ""}));

    QSignalSpy user(object.get(), &xmldata::retSearchUsrByNameSig);
    object->searchUsrByNameSlot("ann");
    ASSERT_EQ(user.count(), 1);
    // The first list is name, privilege, password; then follow the associated connections and the
    // auto-connect name.
    EXPECT_EQ(user.at(0).at(0).toStringList(), (QStringList{"ann", "User", "pw"}));
    EXPECT_EQ(user.at(0).at(1).toStringList(), (QStringList{"desk", "lab"}));
    EXPECT_EQ(user.at(0).at(2).toString(), "lab");

    // Removing a connection takes the user's trailing auto-connect with it.
    QSignalSpy connections(object.get(), &xmldata::retSearchAllConnSig);
    // "empty" as the old name creates the connection. The administrator gets an association to
    // lab2 without asking for it, as the check on admin below shows; ann does not.
    object->saveConnectionData("empty", "lab2", "10.0.0.52", "3389", "", "32", "", "", "", "", "", "", "Private");
    object->removeConn("lab");
    EXPECT_EQ(connections.last().at(0).toStringList(), (QStringList{"desk", "lab2"}));
    object->searchUsrByNameSlot("ann");
    EXPECT_EQ(user.last().at(1).toStringList(), (QStringList{"desk"}));
    EXPECT_EQ(user.last().at(2).toString(), "");
    object->searchUsrByNameSlot("admin");
    EXPECT_EQ(user.last().at(1).toStringList(), (QStringList{"desk", "lab2"}));

    // Renaming a connection moves it to the end; the administrator gets one
    // association to the new name, other users have theirs replaced.
    connections.clear();
    // Before this the order is desk, lab2, so the renamed one ends up behind: lab2, desk2. The
    // types follow the same order, Private then Shared.
    object->saveConnectionData("desk", "desk2", "10.0.0.60", "3390", "", "16", "", "", "false", "", "", "", "Shared");
    ASSERT_EQ(connections.count(), 1);
    EXPECT_EQ(connections.at(0).at(0).toStringList(), (QStringList{"lab2", "desk2"}));
    EXPECT_EQ(connections.at(0).at(1).toStringList(), (QStringList{"Private", "Shared"}));
    object->searchUsrByNameSlot("ann");
    EXPECT_EQ(user.last().at(1).toStringList(), (QStringList{"desk2"}));
    object->searchUsrByNameSlot("admin");
    EXPECT_EQ(user.last().at(1).toStringList(), (QStringList{"lab2", "desk2"}));
    EXPECT_TRUE(bothCopiesAreSound());

    QSignalSpy users(object.get(), &xmldata::retSearchAllUsersSig);
    // "empty" among the connections is a placeholder and is not stored, so bob gets desk2 alone.
    object->saveUsrData("empty", "bob", "User", "secret", {"desk2", "empty"}, "desk2");
    // Renames ann in place, so the list reads admin, anna, bob. The given password is not taken
    // over: anna still has "pw". A list of just "empty" leaves her without connections.
    object->saveUsrData("ann", "anna", "Power User", "ignored", {"empty"}, "empty");
    ASSERT_EQ(users.count(), 2);
    EXPECT_EQ(users.last().at(0).toStringList(), (QStringList{"admin", "anna", "bob"}));
    object->searchUsrByNameSlot("bob");
    EXPECT_EQ(user.last().at(0).toStringList(), (QStringList{"bob", "User", "secret"}));
    EXPECT_EQ(user.last().at(1).toStringList(), (QStringList{"desk2"}));
    EXPECT_EQ(user.last().at(2).toString(), "desk2");
    object->searchUsrByNameSlot("anna");
    EXPECT_EQ(user.last().at(0).toStringList(), (QStringList{"anna", "Power User", "pw"}));
    EXPECT_TRUE(user.last().at(1).toStringList().isEmpty());
    object->removeUsr("bob");
    EXPECT_EQ(users.last().at(0).toStringList(), (QStringList{"admin", "anna"}));

    QSignalSpy lastUser(object.get(), &xmldata::retSearchLastUsr);
    object->saveLastUser("anna");
    object->searchLastUser();
    // One answer after two calls: only searchLastUser sends it, saveLastUser just stores the name.
    ASSERT_EQ(lastUser.count(), 1);
    EXPECT_EQ(lastUser.at(0).at(0).toString(), "anna");

    object->saveNewNetwork("DHCP", "1.2.3.4", "255.0.0.0", "1.2.3.1");
    const QDomElement mgmt = parseFile(copyAPath).documentElement().firstChildElement("MgmtUnit_Settings").firstChildElement("Mgmt");
    EXPECT_EQ(mgmt.attribute("IP_Type"), "DHCP");
    EXPECT_EQ(mgmt.attribute("IP_address"), "192.168.1.23");
    EXPECT_TRUE(bothCopiesAreSound());
}

// Names and versions come from units: a control character that XML forbids
// once made both copies unreadable for every strict reader.
TEST_F(xmldata_device, ControlCharactersFromUnitsAreDroppedSoBothCopiesStayWellFormed)
{
    load(baseDatabase);
    // Holds two characters XML forbids, 0x01 and 0x1b, and three it allows: tab, CR and LF. Only
    // the forbidden ones go; the printable "[2J" after 0x1b stays, which gives "V3[2J", tab,
    // "beta", CR, LF.
    const QString version = QStringLiteral("V3\x01\x1b[2J\tbeta\r\n");
    emit mainSignals.updateSwVersion("rx", "10.0.0.1", version);
    // The empty old name appends a transmitter, so it is found below as the last TX. Its name and
    // version each carry one forbidden character, which shows that creating a record filters as
    // updating does.
    emit mainSignals.saveTXData("", QStringLiteral("lab\x07tx"), "Static", "10.0.0.12", "255.0.0.0", "",
                                QStringLiteral("V1\x1f"), "S12", "740-015", "00:1B:2C:00:00:12");
    ASSERT_TRUE(bothCopiesAreSound());
    for (const QString &copy : {copyAPath, copyBPath}) {
        SCOPED_TRACE(copy.toStdString());
        const QByteArray bytes = fileBytes(copy);
        // Looks at the raw bytes for each value below 0x20 except tab, LF and CR, the only ones in
        // that range that XML 1.0 permits.
        for (char c = 0; c < 0x20; ++c) {
            if (c != '\t' && c != '\n' && c != '\r') {
                EXPECT_FALSE(bytes.contains(c)) << int(c);
            }
        }
        // A second, strict parser besides Qt's. xmllint must be on the PATH of the test machine,
        // since a command that cannot be found also gives a non-zero result.
        EXPECT_EQ(std::system(qPrintable(QStringLiteral("xmllint --noout %1").arg(copy))), 0);
        const QDomDocument stored = parse(bytes);
        QDomElement rx = stored.documentElement().firstChildElement("RX_Devices").firstChildElement("RX");
        // CR, LF and tab come back unchanged after parsing, so they must be stored as character
        // references; raw ones would be read as spaces.
        EXPECT_EQ(rx.attribute("SW_ver"), "V3[2J\tbeta\r\n");
        QDomElement tx = stored.documentElement().firstChildElement("TX_Devices").lastChildElement("TX");
        EXPECT_EQ(tx.attribute("Name"), "labtx");
        EXPECT_EQ(tx.attribute("SW_ver"), "V1");
    }
}

TEST_F(xmldata_device, InitReadWritesItsOwnDatabaseWithoutTouchingTheCopies)
{
    load(baseDatabase);
    object->initRead();
    // The first call only creates the two files; the document already loaded stays as it was.
    EXPECT_TRUE(sameTree(parse(baseDatabase), window->files.dbDocument));
    const QDomDocument own = parseFile("/mnt/perm/dbA.xml");
    EXPECT_TRUE(sameTree(own, parseFile("/mnt/perm/dbB.xml")));
    // The base document begins with Connections, so this shows that the new database has its own
    // content and is not a copy of the loaded one. It also gives the last check its meaning, since
    // the two trees differ before the second call.
    EXPECT_EQ(own.documentElement().firstChildElement().tagName(), "RX_Devices");
    EXPECT_FALSE(QFileInfo::exists(copyAPath));
    EXPECT_FALSE(QFileInfo::exists(checksumAPath));

    // Once it exists, initRead loads it into the main window's document.
    object->initRead();
    EXPECT_TRUE(sameTree(own, window->files.dbDocument));
}

} // namespace

#include "xmldata_test.moc"
