// The pull of a managed receiver's database from its manager, run inside a
// simulated receiver against a simulated manager's real SSH server.
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_pull.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "io_faults.h"
#include "largest_database.h"
#include "result_codes.h"
#include "ssh_command.h"
#include "ssh_scp.h"
#include "ssh_session.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vostdb;
using namespace dbtest;

namespace {

// Addresses of the units of the CTest fixture (CMakeLists.txt).
constexpr const char *MANAGER = "198.18.0.50";
constexpr const char *NOBODY = "198.18.0.59";

// A logged-in session to the manager, for laying its files.
class Manager {
public:
    Manager()
    {
        EXPECT_EQ(SSHInit(), 0);
        sock = SSHGetSocket(MANAGER);
        session = SSHCreateSession();
        ok = sock >= 0 && session && SSHConnect(session, sock, MANAGER, "root", "password") == 0;
        EXPECT_TRUE(ok);
    }
    ~Manager()
    {
        if (ok)
            SSHDisconnect(session, sock);
    }

    void put(const QString &path, const QByteArray &bytes)
    {
        const QString local = QStringLiteral("/tmp/pull-test-upload");
        putFile(local, bytes);
        ASSERT_EQ(SSHSCPSend(session, sock, QFile::encodeName(local).constData(), QFile::encodeName(path).constData()),
                  REMOTE_OK);
        QFile::remove(local);
    }
    void run(const char *command)
    {
        char output[SSH_OUTPUT_BUFFER_SIZE];
        ASSERT_EQ(SSHExecCommand(session, sock, command, output), REMOTE_OK);
    }
    // A sound copy A and checksum A on the manager.
    void layDatabase(const QByteArray &copy)
    {
        put(copyAPath, copy);
        put(checksumAPath, md5Line(copy));
    }

    static QByteArray md5Line(const QByteArray &bytes)
    {
        const QString scratch = QStringLiteral("/tmp/pull-test-md5");
        putFile(scratch, bytes);
        const QByteArray line = DatabaseFiles::md5OfFile(scratch).toLatin1() + '\n';
        QFile::remove(scratch);
        return line;
    }

private:
    LIBSSH2_SESSION *session = nullptr;
    int sock = -1;
    bool ok = false;
};

const QByteArray managerCopy = databaseNamed(QStringLiteral("from the manager"));
const QByteArray localCopy = databaseNamed(QStringLiteral("local"));
const QByteArray backupCopy = databaseNamed(QStringLiteral("backup"));

class database_pull : public testing::Test {
protected:
    void SetUp() override
    {
        for (const QString &f : {copyAPath, copyBPath, checksumAPath, checksumBPath, managerAddressPath})
            QFile::remove(f);
        putFile(managerAddressPath, QByteArray("MGR_IP=") + MANAGER + "\n");
        putFile(copyAPath, localCopy);
        putFile(checksumAPath, Manager::md5Line(localCopy));
        putFile(copyBPath, backupCopy);
        putFile(checksumBPath, Manager::md5Line(backupCopy));
        // The front end holds the local copy as it pulls.
        files.dbFileName = copyAPath;
        files.loadDatabaseFile();
    }

    // The connection name of the database the front end holds.
    QString heldName() const
    {
        return files.dbDocument.documentElement()
            .firstChildElement(QStringLiteral("Connections"))
            .firstChildElement()
            .attribute(QStringLiteral("Name"));
    }

    DatabaseFiles files{DatabaseHost{[] { return false; }, [](const QString &, const QString &) {}}};

    static ino_t inode(const QString &path)
    {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    }

    // Local files as they stood, for "nothing was written".
    QList<QPair<ino_t, QByteArray>> snapshot()
    {
        QList<QPair<ino_t, QByteArray>> s;
        for (const QString &f : {copyAPath, checksumAPath, copyBPath, checksumBPath})
            s << qMakePair(inode(f), fileBytes(f));
        return s;
    }

    void expectNoLeftovers()
    {
        const QStringList left = QDir(QStringLiteral("/mnt/perm")).entryList(QDir::Files);
        for (const QString &name : left)
            EXPECT_TRUE(name == "VostDataA.xml" || name == "VostDataB.xml" || name == "checksumA"
                        || name == "checksumB" || name == "known_hosts")
                << name.toStdString();
    }
};

TEST_F(database_pull, equalChecksumsWriteNothing)
{
    Manager manager;
    manager.layDatabase(localCopy);
    const auto before = snapshot();
    EXPECT_EQ(pullDatabase(files), REMOTE_OK);
    EXPECT_EQ(snapshot(), before);
    expectNoLeftovers();
}

TEST_F(database_pull, differentChecksumsFetchCopyAAndItsChecksumAndLeaveCopyBAlone)
{
    struct Case {
        const char *behaviour;
        bool removeChecksum;
        QByteArray localChecksum; // empty: the local copy's own, which differs
    };
    const Case cases[] = {
        {"a different checksum", false, {}},
        {"an empty first line, which once passed for any checksum", false, QByteArray("\n")},
        {"a checksum cut short", false, QByteArray("0123456789abcdef\n")},
        {"no local checksum file", true, {}},
    };
    Manager manager;
    manager.layDatabase(managerCopy);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        SetUp();
        if (c.removeChecksum)
            QFile::remove(checksumAPath);
        else if (!c.localChecksum.isEmpty())
            putFile(checksumAPath, c.localChecksum);
        const auto backup = snapshot().mid(2);

        EXPECT_EQ(pullDatabase(files), REMOTE_OK);
        EXPECT_EQ(fileBytes(copyAPath), managerCopy);
        EXPECT_EQ(fileBytes(checksumAPath), Manager::md5Line(managerCopy));
        EXPECT_EQ(heldName(), QStringLiteral("from the manager"));
        EXPECT_EQ(snapshot().mid(2), backup);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(copyAPath).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        expectNoLeftovers();

        // Both copies stay sound: the next check takes copy A as it is.
        DatabaseFiles next(DatabaseHost{[] { return false; }, [](const QString &, const QString &) {}});
        EXPECT_EQ(next.currentFileCheck(), copyAPath);
        EXPECT_EQ(fileBytes(copyAPath), managerCopy);
    }
}

// "012" once went to ping as octal 10 and to SSH not at all.
TEST_F(database_pull, aManagerAddressWithLeadingZerosIsReadAsDecimal)
{
    Manager manager;
    manager.layDatabase(managerCopy);
    putFile(managerAddressPath, "MGR_IP=198.18.0.050\n");
    EXPECT_EQ(pullDatabase(files), REMOTE_OK);
    EXPECT_EQ(fileBytes(copyAPath), managerCopy);
}

TEST_F(database_pull, failuresLeaveTheLocalFilesAsTheyWere)
{
    struct Case {
        const char *behaviour;
        QByteArray managerAddressFile; // null: no file
        const char *onManager;         // command run on the manager first
        int result;
    };
    const Case cases[] = {
        {"no manager address file", QByteArray(), nullptr, 1},
        {"no \"=\" in the address file", QByteArray("198.18.0.50\n"), nullptr, 1},
        {"two \"=\" in the address file", QByteArray("MGR_IP=198.18.0.50=x\n"), nullptr, 1},
        {"an empty address", QByteArray("MGR_IP=\n"), nullptr, 1},
        {"not an address", QByteArray("MGR_IP=198.18.0.50;touch /tmp/pwned\n"), nullptr, 1},
        {"an address out of range", QByteArray("MGR_IP=198.18.0.256\n"), nullptr, 1},
        {"a manager that does not answer", QByteArray("MGR_IP=") + NOBODY + "\n", nullptr, 1},
        {"a manager without a checksum file", QByteArray("MGR_IP=") + MANAGER + "\n", "rm -f /mnt/perm/checksumA", 19},
        {"a manager without copy A", QByteArray("MGR_IP=") + MANAGER + "\n", "rm -f /mnt/perm/VostDataA.xml", 9},
        {"a manager caught writing: copy and checksum disagree", QByteArray("MGR_IP=") + MANAGER + "\n",
         "echo ' <Users/>' >> /mnt/perm/VostDataA.xml", 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        SetUp();
        {
            Manager manager;
            manager.layDatabase(managerCopy);
            if (c.onManager)
                manager.run(c.onManager);
        }
        if (c.managerAddressFile.isNull())
            QFile::remove(managerAddressPath);
        else
            putFile(managerAddressPath, c.managerAddressFile);
        const auto before = snapshot();
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(pullDatabase(files), c.result);
        EXPECT_LT(timer.elapsed(), 10000);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(heldName(), QStringLiteral("local"));
        expectNoLeftovers();
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/pwned")));
}

// The manager's address comes from discovery datagrams: whatever answers as
// the manager can offer any copy with a checksum that matches it.
TEST_F(database_pull, aCopyTheLoadWouldRefuseIsNotInstalled)
{
    const QByteArray deep = "<Data>" + QByteArray("<a>").repeated(50000) + QByteArray("</a>").repeated(50000)
                            + "</Data>\n";
    const QByteArray wide = "<Data>\n" + QByteArray(" <RX Name=\"r\" IP_address=\"10.0.0.1\"/>\n").repeated(900000)
                            + "</Data>\n";
    ASSERT_GT(wide.size(), maxCopyBytes);
    const struct {
        const char *behaviour;
        QByteArray copy;
    } cases[] = {
        {"nested 50,000 deep", deep},
        {"33 MB of records", wide},
        {"more empty elements than allowed", "<Data>" + QByteArray("<a/>").repeated(int(maxCopyNodes)) + "</Data>\n"},
        // Every save would list its attributes for minutes.
        {"40,000 attributes on one element", copyWithWideElement(40000)},
        {"199,997 attributes on one element", copyWithWideElement(199997)},
        {"a root without children", "<Data/>\n"},
        {"not XML", "<Data><Users></Data>\n"},
        // 5.2 MB as read, 31 MB as every save would write it.
        {"a '\"' in a value, six bytes each once written",
         "<Data><a v='" + QByteArray(5 * 1024 * 1024, '"') + "'/></Data>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        SetUp();
        {
            Manager manager;
            manager.layDatabase(c.copy);
        }
        const auto before = snapshot();
        EXPECT_EQ(pullDatabase(files), REMOTE_TRANSFER_FAILED);
        EXPECT_EQ(snapshot(), before);
        // The front end's database, let go while the copy was read, is back.
        EXPECT_EQ(heldName(), QStringLiteral("local"));
        expectNoLeftovers();
    }
}

// A reference to a character XML does not allow is read as U+FFFD rather
// than refused: the pulled copy is installed as the manager wrote it, loads
// repaired, as the log-in after a pull loads it; the backup of the log-in's
// save and every later save write a copy that loads as it stands.
TEST_F(database_pull, aCopyWithAReferenceXmlDoesNotAllowIsPulledAndLoadsRepaired)
{
    const QByteArray copy = QByteArray(managerCopy).replace("from the manager", "desk&#xFFFF;&#xD800;");
    Manager manager;
    manager.layDatabase(copy);
    EXPECT_EQ(pullDatabase(files), REMOTE_OK);
    EXPECT_EQ(fileBytes(copyAPath), copy);
    files.loadDatabaseFile();
    EXPECT_EQ(heldName(), QStringLiteral("desk\ufffd\ufffd"));

    const QString path = files.currentFileCheck();
    files.backupDatabaseFile(path);
    const CopyRead backup = readCopy(copyBPath);
    EXPECT_TRUE(backup.parsed() && backup.repairs.isEmpty());
    EXPECT_EQ(fileBytes(copyBPath), serializeDatabase(files.dbDocument));
    ASSERT_TRUE(files.saveBothCopies("xmldata"));
    const CopyRead saved = readCopy(copyAPath);
    EXPECT_TRUE(saved.parsed() && saved.repairs.isEmpty());
}

// A pull killed in its transfer leaves the part of a file it had fetched
// beside the copies (up to a copy's 24 MiB each time): the next pull, or
// the next start's check, removes it.
TEST_F(database_pull, whatAPullKilledInItsTransferLeftIsGoneAfterTheNextPullOrStart)
{
    const struct {
        const char *behaviour;
        const char *transfer; // the partial file the pull is killed in
        std::function<void()> next;
    } cases[] = {
        {"the copy's transfer, then a pull", "VostDataA.xml.pull.part",
         [this] { EXPECT_EQ(pullDatabase(files), REMOTE_OK); }},
        {"the checksum's transfer, then a pull", "checksumA.pull.part",
         [this] { EXPECT_EQ(pullDatabase(files), REMOTE_OK); }},
        {"the copy's transfer, then a start", "VostDataA.xml.pull.part",
         [] {
             DatabaseFiles next(DatabaseHost{[] { return false; }, [](const QString &, const QString &) {}});
             EXPECT_EQ(next.currentFileCheck(), copyAPath);
         }},
        {"the checksum's transfer, then a start", "checksumA.pull.part",
         [] {
             DatabaseFiles next(DatabaseHost{[] { return false; }, [](const QString &, const QString &) {}});
             EXPECT_EQ(next.currentFileCheck(), copyAPath);
         }},
    };
    {
        Manager manager;
        manager.layDatabase(managerCopy);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        SetUp();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Killed once the part has all its bytes, before it is renamed.
            iofault::killOn(iofault::Call::Fsync, QString::fromLatin1(c.transfer));
            pullDatabase(files);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const QStringList parts =
            QDir(QStringLiteral("/mnt/perm")).entryList({QString::fromLatin1(c.transfer) + '*'}, QDir::Files);
        ASSERT_EQ(parts.size(), 1);

        c.next();
        expectNoLeftovers();
    }
}

TEST_F(database_pull, theLargestLegalDatabaseIsPulled)
{
    const QByteArray full = serializeDatabase(largestDatabase());
    Manager manager;
    manager.layDatabase(full);
    EXPECT_EQ(pullDatabase(files), REMOTE_OK);
    EXPECT_EQ(fileBytes(copyAPath), full);
    EXPECT_EQ(files.currentFileCheck(), copyAPath);
    files.loadDatabaseFile();
    EXPECT_TRUE(sameTree(largestDatabase(), files.dbDocument));
}

} // namespace
