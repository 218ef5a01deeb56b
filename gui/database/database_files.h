// The settings database on the permanent partition: a live copy and a backup
// copy, each with a file holding its MD5, checked before every load and every
// main-window save, repaired from each other, recreated with defaults when both
// are bad, and upgraded from earlier schemas.
//
// The main window holds one DatabaseFiles and exposes its members under the
// same names; everything runs in the GUI thread. The save orders its callers
// follow:
//  - main-window save: dbFileName = currentFileCheck();
//    backupDatabaseFile(dbFileName); edit dbDocument; saveDatabaseFile().
//  - two-copy save (database object, shared interface): edit dbDocument;
//    saveBothCopies("xmldata") or saveBothCopies("xmlinterface").
//  - schema upgrade: upgradeDatabaseSchema() rewrites only the live copy
//    (and copy B first, when it does not hold what copy A holds).
//
// Every copy and checksum file is replaced through a temporary file and a
// rename, so a save cut short leaves each file either old or new. A copy's
// checksum temporary is on the medium before the copy is renamed, and the
// check installs one that a cut left beside its copy: the next check finds
// the copy as it was or as it was saved, each with its checksum file.
#pragma once

#include "database_copy_reader.h"

#include <QDomDocument>
#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>

namespace vostdb {

inline const QString copyAPath = QStringLiteral("/mnt/perm/VostDataA.xml");
inline const QString copyBPath = QStringLiteral("/mnt/perm/VostDataB.xml");
inline const QString checksumAPath = QStringLiteral("/mnt/perm/checksumA");
inline const QString checksumBPath = QStringLiteral("/mnt/perm/checksumB");
// Where the pull's fetched copy A and checksum file wait until they are
// known to match each other (database_pull.h).
inline const QString pulledCopyPath = copyAPath + QStringLiteral(".pull");
inline const QString pulledChecksumPath = checksumAPath + QStringLiteral(".pull");
// Where a manager's push sends its copy A and checksum file before it
// renames them over the receiver's, the copy first (database_push.cpp).
inline const QString pushedCopyPath = copyAPath + QStringLiteral(".new");
inline const QString pushedChecksumPath = checksumAPath + QStringLiteral(".new");

// Empty when the next start would take `document` once a save has written
// it: the bytes the save writes pass the load's own test. Otherwise why not.
// Read within the bounds is not always written within them (the copies
// indent each level and write a '"' in a value as six bytes), so whatever
// replaces the database from outside (an import, a pull) asks this first.
QString savedCopyFault(const QDomDocument &document);

// Suffix under which a copy is kept when both copies are bad and a new
// database replaces them: "VostDataA.xml.damaged" the first time, then
// ".damaged.2" up to ".damaged.5"; none is ever replaced.
inline const QString damagedSuffix = QStringLiteral(".damaged");
constexpr int damagedGenerations = 5;
QString damagedCopyPath(const QString &copy, int generation);

// The bytes of `document` as a database copy, into `bytes`, when a load would
// take them (copyLoadFault); otherwise false, with the reason logged. Every
// writer of a database file asks this before it touches the first file, so
// no save writes a copy the next load refuses. `parsedFrom`, when given, is a
// file a load has just parsed: bytes that file holds are not parsed again.
bool databaseCopyBytes(const QDomDocument &document, QByteArray &bytes, const QString &parsedFrom = QString());

// What the database needs from the rest of the front end.
struct DatabaseHost {
    // True on a management unit; asked each time a new database is built.
    std::function<bool()> isManager;
    // Modal message box with a title and a text.
    std::function<void(const QString &title, const QString &text)> userMessage;
};

class DatabaseFiles {
public:
    explicit DatabaseFiles(DatabaseHost host);

    // The database in memory; every page and dialog reads and edits this one.
    QDomDocument dbDocument;
    // Path of the copy in use; empty until the first check.
    QString dbFileName;

    // Consecutive failed checks of each copy down one chain of checks; 0
    // whenever no check is running.
    int dbFailCountA() const { return failCountA; }
    int dbFailCountB() const { return failCountB; }

    // MD5 of the whole file as 32 lower-case hexadecimal digits; the digest of
    // empty input when the file cannot be read.
    static QString md5OfFile(const QString &path);

    // Writes the MD5 of copy A or copy B, and a line feed, into its checksum
    // file. Returns false when nothing could be written.
    bool writeChecksumFile(const QString &path);

    // The whole content of the checksum file that belongs to `path` (copy A's
    // for copy A's path, otherwise copy B's); empty when it cannot be read.
    QString checksumFromFile(const QString &path);

    // Copies copy A over copy B, or copy B over copy A, with the target's
    // checksum file. A source that cannot be read or parsed leaves the target
    // as it was. A source that still holds bytes this process parsed
    // without repairs or wrote is copied byte for byte, without building its
    // document; any other is parsed while dbDocument is set aside, and
    // written as the load takes it (a repaired copy as its serialisation).
    void backupDatabaseFile(const QString &path);

    // Checks both copies, repairs a bad copy from a good one (a bounded number
    // of times, then warns) or writes a new database, and returns the path of
    // the copy to use. A copy that still holds bytes this process parsed or
    // wrote is not parsed again: its digest is taken as it is read. First
    // it settles what a save or a pull cut short left beside the copies,
    // and the first check also what a push cut short left (settleLeftovers).
    QString currentFileCheck();

    // Reads the copy named by dbFileName into dbDocument; a copy that cannot
    // be read or parsed leaves dbDocument as it was. A copy is not parsed
    // again when the document it would give is the one held: right after a
    // check, the file the check parsed (its stamp unchanged); right after a
    // pull, the copy installed from the held document's own bytes; and a
    // copy that holds exactly what the held document writes, as after a
    // session whose saves all went through. Any other copy is parsed only
    // once dbDocument is let go (it is kept as compressed bytes meanwhile,
    // and put back on a refusal), so the front end never holds two
    // documents; its bytes are then known to the check and the backup,
    // which do not parse them again.
    void loadDatabaseFile();

    // Writes a new database to both copies with their checksum files and loads
    // it from dbFileName.
    void createDefaultDatabase();

    // Adds what an earlier schema lacks and, only when something was added,
    // saves the live copy. When that save fails, the held document becomes
    // the one the next start loads, with the additions made again.
    void upgradeDatabaseSchema();

    // `Connection_type` of the connection named `name`; empty when none.
    QString connectionTypeByName(const QString &name) const;

    // Writes dbDocument to `path`. A document without a root element (it
    // would wipe the copy) or whose bytes the load would refuse
    // (databaseCopyBytes) is never written.
    bool writeDatabaseCopy(const QString &path);

    // Writes dbDocument to dbFileName and then its checksum file. Copy A is
    // replaced only once copy B holds what copy A holds (a copy of it is
    // written first when it does not), so that a save cut short brings back
    // the database before it, never an older one.
    bool saveDatabaseFile();

    // The same for copy A, whatever copy is in use (the import on a managed
    // receiver).
    bool saveCopyA();

    // Writes dbDocument to copy B, checksum B, copy A, checksum A, in this
    // order, and stops at the first file it cannot write; `owner` names the
    // caller in the log lines. Returns true when both copies were written;
    // writes neither when the load would refuse them.
    bool saveBothCopies(const char *owner);

    // Which document the next start loads once a save has failed.
    enum class NextStart {
        Before,    // the database as it was before the edit
        Edited,    // the edited one, which the failed save wrote in part
        OtherCopy, // the one in another copy (an older backup), or none
    };

    // Whether the last save replaced any file before it failed: when none,
    // the files are as they were and nothing needs undoing on disk.
    bool lastSaveReplacedAny() const { return !lastSave.replaced.isEmpty(); }

    // After a save that returned false. `before` holds the bytes of the
    // database as it was before the edit (empty when they would not read
    // back, and are not to be written); `beforeUsable`, whether its root
    // keeps a child element. Each copy the save replaced is written back
    // with them, with its checksum file, the last one replaced first, until
    // a file cannot be written; a copy the save did not reach is left alone.
    // Then says which document the next start will load, by the check's own
    // rule (OtherCopy also when no copy is sound).
    NextStart undoRefusedSave(const QByteArray &before, bool beforeUsable);

    // After files were replaced in part (a refused save that could not be
    // undone, a pull whose checksum file could not follow its copy): the
    // held document becomes the one the next start will load, read from the
    // copy the check would take (a checksum waiting beside its copy
    // included, which the check installs), which becomes dbFileName. False,
    // and nothing changes, when no copy is sound.
    bool holdCopyTheNextStartLoads();

    // Shows a modal message box through the host.
    void userMessage(const QString &title, const QString &text) const;

    // rwxr-xr-x on both copies, as every writer of both copies leaves them.
    static void setCopyPermissions();

    // Bytes of a copy that this process has parsed, or written after the
    // load's own test, and what the check found of them. A copy whose file
    // still holds the same bytes (the same size and MD5, the digest its
    // checksum file holds) is not parsed again: after the start the front
    // end holds its document, and a second one beside it would double what
    // it holds. Each content is digested once, however many byte arrays or
    // files hold it: where it is read or serialised; a check compares a
    // copy known to hold the same content as the other with that one, and
    // the backup and the checksum file take the digest of a file whose
    // stamp proves it unchanged since the digest was taken
    // (FileStamp::unchangedAt).
    struct KnownCopy {
        qint64 size = -1;
        QByteArray identity; // MD5 of the bytes; empty when nothing is known
        bool usable = false;
        // Read other than written (CopyRead::repairs): the check may take
        // it by its digest, but a copy of it is what the load took, its
        // serialisation, not its bytes.
        bool repaired = false;
        // The file's stamp when its digest was last taken or it was written.
        FileStamp stamp;
    };

    // What is known of the bytes of `read` once a load takes them.
    static KnownCopy readOf(const CopyRead &read, bool usable);

    // The copy at `path` has just been replaced by bytes the caller parsed
    // into `document` while nothing else was held, and of which it took
    // `bytes` (readOf, with the stamp of the file at `path`): the document
    // becomes dbDocument, the bytes are known as a load's are, and the next
    // load takes the document as it is while the file keeps that stamp.
    void holdInstalledCopy(const QString &path, const QDomDocument &document, const KnownCopy &bytes);

private:
    struct CopyState {
        bool usable = false;
        bool good = false;
        CopyRead read;
        // The other copy's read, when it was found holding the bytes read
        // here (readCopyBeside).
        CopyRead twinRead;
        QByteArray checksum; // the checksum file's text for the bytes read; empty when not usable
        KnownCopy known;     // what was recorded of the bytes read; no identity when nothing was
    };

    // What the last check parsed of the copy it chose, for the load that
    // follows it.
    struct CheckedCopy {
        QString path;
        CopyRead read;
    };

    // The copy the held document was last installed from, for the load
    // that follows.
    struct InstalledCopy {
        QString path;
        FileStamp stamp;
    };


    void checkUsable(const QString &path, CopyState &state, int &failCount, bool countEmptyRoot);
    void readState(const QString &path, CopyState &state, CopyState *sameBytes);
    void keepChecked(const QString &path, const CopyState &state);
    void checkGood(const QString &path, const char *name, CopyState &state, int &failCount);
    bool repairCopy(const QString &from, const QString &to);
    bool copyDatabaseFile(const QString &from, const QString &to, int readAttempts);
    void keepDamagedCopies();
    static KnownCopy writtenOf(const QByteArray &bytes, const QByteArray &md5, const QDomDocument &document);
    KnownCopy *known(const QString &path);
    void remember(const QString &path, const KnownCopy &copy);
    void rememberWritten(const QString &path, KnownCopy copy, bool written);
    bool readKnown(const QString &path, CopyState &state, const CopyState *other);
    bool copyKnownBytes(const QString &from, const QString &to, bool &copied);
    bool copyBytes(const QDomDocument &document, QByteArray &bytes, QByteArray &md5, KnownCopy &written) const;
    bool saveLiveCopy(const QString &path);
    bool mirrorCopyAToB();
    bool copyAProven(QFile &a, const QByteArray &checksum, qint64 size) const;
    bool copyBHolds(const QByteArray &checksum, QFile &a) const;
    QString soundCopyForNextStart(QByteArray &md5) const;
    void settleLeftovers();

    // What the last save replaced, for its undo: the files in its order,
    // and the MD5 of the copy it wrote.
    struct SaveTrail {
        QStringList replaced;
        QByteArray md5;
    };

    DatabaseHost host;
    CheckedCopy checked;
    InstalledCopy installed;
    KnownCopy knownA;
    KnownCopy knownB;
    int failCountA = 0;
    int failCountB = 0;
    SaveTrail lastSave;
    // What a push left is settled by the first check only (settleLeftovers).
    bool pushSettled = false;
};

} // namespace vostdb
