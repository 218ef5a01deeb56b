// The save orders the front end follows, and what a save cut short leaves.
#include "atomic_file.h"
#include "configuration_export.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_files.h"
#include "database_pull.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "database_test_support.h"

#include "isolation.h"
#include "syslog_sink.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vostdb;
using namespace dbtest;

namespace {

QDomElement appendConnection(QDomDocument &document, const QString &name)
{
    QDomElement connection = document.createElement(QStringLiteral("Connection"));
    connection.setAttribute(QStringLiteral("Name"), name);
    document.documentElement().firstChildElement(QStringLiteral("Connections")).appendChild(connection);
    return connection;
}

void laySoundCopy(const QString &copy, const QString &checksum, const QByteArray &content)
{
    putFile(copy, content);
    putFile(checksum, md5sumLine(copy));
}

class database_save : public PermWorld {
protected:
    void SetUp() override
    {
        PermWorld::SetUp();
        renamed.clear();
        setFileStepHook(recordRenames);
    }
    void TearDown() override { setFileStepHook(nullptr); }
};

TEST_F(database_save, mainWindowSaveLeavesTheEditInTheLiveCopyAndThePreviousStateInTheBackup)
{
    const QByteArray before = databaseNamed(QStringLiteral("before"));
    laySoundCopy(copyAPath, checksumAPath, before);
    laySoundCopy(copyBPath, checksumBPath, databaseNamed(QStringLiteral("older")));
    DatabaseFiles db(host());
    db.dbFileName = db.currentFileCheck();
    db.loadDatabaseFile();

    db.dbFileName = db.currentFileCheck();
    db.backupDatabaseFile(db.dbFileName);
    appendConnection(db.dbDocument, QStringLiteral("added"));
    ASSERT_TRUE(db.saveDatabaseFile());

    EXPECT_EQ(renamed, (QStringList{copyBPath, checksumBPath, copyAPath, checksumAPath}));
    EXPECT_TRUE(sameTree(db.dbDocument, parseFile(copyAPath)));
    EXPECT_TRUE(sameTree(parse(before), parseFile(copyBPath)));
    EXPECT_TRUE(bothCopiesAreSound());

    renamed.clear();
    DatabaseFiles next(host());
    EXPECT_EQ(next.currentFileCheck(), copyAPath);
    EXPECT_TRUE(renamed.isEmpty()) << renamed.join(QLatin1Char(' ')).toStdString();
}

TEST_F(database_save, twoCopySaveWritesCopyBThenCopyAEachWithItsChecksum)
{
    laySoundCopy(copyAPath, checksumAPath, databaseNamed(QStringLiteral("before")));
    laySoundCopy(copyBPath, checksumBPath, databaseNamed(QStringLiteral("older")));
    DatabaseFiles db(host());
    db.dbFileName = db.currentFileCheck();
    db.loadDatabaseFile();
    appendConnection(db.dbDocument, QStringLiteral("added"));

    EXPECT_TRUE(db.saveBothCopies("xmldata"));

    EXPECT_EQ(renamed, (QStringList{copyBPath, checksumBPath, copyAPath, checksumAPath}));
    EXPECT_EQ(fileBytes(copyAPath), fileBytes(copyBPath));
    EXPECT_TRUE(sameTree(db.dbDocument, parseFile(copyBPath)));
    EXPECT_TRUE(bothCopiesAreSound());
}

// Waits, bounded, until the file's last change is a tick of the clock old:
// only then does its stamp prove it unchanged when taken again.
void waitUntilStampSettles(const QString &path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fileStamp(path).settled && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fileStamp(path).settled);
}

// Copy A alone is replaced only once copy B holds what copy A holds: a copy
// of it first when copy B is a save behind, nothing more when it is not.
// Copy B rewritten in place after the check (its stamp no longer proves it)
// is compared with copy A, which its stamp still proves: rewritten with the
// same bytes it is left alone, with one byte changed it is written again,
// though its checksum file holds copy A's digest.
TEST_F(database_save, aSaveOfCopyAAloneFirstMakesCopyBHoldWhatCopyAHolds)
{
    const QByteArray before = databaseNamed(QStringLiteral("before"));
    const struct {
        const char *name;
        QByteArray laid;      // copy B before the check
        QByteArray inPlace;   // written over copy B in place after it, when not empty
        bool rewritten;
    } cases[] = {
        {"copy B a save behind", databaseNamed(QStringLiteral("older")), {}, true},
        {"copy B the same", before, {}, false},
        {"copy B rewritten in place with the same bytes", before, before, false},
        {"copy B rewritten in place with one byte changed", before, QByteArray(before).replace("before", "befere"),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        laySoundCopy(copyAPath, checksumAPath, before);
        laySoundCopy(copyBPath, checksumBPath, c.laid);
        // As the check leaves them, so that it does not change them again.
        DatabaseFiles::setCopyPermissions();
        waitUntilStampSettles(copyAPath);
        DatabaseFiles db(host());
        db.dbFileName = db.currentFileCheck();
        db.loadDatabaseFile();
        if (!c.inPlace.isEmpty()) {
            QFile b(copyBPath);
            ASSERT_TRUE(b.open(QIODevice::ReadWrite));
            ASSERT_EQ(b.write(c.inPlace), c.inPlace.size());
        }
        appendConnection(db.dbDocument, QStringLiteral("added"));
        renamed.clear();

        ASSERT_TRUE(db.saveCopyA());

        const QStringList expected = c.rewritten ? QStringList{copyBPath, checksumBPath, copyAPath, checksumAPath}
                                                 : QStringList{copyAPath, checksumAPath};
        EXPECT_EQ(renamed, expected);
        EXPECT_EQ(fileBytes(copyBPath), before);
        EXPECT_TRUE(sameTree(db.dbDocument, parseFile(copyAPath)));
        EXPECT_TRUE(bothCopiesAreSound());
    }
}

// Why copy B is left as it is before copy A alone is saved, and which file
// stopped it being made copy A's twin: a support engineer reads both.
TEST_F(database_save, aSaveOfCopyAAloneSaysWhyCopyBIsLeftOrWhichFileOfItCouldNotBeWritten)
{
    const QByteArray before = databaseNamed(QStringLiteral("before"));
    const struct {
        const char *reason;
        std::function<void()> lay; // after the load, over copies a save apart
    } left[] = {
        {"checksum A cannot be read", [] { QFile::remove(checksumAPath); }},
        {"copy B is copy A's twin already", [&] { laySoundCopy(copyBPath, checksumBPath, before); }},
        {"copy A cannot be read",
         [] {
             QFile::remove(copyAPath);
             QDir().mkpath(copyAPath);
         }},
        {"copy A does not match checksum A", [] { putFile(copyAPath, databaseNamed(QStringLiteral("other"))); }},
    };
    auto loadOneSaveApart = [&](DatabaseFiles &db) {
        SetUp();
        laySoundCopy(copyAPath, checksumAPath, before);
        laySoundCopy(copyBPath, checksumBPath, databaseNamed(QStringLiteral("older")));
        db.dbFileName = db.currentFileCheck();
        db.loadDatabaseFile();
        appendConnection(db.dbDocument, QStringLiteral("added"));
    };
    {
        rdmtest::SyslogSink log;
        for (const auto &c : left) {
            SCOPED_TRACE(c.reason);
            DatabaseFiles db(host());
            loadOneSaveApart(db);
            c.lay();
            db.saveCopyA();
            const std::string said = std::string("MainWindow: Copy B left as it is before copy A is saved: ") + c.reason;
            EXPECT_TRUE(log.waitFor(said));
        }
    }
    // The sink's /dev goes again: later tests of this process need the real one.
    ::umount2("/dev", MNT_DETACH);

    for (const QString &blocked : {copyBPath, checksumBPath}) {
        SCOPED_TRACE(blocked.toStdString());
        DatabaseFiles db(host());
        loadOneSaveApart(db);
        QFile::remove(blocked);
        ASSERT_TRUE(QDir().mkpath(blocked + "/in-the-way"));

        testing::internal::CaptureStdout();
        EXPECT_FALSE(db.saveCopyA());
        const std::string out = testing::internal::GetCapturedStdout();

        const std::string said =
            "MainWindow: Copy B not made copy A's twin before copy A is saved: can not write " + blocked.toStdString();
        EXPECT_NE(out.find(said), std::string::npos) << out;
        EXPECT_EQ(fileBytes(copyAPath), before);
    }
}

// The save stops at the first copy it cannot write: copy A is not touched
// once copy B fails.
TEST_F(database_save, twoCopySaveNamesItsCallerWhenACopyCannotBeWritten)
{
    const struct {
        QString blocked;
        const char *said;
        QStringList renamed;
    } cases[] = {
        {copyBPath, "xmlinterface: Fail to write copy from A to B", {}},
        {copyAPath, "xmlinterface: Can not open file:/mnt/perm/VostDataA.xml for writing", {copyBPath, checksumBPath}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        SetUp();
        DatabaseFiles db(host());
        db.dbDocument = buildDefaultDatabase(false);
        ASSERT_TRUE(QDir().mkpath(c.blocked + "/in-the-way"));

        testing::internal::CaptureStdout();
        EXPECT_FALSE(db.saveBothCopies("xmlinterface"));
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_EQ(renamed, c.renamed);
    }
}

TEST_F(database_save, aDocumentWithoutRootIsNeverWrittenOverACopy)
{
    const QByteArray kept = databaseNamed(QStringLiteral("kept"));
    laySoundCopy(copyAPath, checksumAPath, kept);
    laySoundCopy(copyBPath, checksumBPath, kept);
    DatabaseFiles db(host());
    db.dbFileName = copyAPath;

    EXPECT_FALSE(db.saveBothCopies("xmldata"));
    EXPECT_FALSE(db.saveDatabaseFile());
    db.upgradeDatabaseSchema();

    EXPECT_TRUE(renamed.isEmpty());
    EXPECT_EQ(fileBytes(copyAPath), kept);
    EXPECT_EQ(fileBytes(copyBPath), kept);
}

// No save writes a copy that the next load would refuse, in any way the load
// refuses: before the first file is touched, the bytes about to be written
// pass the load's own test, and both copies stay as they were.
//  - A document can be written beyond the bounds: a '"' in an attribute
//    quoted with apostrophes is one byte as read and six ("&quot;") as
//    written. The load refuses such a copy; a document edited in memory is
//    caught by the save.
//  - A value holding U+FFFE or U+FFFF (a character XML does not allow; one
//    can reach the database from the settings file's auto-login user) is
//    within every bound, and the parse refuses it.
TEST_F(database_save, noSaveWritesACopyTheLoadWouldRefuse)
{
    const QByteArray kept = databaseNamed(QStringLiteral("kept"));
    QByteArray compact = kept;
    compact.replace("</Data>", "<a b='" + QByteArray(int(maxCopyBytes / 5), '"') + "'/></Data>");
    EXPECT_TRUE(parseCopy(compact).refusal.endsWith(QStringLiteral("bytes once written, more than 25165824")));
    QDomDocument beyond;
    ASSERT_TRUE(beyond.setContent(compact));
    ASSERT_FALSE(copyBoundsFault(serializeDatabase(beyond)).isEmpty());

    auto withValue = [](QChar c) {
        QDomDocument document = buildDefaultDatabase(false);
        appendConnection(document, QStringLiteral("desk ") + c);
        return document;
    };

    const struct {
        const char *save;
        std::function<void(DatabaseFiles &)> run;
    } saves[] = {
        {"two-copy save", [](DatabaseFiles &db) { EXPECT_FALSE(db.saveBothCopies("xmldata")); }},
        {"main-window save", [](DatabaseFiles &db) { EXPECT_FALSE(db.saveDatabaseFile()); }},
        {"copy A alone", [](DatabaseFiles &db) { EXPECT_FALSE(db.writeDatabaseCopy(copyAPath)); }},
    };
    const struct {
        const char *document;
        QDomDocument edited;
        const char *reason;
    } documents[] = {
        {"beyond the bounds once written", beyond, "more than"},
        {"a value holding U+FFFE", withValue(QChar(0xFFFE)), "not well-formed"},
        {"a value holding U+FFFF", withValue(QChar(0xFFFF)), "not well-formed"},
    };
    auto check = [this, &kept](const char *save, const std::function<void(DatabaseFiles &)> &run,
                         const QDomDocument &edited, const char *reason) {
        SCOPED_TRACE(save);
        laySoundCopy(copyAPath, checksumAPath, kept);
        laySoundCopy(copyBPath, checksumBPath, kept);
        const QByteArray checksum = fileBytes(checksumAPath);
        renamed.clear();
        DatabaseFiles db(host());
        db.dbFileName = copyAPath;
        db.dbDocument = edited;

        testing::internal::CaptureStdout();
        run(db);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_TRUE(renamed.isEmpty()) << renamed.join(' ').toStdString();
        EXPECT_EQ(fileBytes(copyAPath), kept);
        EXPECT_EQ(fileBytes(copyBPath), kept);
        EXPECT_EQ(fileBytes(checksumAPath), checksum);
        EXPECT_EQ(fileBytes(checksumBPath), checksum);
        EXPECT_NE(out.find(std::string("Database not written, the load would refuse it: ") + reason),
                  std::string::npos)
            << out;
    };
    for (const auto &d : documents) {
        SCOPED_TRACE(d.document);
        for (const auto &s : saves)
            check(s.save, s.run, d.edited, d.reason);
    }
}

TEST_F(database_save, backupLeavesTheTargetAloneWhenTheSourceIsNotADatabase)
{
    const QByteArray backup = databaseNamed(QStringLiteral("backup"));
    putFile(copyAPath, "<Data><unclosed></Data>");
    laySoundCopy(copyBPath, checksumBPath, backup);
    const QByteArray checksum = fileBytes(checksumBPath);
    DatabaseFiles db(host());

    testing::internal::CaptureStdout();
    db.backupDatabaseFile(copyAPath);
    db.backupDatabaseFile(QStringLiteral("/mnt/perm/elsewhere.xml"));
    QFile::remove(copyAPath);
    db.backupDatabaseFile(copyAPath);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(fileBytes(copyBPath), backup);
    EXPECT_EQ(fileBytes(checksumBPath), checksum);
    EXPECT_NE(out.find("MainWindow: Can not open file for reading: /mnt/perm/VostDataA.xml"), std::string::npos)
        << out;
}

TEST_F(database_save, checksumFilesHoldMd5sumsDigestAndALineFeedOnlyForTheTwoCopies)
{
    putFile(copyAPath, databaseNamed(QStringLiteral("ä ö ü")));
    DatabaseFiles db(host());

    EXPECT_TRUE(db.writeChecksumFile(copyAPath));
    EXPECT_EQ(fileBytes(checksumAPath), md5sumLine(copyAPath));
    EXPECT_EQ(fileBytes(checksumAPath).size(), 33);
    EXPECT_EQ(db.checksumFromFile(copyAPath), QString::fromLatin1(md5sumLine(copyAPath)));
    EXPECT_EQ(DatabaseFiles::md5OfFile(QStringLiteral("/mnt/perm/none")),
              QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(db.writeChecksumFile(QStringLiteral("/mnt/perm/VostDataC.xml")));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("MainWindow: FATAL DB ERROR Non of VostData*.xml files detected"), std::string::npos) << out;
    EXPECT_EQ(renamed, QStringList{checksumAPath});
}

TEST_F(database_save, loadKeepsTheDocumentWhenTheCopyCannotBeReadOrParsed)
{
    DatabaseFiles db(host());
    db.dbDocument = parse(databaseNamed(QStringLiteral("in memory")));
    const QDomDocument before = db.dbDocument.cloneNode().toDocument();

    db.loadDatabaseFile();
    db.dbFileName = copyAPath;
    db.loadDatabaseFile();
    putFile(copyAPath, "<Data>");
    db.loadDatabaseFile();

    EXPECT_TRUE(sameTree(before, db.dbDocument));
}

TEST_F(database_save, loadAfterACheckReadsTheCopyAsItStandsThen)
{
    struct Case {
        const char *behaviour;
        QByteArray copyB;           // copy A holds "checked"
        QByteArray copyAAfterCheck; // empty: left as the check found it
        const char *loaded;
        bool badChecksumA; // copy A is repaired from copy B by the check
    };
    const QByteArray checkedBytes = databaseNamed(QStringLiteral("checked"));
    const Case cases[] = {
        {"identical copies", checkedBytes, {}, "checked", false},
        {"copies that differ", databaseNamed(QStringLiteral("backup")), {}, "checked", false},
        {"copy A rewritten between the check and the load", checkedBytes,
         databaseNamed(QStringLiteral("rewritten")), "rewritten", false},
        {"copy A repaired from copy B by the check", databaseNamed(QStringLiteral("backup")), {}, "backup", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        laySoundCopy(copyAPath, checksumAPath, checkedBytes);
        laySoundCopy(copyBPath, checksumBPath, c.copyB);
        if (c.badChecksumA)
            putFile(checksumAPath, "0\n");
        DatabaseFiles db(host());
        db.dbFileName = db.currentFileCheck();
        EXPECT_EQ(db.dbFileName, copyAPath);
        if (!c.copyAAfterCheck.isEmpty())
            putFile(copyAPath, c.copyAAfterCheck);
        db.loadDatabaseFile();
        EXPECT_TRUE(sameTree(parse(databaseNamed(QLatin1String(c.loaded))), db.dbDocument));
        EXPECT_TRUE(sameTree(parseFile(db.dbFileName), db.dbDocument));
    }
}

TEST_F(database_save, replacingACopyKeepsItsPermissionsAndLeavesNoTemporaryFile)
{
    putFile(copyAPath, databaseNamed(QStringLiteral("old")));
    ::chmod("/mnt/perm/VostDataA.xml", 0750);
    DatabaseFiles db(host());
    db.dbDocument = parse(databaseNamed(QStringLiteral("new")));
    db.dbFileName = copyAPath;

    ASSERT_TRUE(db.saveDatabaseFile());

    struct stat st {};
    ASSERT_EQ(::stat("/mnt/perm/VostDataA.xml", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    QStringList files = QDir(QStringLiteral("/mnt/perm")).entryList(QDir::Files | QDir::Hidden);
    files.sort();
    EXPECT_EQ(files.join(QLatin1Char(' ')).toStdString(), "VostDataA.xml checksumA");
}

// A save killed between any two of its file operations.
struct CutShortCase {
    const char *name;
    std::function<void()> lay;                      // files before the save
    std::function<void(DatabaseFiles &)> save;      // run in a child that is killed
    std::function<QList<QDomDocument>()> acceptable; // what the next check may load
    // What the next check leaves sound: both copies, unless one cannot be
    // written.
    std::function<testing::AssertionResult()> sound = bothCopiesAreSound;
};

const QByteArray oldContent = QByteArrayLiteral(
    "<Data>\n <Connections>\n  <Connection Name=\"old\"/>\n </Connections>\n <Users/>\n <Unit_Settings>\n"
    "  <Power_Mode PowerMode=\"Manual\"/>\n </Unit_Settings>\n</Data>\n");
// Copy B as a main-window save leaves it: the database before that save.
const QByteArray olderContent = QByteArray(oldContent).replace("\"old\"", "\"older\"");

void layOneSaveApart()
{
    laySoundCopy(copyAPath, checksumAPath, oldContent);
    laySoundCopy(copyBPath, checksumBPath, olderContent);
}

const QByteArray pulledContent = QByteArray(oldContent).replace("\"old\"", "\"pulled\"");


// Copy A cannot be written (a directory holds its place): the front end
// runs on copy B, and its saves write copy B alone.
void layCopyBAlone()
{
    QDir().mkpath(copyAPath + QStringLiteral("/in-the-way"));
    laySoundCopy(copyBPath, checksumBPath, oldContent);
}

QDomDocument edited()
{
    QDomDocument d = parse(oldContent);
    appendConnection(d, QStringLiteral("new"));
    return d;
}

QDomDocument upgraded()
{
    QDomDocument d = parse(oldContent);
    addMissingSchemaParts(d);
    return d;
}

QDomDocument carried()
{
    QDomDocument d = parse(oldContent);
    d.documentElement().firstChildElement("Unit_Settings").firstChildElement("Power_Mode").setAttribute("PowerMode",
                                                                                                         "Auto");
    return d;
}

void loadLive(DatabaseFiles &db)
{
    db.dbFileName = db.currentFileCheck();
    db.loadDatabaseFile();
}

// Every save starts from copies one save apart; a cut anywhere brings back
// the database before the save or the saved one, never the older copy B.
const CutShortCase cutShortCases[] = {
    {"mainWindowSave", layOneSaveApart,
     [](DatabaseFiles &db) {
         loadLive(db);
         db.dbFileName = db.currentFileCheck();
         db.backupDatabaseFile(db.dbFileName);
         appendConnection(db.dbDocument, QStringLiteral("new"));
         db.saveDatabaseFile();
     },
     [] { return QList<QDomDocument>{parse(oldContent), edited()}; }},
    // The database object's, the shared interface's and the import's save.
    {"twoCopySave", layOneSaveApart,
     [](DatabaseFiles &db) {
         loadLive(db);
         const DatabaseSnapshot before(db.dbDocument);
         appendConnection(db.dbDocument, QStringLiteral("new"));
         saveOrUndoEdit(db, before, SaveProtocol::BothCopies, "xmldata");
     },
     [] { return QList<QDomDocument>{parse(oldContent), edited()}; }},
    {"importOnAManagedReceiver", layOneSaveApart,
     [](DatabaseFiles &db) {
         loadLive(db);
         const DatabaseSnapshot before(db.dbDocument);
         appendConnection(db.dbDocument, QStringLiteral("new"));
         saveOrUndoEdit(db, before, SaveProtocol::CopyA);
     },
     [] { return QList<QDomDocument>{parse(oldContent), edited()}; }},
    {"exportsCarriedSettings", layOneSaveApart,
     [](DatabaseFiles &db) {
         loadLive(db);
         putFile(guiSettingsPath, "power_mode=SIGNAGE\n");
         exportConfiguration(db, stickExportActions([](const QString &, const QString &) {}));
     },
     [] { return QList<QDomDocument>{parse(oldContent), carried()}; }},
    {"schemaUpgrade", layOneSaveApart,
     [](DatabaseFiles &db) {
         loadLive(db);
         db.upgradeDatabaseSchema();
     },
     [] { return QList<QDomDocument>{parse(oldContent), upgraded()}; }},
    {"repairOfTheLiveCopy",
     [] {
         putFile(copyAPath, oldContent);
         putFile(checksumAPath, "0123456789abcdef0123456789abcdef\n");
         laySoundCopy(copyBPath, checksumBPath, oldContent);
     },
     [](DatabaseFiles &db) { loadLive(db); },
     [] { return QList<QDomDocument>{parse(oldContent)}; }},
    {"firstStart", [] {}, [](DatabaseFiles &db) { loadLive(db); },
     [] { return QList<QDomDocument>{buildDefaultDatabase(false)}; }},
    // The install of a pull's fetched copy A and checksum file.
    {"pull", layOneSaveApart,
     [](DatabaseFiles &db) {
         loadLive(db);
         // What the pull's fetch leaves, waiting to be installed.
         laySoundCopy(pulledCopyPath, pulledChecksumPath, pulledContent);
         installPulledCopy(db);
     },
     [] { return QList<QDomDocument>{parse(oldContent), parse(pulledContent)}; }},
    {"mainWindowSaveOfCopyBAlone", layCopyBAlone,
     [](DatabaseFiles &db) {
         loadLive(db);
         db.dbFileName = db.currentFileCheck();
         if (db.dbFileName != copyBPath)
             ::_exit(3);
         db.backupDatabaseFile(db.dbFileName);
         appendConnection(db.dbDocument, QStringLiteral("new"));
         db.saveDatabaseFile();
     },
     [] { return QList<QDomDocument>{parse(oldContent), edited()}; },
     [] { return copyIsSound(copyBPath, checksumBPath); }},
};

int stepsLeft = 0;

void killAtStep(FileStep, const QString &)
{
    if (--stepsLeft == 0)
        ::raise(SIGKILL);
}

class database_cut_short : public PermWorld, public testing::WithParamInterface<CutShortCase> {
protected:
    void SetUp() override
    {
        PermWorld::SetUp();
        vosttest::mountTmpfs("/usr/local");
        QDir().mkpath(QStringLiteral("/usr/local/gui_files"));
    }

    void clearPerm()
    {
        QDir perm(QStringLiteral("/mnt/perm"));
        for (const QString &f : perm.entryList(QDir::Files | QDir::Hidden))
            QFile::remove(perm.filePath(f));
    }
};

TEST_P(database_cut_short, theNextCheckLoadsASoundCopy)
{
    const CutShortCase &c = GetParam();
    int killedAt = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed after file operation " + std::to_string(step));
        clearPerm();
        c.lay();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stepsLeft = step;
            setFileStepHook(killAtStep);
            DatabaseFiles db(host());
            c.save(db);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        killedAt = step;

        DatabaseFiles next(host());
        loadLive(next);
        EXPECT_TRUE(c.sound());
        bool matches = false;
        for (const QDomDocument &d : c.acceptable())
            matches = matches || sameTree(d, next.dbDocument);
        EXPECT_TRUE(matches) << "loaded:\n" << next.dbDocument.toString(1).toStdString();
        EXPECT_TRUE(messages.isEmpty());
        // Nothing the cut left stays beside the copies.
        QStringList left = QDir(QStringLiteral("/mnt/perm")).entryList(QDir::Files | QDir::Hidden);
        for (const char *copyFile : {"VostDataA.xml", "VostDataB.xml", "checksumA", "checksumB"})
            left.removeAll(QLatin1String(copyFile));
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
        if (HasFailure())
            return;
    }
    EXPECT_GE(killedAt, 2) << "the save made fewer file operations than expected";
}

INSTANTIATE_TEST_SUITE_P(Saves, database_cut_short, testing::ValuesIn(cutShortCases),
                         [](const testing::TestParamInfo<CutShortCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A manager's push sends copy A and its checksum file beside the receiver's
// and renames them over it, the copy first; a cut leaves what it had sent.
const QByteArray pushedContent = QByteArray(oldContent).replace("\"old\"", "\"pushed\"");

// The sent checksum file, of the pushed copy now at `path`.
void layPushedChecksum(const QString &path)
{
    putFile(pushedChecksumPath, md5sumLine(path));
}

struct PushCut {
    const char *name;
    std::function<void()> lay; // what the cut left, over copies one save apart
    QByteArray loaded;
};

const PushCut pushCuts[] = {
    {"duringTheCopysSend", [] { putFile(pushedCopyPath, pushedContent.left(pushedContent.size() / 2)); }, oldContent},
    {"beforeTheRenames",
     [] {
         putFile(pushedCopyPath, pushedContent);
         layPushedChecksum(pushedCopyPath);
     },
     oldContent},
    {"betweenTheRenames",
     [] {
         putFile(copyAPath, pushedContent);
         layPushedChecksum(copyAPath);
     },
     pushedContent},
};

class database_push_cut : public PermWorld, public testing::WithParamInterface<PushCut> {};

// The next start loads the pushed database or the receiver's own, never
// copy B, a save behind, and keeps none of the push's files.
TEST_P(database_push_cut, theNextStartLoadsThePushedOrTheOwnDatabaseAndKeepsNoneOfItsFiles)
{
    layOneSaveApart();
    GetParam().lay();

    DatabaseFiles start(host());
    loadLive(start);
    EXPECT_TRUE(sameTree(parse(GetParam().loaded), start.dbDocument))
        << start.dbDocument.toString(1).toStdString();
    EXPECT_TRUE(copyIsSound(copyAPath, checksumAPath));
    QStringList left = QDir(QStringLiteral("/mnt/perm")).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left.join(' ').toStdString(), "VostDataA.xml VostDataB.xml checksumA checksumB");
    EXPECT_TRUE(messages.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cuts, database_push_cut, testing::ValuesIn(pushCuts),
                         [](const testing::TestParamInfo<PushCut> &info) { return std::string(info.param.name); });

// The front end's later checks leave a push that is being sent alone: the
// manager's session writes those files while the front end runs.
TEST_F(database_save, aCheckAfterTheStartLeavesAPushBeingSentAlone)
{
    layOneSaveApart();
    DatabaseFiles running(host());
    loadLive(running);
    putFile(pushedCopyPath, pushedContent);
    layPushedChecksum(pushedCopyPath);
    const QByteArray sentChecksum = fileBytes(pushedChecksumPath);

    loadLive(running);
    EXPECT_TRUE(sameTree(parse(oldContent), running.dbDocument));
    EXPECT_EQ(fileBytes(pushedCopyPath), pushedContent);
    EXPECT_EQ(fileBytes(pushedChecksumPath), sentChecksum);
}

} // namespace
