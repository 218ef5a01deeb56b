// The check that runs before every load and main-window save: which copy is
// used, which files it rewrites, and when it gives up.
#include "atomic_file.h"
#include "database_files.h"
#include "database_schema.h"
#include "database_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>

#include <fcntl.h>
#include <sys/stat.h>

using namespace vostdb;
using namespace dbtest;

namespace {

// Only Good can be part of a sound copy. EmptyRoot is well-formed XML, yet the check is expected
// to reject it because the root has no children.
enum class Copy { Good, Missing, Empty, NotXml, EmptyRoot };
// WithCR and NoLineEnd hold the right digest and differ from Good only in how the line ends; the
// tests still count a copy with either as unsound and expect it to be rewritten.
enum class Sum { Good, Missing, Wrong, WithCR, NoLineEnd };

// Both arrays are looped over for each copy, which makes 5 * 5 * 5 * 5 = 625 starting states. A
// new enumerator must be added here as well, or no state will use it.
const std::array<Copy, 5> allCopies{Copy::Good, Copy::Missing, Copy::Empty, Copy::NotXml, Copy::EmptyRoot};
const std::array<Sum, 5> allSums{Sum::Good, Sum::Missing, Sum::Wrong, Sum::WithCR, Sum::NoLineEnd};

const char *name(Copy c)
{
    switch (c) {
    case Copy::Good: return "good";
    case Copy::Missing: return "missing";
    case Copy::Empty: return "empty";
    case Copy::NotXml: return "not XML";
    case Copy::EmptyRoot: return "root without children";
    }
    // Reached only by a value outside the enumerators; having no default case lets a compiler warn
    // when a new enumerator has no name.
    return "";
}

const char *name(Sum s)
{
    switch (s) {
    case Sum::Good: return "good";
    case Sum::Missing: return "missing";
    case Sum::Wrong: return "wrong";
    case Sum::WithCR: return "with CR";
    case Sum::NoLineEnd: return "without line end";
    }
    return "";
}

// Lays one copy and its checksum file in the given states; the checksum is
// computed from the copy's bytes as they are on disk.
void lay(const QString &copy, const QString &checksum, Copy c, Sum s, const QByteArray &content)
{
    switch (c) {
    case Copy::Good: putFile(copy, content); break;
    case Copy::Missing: break;
    case Copy::Empty: putFile(copy, ""); break;
    case Copy::NotXml: putFile(copy, "this is not a database\n"); break;
    case Copy::EmptyRoot: putFile(copy, "<Data>\n</Data>\n"); break;
    }
    // Because the digest follows whatever was just written, a Good checksum beside a NotXml or
    // EmptyRoot copy matches it, and only parsing can tell that the copy is unsound. For a missing
    // copy the digest is that of no bytes.
    const QByteArray digest =
        QCryptographicHash::hash(c == Copy::Missing ? QByteArray() : fileBytes(copy), QCryptographicHash::Md5).toHex();
    switch (s) {
    case Sum::Good: putFile(checksum, digest + '\n'); break;
    case Sum::Missing: break;
    // As long as a real MD5 in hex and with a proper line end, so only comparing it with the
    // copy's digest can show that it is wrong.
    case Sum::Wrong: putFile(checksum, "0123456789abcdef0123456789abcdef\n"); break;
    case Sum::WithCR: putFile(checksum, digest + "\r\n"); break;
    case Sum::NoLineEnd: putFile(checksum, digest); break;
    }
}

// Hidden entries and directories go too, since one state's damaged copies would otherwise be there
// when the next one is checked.
void clearPerm()
{
    QDir perm(QStringLiteral("/mnt/perm"));
    for (const QString &entry : perm.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        QFileInfo info(perm.filePath(entry));
        if (info.isDir())
            QDir(info.filePath()).removeRecursively();
        else
            QFile::remove(info.filePath());
    }
}

// Globals, because the step hooks that update them are a plain function and a lambda without
// captures. They have to be reset before each stretch that is to be counted.
int renamesOfA = 0;
int renamesOfB = 0;

// Counts a copy only at the step that puts the new file in place, so an attempt that fails before
// its rename is not counted. Renames of checksum files are ignored.
void countRenames(FileStep step, const QString &path)
{
    if (step != FileStep::Renamed)
        return;
    if (path == copyAPath)
        ++renamesOfA;
    if (path == copyBPath)
        ++renamesOfB;
}

class database_check : public PermWorld {
protected:
    void SetUp() override
    {
        // The base goes first, so that nothing it does to prepare the files reaches the counters
        // or the hook.
        PermWorld::SetUp();
        renamesOfA = renamesOfB = 0;
        setFileStepHook(countRenames);
    }
    // The hook is set through a free function and outlives the fixture object; left in place, it
    // would go on running in later tests.
    void TearDown() override { setFileStepHook(nullptr); }
};

// Copy A is used and left alone when it is sound, and B is rewritten from it if needed. When only
// B is sound, A is rewritten from B. When neither is, both get the default database and what they
// held is kept under the damaged suffix.
TEST_F(database_check, everyStateOfBothCopiesEndsWithTwoSoundCopiesAndTheRightContent)
{
    const QByteArray contentA = databaseNamed(QStringLiteral("from copy A"));
    const QByteArray contentB = databaseNamed(QStringLiteral("from copy B"));
    const QDomDocument defaults = buildDefaultDatabase(false);

    for (Copy copyA : allCopies)
        for (Sum sumA : allSums)
            for (Copy copyB : allCopies)
                for (Sum sumB : allSums) {
                    SCOPED_TRACE(std::string("copy A ") + name(copyA) + ", checksum A " + name(sumA) + "; copy B "
                                 + name(copyB) + ", checksum B " + name(sumB));
                    clearPerm();
                    lay(copyAPath, checksumAPath, copyA, sumA, contentA);
                    lay(copyBPath, checksumBPath, copyB, sumB, contentB);
                    // Taken before the check runs, to prove later that a sound copy was not
                    // touched and that a damaged one was kept byte for byte.
                    const QByteArray bytesA = fileBytes(copyAPath);
                    const QByteArray bytesB = fileBytes(copyBPath);
                    const QByteArray sumBytesA = fileBytes(checksumAPath);
                    const QByteArray sumBytesB = fileBytes(checksumBPath);
                    // A well-formed copy whose checksum is missing, wrong or ends its line
                    // differently counts as unsound, so its content is expected to lose to the
                    // other copy or to the defaults.
                    const bool soundA = copyA == Copy::Good && sumA == Sum::Good;
                    const bool soundB = copyB == Copy::Good && sumB == Sum::Good;
                    // Starts the count after the files are laid, so only what the check and the
                    // load do is measured.
                    renamesOfA = renamesOfB = 0;

                    DatabaseFiles db(host());
                    db.dbFileName = db.currentFileCheck();
                    db.loadDatabaseFile();

                    // Copy A is the answer in all the states, since it either was sound or has
                    // just been rewritten. The failure counts must be back at zero and no message
                    // may have been shown.
                    ASSERT_EQ(db.dbFileName, copyAPath);
                    EXPECT_EQ(db.dbFailCountA(), 0);
                    EXPECT_EQ(db.dbFailCountB(), 0);
                    EXPECT_TRUE(messages.isEmpty());
                    EXPECT_TRUE(bothCopiesAreSound());

                    if (soundA) {
                        EXPECT_TRUE(sameTree(parse(contentA), db.dbDocument));
                        EXPECT_EQ(fileBytes(copyAPath), bytesA);
                        EXPECT_EQ(fileBytes(checksumAPath), sumBytesA);
                        EXPECT_EQ(renamesOfA, 0);
                        if (soundB) {
                            EXPECT_EQ(fileBytes(copyBPath), bytesB);
                            EXPECT_EQ(fileBytes(checksumBPath), sumBytesB);
                            EXPECT_EQ(renamesOfB, 0);
                        } else {
                            // Compared as trees, because a rewritten copy need not have the same
                            // bytes as its source. The single rename shows that one repair was
                            // enough.
                            EXPECT_TRUE(sameTree(parse(contentA), parseFile(copyBPath)));
                            EXPECT_EQ(renamesOfB, 1);
                        }
                    } else if (soundB) {
                        EXPECT_TRUE(sameTree(parse(contentB), db.dbDocument));
                        EXPECT_TRUE(sameTree(parse(contentB), parseFile(copyAPath)));
                        EXPECT_EQ(fileBytes(copyBPath), bytesB);
                        EXPECT_EQ(fileBytes(checksumBPath), sumBytesB);
                        EXPECT_EQ(renamesOfA, 1);
                        EXPECT_EQ(renamesOfB, 0);
                    } else {
                        EXPECT_TRUE(sameTree(defaults, db.dbDocument));
                        EXPECT_TRUE(sameTree(defaults, parseFile(copyBPath)));
                        EXPECT_EQ(renamesOfA, 1);
                        EXPECT_EQ(renamesOfB, 1);
                        EXPECT_EQ(fileBytes(copyAPath + damagedSuffix), bytesA);
                        // A missing or empty copy has nothing worth keeping, so no damaged file
                        // may appear for it; for those states the comparison above is between
                        // empty byte arrays.
                        EXPECT_EQ(QFile::exists(copyAPath + damagedSuffix), !bytesA.isEmpty());
                        EXPECT_EQ(fileBytes(copyBPath + damagedSuffix), bytesB);
                        EXPECT_EQ(QFile::exists(copyBPath + damagedSuffix), !bytesB.isEmpty());
                    }
                    // Stops at the first failing state, which the trace names, rather than
                    // reporting the same fault for hundreds of others.
                    if (HasFailure())
                        return;
                }
}

// Files that can never be replaced, made by putting a directory at their path.
// A checksum file that cannot be written: the check rewrites the copy five
// times and then warns. A copy that cannot be replaced: the good copy is used
// at once, without a warning.
struct StuckCase {
    const char *name; // the file that cannot be written
    // A directory is created at this path, so no file can be renamed onto it.
    QString stuckPath;
    // Chooses the copy that is laid with a valid checksum and must still be sound at the end: A
    // when true, B when false.
    bool soundA;
    QString expectedResult;
    QStringList expectedMessages;
    // Completed renames of each copy, not attempts: a copy whose own path is stuck expects 0.
    int repairsOfA;
    int repairsOfB;
    // Two numbers for each message, taken when it is shown, because the counts are back at zero
    // once the check has returned. It is empty where no message is expected.
    std::vector<int> countsAtMessage; // A, B
};

// Inherits the rename counters and the hook along with the files, and adds the case as the test's
// parameter.
class database_stuck_file : public database_check, public testing::WithParamInterface<StuckCase> {};

TEST_P(database_stuck_file, repairsAreBoundedAndTheGoodCopyIsUsed)
{
    const StuckCase &c = GetParam();
    const QByteArray content = databaseNamed(QStringLiteral("the good one"));
    const QString good = c.soundA ? copyAPath : copyBPath;
    putFile(good, content);
    putFile(c.soundA ? checksumAPath : checksumBPath, md5sumLine(good));
    // A stuck copy is skipped here because its path has to stay free for the directory made below.
    if (c.stuckPath != copyAPath && c.stuckPath != copyBPath) {
        // The copy itself is fine, only its checksum file cannot be written.
        const QString other = c.soundA ? copyBPath : copyAPath;
        putFile(other, content);
    }
    // The child keeps the directory from being empty, so a plain remove cannot clear the path
    // either.
    ASSERT_TRUE(QDir().mkpath(c.stuckPath + "/keep"));

    DatabaseFiles db(host());
    // Lets the fixture read this object's failure counts at the moment a message is shown.
    watched = &db;
    EXPECT_EQ(db.currentFileCheck(), c.expectedResult);
    EXPECT_EQ(messages, c.expectedMessages);
    EXPECT_EQ(failCountsAtMessage, c.countsAtMessage);
    EXPECT_EQ(renamesOfA, c.repairsOfA);
    EXPECT_EQ(renamesOfB, c.repairsOfB);
    EXPECT_EQ(db.dbFailCountA(), 0);
    EXPECT_EQ(db.dbFailCountB(), 0);
    EXPECT_TRUE(copyIsSound(good, c.soundA ? checksumAPath : checksumBPath));
}

// In the first row copy A fails once as found and once after each of its five rewrites, which
// gives the 6 at the warning. The second row mirrors it for B. In the last two rows the copy
// itself cannot be replaced, so there are no renames and no messages.
const StuckCase stuckCases[] = {
    {"checksumA", checksumAPath, false, copyBPath,
     {QStringLiteral("WARNING/Can not create main database file.")}, 5, 0, {6, 0}},
    {"checksumB", checksumBPath, true, copyAPath,
     {QStringLiteral("WARNING/Can not create database backup file.")}, 0, 5, {0, 6}},
    {"copyA", copyAPath, false, copyBPath, {}, 0, 0, {}},
    {"copyB", copyBPath, true, copyAPath, {}, 0, 0, {}},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, database_stuck_file, testing::ValuesIn(stuckCases),
                         [](const testing::TestParamInfo<StuckCase> &info) { return std::string(info.param.name); });

// Six failures are counted at the warning, as with a stuck checksum file, but after two rewrites
// instead of five: a copy that does not open uses up the limit faster than one whose checksum file
// cannot be written.
TEST_F(database_check, aCopyThatKeepsFailingToOpenIsRewrittenTwiceBeforeTheWarning)
{
    // Copy A is rewritten but reads back as missing each time: a dangling
    // link takes its place right after every rewrite.
    const QByteArray content = databaseNamed(QStringLiteral("backup"));
    putFile(copyBPath, content);
    putFile(checksumBPath, md5sumLine(copyBPath));
    // Replaces the fixture's hook, so it has to count the renames of copy A itself. It acts after
    // the rename, when the rewrite has succeeded, so the next read finds a link that leads
    // nowhere.
    setFileStepHook([](FileStep step, const QString &path) {
        if (step == FileStep::Renamed && path == copyAPath) {
            ++renamesOfA;
            QFile::remove(copyAPath);
            QFile::link(QStringLiteral("/mnt/perm/nowhere"), copyAPath);
        }
    });

    DatabaseFiles db(host());
    watched = &db;
    EXPECT_EQ(db.currentFileCheck(), copyBPath);
    EXPECT_EQ(renamesOfA, 2);
    EXPECT_EQ(messages, QStringList{QStringLiteral("WARNING/Can not create main database file.")});
    EXPECT_EQ(failCountsAtMessage, (std::vector<int>{6, 0}));
}

TEST_F(database_check, bothCopiesBadKeepsThemAsDamagedBeforeWritingADefaultDatabase)
{
    // Selects the other variant of the default database, the one buildDefaultDatabase(true)
    // returns below.
    managementUnit = true;
    const QByteArray devices = QByteArrayLiteral(
        "<Data>\n <Connections/>\n <RX_Devices>\n  <RX Name=\"desk 1\"/>\n </RX_Devices>\n</Data>\n");
    // Both copies are well-formed and alike, and are bad only because neither has a checksum file.
    // Their devices would be lost if they were not set aside before the defaults are written.
    putFile(copyAPath, devices);
    putFile(copyBPath, devices);

    DatabaseFiles db(host());
    db.dbFileName = db.currentFileCheck();
    db.loadDatabaseFile();

    EXPECT_TRUE(sameTree(buildDefaultDatabase(true), db.dbDocument));
    EXPECT_EQ(fileBytes(copyAPath + damagedSuffix), devices);
    EXPECT_EQ(fileBytes(copyBPath + damagedSuffix), devices);
}

TEST_F(database_check, bothCopiesBadAgainKeepEveryEarlierDamagedGenerationUntilTheLimit)
{
    // Each time both copies go bad they hold other settings; the first time's
    // may be the only real ones.
    auto settings = [](int time, char copy) {
        return QStringLiteral("<Data>\n <Connections/>\n <RX_Devices>\n  <RX Name=\"desk %1%2\"/>\n </RX_Devices>\n</Data>\n")
            .arg(time)
            .arg(QLatin1Char(copy))
            .toLatin1();
    };
    // One time more than there are generations, so the last round finds all places taken and its
    // settings are not kept.
    const int times = damagedGenerations + 1;
    for (int time = 1; time <= times; ++time) {
        putFile(copyAPath, settings(time, 'a'));
        putFile(copyBPath, settings(time, 'b'));
        // The round before left checksums of the default database; without any, both copies are
        // unsound whatever they hold.
        QFile::remove(checksumAPath);
        QFile::remove(checksumBPath);
        // A new object each time, as after a restart, so the next free generation has to be found
        // from the files and not from memory.
        DatabaseFiles db(host());
        EXPECT_EQ(db.currentFileCheck(), copyAPath);
    }
    for (int generation = 1; generation <= damagedGenerations; ++generation) {
        SCOPED_TRACE(generation);
        // Generation n holds the settings of the nth time, for example "desk 1a" in the first one
        // of copy A: earlier generations are neither shifted nor overwritten.
        EXPECT_EQ(fileBytes(damagedCopyPath(copyAPath, generation)), settings(generation, 'a'));
        EXPECT_EQ(fileBytes(damagedCopyPath(copyBPath, generation)), settings(generation, 'b'));
    }
    // The first generation has the bare suffix; numbers appear from the second on.
    EXPECT_EQ(damagedCopyPath(copyAPath, 1), copyAPath + damagedSuffix);
    EXPECT_EQ(damagedCopyPath(copyBPath, 2), QStringLiteral("/mnt/perm/VostDataB.xml.damaged.2"));
    EXPECT_FALSE(QFile::exists(damagedCopyPath(copyAPath, times))) << "the number of generations is bounded";
    // Counts the files on disk too, so an extra one under an unexpected name would also be
    // noticed.
    EXPECT_EQ(QDir(QStringLiteral("/mnt/perm")).entryList(QStringList{QStringLiteral("*.damaged*")}).size(),
              2 * damagedGenerations);
}

TEST_F(database_check, reportsACorruptedCopyAndAnUnreadableChecksumOnTheErrorLog)
{
    // Copy A has no checksum file, so two lines are expected for it: one for the file that cannot
    // be opened and one for the copy. Copy B is sound and must not be reported.
    putFile(copyAPath, databaseNamed(QStringLiteral("a")));
    putFile(copyBPath, databaseNamed(QStringLiteral("a")));
    putFile(checksumBPath, md5sumLine(copyBPath));

    DatabaseFiles db(host());
    testing::internal::CaptureStdout();
    db.currentFileCheck();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("MainWindow: Can not open file for reading: /mnt/perm/checksumA"), std::string::npos) << out;
    EXPECT_NE(out.find("MainWindow: VostDataA.xml is corrupted: /mnt/perm/VostDataA.xml.\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("VostDataB.xml is corrupted"), std::string::npos) << out;
}

TEST_F(database_check, setsTheCopiesPermissionsToRwxrXrX)
{
    putFile(copyAPath, databaseNamed(QStringLiteral("a")));
    putFile(checksumAPath, md5sumLine(copyAPath));
    putFile(copyBPath, databaseNamed(QStringLiteral("a")));
    putFile(checksumBPath, md5sumLine(copyBPath));
    // Both copies are sound and need no rewrite, so the modes have to be corrected on the existing
    // files.
    QFile::setPermissions(copyAPath, QFile::ReadOwner);
    QFile::setPermissions(copyBPath, QFile::ReadOwner | QFile::WriteOwner);

    DatabaseFiles db(host());
    db.currentFileCheck();

    const auto rwxrxrx = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                         | QFile::ReadOther | QFile::ExeOther;
    // The mask keeps the owner, group and other bits and drops Qt's separate bits for the current
    // user (0x0700), which would depend on who runs the test. The expected value is 0x7055.
    EXPECT_EQ(QFile::permissions(copyAPath) & 0x7077, rwxrxrx);
    EXPECT_EQ(QFile::permissions(copyBPath) & 0x7077, rwxrxrx);
}

} // namespace

namespace {

// A sound copy whose only connection is named `name`, as raw bytes.
QByteArray databaseWithName(const QByteArray &name)
{
    // The name is put in after serializing, so a reference such as "&#0;" reaches the file as
    // written instead of having its ampersand escaped.
    return databaseNamed(QStringLiteral("@NAME@")).replace("@NAME@", name);
}

// The copy has to be written first, because the checksum line is computed from the file on disk.
void laySound(const QString &copy, const QString &checksum, const QByteArray &bytes)
{
    putFile(copy, bytes);
    putFile(checksum, md5sumLine(copy));
}

// Takes the first child whatever its tag. A missing element yields a null one, and the result is
// then an empty string rather than a crash.
QString firstConnectionName(const QDomDocument &document)
{
    return document.documentElement()
        .firstChildElement(QStringLiteral("Connections"))
        .firstChildElement()
        .attribute(QStringLiteral("Name"));
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

// A reference to a character XML does not allow is repaired, not refused: the
// copy is loaded with U+FFFD in its place, each copy read says so once, and
// the next save writes a copy that loads without a repair.
TEST_F(database_check, aCopyWithAReferenceXmlDoesNotAllowIsLoadedRepairedAndSavedSound)
{
    const struct {
        const char *copies;
        bool bothHoldIt;
    } cases[] = {{"both copies equal", true}, {"copy A only, as after a main-window save", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copies);
        clearPerm();
        // Two references, so the log line names the first and gives a total of 2, and the loaded
        // name ends in two U+FFFD.
        laySound(copyAPath, checksumAPath, databaseWithName("desk&#xFFFF;&#0;"));
        laySound(copyBPath, checksumBPath,
                 c.bothHoldIt ? databaseWithName("desk&#xFFFF;&#0;") : databaseNamed(QStringLiteral("desk")));

        DatabaseFiles db(host());
        testing::internal::CaptureStdout();
        db.dbFileName = db.currentFileCheck();
        db.loadDatabaseFile();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(db.dbFileName, copyAPath);
        EXPECT_EQ(firstConnectionName(db.dbDocument), QStringLiteral("desk\ufffd\ufffd"));
        const std::string repaired = " read with a repair: &#xFFFF; read as U+FFFD (2 such references in all)";
        // The check and the load both use copy A, yet the repair may be logged only once for the
        // two together.
        EXPECT_EQ(occurrences(out, "/mnt/perm/VostDataA.xml" + repaired), 1u) << out;
        EXPECT_EQ(occurrences(out, "/mnt/perm/VostDataB.xml" + repaired), c.bothHoldIt ? 1u : 0u) << out;
        EXPECT_EQ(fileBytes(copyAPath), databaseWithName("desk&#xFFFF;&#0;")) << "a load writes nothing";

        ASSERT_TRUE(db.saveBothCopies("xmldata"));
        // A second object knows nothing of what the first one read, so the saved files must stand
        // on their own.
        DatabaseFiles again(host());
        testing::internal::CaptureStdout();
        again.dbFileName = again.currentFileCheck();
        again.loadDatabaseFile();
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("repair"), std::string::npos) << out;
        EXPECT_EQ(firstConnectionName(again.dbDocument), QStringLiteral("desk\ufffd\ufffd"));
        EXPECT_TRUE(bothCopiesAreSound());
    }
}

// A copy beyond a bound the parse does not see (one no save could write
// back: a '"' in a value quoted with apostrophes takes one byte as read and
// six as written; an element wider than any save could list in time) is
// refused as an unsound copy: the other copy replaces it, or, with both so,
// the default database, and the refused copies are kept aside.
TEST_F(database_check, aCopyBeyondTheBoundsIsRefusedAsAnUnsoundCopy)
{
    QByteArray quotes = databaseNamed(QStringLiteral("hostile"));
    // Each quote becomes "&quot;" when written. With the bound of 25165824 in the expected log
    // that is 4194304 quotes, which fill the bound once written; the rest of the document takes it
    // past.
    quotes.replace("</Data>", "<a b='" + QByteArray(int(maxCopyBytes / 6), '"') + "'/></Data>");
    const struct {
        const char *copy;
        QByteArray bytes;
        const char *logged;
    } cases[] = {
        {"a '\"' in a value, six bytes once written", quotes, " bytes once written, more than 25165824"},
        {"40,000 attributes on one element", copyWithWideElement(40000),
         "an element with 40000 attributes, more than 256"},
        {"the benchmark's 199,997 attributes on one element",
         copyWithWideElement(199997),
         "an element with 199997 attributes, more than 256"},
    };
    const QByteArray good = databaseNamed(QStringLiteral("good"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        // Copy B, read first and judged without its document while copy A
        // differs, is held to the same bounds as copy A.
        for (const bool inA : {true, false}) {
            SCOPED_TRACE(inA ? "in copy A" : "in copy B");
            const QString &hostile = inA ? copyAPath : copyBPath;
            const QString &sound = inA ? copyBPath : copyAPath;
            clearPerm();
            laySound(hostile, inA ? checksumAPath : checksumBPath, c.bytes);
            laySound(sound, inA ? checksumBPath : checksumAPath, good);
            DatabaseFiles db(host());
            testing::internal::CaptureStdout();
            db.dbFileName = db.currentFileCheck();
            db.loadDatabaseFile();
            const std::string out = testing::internal::GetCapturedStdout();
            // The reason is searched for from this position on, so that it belongs to the refusal
            // of this copy and not to an earlier log line.
            const size_t refused = out.find(hostile.toStdString() + " refused: ");
            ASSERT_NE(refused, std::string::npos) << out;
            EXPECT_NE(out.find(c.logged, refused), std::string::npos) << out;
            EXPECT_EQ(db.dbFileName, copyAPath);
            EXPECT_EQ(firstConnectionName(db.dbDocument), QStringLiteral("good"));
            // The good copy is only read: its bytes must stay as laid while the refused one is
            // replaced.
            EXPECT_EQ(fileBytes(sound), good);
            EXPECT_TRUE(bothCopiesAreSound());
        }

        clearPerm();
        // With no good copy left, the defaults are loaded and the refused bytes must be found
        // unchanged in the first damaged generation of each copy.
        laySound(copyAPath, checksumAPath, c.bytes);
        laySound(copyBPath, checksumBPath, c.bytes);
        DatabaseFiles db(host());
        db.dbFileName = db.currentFileCheck();
        db.loadDatabaseFile();
        EXPECT_EQ(db.dbFileName, copyAPath);
        EXPECT_EQ(firstConnectionName(db.dbDocument), QStringLiteral("Default_TX_192.168.1.22"));
        EXPECT_EQ(fileBytes(damagedCopyPath(copyAPath, 1)), c.bytes);
        EXPECT_EQ(fileBytes(damagedCopyPath(copyBPath, 1)), c.bytes);
        EXPECT_TRUE(bothCopiesAreSound());
    }
}

// After the start the check, the backup and the checksum file take a copy
// that still holds the bytes they parsed or wrote without parsing or
// digesting it again; a copy rewritten in place since is parsed or
// digested, even when its inode, its size, its modification time (put back
// to the nanosecond, as "cp -p" or "touch -r" put it back) and its checksum
// file all agree with the rewrite.
TEST_F(database_check, aCopyChangedSinceItWasReadIsParsedAgainWhateverItsSizeAndTimeSay)
{
    const QByteArray desk = databaseNamed(QStringLiteral("desk"));
    QByteArray broken = desk;
    // "<Us<rs" has six characters like "<Users", and a '<' inside a tag is a syntax error, so the
    // size gives nothing away but a parse fails.
    broken.replace("<Users", "<Us<rs"); // as long, and not well-formed
    ASSERT_EQ(broken.size(), desk.size());
    const auto change = [](const QByteArray &bytes) {
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(copyAPath).constData(), &before), 0);
        QFile copy(copyAPath);
        // ReadWrite does not truncate or replace the file, so the same inode is overwritten from
        // its start; a save through a rename would give a new inode.
        ASSERT_TRUE(copy.open(QIODevice::ReadWrite) && copy.write(bytes) == bytes.size());
        copy.close();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        // Puts back the access and modification times. The system still updates the inode's change
        // time, which this call cannot set.
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(copyAPath).constData(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(copyAPath).constData(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // The checksum now matches the broken bytes, so comparing digests alone would accept the
        // copy.
        putFile(checksumAPath, md5sumLine(copyAPath));
    };
    enum Step { Check, Backup, Checksum };
    for (const Step step : {Check, Backup, Checksum}) {
        SCOPED_TRACE(step == Check ? "check" : step == Backup ? "backup" : "checksum file");
        clearPerm();
        laySound(copyAPath, checksumAPath, desk);
        laySound(copyBPath, checksumBPath, desk);
        DatabaseFiles db(host());
        // This first check and load give the object the knowledge of both copies that the steps
        // below must not rely on once copy A has changed.
        db.dbFileName = db.currentFileCheck();
        db.loadDatabaseFile();
        ASSERT_EQ(firstConnectionName(db.dbDocument), QStringLiteral("desk"));

        // Unchanged, both copies are taken as they are.
        EXPECT_EQ(db.currentFileCheck(), copyAPath);
        db.backupDatabaseFile(copyAPath);
        EXPECT_EQ(fileBytes(copyBPath), desk);

        change(broken);
        switch (step) {
        case Check:
            EXPECT_EQ(db.currentFileCheck(), copyAPath);
            // Copy B still holds the original, so the repair brings back exactly those bytes.
            EXPECT_EQ(fileBytes(copyAPath), desk) << "the broken copy is repaired from the other";
            EXPECT_TRUE(bothCopiesAreSound());
            break;
        case Backup:
            db.backupDatabaseFile(copyAPath);
            EXPECT_EQ(fileBytes(copyBPath), desk) << "a copy that does not parse is never copied";
            break;
        case Checksum:
            // change() left a correct checksum, which would satisfy the comparison even if nothing
            // were written; a wrong one makes the call prove itself.
            putFile(checksumAPath, "0123456789abcdef0123456789abcdef\n");
            EXPECT_TRUE(db.writeChecksumFile(copyAPath));
            // The expected digest is that of the broken bytes: a digest remembered from the first
            // read would be that of the old content. Writing a checksum does not require the copy
            // to be well-formed.
            EXPECT_EQ(fileBytes(checksumAPath), md5sumLine(copyAPath)) << "the digest of what the copy holds";
            break;
        }
    }
}
