// Upgrade packages in a store of the test's own: which file a unit gets, the
// metadata as packages print it, the result texts, and the compatibility
// decision.
#include "compatibility_check.h"
#include "upgrade_steps.h"
#include "upgrade_package.h"

#include "isolation.h"
#include "upgrade_fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using uctest::dualTransmitterPackage;
using vosttest::TempDir;
using vosttest::writeFile;

// The metadata run sends the package's lines to the system log; this test's
// namespace gets a log socket of its own that nobody reads.
int logSocket = -1;

// Covers what happens before a package goes to a unit: finding it by name in the store, running it
// to get its metadata, reading that into LsmData and deciding whether the unit may take it. The
// fixture gives each test a store folder of its own, and the whole suite one private /dev/log.
// Tests that need a real package chain makePackage, which writes it into the store, and lsmOf,
// which runs it. Result texts, compatibility and destination names are tested on plain values,
// without the fixture.
class upgrade_package : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static because the bound socket and the mount made from it stay in use after this method
        // returns, for as long as the tests run.
        static TempDir logDir;
        // A repeated run of the suite in one process comes here again; the socket and its reader
        // are still there, and binding the same path twice would fail.
        if (logSocket >= 0)
            return;
        logSocket = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = logDir / "log";
        // sun_path is a short fixed array, so the copy is bounded and ends with a zero.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // The mount below needs the file that bind creates, so a failure leaves the method here.
        ASSERT_EQ(::bind(logSocket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        vosttest::bindMount(path, "/dev/log");
        // Read and dropped, so that a sender never waits for room.
        std::thread([] {
            // Longer messages are cut to this size, which does no harm as the text is dropped.
            char line[4096];
            // EINTR means that a signal interrupted the wait, so reading goes on; another error
            // ends the loop and with it the detached thread.
            while (::recv(logSocket, line, sizeof line, 0) >= 0 || errno == EINTR) {
            }
        }).detach();
    }

    QString store() const { return QString::fromStdString(store_.path()); }
    std::string at(const std::string &name) const { return store_ / name; }

    // Writes a package made by the test-package generator with `options`.
    std::string makePackage(const std::string &name, const QStringList &options = {}) const
    {
        return uctest::makeTestPackage(at(name), options);
    }

    LsmData lsmOf(const std::string &path, int limitSeconds = LSM_RUN_LIMIT_SECONDS) const
    {
        // Begins with a default LsmData, so a key the package leaves out shows as its default and
        // nothing is carried over from an earlier call.
        LsmData lsm;
        getLsmData(QString::fromStdString(path), lsm, store(), limitSeconds);
        return lsm;
    }

    TempDir store_;
};

TEST_F(upgrade_package, lookupFollowsTheNameTableAndPrefersRunThenVbuThenAnyName)
{
    struct Case {
        const char *key;
        const char *direction;
        int secondForm;
        std::vector<const char *> files;
        // 0 means found, 1 that key, direction or flag name no unit, and 2 that the request is
        // valid but no file in the folder fits.
        int result;
        const char *chosen;  // file name, or the path left alone
    };
    // The flag 1 asks for the TX2_ or RX2_ names, and it counts for Kestal alone: with
    // RX_PMA_V1.0.run and RX2_PMA_V2.0.run in the folder, Kestal_VO gets the RX2_ file and
    // Fennic_VO the RX_ file. For the same reason Kestal refuses the flag 2, while Fennic accepts
    // even 7. A file without the expected name part, such as TX_OTHER, is taken as ".vbu" but not
    // as ".run".
    const Case cases[] = {
        {"Kestal_VO", "tx", 0, {"TX_PMA_V1.2.0_r10.run", "TX_PMA_V1.1.0_r9.vbu"}, 0, "TX_PMA_V1.2.0_r10.run"},
        {"Kestal_VO", "tx", 0, {"TX_OTHER.vbu", "TX_OTHER.run"}, 0, "TX_OTHER.vbu"},
        {"Kestal_VO", "tx", 0, {"TX_PMA_V1.1.0_r9.vbu", "TX_OTHER.vbu"}, 0, "TX_PMA_V1.1.0_r9.vbu"},
        {"Kestal_VO", "tx", 1, {"TX_PMA_V1.2.0_r10.run", "TX2_PMA_V3.0.0_r1.run"}, 0, "TX2_PMA_V3.0.0_r1.run"},
        {"Kestal_VO", "rx", 0, {"RX_PMA_V1.0.run", "RX2_PMA_V2.0.run"}, 0, "RX_PMA_V1.0.run"},
        {"Kestal_VO", "rx", 1, {"RX_PMA_V1.0.run", "RX2_PMA_V2.0.run"}, 0, "RX2_PMA_V2.0.run"},
        {"Kestal_TW", "tx", 0, {"TX_PMA_V1.0.run", "TX_QEX_V1.0.run"}, 0, "TX_QEX_V1.0.run"},
        {"Kestal_TW", "tx", 1, {"TX2_QEX_V2.0.vbu"}, 0, "TX2_QEX_V2.0.vbu"},
        {"Kestal_TW", "rx", 0, {"RX_QEX_V1.0.run"}, 0, "RX_QEX_V1.0.run"},
        {"Kestal_TW", "rx", 1, {"RX2_QEX_V2.0.run"}, 0, "RX2_QEX_V2.0.run"},
        {"Fennic_VO", "tx", 0, {"TX_PMA_V1.0.run"}, 0, "TX_PMA_V1.0.run"},
        {"Fennic_VO", "rx", 1, {"RX_PMA_V1.0.run", "RX2_PMA_V2.0.run"}, 0, "RX_PMA_V1.0.run"},
        {"Fennic_TW", "tx", 1, {"TX_QEX_V1.0.run", "TX2_QEX_V2.0.run"}, 0, "TX_QEX_V1.0.run"},
        {"Fennic_TW", "rx", 0, {"RX_QEX_V1.0.vbu"}, 0, "RX_QEX_V1.0.vbu"},
        // Sorted without regard to case.
        {"Kestal_TW", "tx", 0, {"TX_QEX_Vb.run", "TX_QEX_VA.run"}, 0, "TX_QEX_VA.run"},
        // Nothing that matches: a receiver package for a transmitter, a
        // ".run" of pattern B, another extension.
        {"Kestal_TW", "tx", 0, {"RX_QEX_V1.0.run", "TX_OTHER.run", "TX_QEX_V1.0.tar"}, 2, "unchanged"},
        // Keys, directions and flags that name no unit.
        {"Kestal_XX", "tx", 0, {"TX_QEX_V1.0.run"}, 1, "unchanged"},
        {"Kestal_TW", "TX", 0, {"TX_QEX_V1.0.run"}, 1, "unchanged"},
        {"Kestal_TW", "tx", 2, {"TX_QEX_V1.0.run"}, 1, "unchanged"},
        {"Fennic_TW", "tx", 7, {"TX_QEX_V1.0.run"}, 0, "TX_QEX_V1.0.run"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.direction + " " + std::to_string(c.secondForm));
        // A new folder for each row, so that files of earlier rows cannot be found.
        TempDir dir;
        for (const char *file : c.files)
            writeFile(dir / file, "x");
        // A marker instead of an empty path shows whether a failed lookup leaves the caller's path
        // alone.
        QString path = QStringLiteral("unchanged");
        EXPECT_EQ(findUpgradeFile(path, QLatin1String(c.key), QLatin1String(c.direction), c.secondForm,
                                  QString::fromStdString(dir.path())),
                  c.result);
        QString expected = c.result == 0 ? QString::fromStdString(dir / c.chosen) : QStringLiteral("unchanged");
        EXPECT_EQ(path, expected);
    }
}

TEST_F(upgrade_package, lookupSkipsLinksAndFolders)
{
    // The ending ".real" keeps the link's target from being a candidate itself.
    writeFile(at("TX_QEX_V9.0.run.real"), "x");
    ASSERT_EQ(::symlink(at("TX_QEX_V9.0.run.real").c_str(), at("TX_QEX_V1.0.run").c_str()), 0);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(at("TX_QEX_V2.0.run"))));
    // Ranks behind the ".run" names of the link and the folder, so it is chosen when both of those
    // are passed over.
    writeFile(at("TX_QEX_V3.0.vbu"), "x");
    QString path;
    EXPECT_EQ(findUpgradeFile(path, QStringLiteral("Kestal_TW"), QStringLiteral("tx"), 0, store()), 0);
    EXPECT_EQ(path, QString::fromStdString(at("TX_QEX_V3.0.vbu")));
}

TEST_F(upgrade_package, metadataLinesAsPackagesWriteThem)
{
    struct Case {
        const char *name;
        const char *file;
        const char *key;
        int found;
        const char *value;
    };
    // The table holds pointers, so the long line has to live in a named string until the loop is
    // done.
    const std::string longValue(40, 'a');
    const std::string longLine = "Board Class:" + longValue + "\n";
    // The value reaches from the first colon to the next one or to the line end. A key with an
    // empty value counts as absent and does not undo an earlier line: "Board Class:Receiver"
    // followed by "Board Class:" still gives Receiver. Blanks are not trimmed, neither before the
    // key nor behind the colon, so " Board Class" is another key.
    const Case cases[] = {
        {"value behind the colon", "Begin3\nBoard Class:Transmitter\nEnd\n", "Board Class", 1, "Transmitter"},
        {"blank kept", "Board Class: Transmitter\n", "Board Class", 1, " Transmitter"},
        {"last line wins", "Package-1:Tech1_a\nPackage-1:Tech2_b\n", "Package-1", 1, "Tech2_b"},
        {"cut at a second colon", "Package-1:Tech1:extra\n", "Package-1", 1, "Tech1"},
        {"CR-LF line end", "Upgrade-Format:Dual\r\n", "Upgrade-Format", 1, "Dual"},
        {"no line end at the end", "Compression:On", "Compression", 1, "On"},
        {"key without colon", "Board Class\n", "Board Class", 0, ""},
        {"key without value", "Board Class:\n", "Board Class", 0, ""},
        {"key without value after one with", "Board Class:Receiver\nBoard Class:\n", "Board Class", 1, "Receiver"},
        {"key with CR-LF and no value", "Board Class:\r\n", "Board Class", 0, ""},
        {"other keys ignored", "Board Brand:QEX\nBoard Classes:Receiver\n", "Board Class", 0, ""},
        {"exact key", " Board Class:Receiver\n", "Board Class", 0, ""},
        {"value cut to its buffer", longLine.c_str(), "Board Class", 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"empty file", "", "Board Class", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(at("version.txt"), c.file);
        char value[LSM_VALUE_SIZE];
        // Zeroed so that rows without a value compare with an empty string instead of leftover
        // bytes.
        std::memset(value, 0, sizeof value);
        EXPECT_EQ(parseLsmFile(c.key, at("version.txt").c_str(), value, sizeof value), c.found);
        EXPECT_STREQ(value, c.value);
    }
    char value[LSM_VALUE_SIZE] = {};
    // A file that cannot be opened gives the same 0 as a key that is not there, so callers cannot
    // tell the two apart.
    EXPECT_EQ(parseLsmFile("Board Class", at("absent.txt").c_str(), value, sizeof value), 0);

    // A line longer than the reader's line buffer: its tail never counts as a line.
    writeFile(at("version.txt"), "Package-1:" + std::string(600, 'x') + "Board Class:Receiver\n");
    EXPECT_EQ(parseLsmFile("Board Class", at("version.txt").c_str(), value, sizeof value), 0);
}

TEST_F(upgrade_package, splitStringKeepsEmptyTokensAndItsBound)
{
    char text[] = "a::b:c";
    char *tokens[3];
    // Three places hold two tokens, because the last one is kept for the null pointer that ends
    // the list; the "c" is dropped. The empty text between the two colons counts as a token.
    EXPECT_EQ(splitString(text, ":", tokens, 3), 2);
    EXPECT_STREQ(tokens[0], "a");
    EXPECT_STREQ(tokens[1], "");
    EXPECT_EQ(tokens[2], nullptr);

    char all[] = "k:v\n";
    char *many[8];
    // With room to spare the null pointer follows directly behind the last token. The line feed
    // stays part of "v\n", so a caller has to strip it.
    EXPECT_EQ(splitString(all, ":", many, 8), 2);
    EXPECT_STREQ(many[1], "v\n");
    EXPECT_EQ(many[2], nullptr);
}

TEST_F(upgrade_package, metadataOfAPackageFillsEveryField)
{
    // Brand and compression come from the options. The other values are what the generator writes
    // by default, the same ones that dualTransmitterPackage() fills in by hand, so a change there
    // has to be made in both places.
    LsmData lsm = lsmOf(makePackage("TX_QEX_V2.4.0_r5000.run", {"--brand", "QEX", "--compression", "On"}));
    EXPECT_EQ(lsm.softwareVersion, QStringLiteral("V2.4.0_r5000"));
    // The version is kept twice, as a QString and as a char array, and both have to agree.
    EXPECT_STREQ(lsm.softwareVersionText, "V2.4.0_r5000");
    EXPECT_EQ(lsm.softwareVersionFennic, QStringLiteral("V1.9.5_r2300"));
    EXPECT_EQ(lsm.boardClass, QStringLiteral("Transmitter"));
    EXPECT_EQ(lsm.boardBrand, QStringLiteral("QEX"));
    EXPECT_EQ(lsm.compatibilityTech1, QStringLiteral("0x11"));
    EXPECT_EQ(lsm.compatibilityTech2, QStringLiteral("0x23"));
    EXPECT_EQ(lsm.compression, QStringLiteral("On"));
    EXPECT_EQ(lsm.upgradeFormat, QStringLiteral("Dual"));
    EXPECT_EQ(lsm.packageNumber, QStringLiteral("2"));
    EXPECT_EQ(lsm.package1, QStringLiteral("Tech1_fennic.tar"));
    EXPECT_EQ(lsm.package2, QStringLiteral("Tech2_kestal.tar"));
    // The metadata file is left in the store.
    EXPECT_NE(vosttest::readFile(at("version.txt")).find("Software-Version:V2.4.0_r5000"), std::string::npos);
}

TEST_F(upgrade_package, metadataDefaultsForWhatIsMissingOrUnreadable)
{
    const LsmData defaults;
    // `versionToo` is false for the package that still prints its version and leaves out other
    // keys; the two packages that print nothing have to show the default version as well.
    auto expectDefaults = [&](const LsmData &lsm, bool versionToo) {
        if (versionToo) {
            EXPECT_EQ(lsm.softwareVersion, defaults.softwareVersion);
            EXPECT_STREQ(lsm.softwareVersionText, "");
        }
        EXPECT_EQ(lsm.boardClass, defaults.boardClass);
        EXPECT_EQ(lsm.compatibilityTech1, QStringLiteral("0x00"));
        EXPECT_EQ(lsm.compatibilityTech2, QStringLiteral("0x00"));
        EXPECT_EQ(lsm.compression, QStringLiteral("Off"));
        EXPECT_EQ(lsm.upgradeFormat, QStringLiteral("Single"));
        EXPECT_EQ(lsm.packageNumber, QStringLiteral("Null"));
    };
    {
        SCOPED_TRACE("keys left out, one without a value");
        // Package-Number is left out and then put back as a bare line, so the key is present
        // without a value and still has to give "Null".
        LsmData lsm = lsmOf(makePackage("keys.run", {"--omit", "Board Class", "--omit", "Compatibility-Tech1",
                                                     "--omit", "Compatibility-Tech2", "--omit", "Compression",
                                                     "--omit", "Upgrade-Format", "--omit", "Package-Number",
                                                     "--line", "Package-Number"}));
        expectDefaults(lsm, false);
        EXPECT_EQ(lsm.softwareVersion, QStringLiteral("V2.4.0_r5000"));
    }
    // A package that prints nothing after one that printed everything: the
    // earlier package's facts are gone.
    lsmOf(makePackage("good.run"));
    {
        SCOPED_TRACE("package that is not a program");
        writeFile(at("broken.run"), "not a package");
        expectDefaults(lsmOf(at("broken.run")), true);
    }
    {
        SCOPED_TRACE("package that is missing");
        // Run again so that the store holds complete metadata just before the missing package is
        // tried; facts left over from it would then show up as wrong values.
        lsmOf(makePackage("good.run"));
        expectDefaults(lsmOf(at("gone.run")), true);
    }
}

TEST_F(upgrade_package, metadataWithCrLfLineEndsReadsAsWithLineFeeds)
{
    LsmData lsm = lsmOf(makePackage("crlf.run", {"--crlf", "--board-class", "Receiver"}));
    EXPECT_EQ(lsm.boardClass, QStringLiteral("Receiver"));
    EXPECT_EQ(lsm.softwareVersion, QStringLiteral("V2.4.0_r5000"));
    EXPECT_EQ(lsm.package2, QStringLiteral("Tech2_kestal.tar"));
    // Sends the fields on into the decision, where a carriage return left behind would do damage:
    // "Receiver" has to match the RX unit, Tech2_kestal.tar has to count as the Kestal part, 0x23
    // has to read as 23, and V2.4.0_r5000 differs from the unit's version, which together give 0.
    EXPECT_EQ(compatibilityCheck(QStringLiteral("V2.3.0_r4120"), QStringLiteral("0x23"), QStringLiteral("RX_Kestal_TW"),
                                 QStringLiteral("QEX1000-R"), lsm),
              0);
}

TEST_F(upgrade_package, versionTextKeepsNineteenCharacters)
{
    // "V2.4.0_r5000" has 12 characters and "-very-l" another 7, so the text is cut after 19. The
    // QString gets the cut text too, not the full one, so two versions that differ further back
    // look the same.
    LsmData lsm = lsmOf(makePackage("long.run", {"--version", "V2.4.0_r5000-very-long-build-name"}));
    EXPECT_STREQ(lsm.softwareVersionText, "V2.4.0_r5000-very-l");
    EXPECT_EQ(lsm.softwareVersion, QStringLiteral("V2.4.0_r5000-very-l"));
}

TEST_F(upgrade_package, packagePathIsOneWordOfTheCommandLine)
{
    // Blanks, quotes and a command separator in the name: the package runs,
    // nothing else does.
    std::string odd = makePackage("TX_QEX_V2.4.0 it's;touch injected.run");
    LsmData lsm = lsmOf(odd);
    EXPECT_EQ(lsm.softwareVersion, QStringLiteral("V2.4.0_r5000"));
    // If the shell split the name at the semicolon, touch would create this file in the store or
    // in the working folder, depending on where the command runs, so both places are checked.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(at("injected.run"))));
    EXPECT_FALSE(QFile::exists(QStringLiteral("injected.run")));

    // A name relative to the store.
    makePackage("TX_QEX_V2.5.0.run", {"--version", "V2.5.0"});
    EXPECT_EQ(lsmOf("TX_QEX_V2.5.0.run").softwareVersion, QStringLiteral("V2.5.0"));

    // A line feed cannot be part of one shell line: the package is not run.
    writeFile(at("line\nfeed.run"), "#!/bin/sh\ntouch " + at("ran") + "\n");
    ::chmod(at("line\nfeed.run").c_str(), 0755);
    // "Null" is the default version, which shows that no metadata was read. The script would have
    // created the file "ran", so its absence shows that it was not started.
    EXPECT_EQ(lsmOf(at("line\nfeed.run")).softwareVersion, QStringLiteral("Null"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(at("ran"))));
}

TEST_F(upgrade_package, packageThatNeverPrintsIsStoppedAtTheBound)
{
    std::string slow = makePackage("slow.run", {"--lsm-seconds", "120"});
    QElapsedTimer timer;
    timer.start();
    // The package takes 120 seconds and the bound is 2, so a return within 15 seconds means that
    // the run was cut off. The room between 2 and 15 allows for a slow machine.
    LsmData lsm = lsmOf(slow, 2);
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(lsm.upgradeFormat, QStringLiteral("Single"));
}

TEST_F(upgrade_package, remoteChoiceTakesTheSecondNameFormUnlessTheFirstIsDual)
{
    // Between them these packages reach the different outcomes of the choice: a Dual transmitter
    // package, a Single receiver package with a second form beside it, and a Single one for PMA
    // that has no second form.
    makePackage("TX_QEX_V2.4.0_r5000.run");
    makePackage("RX_QEX_V2.4.0_r5000.run", {"--format", "Single", "--board-class", "Receiver"});
    makePackage("RX2_QEX_V2.5.0_r5100.run", {"--version", "V2.5.0_r5100", "--board-class", "Receiver"});
    makePackage("TX_PMA_V1.0.run", {"--format", "Single", "--version", "V1.0"});

    struct Case {
        const char *key;
        const char *direction;
        int result;
        const char *chosen;
        const char *version;
    };
    // Result 1 does not mean that the path was left alone. For Kestal_VO "tx" the first lookup
    // finds TX_PMA_V1.0.run and reads it as Single, then no TX2_ file turns up, so the call
    // returns 1 with that path and its version already stored. A caller has to look at the result
    // before using the path.
    const Case cases[] = {
        {"Kestal_TW", "tx", 0, "TX_QEX_V2.4.0_r5000.run", "V2.4.0_r5000"},     // Dual: kept
        {"Kestal_TW", "rx", 0, "RX2_QEX_V2.5.0_r5100.run", "V2.5.0_r5100"},    // Single: the second form
        {"Kestal_VO", "tx", 1, "TX_PMA_V1.0.run", "V1.0"},                     // Single, no second form
        {"Kestal_VO", "rx", 1, "unchanged", "Null"},                           // nothing at all
        {"Fennic_TW", "rx", 0, "RX_QEX_V2.4.0_r5000.run", "V2.4.0_r5000"},     // both lookups find one file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.direction);
        QString path = QStringLiteral("unchanged");
        LsmData lsm;
        // The metadata has to belong to the file finally chosen: for Kestal_TW "rx" it is
        // V2.5.0_r5100 from the second file, although the first one is in the store as well.
        EXPECT_EQ(getUpgradeFileNames(path, QLatin1String(c.key), QLatin1String(c.direction), lsm, store()), c.result);
        QString expected = std::strcmp(c.chosen, "unchanged") == 0 ? QStringLiteral("unchanged")
                                                                   : QString::fromStdString(at(c.chosen));
        EXPECT_EQ(path, expected);
        EXPECT_EQ(lsm.softwareVersion, QLatin1String(c.version));
    }
}

TEST(upgrade_errors, textForEveryResult)
{
    // Codes 9, 11 and 13 share one text on purpose of the table. Codes without a text of their
    // own, here 5, 8 and -1, fall back to a line with the number, negative numbers included.
    const std::pair<int, const char *> cases[] = {
        {7, "Upgrade failed: Software version did not update"},
        {9, "Upgrade failed: Upgrade file error"},
        {11, "Upgrade failed: Upgrade file error"},
        {13, "Upgrade failed: Upgrade file error"},
        {14, "Upgrade failed: Cannot find upgrade file."},
        {19, "Upgrade failed: Cannot retrieve information from device."},
        {20, "Warning: It is not possible to upgrade to this upgrade file version. Please check release notes. "
             "Upgrade process canceled."},
        {21, "Warning: This is not a valid upgrade file. Upgrade process canceled."},
        {22, "Warning: You cannot upgrade a Transmitter with a Receiver file or visa versa. Upgrade process "
             "canceled."},
        {23, "Warning: No relevant upgrade package present. Please check release notes. Upgrade process canceled."},
        {24, "Warning: No upgrade required. Upgrade process canceled."},
        {5, "Error 5. Upgrade failed."},
        {8, "Error 8. Upgrade failed."},
        {-1, "Error -1. Upgrade failed."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(showUpgradeError(c.first), QLatin1String(c.second)) << c.first;
}

struct CompatCase {
    const char *name;
    const char *version;
    const char *compatibility;
    const char *deviceType;
    // Changes the one or two fields a row is about in an otherwise valid package. It is a plain
    // function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(LsmData &);
    int result;
};

TEST(upgrade_compatibility, checksInOrderWithTheirCodes)
{
    auto none = [](LsmData &) {};
    // Some rows break several rules at once and so fix the order. "Single before anything else"
    // also has a transmitter package for a receiver and a unit code of 99 against 23, yet it gives
    // 19, so the format is tested first. The device type "null" has neither a direction nor a
    // platform and gives 22, so the class is tested before the parts.
    const CompatCase cases[] = {
        {"second generation passes", "V2.3.0_r4120", "0x23", "TX_Kestal_TW", none, 0},
        {"first generation passes", "V1.9.4_r2210", "0x11", "TX_Fennic_VO", none, 0},
        {"Single before anything else", "V2.3.0_r4120", "0x99", "RX_Kestal_TW",
         [](LsmData &l) { l.upgradeFormat = QStringLiteral("Single"); }, 19},
        {"Dual with a suffix counts", "V2.3.0_r4120", "0x23", "TX_Kestal_TW",
         [](LsmData &l) { l.upgradeFormat = QStringLiteral("Dual-2"); }, 0},
        {"receiver package for a transmitter", "V2.3.0_r4120", "0x23", "TX_Kestal_TW",
         [](LsmData &l) { l.boardClass = QStringLiteral("Receiver"); }, 22},
        {"transmitter package for a receiver", "V2.3.0_r4120", "0x23", "RX_Kestal_TW", none, 22},
        {"blank in the class", "V2.3.0_r4120", "0x23", "TX_Kestal_TW",
         [](LsmData &l) { l.boardClass = QStringLiteral(" Transmitter"); }, 22},
        {"no parts", "V2.3.0_r4120", "0x23", "TX_Kestal_TW",
         [](LsmData &l) { l.packageNumber = QStringLiteral("Null"); }, 23},
        {"no part for Kestal", "V2.3.0_r4120", "0x23", "TX_Kestal_TW",
         [](LsmData &l) { l.package2 = QStringLiteral("Tech1_c"); }, 23},
        {"Kestal part second or first", "V2.3.0_r4120", "0x23", "TX_Kestal_TW",
         [](LsmData &l) { std::swap(l.package1, l.package2); }, 0},
        {"no part for Fennic", "V1.9.4_r2210", "0x11", "TX_Fennic_TW",
         [](LsmData &l) { l.package1 = QStringLiteral("Null"); }, 23},
        {"unknown platform", "V2.3.0_r4120", "0x23", "TX_Other_TW", none, 23},
        {"older code", "V2.3.0_r4120", "0x24", "TX_Kestal_TW", none, 20},
        {"code of the other generation not compared", "V2.3.0_r4120", "0x23", "TX_Kestal_TW",
         [](LsmData &l) { l.compatibilityTech1 = QStringLiteral("0x00"); }, 0},
        {"Fennic compares Tech1", "V1.9.4_r2210", "0x12", "TX_Fennic_TW", none, 20},
        {"board code as the unit prints it", "V2.3.0_r4120", "0x24\n", "TX_Kestal_TW", none, 20},
        {"board code not decimal counts 0", "V2.3.0_r4120", "0x0A", "TX_Kestal_TW",
         [](LsmData &l) { l.compatibilityTech2 = QStringLiteral("0x00"); }, 0},
        {"board code without 0x counts 0", "V2.3.0_r4120", "99", "TX_Kestal_TW", none, 0},
        {"package code missing counts 0", "V2.3.0_r4120", "0x01", "TX_Kestal_TW",
         [](LsmData &l) { l.compatibilityTech2 = QStringLiteral("0x"); }, 20},
        {"same version", "V2.4.0_r5000", "0x23", "TX_Kestal_TW", none, 24},
        {"same version as the unit prints it", "V2.4.0_r5000\n", "0x23", "TX_Kestal_TW", none, 24},
        {"same Fennic version", "V1.9.5_r2300", "0x11", "TX_Fennic_TW", none, 24},
        {"Kestal version on a Fennic unit", "V2.4.0_r5000", "0x11", "TX_Fennic_TW", none, 0},
        {"newer board version: no downgrade test", "V9.9.9_r9999", "0x23", "TX_Kestal_TW", none, 0},
        {"manager is second generation", "V2.4.0_r5000", "0x23", "RX_Manager_TW",
         [](LsmData &l) { l.boardClass = QStringLiteral("Receiver"); }, 24},
        {"manager takes Tech2", "V2.3.0_r4120", "0x23", "RX_Manager_VO",
         [](LsmData &l) {
             // Managers have RX device types, so without this change the row would already end
             // with 22.
             l.boardClass = QStringLiteral("Receiver");
             // Leaves Tech1_fennic.tar as the remaining part, which a manager cannot use, hence
             // 23.
             l.package2 = QStringLiteral("Null");
         },
         23},
        {"unknown kind", "V2.3.0_r4120", "0x23", "null", none, 22},
    };
    for (const CompatCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because `edit` changes it.
        LsmData lsm = dualTransmitterPackage();
        c.edit(lsm);
        // The unit's code may equal the package's code but not exceed it: 24 against 23 gives 20,
        // while 23 against 23 goes on to the version. An unreadable code counts as 0, which works
        // in both directions: a unit with "0x0A" passes even a package of 0, but a package with
        // "0x" refuses a unit of 1. The model name is the same in all rows, so it does not account
        // for the differing results.
        EXPECT_EQ(compatibilityCheck(QLatin1String(c.version), QLatin1String(c.compatibility),
                                     QLatin1String(c.deviceType), QStringLiteral("QEX1000-T"), lsm),
                  c.result);
    }
}

TEST(upgrade_compatibility, numbersAfterTheirPrefix)
{
    // The digits behind "0x" are read as decimal, so "0x23" is 23 and not 35. Text in front of
    // "0x" is skipped, as "ab0x07" shows, and a line end behind the digits is allowed. A letter,
    // blank or sign among the digits makes the whole number 0 instead of ending it early, so "0x2
    // 3" does not give 2.
    const std::pair<const char *, int> cases[] = {
        {"0x23", 23}, {"0x23\n", 23}, {"0x23\r\n", 23}, {"0x02", 2}, {"0x0A", 0}, {"0x", 0},
        {"23", 0},    {"", 0},        {"0x2 3", 0},     {"0x-1", 0}, {"ab0x07", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compatibilityNumber(QLatin1String(c.first)), c.second) << c.first;
}

} // namespace

namespace {

TEST(upgrade_destination, pathAndNameFromThePackageName)
{
    struct Case {
        const char *fileName;
        const char *templatePath;
        int boardClass;
        // Size of the caller's buffer, which the finished path has to fit, terminator included.
        // The last row is refused because its long name does not fit into 64.
        size_t size;
        int result;
        const char *path;  // the template unchanged when refused
        const char *name;
    };
    // A receiver name is used from its "V" up to the extension: V1.3.1_r1234 replaces
    // VX.X.X_rXXXX, and a prefix like DECODER_ in the template stays. The extension comes from the
    // package, so ".vbu" replaces the template's ".run". For a transmitter nine characters are
    // skipped from the mark on: "_V2.4.0_r" is nine long, so 5000 remains and gives RELEASE_V5000,
    // and "_V1.2.3_r45" gives RELEASE_V45.
    const Case cases[] = {
        {"/mnt/usb/RX2_QEX_V1.3.1_r1234.run", "/usr/local/VX.X.X_rXXXX.run", 1, 128, 0,
         "/usr/local/V1.3.1_r1234.run", "V1.3.1_r1234"},
        {"RX_QEX_V1.3.1_r1234.vbu", "/usr/local/DECODER_VX.X.X_rXXXX.run", 1, 128, 0,
         "/usr/local/DECODER_V1.3.1_r1234.vbu", "DECODER_V1.3.1_r1234"},
        // A second "V" is the one taken.
        {"RX_V_V2.0.run", "/usr/local/VX.X.X_rXXXX.run", 1, 128, 0, "/usr/local/V2.0.run", "V2.0"},
        {"RX_VAL_3.0.run", "/usr/local/VX.X.X_rXXXX.run", 1, 128, 0, "/usr/local/VAL_3.0.run", "VAL_3.0"},
        // Transmitters: 9 characters after the (second) "_V".
        {"/mnt/usb/TX_QEX_V1_RELEASE_V2.4.0_r5000.run", "/usr/local/RELEASE_VX.X.X_rXXXX.run", 0, 64, 0,
         "/usr/local/RELEASE_V5000.run", "RELEASE_V5000"},
        {"/mnt/usb/TX_QEX_V1.2.3_r45.run", "/usr/local/RELEASE_VX.X.X_rXXXX.run", 0, 64, 0,
         "/usr/local/RELEASE_V45.run", "RELEASE_V45"},
        {"/mnt/usb/TX_QEX_V2.4.0_r5000.run", "/usr/local/RELEASE_VX.X.X_rXXXX.run", 0, 64, 0,
         "/usr/local/RELEASE_V5000.run", "RELEASE_V5000"},
        // Refused: no mark, a mark too near the end, a "/" in the text, no
        // slot in the template, an unknown class, a result too long.
        {"/mnt/usb/tx-package.run", "/usr/local/RELEASE_VX.X.X_rXXXX.run", 0, 64, 14,
         "/usr/local/RELEASE_VX.X.X_rXXXX.run", nullptr},
        {"TX_V12.run", "/usr/local/RELEASE_VX.X.X_rXXXX.run", 0, 64, 14, "/usr/local/RELEASE_VX.X.X_rXXXX.run",
         nullptr},
        {"TX_V1", "/usr/local/RELEASE_VX.X.X_rXXXX.run", 0, 64, 14, "/usr/local/RELEASE_VX.X.X_rXXXX.run", nullptr},
        {"/Vendor/pkg.run", "/usr/local/VX.X.X_rXXXX.run", 1, 128, 14, "/usr/local/VX.X.X_rXXXX.run", nullptr},
        {"rx.run", "/usr/local/VX.X.X_rXXXX.run", 1, 128, 14, "/usr/local/VX.X.X_rXXXX.run", nullptr},
        {"RX_V1.run", "/usr/local/package.run", 1, 128, 14, "/usr/local/package.run", nullptr},
        {"RX_V1.run", "/usr/local/VX.X.X_rXXXX.run", 2, 128, 14, "/usr/local/VX.X.X_rXXXX.run", nullptr},
        {"RX_V1234567890123456789012345678901234567890123456789.run", "/usr/local/VX.X.X_rXXXX.run", 1, 64, 14,
         "/usr/local/VX.X.X_rXXXX.run", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName);
        // Has exactly as many bytes as the limit passed below, so the limit and the real buffer
        // end agree.
        std::vector<char> path(c.size, '\0');
        std::snprintf(path.data(), path.size(), "%s", c.templatePath);
        // The path is template and result in one and is rewritten in place, so a caller has to
        // copy the template in again before the next package. After a refusal with 14 it still
        // holds the template.
        EXPECT_EQ(UpdateDestFilePath(c.fileName, path.data(), path.size(), c.boardClass), c.result);
        EXPECT_STREQ(path.data(), c.path);
        // Refused rows have no name to check.
        if (!c.name)
            continue;
        char name[64];
        // Works on the path just built, so the name is the one the template and the package
        // produced together, without folder and extension.
        EXPECT_EQ(GetDestFileName(path.data(), name, sizeof name), 0);
        EXPECT_STREQ(name, c.name);
    }

    char name[16] = "unchanged";
    EXPECT_EQ(GetDestFileName("TX_QEX_V2.run", name, sizeof name), 0);
    EXPECT_STREQ(name, "TX_QEX_V2");
    // The ".run" in the folder's name must not be taken for the extension; the part behind the
    // last slash decides.
    EXPECT_EQ(GetDestFileName("/a.run/b.vbu", name, sizeof name), 0);
    EXPECT_STREQ(name, "b");
    // Another extension is refused, although a name could be cut out of it.
    EXPECT_EQ(GetDestFileName("/a.run/b.tar", name, sizeof name), 14);
    // A name that does not fit into the 16 bytes is refused as well, not returned in a shortened
    // form that would name a different file.
    EXPECT_EQ(GetDestFileName("/usr/local/a-name-longer-than-sixteen.run", name, sizeof name), 14);
}

} // namespace
