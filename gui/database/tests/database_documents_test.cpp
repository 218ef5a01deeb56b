// How many documents each step after the start builds beside the one the
// front end holds. A document's nodes are allocated with operator new, one
// object each, so this binary counts what new holds: a step that builds a
// second document beside the held one raises it by a whole document, a step
// that lets the held one go first does not.
#include "configuration_export.h"
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_pull.h"
#include "database_serializer.h"
#include "database_test_support.h"

#include "isolation.h"

#include <QCryptographicHash>
#include <QFile>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<long long> held{0};
std::atomic<long long> highest{0};

void counted(long long change)
{
    const long long now = held.fetch_add(change, std::memory_order_relaxed) + change;
    long long top = highest.load(std::memory_order_relaxed);
    while (now > top && !highest.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
    }
}

} // namespace

void *operator new(std::size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    if (counting.load(std::memory_order_relaxed))
        counted(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void operator delete(void *p) noexcept
{
    if (p && counting.load(std::memory_order_relaxed))
        counted(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    operator delete(p);
}

using namespace vostdb;
using namespace dbtest;

namespace {

// How far above where it started what new holds rose while `step` ran.
long long rise(const std::function<void()> &step)
{
    held = 0;
    highest = 0;
    counting = true;
    step();
    counting = false;
    return highest;
}

// A copy as another writer leaves it: attributes in another order than the
// serialiser's and no indentation, so that no save of this process wrote
// these bytes. `name` is written as it is: a byte not UTF-8 makes a copy
// read as Latin-1, with a repair.
QByteArray otherWritersCopy(const QByteArray &name)
{
    QByteArray copy = "<Data><Connections>";
    for (int i = 0; i < 4000; ++i)
        copy += "<Connection Port=\"3389\" Name=\"" + name + QByteArray::number(i)
                + "\" Connection_type=\"Shared\" Address=\"10.0.0.1\"/>";
    return copy + "</Connections><Users><User User_Name=\"admin\" Password=\"admin\"/></Users></Data>";
}

void laySound(const QString &copy, const QString &checksum, const QByteArray &bytes)
{
    putFile(copy, bytes);
    putFile(checksum, QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '\n');
}

class database_documents : public testing::Test {
protected:
    void SetUp() override
    {
        vosttest::mountTmpfs("/mnt");
        vosttest::mountTmpfs("/mnt/perm");
        vosttest::mountTmpfs("/mnt/usb");
        vosttest::mountTmpfs("/usr/local");
    }

public:
    // Copy A and copy B laid sound and loaded with check, as at a start.
    void start(const QByteArray &a, const QByteArray &b)
    {
        files = DatabaseFiles(host());
        laySound(copyAPath, checksumAPath, a);
        laySound(copyBPath, checksumBPath, b);
        files.dbFileName = files.currentFileCheck();
        files.loadDatabaseFile();
        ASSERT_EQ(files.dbFileName, copyAPath);
    }

    QString firstName() const
    {
        return files.dbDocument.documentElement()
            .firstChildElement(QStringLiteral("Connections"))
            .firstChildElement()
            .attribute(QStringLiteral("Name"));
    }

    static DatabaseHost host()
    {
        return DatabaseHost{[] { return false; }, [](const QString &title, const QString &text) {
                                ADD_FAILURE() << "message " << title.toStdString() << ": " << text.toStdString();
                            }};
    }

    DatabaseFiles files{host()};
};

ExportActions quietStick()
{
    return stickExportActions([](const QString &title, const QString &text) {
        EXPECT_EQ(title, QStringLiteral("Information")) << text.toStdString();
    });
}

// A document of these copies costs megabytes; what a step needs beside it
// (a parser's state, a few nodes) costs kilobytes.
TEST_F(database_documents, noStepAfterTheStartBuildsASecondDocumentBesideTheHeldOne)
{
    const QByteArray copy = otherWritersCopy("desk");
    long long document = 0;
    for (int round = 0; round < 2; ++round)
        document = rise([&copy] { EXPECT_TRUE(QDomDocument().setContent(copy)); });
    ASSERT_GT(document, 1000 * 1000);

    const struct {
        const char *step;
        QByteArray copyA; // copy B is copy A with a line feed more
        std::function<void(database_documents &)> before;
        std::function<bool(database_documents &)> run;
    } cases[] = {
        // The save's test of what it writes runs the parser without a document.
        {"a two-copy save", copy, [](database_documents &) {},
         [](database_documents &t) {
             t.files.dbDocument.documentElement().firstChildElement().firstChildElement().setAttribute("Port", "1");
             return t.files.saveBothCopies("test");
         }},
        // As the log-in does after a pull: the held document goes first.
        {"a reload of a copy another writer left", copy,
         [](database_documents &) { putFile(copyAPath, otherWritersCopy("pulled")); },
         [](database_documents &t) {
             t.files.loadDatabaseFile();
             return t.firstName() == QStringLiteral("pulled0");
         }},
        // What the reload took is known: the log-in's save parses nothing.
        {"the log-in's check, backup and save after a reload", copy,
         [](database_documents &t) {
             laySound(copyAPath, checksumAPath, otherWritersCopy("pulled"));
             t.files.loadDatabaseFile();
         },
         [](database_documents &t) {
             const QString path = t.files.currentFileCheck();
             t.files.backupDatabaseFile(path);
             return path == copyAPath && t.files.writeDatabaseCopy(path) && t.files.writeChecksumFile(path);
         }},
        {"the install of a pulled copy", copy,
         [](database_documents &) { laySound(pulledCopyPath, pulledChecksumPath, otherWritersCopy("pulled")); },
         [](database_documents &t) { return installPulledCopy(t.files) && t.firstName() == QStringLiteral("pulled0"); }},
        // After an automatic log-on nothing has saved the copy since the start.
        {"the export of a copy no save has written", copy, [](database_documents &) {},
         [](database_documents &t) {
             exportConfiguration(t.files, quietStick());
             return QFile::exists(QStringLiteral("/mnt/usb/unit.vcfg")) && t.firstName() == QStringLiteral("desk0");
         }},
        // Read as Latin-1: its backup is written from a document.
        {"the backup of a copy read with a repair", otherWritersCopy("d\xE9sk"), [](database_documents &) {},
         [](database_documents &t) {
             t.files.backupDatabaseFile(copyAPath);
             return t.firstName() == QStringLiteral("d\u00e9sk0");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        SetUp();
        start(c.copyA, c.copyA + '\n');
        c.before(*this);
        bool done = false;
        const long long step = rise([&] { done = c.run(*this); });
        EXPECT_TRUE(done);
        EXPECT_LT(step, document / 2) << "one document costs " << document;
    }
}

// The log-on's load, and the one after a pull, keep the held document when
// the copy holds what it is; they read again a copy that another writer
// changed, and drop an edit that no save wrote.
TEST_F(database_documents, aLoadKeepsTheHeldDocumentOnlyWhileTheCopyHoldsIt)
{
    const QByteArray copy = otherWritersCopy("desk");
    const auto port = [](database_documents &t) {
        return t.files.dbDocument.documentElement().firstChildElement().firstChildElement().attribute("Port");
    };
    const auto setPort = [](database_documents &t, const char *value) {
        t.files.dbDocument.documentElement().firstChildElement().firstChildElement().setAttribute("Port", value);
    };
    const struct {
        const char *step;
        std::function<bool(database_documents &)> before; // then the load
        bool kept;
        std::function<bool(database_documents &)> after;
    } cases[] = {
        {"a log-on after a save", [&](database_documents &t) {
             setPort(t, "1");
             return t.files.saveBothCopies("test");
         }, true, [&](database_documents &t) { return port(t) == "1"; }},
        {"a log-on after a main-window save", [&](database_documents &t) {
             t.files.dbFileName = t.files.currentFileCheck();
             t.files.backupDatabaseFile(t.files.dbFileName);
             setPort(t, "2");
             return t.files.saveDatabaseFile();
         }, true, [&](database_documents &t) { return port(t) == "2"; }},
        {"the check and load after a pull", [](database_documents &t) {
             laySound(pulledCopyPath, pulledChecksumPath, otherWritersCopy("pulled"));
             if (!installPulledCopy(t.files))
                 return false;
             t.files.dbFileName = t.files.currentFileCheck();
             return true;
         }, true, [](database_documents &t) { return t.firstName() == QStringLiteral("pulled0"); }},
        {"a log-on after an edit no save wrote", [&](database_documents &t) {
             setPort(t, "3");
             return true;
         }, false, [&](database_documents &t) { return port(t) == "3389"; }},
        {"a log-on after another writer's copy", [](database_documents &) {
             putFile(copyAPath, otherWritersCopy("other"));
             return true;
         }, false, [](database_documents &t) { return t.firstName() == QStringLiteral("other0"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        SetUp();
        start(copy, copy);
        ASSERT_TRUE(c.before(*this));
        const QDomDocument held = files.dbDocument;
        files.loadDatabaseFile();
        EXPECT_EQ(files.dbDocument == held, c.kept);
        EXPECT_TRUE(c.after(*this));
    }
}

// The backup gets what the load took: a copy read with a repair is written
// as its serialisation, which reads back without one.
TEST_F(database_documents, aCopyReadWithARepairReachesTheBackupAsTheLoadTookIt)
{
    const QByteArray latin1 = otherWritersCopy("d\xE9sk");
    start(latin1, latin1 + '\n');
    ASSERT_EQ(firstName(), QStringLiteral("d\u00e9sk0"));
    const QString path = files.currentFileCheck();
    files.backupDatabaseFile(path);
    const CopyRead backup = readCopy(copyBPath);
    ASSERT_TRUE(backup.parsed());
    EXPECT_TRUE(backup.repairs.isEmpty()) << backup.repairs.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(fileBytes(copyBPath), serializeDatabase(files.dbDocument));
    EXPECT_TRUE(bothCopiesAreSound());
}

} // namespace
