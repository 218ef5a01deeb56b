// Pushing the manager's database to a receiver, against simulated units.
// These tests write the manager's own database: CTest gives them the
// manager's database as a resource of their own (CMakeLists.txt), so they
// take turns with nothing else that writes it.
#include "database_files.h"
#include "database_push.h"
#include "gui/database/tests/largest_database.h"
#include "remote_progress.h"
#include "result_codes.h"
#include "sim_units.h"

#include <QDir>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using uctest::asManager;
using uctest::CLAIMING_MAC;
using uctest::fileOnUnit;
using uctest::onUnit;
using uctest::readLocal;
using uctest::SyncCall;
using uctest::syncCalls;
using uctest::writeLocal;

namespace {

// The manager's own database, as the database layer writes it.
void writeManagerDatabase()
{
    vostdb::DatabaseFiles files(vostdb::DatabaseHost{[] { return true; }, [](const QString &, const QString &) {}});
    files.createDefaultDatabase();
    ASSERT_FALSE(readLocal("/mnt/perm/VostDataA.xml").empty());
    ASSERT_FALSE(readLocal("/mnt/perm/checksumA").empty());
}

TEST(unitcontrol_Operations, ManagingAReceiverReplacesItsDatabaseWithTheManagersCopyA)
{
    writeManagerDatabase();
    onUnit(uctest::OP_DB, "mkdir -p /usr/local/gui_files && cd /usr/local/gui_files && "
                          "echo old > VostDataA.xml && echo old > checksumA && echo old > VostDataB.xml && "
                          "echo old > checksumB && echo old > /mnt/perm/VostDataB.xml && echo old > /mnt/perm/checksumB");

    ASSERT_EQ(manageUnit(uctest::OP_DB, "RX", asManager()), REMOTE_OK);
    EXPECT_EQ(remoteProgressStep(), 14);
    EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/VostDataA.xml"), readLocal("/mnt/perm/VostDataA.xml"));
    EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/checksumA"), readLocal("/mnt/perm/checksumA"));
    EXPECT_EQ(onUnit(uctest::OP_DB, "ls /mnt/perm /usr/local/gui_files; ls /tmp | grep noErrorCode"),
              "/mnt/perm:\nVostDataA.xml\nchecksumA\n\n/usr/local/gui_files:\nnoErrorCode.txt\n");

    // A copy that cannot be sent leaves the receiver's database as it was.
    const std::string received = fileOnUnit(uctest::OP_DB, "/mnt/perm/VostDataA.xml");
    writeLocal("/mnt/perm/VostDataA.xml", "<Data/>\n");
    std::remove("/mnt/perm/checksumA");
    EXPECT_EQ(pushDB(uctest::OP_DB, "RX", asManager()), REMOTE_TRANSFER_FAILED);
    EXPECT_EQ(remoteProgressStep(), 14);
    EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/VostDataA.xml"), received);
    EXPECT_EQ(onUnit(uctest::OP_DB, "ls /mnt/perm"), "VostDataA.xml\nchecksumA\n");
}

// The sent copy A and checksum reach the receiver's medium while its old
// copy A is still in place, and the folder's entries after the renames: a
// power cut at any point leaves it the old copy or the manager's.
TEST(unitcontrol_Operations, APushedDatabaseIsFlushedBeforeItsRenameAndItsFolderAfter)
{
    writeManagerDatabase();
    const std::string copyA = readLocal("/mnt/perm/VostDataA.xml");
    const std::string checksum = readLocal("/mnt/perm/checksumA");
    onUnit(uctest::OP_DB, "rm -rf /tmp/syncs && mkdir -p /usr/local/gui_files && "
                          "echo old > /mnt/perm/VostDataA.xml && echo old > /mnt/perm/checksumA");

    ASSERT_EQ(pushDB(uctest::OP_DB, "RX", asManager()), REMOTE_OK);
    EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/VostDataA.xml"), copyA);
    EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/checksumA"), checksum);

    // A sync flushes what it is given, or everything when it is given nothing.
    auto flushes = [](const SyncCall &call, const std::string &what) {
        std::istringstream args(call.args);
        for (std::string arg; args >> arg;) {
            if (arg == what)
                return true;
        }
        return call.args.empty();
    };
    auto holds = [](const SyncCall &call, const std::string &name, const std::string &bytes) {
        const auto file = call.files.find(name);
        return file != call.files.end() && file->second == bytes;
    };
    const std::vector<SyncCall> calls = syncCalls(uctest::OP_DB);
    std::string seen;
    size_t sentFlushed = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        const SyncCall &call = calls[i];
        seen += "sync " + call.args + ":";
        for (const auto &[name, bytes] : call.files) {
            const bool sent = bytes == copyA || bytes == checksum;
            seen += " " + name + (sent ? "(new)" : bytes == "old\n" ? "(old)" : "(other)");
        }
        seen += "\n";
        if (sentFlushed == calls.size() && holds(call, "VostDataA.xml.new", copyA) &&
            holds(call, "checksumA.new", checksum) && holds(call, "VostDataA.xml", "old\n") &&
            flushes(call, "/mnt/perm/VostDataA.xml.new") && flushes(call, "/mnt/perm/checksumA.new"))
            sentFlushed = i;
    }
    ASSERT_LT(sentFlushed, calls.size()) << "the sent files were not flushed before the renames:\n" << seen;
    bool folderFlushed = false;
    for (size_t i = sentFlushed + 1; i < calls.size(); ++i) {
        const SyncCall &call = calls[i];
        const bool renamed = holds(call, "VostDataA.xml", copyA) && holds(call, "checksumA", checksum) &&
                             !call.files.count("VostDataA.xml.new") && !call.files.count("checksumA.new");
        folderFlushed = folderFlushed || (renamed && flushes(call, "/mnt/perm"));
    }
    EXPECT_TRUE(folderFlushed) << "the folder was not flushed after the renames:\n" << seen;
}

// A receiver whose copies are a save apart, cut off by a power cut at its
// first or second rename of a push: its next start loads the pushed database
// or its own, never copy B, and keeps none of the push's files. The start's
// check runs here, on the files the cut left on the receiver.
TEST(unitcontrol_Operations, APushCutAtAReceiversRenameLeavesItsNextStartThePushedOrItsOwnDatabase)
{
    auto copyNamed = [](const std::string &name) {
        return "<Data>\n <Connections>\n  <Connection Name=\"" + name +
               "\"/>\n </Connections>\n <Users/>\n <Unit_Settings>\n  <Power_Mode PowerMode=\"Manual\"/>\n"
               " </Unit_Settings>\n</Data>\n";
    };
    const struct {
        int renamesMade;
        const char *left; // the receiver's files after the cut
        bool loadsPushed;
    } cases[] = {
        {0, "VostDataA.xml VostDataA.xml.new VostDataB.xml checksumA checksumA.new checksumB ", false},
        {1, "VostDataA.xml VostDataB.xml checksumA checksumA.new checksumB ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.renamesMade) + " renames made");
        // The start's check below runs on this manager's own copies.
        writeManagerDatabase();
        const std::string pushed = readLocal("/mnt/perm/VostDataA.xml");
        const std::string pushedChecksum = readLocal("/mnt/perm/checksumA");
        onUnit(uctest::OP_DB, "rm -rf /mnt/perm/* /tmp/mv_calls && cd /mnt/perm && "
                              "printf '%s' '" + copyNamed("own") + "' > VostDataA.xml && "
                              "printf '%s' '" + copyNamed("older") + "' > VostDataB.xml && "
                              "md5sum < VostDataA.xml | cut -d' ' -f1 > checksumA && "
                              "md5sum < VostDataB.xml | cut -d' ' -f1 > checksumB && "
                              "echo " + std::to_string(c.renamesMade) + " > /tmp/mv_cut");
        const std::string ownChecksum = fileOnUnit(uctest::OP_DB, "/mnt/perm/checksumA");

        EXPECT_EQ(pushDB(uctest::OP_DB, "RX", asManager()), REMOTE_COMMAND_FAILED);
        const std::string names = onUnit(uctest::OP_DB, "rm /tmp/mv_cut && LC_ALL=C ls /mnt/perm | tr '\\n' ' '");
        ASSERT_EQ(names, c.left);

        // The receiver's next start, on its files.
        for (const char *name : {"VostDataA.xml", "VostDataB.xml", "checksumA", "checksumB"})
            std::remove((std::string("/mnt/perm/") + name).c_str());
        std::istringstream left(names);
        for (std::string name; left >> name;)
            writeLocal("/mnt/perm/" + name, fileOnUnit(uctest::OP_DB, "/mnt/perm/" + name));
        vostdb::DatabaseFiles start(
            vostdb::DatabaseHost{[] { return false; }, [](const QString &, const QString &) {}});
        EXPECT_EQ(start.currentFileCheck(), vostdb::copyAPath);
        EXPECT_EQ(readLocal("/mnt/perm/VostDataA.xml"), c.loadsPushed ? pushed : copyNamed("own"));
        EXPECT_EQ(readLocal("/mnt/perm/checksumA"), c.loadsPushed ? pushedChecksum : ownChecksum);
        // Beside the four copy files, only this manager's known hosts.
        QStringList kept = QDir(QStringLiteral("/mnt/perm")).entryList(QDir::Files | QDir::Hidden);
        kept.sort();
        EXPECT_EQ(kept.join(' ').toStdString(), "VostDataA.xml VostDataB.xml checksumA checksumB known_hosts");
    }
}

TEST(unitcontrol_Operations, TheLargestDatabaseIsPushedWhole)
{
    vostdb::DatabaseFiles files(vostdb::DatabaseHost{[] { return true; }, [](const QString &, const QString &) {}});
    files.dbDocument = dbtest::largestDatabase();
    ASSERT_TRUE(files.saveBothCopies("test"));

    ASSERT_EQ(manageUnit(uctest::OP_DB, "RX", asManager()), REMOTE_OK);
    // Compared by digest: a command's output is read only so far.
    const std::string checksum = readLocal("/mnt/perm/checksumA");
    EXPECT_EQ(onUnit(uctest::OP_DB, "md5sum < /mnt/perm/VostDataA.xml | cut -d' ' -f1"), checksum);
    EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/checksumA"), checksum);
}

// Both ways a manager puts its database on a receiver check first whose the
// receiver is: another manager's keeps its database, its checksum and its
// front end; its own manager, or any manager while it is not managed, may.
TEST(unitcontrol_Operations, DatabasePushAndManageLeaveAnotherManagersReceiverAlone)
{
    writeManagerDatabase();
    const std::string own = fileOnUnit(uctest::OP_DB, "/usr/local/discovery");
    const std::string snapshot = "ls -l --time-style=full-iso /mnt/perm; cat /mnt/perm/*; ls /tmp | grep -c noErrorCode";
    struct Case {
        const char *what;
        int (*operation)(const char *, const char *, const PermissionInputs &);
    };
    const Case cases[] = {{"pushDB", pushDB}, {"manageUnit", manageUnit}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The receiver that answers at the address belongs to another manager.
        onUnit(uctest::OP_DB, "printf 'MGR=2:56:53:0:0:99\\nSTaTE=Managed\\nDEBUG=OFF\\n' > /usr/local/discovery && "
                              "echo theirs > /mnt/perm/VostDataA.xml && echo theirs > /mnt/perm/checksumA && "
                              "rm -f /tmp/noErrorCode.txt");
        const std::string before = onUnit(uctest::OP_DB, snapshot);

        EXPECT_EQ(c.operation(uctest::OP_DB, "RX", asManager()), REMOTE_PERMISSION_REFUSED);
        EXPECT_EQ(remoteProgressStep(), 14);
        EXPECT_EQ(onUnit(uctest::OP_DB, snapshot), before);

        // Its own manager may.
        EXPECT_EQ(c.operation(uctest::OP_DB, "RX", asManager(CLAIMING_MAC)), REMOTE_OK);
        EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/VostDataA.xml"), readLocal("/mnt/perm/VostDataA.xml"));

        // A unit that a stranger's request named but nobody manages is taken.
        onUnit(uctest::OP_DB, "printf 'MGR=2:56:53:0:0:99\\nSTaTE=Configured\\nDEBUG=OFF\\n' > /usr/local/discovery && "
                              "echo theirs > /mnt/perm/VostDataA.xml");
        EXPECT_EQ(c.operation(uctest::OP_DB, "RX", asManager()), REMOTE_OK);
        EXPECT_EQ(fileOnUnit(uctest::OP_DB, "/mnt/perm/VostDataA.xml"), readLocal("/mnt/perm/VostDataA.xml"));
    }
    onUnit(uctest::OP_DB, "printf '%s' '" + own + "' > /usr/local/discovery");
}

TEST(unitcontrol_Operations, DatabasePushOnlyForReceivers)
{
    struct Case {
        int (*operation)(const char *, const char *);
        const char *address;
        const char *kind;
        int result;
        int step;
    };
    auto pushAsManager = [](const char *address, const char *kind) { return pushDB(address, kind, asManager()); };
    auto manageAsManager = [](const char *address, const char *kind) {
        return manageUnit(address, kind, asManager());
    };
    const Case cases[] = {
        {pushAsManager, uctest::ABSENT, "TX", REMOTE_OK, 14},
        {manageAsManager, uctest::ABSENT, "TX", REMOTE_OK, 1},
        {pushAsManager, uctest::ABSENT, "RX", REMOTE_NO_SOCKET, 14},
        {manageAsManager, uctest::ABSENT, "RX", REMOTE_NO_SOCKET, 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(c.operation(c.address, c.kind), c.result);
        EXPECT_EQ(remoteProgressStep(), c.step);
    }
}

} // namespace
