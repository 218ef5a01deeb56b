// A new database, the upgrade of older ones and the connection-type look-up.
#include "atomic_file.h"
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_schema.h"
#include "database_test_support.h"

#include <QDateTime>
#include <QFileInfo>

using namespace vostdb;
using namespace dbtest;

namespace {

// Runs a database through its life: default creation, check, load, schema upgrade and the
// connection-type look-up. The file tests lay copies and checksums on disk, let currentFileCheck
// name the copy to use, store that name in dbFileName and only then load, since loading and
// upgrading work on the named copy. Results are compared as parsed trees, in memory and on disk,
// with bytes compared where layout or an untouched file matters. The upgrade tests also share a
// list of renamed files, filled by a process-wide hook, to tell which files were written.
QByteArray expectedDefault(const char *staticAddress)
{
    return QByteArrayLiteral(
               "<Data>"
               "<Connections><Connection Name='Default_TX_192.168.1.22' IP_address='192.168.1.22' Port='3389'"
               " Domain='' Load_Bal='' Colour_depth='32' User_Name='demo' Password='pylon' viaTX='true'"
               " ExtDesk='' Audio='' USB_Redirection='' Connection_type='Private'/></Connections>"
               "<Users><User User_Name='admin' Password='' Privilege='Administrator'>"
               "<Associated_connections Connection_Name='Default_TX_192.168.1.22'/></User></Users>"
               "<Unit_Settings>"
               "<Screen_Resolution Default='1280x1024'/>"
               "<Network><DHCP Set_checked='false'/>"
               "<Static_IP Set_checked='true' IP_address='")
           + staticAddress
           + QByteArrayLiteral(
               "' Network_Mask='255.255.255.0' Default_Gateway='192.168.1.1' DNS_Address='0.0.0.0'"
               " DNS_2_Address='0.0.0.0'/></Network>"
               "<AutoLogin AutoLogUser='admin'/>"
               "<RememberLastUser User_name=''/>"
               "<Hot_Key hotkey=''/>"
               "<Power_Mode PowerMode='Manual'/>"
               "<Broker Con_Via_Active_Dir='false' Con_Via_Broker='false' VM_Resourse='2' Web_Access_Addr=''"
               " Con_Broker_Ip='' Domain='' Default_Broker_Ip='' Load_Bal_Info=''/>"
               "</Unit_Settings>"
               "<RX_Devices/><TX_Devices/>"
               "<MgmtUnit_Settings><Mgmt Name='Default_MGMT_192.168.1.23' IP_Type='Static' IP_address='192.168.1.23'"
               " Network_Mask='255.255.255.0' Default_Gateway='192.168.1.1' DNS_Address='0.0.0.0'"
               " DNS_2_Address='0.0.0.0' MAC='' Model_num='' Serial_num='' SW_ver='' RememberLastUser=''/>"
               "</MgmtUnit_Settings>"
               "</Data>");
}

class database_schema : public PermWorld {};

TEST_F(database_schema, firstStartOfAManagementUnitWritesAndLoadsItsDefaultDatabase)
{
    // This flag is what makes the default carry 192.168.1.23. The tests here that leave it alone
    // and write a default through host() expect 192.168.1.21. It is set before the check, because
    // the check writes the file.
    managementUnit = true;
    DatabaseFiles db(host());
    db.dbFileName = db.currentFileCheck();
    db.loadDatabaseFile();

    // Comparing trees leaves out the literal's single quotes and missing indentation, so one
    // expected text serves for the loaded document and for both files.
    const QDomDocument expected = parse(expectedDefault("192.168.1.23"));
    EXPECT_EQ(db.dbFileName, copyAPath);
    EXPECT_TRUE(sameTree(expected, db.dbDocument));
    EXPECT_TRUE(sameTree(expected, parseFile(copyAPath)));
    EXPECT_TRUE(sameTree(expected, parseFile(copyBPath)));
    EXPECT_TRUE(bothCopiesAreSound());
    // A tree comparison cannot see layout, so the start of the file is checked as bytes: one space
    // of indentation for each level.
    EXPECT_TRUE(fileBytes(copyAPath).startsWith("<Data>\n <Connections>\n  <Connection "));
}

TEST_F(database_schema, aReceiverTakesTheReceiverAddressAndTheSameManagementRecord)
{
    // Built directly, with no file involved; false selects the receiver's address.
    EXPECT_TRUE(sameTree(parse(expectedDefault("192.168.1.21")), buildDefaultDatabase(false)));
}

// Both copies bad at the first check, before any copy is in use: the default
// database is written and nothing is read from a file with no name (Qt would
// say "QFSFileEngine::open: No file name specified").
TEST_F(database_schema, theFirstCheckWritesTheDefaultDatabaseWithoutLoadingIt)
{
    // Static because a lambda converts to Qt's plain function pointer only if it captures nothing.
    // A static list outlives the test, so it is cleared in case the test is repeated in one
    // process.
    static QStringList warnings;
    warnings.clear();
    // The handler holds for the whole process. It is put back right after the check, before the
    // expectations, so that it collects only what the check itself reports.
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { warnings << text; });
    // The copies are bad in different ways: A is well-formed XML but lacks most groups, B is not
    // XML at all. No checksum is laid beside either.
    putFile(copyAPath, "<Data><Connections/></Data>");
    putFile(copyBPath, "not a database");
    DatabaseFiles db(host());
    // Kept in a local instead of dbFileName, so the object still has no copy in use when the
    // expectations look at it.
    const QString inUse = db.currentFileCheck();
    qInstallMessageHandler(previous);

    EXPECT_EQ(inUse, copyAPath);
    EXPECT_TRUE(db.dbFileName.isEmpty());
    EXPECT_TRUE(db.dbDocument.isNull()) << "nothing is loaded before a copy is in use";
    EXPECT_TRUE(warnings.filter("No file name").isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_TRUE(bothCopiesAreSound());
    EXPECT_TRUE(sameTree(parse(expectedDefault("192.168.1.21")), parseFile(copyAPath)));
}

TEST_F(database_schema, defaultDatabaseIsLoadedWhenTheCheckAlreadyKnowsTheLiveCopy)
{
    DatabaseFiles db(host());
    // With a name already set, createDefaultDatabase also loads what it wrote. The test above
    // covers the other side, where the name is empty and the document stays null.
    db.dbFileName = copyAPath;
    db.createDefaultDatabase();
    EXPECT_TRUE(sameTree(parse(expectedDefault("192.168.1.21")), db.dbDocument));
}

struct ConnectionTypeCase {
    const char *behaviour;
    QByteArray document;
    QString name;
    // Empty stands both for a connection without a type and for a name that is not found; the
    // look-up does not tell them apart.
    QString type;
};

// Needs no files, so it does not build on PermWorld: the document is set straight into the object.
class database_connection_type : public testing::TestWithParam<ConnectionTypeCase> {};

// The look-up and the one walk that lists use in its place give the same
// answers, on each copy as the load reads it.
TEST_P(database_connection_type, looksUpTheConnectionsOfTheFirstGroup)
{
    const ConnectionTypeCase &c = GetParam();
    const CopyRead read = parseCopy(c.document);
    // An assertion that ends the test, since a refused copy leaves no document worth searching.
    ASSERT_TRUE(read.parsed()) << c.behaviour << ": " << read.refusal.toStdString();
    DatabaseFiles db(DatabaseHost{});
    db.dbDocument = read.document;
    EXPECT_EQ(db.connectionTypeByName(c.name).toStdString(), c.type.toStdString()) << c.behaviour;
    // A name missing from the list yields an empty string from value(), which matches what the
    // look-up returns for it.
    const ConnectionTypes types = connectionTypes(db.dbDocument);
    EXPECT_EQ(types.value(c.name).toStdString(), c.type.toStdString()) << c.behaviour;
}

// Name 'a' occurs twice, first Shared and then Private, so the expected answer is Private. 'c'
// stands under Users, outside the Connections group, so it must come back empty even though it has
// a type.
const QByteArray twoConnections = QByteArrayLiteral(
    "<Data><Connections><Connection Name='a' Connection_type='Shared'/><Connection Name='b'/>"
    "<Connection Name='a' Connection_type='Private'/></Connections>"
    "<Users><Connection Name='c' Connection_type='Shared'/></Users></Data>");

// The later cases put something ahead of the group to be searched: nodes before the root, or a
// comment, text, instruction or other group inside it. Being first is what counts, not having
// content: in the last case an empty Connections comes first, so 'x' in the second one is not
// found.
INSTANTIATE_TEST_SUITE_P(
    Cases, database_connection_type,
    testing::Values(
        ConnectionTypeCase{"the later of two namesakes wins", twoConnections, "a", "Private"},
        ConnectionTypeCase{"a connection without type", twoConnections, "b", ""},
        ConnectionTypeCase{"only the first group is searched", twoConnections, "c", ""},
        ConnectionTypeCase{"no such connection", twoConnections, "z", ""},
        ConnectionTypeCase{"a connection without a name answers for the empty name",
                           "<Data><Connections><Connection Connection_type='Shared'/></Connections></Data>", "",
                           "Shared"},
        ConnectionTypeCase{"a file that starts with an XML declaration is searched from its root",
                           "<?xml version='1.0' encoding='UTF-8'?>\n<Data><Connections>"
                           "<Connection Name='x' Connection_type='Shared'/></Connections></Data>",
                           "x", "Shared"},
        ConnectionTypeCase{"a declaration, an instruction and a comment before the root are passed over",
                           "<?xml version='1.0'?><?vost keep?><!-- saved by hand --><Data><Connections>"
                           "<Connection Name='x' Connection_type='Shared'/></Connections></Data>",
                           "x", "Shared"},
        ConnectionTypeCase{"a comment before the connections is passed over",
                           "<Data><!-- c --><Connections><Connection Name='x' Connection_type='Shared'/>"
                           "</Connections></Data>",
                           "x", "Shared"},
        ConnectionTypeCase{"text before the connections is passed over",
                           "<Data>note<Connections><Connection Name='x' Connection_type='Shared'/>"
                           "</Connections></Data>",
                           "x", "Shared"},
        ConnectionTypeCase{"an instruction before the connections is passed over",
                           "<Data><?vost keep?><Connections><Connection Name='x' Connection_type='Shared'/>"
                           "</Connections></Data>",
                           "x", "Shared"},
        ConnectionTypeCase{"another group before the connections is passed over",
                           "<Data><Users><Connection Name='x' Connection_type='Private'/></Users><Connections>"
                           "<Connection Name='x' Connection_type='Shared'/></Connections></Data>",
                           "x", "Shared"},
        ConnectionTypeCase{"a second connections group is not searched",
                           "<Data><Connections/><Connections><Connection Name='x' Connection_type='Shared'/>"
                           "</Connections></Data>",
                           "x", ""}));

// The upgrade run on copy A as the live copy, with copy B holding the same.
struct UpgradeCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    QByteArray before;
    QByteArray after; // empty: nothing changes and nothing is written
};

// The element the upgrade is expected to add, with the values a new database has. The table below
// is built from these two constants during static initialisation, which runs in order of
// definition, so they have to stay above it.
const QByteArray broker = QByteArrayLiteral(
    "<Broker Con_Via_Active_Dir='false' Con_Via_Broker='false' VM_Resourse='2' Web_Access_Addr=''"
    " Con_Broker_Ip='' Domain='' Default_Broker_Ip='' Load_Bal_Info=''/>");
const QByteArray powerMode = QByteArrayLiteral("<Power_Mode PowerMode='Manual'/>");

// Additions go to the end of their parent: TX_Devices lands after Extra. Values already there are
// kept, as PowerMode 'Auto' shows, and a missing Unit_Settings is not created. In the last case
// the first Unit_Settings holds Power_Mode and gains Broker. The second gains Broker too, but no
// Power_Mode, because that was found earlier; a Broker added by the upgrade itself does not count
// as found.
const UpgradeCase upgradeCases[] = {
    {"current",
     "<Data><Connections/><Users/><Unit_Settings><Power_Mode PowerMode='Auto'/>" + broker
         + "</Unit_Settings><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>",
     ""},
    {"lackingTransmitters",
     "<Data><Connections/><Users/><Unit_Settings>" + powerMode + broker
         + "</Unit_Settings><RX_Devices/><MgmtUnit_Settings/><Extra/></Data>",
     "<Data><Connections/><Users/><Unit_Settings>" + powerMode + broker
         + "</Unit_Settings><RX_Devices/><MgmtUnit_Settings/><Extra/><TX_Devices/></Data>"},
    {"withoutUnitSettings", "<Data><Connections/><Users/></Data>",
     "<Data><Connections/><Users/><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>"},
    {"brokerWithoutPowerMode",
     "<Data><Connections/><Unit_Settings>" + broker
         + "<Hot_Key hotkey='7'/></Unit_Settings><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>",
     "<Data><Connections/><Unit_Settings>" + broker + "<Hot_Key hotkey='7'/>" + powerMode
         + "</Unit_Settings><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>"},
    {"oldestSchema",
     "<Data><Connections><Connection Name='c'/></Connections><Users/><Unit_Settings><Hot_Key hotkey='1'/>"
     "</Unit_Settings></Data>",
     "<Data><Connections><Connection Name='c'/></Connections><Users/><Unit_Settings><Hot_Key hotkey='1'/>"
         + powerMode + broker + "</Unit_Settings><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>"},
    {"groupNamesAreCaseSensitive",
     "<Data><Connections/><Unit_Settings><power_mode/>" + broker
         + "</Unit_Settings><rx_devices/><TX_Devices/><MgmtUnit_Settings/></Data>",
     "<Data><Connections/><Unit_Settings><power_mode/>" + broker + powerMode
         + "</Unit_Settings><rx_devices/><TX_Devices/><MgmtUnit_Settings/><RX_Devices/></Data>"},
    {"settingsSeenInAnEarlierUnitSettingsCount",
     "<Data><Unit_Settings>" + powerMode
         + "</Unit_Settings><Unit_Settings/><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>",
     "<Data><Unit_Settings>" + powerMode + broker + "</Unit_Settings><Unit_Settings>" + broker
         + "</Unit_Settings><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>"},
};

// Paths of renamed files in the order of the renames, filled by the hook below. It outlives each
// test, so it is cleared before every stretch that is to be observed.
QStringList renamed;

// PermWorld is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second testing::Test base.
class database_upgrade : public PermWorld, public testing::WithParamInterface<UpgradeCase> {
protected:
    void SetUp() override
    {
        // Runs before the hook is installed, so nothing the base does while preparing can show up
        // in the list.
        PermWorld::SetUp();
        renamed.clear();
        setFileStepHook([](FileStep step, const QString &path) {
            if (step == FileStep::Renamed)
                renamed << path;
        });
    }
    // The hook belongs to no object and would go on recording in later tests if it were left in
    // place.
    void TearDown() override { setFileStepHook(nullptr); }
};

TEST_P(database_upgrade, addsWhatIsMissingAndWritesOnlyTheLiveCopyWhenSomethingChanged)
{
    const UpgradeCase &c = GetParam();
    // Files as an earlier version wrote them, indented and sound.
    const QByteArray before = parse(c.before).toByteArray(1);
    // Each checksum is taken from the file on disk, so the copy has to be written before it.
    putFile(copyAPath, before);
    putFile(checksumAPath, md5sumLine(copyAPath));
    putFile(copyBPath, before);
    putFile(checksumBPath, md5sumLine(copyBPath));
    const QFileInfo info(copyAPath);
    const QDateTime modified = info.lastModified();

    DatabaseFiles db(host());
    // The order matters: the check names the live copy, the load fills the document from it, and
    // the upgrade changes that document and writes it back under the same name.
    db.dbFileName = db.currentFileCheck();
    db.loadDatabaseFile();
    db.upgradeDatabaseSchema();

    EXPECT_EQ(fileBytes(copyBPath), before);
    if (c.after.isEmpty()) {
        // Three signs that nothing was written: no rename, the same bytes and the same time. The
        // time would also show a rewrite with equal content.
        EXPECT_TRUE(renamed.isEmpty());
        EXPECT_EQ(fileBytes(copyAPath), before);
        // A new QFileInfo, because an existing one may answer from its cache.
        EXPECT_EQ(QFileInfo(copyAPath).lastModified(), modified);
        EXPECT_TRUE(sameTree(parse(c.before), db.dbDocument));
    } else {
        // One rename for each file, the copy first and then its checksum. Copy B and its checksum
        // must not appear.
        EXPECT_EQ(renamed, (QStringList{copyAPath, checksumAPath}));
        EXPECT_TRUE(sameTree(parse(c.after), db.dbDocument));
        EXPECT_TRUE(sameTree(parse(c.after), parseFile(copyAPath)));
    }

    // Drops the upgrade's own renames, so that what follows shows only the next check. After a
    // change A and B differ, yet each still matches its checksum; a fresh object must take A and
    // repair nothing.
    renamed.clear();
    DatabaseFiles next(host());
    EXPECT_EQ(next.currentFileCheck(), copyAPath);
    EXPECT_TRUE(renamed.isEmpty()) << "the next check found a copy to repair";
}

// Names each test after its case, such as oldestSchema, where the default would be an index.
INSTANTIATE_TEST_SUITE_P(Cases, database_upgrade, testing::ValuesIn(upgradeCases),
                         [](const testing::TestParamInfo<UpgradeCase> &info) { return std::string(info.param.name); });

TEST_F(database_schema, upgradeThatCannotWriteKeepsItsAdditionsInMemory)
{
    DatabaseFiles db(host());
    // The document is set by hand because there is no file to load: the directory in the path does
    // not exist, so opening it for writing fails.
    db.dbDocument = parse("<Data><Connections/><Users/><Unit_Settings/></Data>");
    db.dbFileName = QStringLiteral("/mnt/perm/no-such-dir/VostDataA.xml");

    // The failure is reported on standard output, so just the upgrade is captured.
    testing::internal::CaptureStdout();
    db.upgradeDatabaseSchema();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("MainWindow: Can not open file for writing: /mnt/perm/no-such-dir/VostDataA.xml"),
              std::string::npos)
        << out;
    // TX_Devices was not in the input, so finding it shows that the addition outlived the failed
    // write.
    EXPECT_FALSE(db.dbDocument.documentElement().firstChildElement(QStringLiteral("TX_Devices")).isNull());
}

} // namespace
