#include "database_files.h"

#include "atomic_file.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "rdm/kestal_syslog.h"
#include "ssh_scp.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cstring>
#include <utility>

namespace vostdb {

namespace {

constexpr int logError = 3;
constexpr int logNotice = 5;
constexpr int logDebug = 7;
constexpr int repairLimit = 5;

void logLine(int level, const QString &text)
{
    kestal_syslog(level, "%s", text.toUtf8().constData());
}

constexpr QFile::Permissions copyPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                               | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                               | QFile::ExeOther;
// The owner's, group's and others' bits; Qt adds the caller's own beside them.
constexpr QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                                        | QFile::ExeOther;

QByteArray md5Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// A checksum file's text for bytes of this MD5.
QByteArray checksumText(const QByteArray &md5)
{
    return md5.toHex() + '\n';
}

// A checksum file's text, as far as a sound one could be; empty when it
// cannot be read.
QByteArray checksumFileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(64) : QByteArray();
}

QString checksumPathOf(const QString &copy)
{
    return copy == copyAPath ? checksumAPath : checksumBPath;
}

// Checksum files that may wait beside `copy` for their rename: a save's
// temporary and, beside copy A, the pull's fetched checksum file and the one
// a push sent.
QStringList waitingChecksumsOf(const QString &copy)
{
    QStringList waiting{temporaryPathOf(checksumPathOf(copy))};
    if (copy == copyAPath)
        waiting << pulledChecksumPath << pushedChecksumPath;
    return waiting;
}

// Whether the checksum file waiting at `waiting` holds `text` and a rename
// can put it in `checksum`'s place, which no directory holds.
bool waitsWith(const QString &waiting, const QString &checksum, const QByteArray &text)
{
    return QFile::exists(waiting) && checksumFileText(waiting) == text && !QFileInfo(checksum).isDir();
}

// How far the replacement of a copy and its checksum file went.
struct CopyWrite {
    bool copyIn = false;     // the copy holds the new bytes, its rename on the medium
    bool replaced = false;   // the copy was replaced, also by a rename that reported an error
    bool checksumIn = false; // so does its checksum file
    QString failed;          // the file that could not be written
    bool written() const { return copyIn && checksumIn; }
};

// A copy and its checksum file, both temporaries on the medium before the
// copy's rename: cut short between the two renames, the copy's checksum
// waits beside it, and the next check installs it (settleLeftovers).
// Refused part of the way, nothing of it waits: the copy is the old one with
// its old checksum file, or the new one (`replaced`) with the old one.
CopyWrite writeCopyWithChecksum(const QString &copy, const QByteArray &bytes, const QByteArray &checksum)
{
    CopyWrite w;
    const QString sum = checksumPathOf(copy);
    if (!writeTemporaryFile(copy, bytes)) {
        w.failed = copy;
        return w;
    }
    if (!writeTemporaryFile(sum, checksum)) {
        QFile::remove(temporaryPathOf(copy));
        w.failed = sum;
        return w;
    }
    w.copyIn = renameDurably(temporaryPathOf(copy), copy, &w.replaced);
    if (!w.copyIn) {
        if (!w.replaced)
            QFile::remove(temporaryPathOf(copy));
        QFile::remove(temporaryPathOf(sum));
        w.failed = copy;
        return w;
    }
    bool sumReplaced = false;
    w.checksumIn = renameDurably(temporaryPathOf(sum), sum, &sumReplaced);
    if (!w.checksumIn) {
        if (!sumReplaced)
            QFile::remove(temporaryPathOf(sum));
        w.failed = sum;
    }
    return w;
}

void logNotWritten(const CopyWrite &w)
{
    if (!w.written())
        logLine(logError, QStringLiteral("MainWindow: Can not open file for writing: %1").arg(w.failed));
}

void logRefused(const QString &path, const QString &reason)
{
    logLine(logError, QStringLiteral("MainWindow: %1 refused: %2").arg(path, reason));
}

// Said once for each read of a copy, so that a support engineer can tell a
// damaged copy from an old one; the next save writes what was read.
void logRepairs(const QString &path, const CopyRead &read)
{
    for (const QString &repair : read.repairs)
        logLine(logError, QStringLiteral("MainWindow: %1 read with a repair: %2").arg(path, repair));
}

} // namespace

namespace {

bool loadTakes(const QByteArray &bytes)
{
    const QString fault = copyLoadFault(bytes);
    if (fault.isEmpty())
        return true;
    logLine(logError, QStringLiteral("MainWindow: Database not written, the load would refuse it: %1").arg(fault));
    return false;
}

} // namespace

bool databaseCopyBytes(const QDomDocument &document, QByteArray &bytes, const QString &parsedFrom)
{
    bytes = serializeDatabase(document);
    // Bytes that a load has just taken need no second parse.
    if (!parsedFrom.isEmpty() && copyFileHolds(parsedFrom, bytes))
        return true;
    return loadTakes(bytes);
}

QString savedCopyFault(const QDomDocument &document)
{
    return copyLoadFault(serializeDatabase(document));
}

DatabaseFiles::DatabaseFiles(DatabaseHost host) : host(std::move(host)) {}

QString DatabaseFiles::md5OfFile(const QString &path)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        md5.addData(&file);
    return QString::fromLatin1(md5.result().toHex());
}

bool DatabaseFiles::writeChecksumFile(const QString &path)
{
    // A copy this process has just written, or found holding the bytes it
    // knows, has its digest already.
    const KnownCopy *copy = known(path);
    QByteArray text;
    if (copy && !copy->identity.isEmpty() && copy->stamp.unchangedAt(fileStamp(path)))
        text = checksumText(copy->identity);
    else
        text = md5OfFile(path).toLatin1() + '\n';
    QString target;
    if (path == copyAPath)
        target = checksumAPath;
    else if (path == copyBPath)
        target = checksumBPath;
    else {
        logLine(logError, QStringLiteral("MainWindow: FATAL DB ERROR Non of VostData*.xml files detected"));
        return false;
    }
    if (!writeFileAtomically(target, text)) {
        logLine(logError, QStringLiteral("MainWindow: Can not open file for writing: %1").arg(target));
        return false;
    }
    return true;
}

QString DatabaseFiles::checksumFromFile(const QString &path)
{
    logLine(logDebug, QStringLiteral("MainWindow: Function checksumFromFile of file %1").arg(path));
    const QString checksumPath = path == copyAPath ? checksumAPath : checksumBPath;
    // Read as bytes: a carriage return must make the checksum unsound, and
    // Qt's text mode would drop it.
    QFile file(checksumPath);
    if (!file.open(QIODevice::ReadOnly)) {
        logLine(logError, QStringLiteral("MainWindow: Can not open file for reading: %1").arg(checksumPath));
        return QString();
    }
    return QString::fromLatin1(file.readAll());
}

DatabaseFiles::KnownCopy *DatabaseFiles::known(const QString &path)
{
    return path == copyAPath ? &knownA : path == copyBPath ? &knownB : nullptr;
}

void DatabaseFiles::remember(const QString &path, const KnownCopy &copy)
{
    if (KnownCopy *kept = known(path))
        *kept = copy;
}

DatabaseFiles::KnownCopy DatabaseFiles::readOf(const CopyRead &read, bool usable)
{
    return KnownCopy{read.size, read.md5, usable, !read.repairs.isEmpty(), read.stamp};
}

// Bytes of this MD5 that passed the load's test are known usable when the
// root of `document`, which they were written from, keeps a child element:
// every parse of them does. Anything less sure is not known.
DatabaseFiles::KnownCopy DatabaseFiles::writtenOf(const QByteArray &bytes, const QByteArray &md5,
                                                  const QDomDocument &document)
{
    if (document.documentElement().firstChildElement().isNull())
        return KnownCopy();
    return KnownCopy{bytes.size(), md5, true, false, FileStamp()};
}

// What is not surely written is forgotten, and parsed next time; what is,
// is known with the stamp the write left.
void DatabaseFiles::rememberWritten(const QString &path, KnownCopy copy, bool written)
{
    if (!written || copy.identity.isEmpty()) {
        remember(path, KnownCopy());
        return;
    }
    copy.stamp = fileStamp(path);
    remember(path, copy);
}

// The copy at `path`, when it holds the very bytes known of it: read through
// a small buffer for its digest, its document not built. When `other`, the
// other copy, was found holding bytes of the same digest in this check, the
// two files are compared instead: the same content is digested once.
bool DatabaseFiles::readKnown(const QString &path, CopyState &state, const CopyState *other)
{
    const KnownCopy *copy = known(path);
    if (!copy || copy->identity.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != copy->size)
        return false;
    const bool compared = other && other->read.opened && other->known.size == copy->size
                          && other->known.identity == copy->identity;
    if (compared) {
        QFile twin(path == copyAPath ? copyBPath : copyAPath);
        if (!twin.open(QIODevice::ReadOnly) || twin.size() != copy->size || !sameCopyContent(file, twin))
            return false;
    } else {
        QCryptographicHash md5(QCryptographicHash::Md5);
        char chunk[64 * 1024];
        qint64 total = 0;
        for (;;) {
            const qint64 got = file.read(chunk, sizeof chunk);
            if (got < 0 || total + got > copy->size)
                return false;
            if (got == 0)
                break;
            total += got;
            md5.addData(chunk, int(got));
        }
        if (total != copy->size || md5.result() != copy->identity)
            return false;
    }
    state.read = CopyRead();
    state.read.opened = true;
    state.known = *copy;
    state.known.stamp = fileStamp(file.handle());
    state.usable = copy->usable;
    state.checksum = state.usable ? checksumText(copy->identity) : QByteArray();
    return true;
}

// Copies a usable source that still holds the bytes known of it as it is;
// false when it does not (`copied` then says nothing). A source whose stamp
// proves it unchanged since its digest was last taken or it was written is
// not digested again; any other is, whatever its size and times say.
bool DatabaseFiles::copyKnownBytes(const QString &from, const QString &to, bool &copied)
{
    const KnownCopy *source = known(from);
    if (!source || source->identity.isEmpty() || !source->usable || source->repaired || !known(to))
        return false;
    QFile file(from);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(source->size + 1);
    if (bytes.size() != source->size)
        return false;
    if (!source->stamp.unchangedAt(fileStamp(file.handle())) && md5Of(bytes) != source->identity)
        return false;
    const KnownCopy copy = *source;
    const CopyWrite w = writeCopyWithChecksum(to, bytes, checksumText(copy.identity));
    rememberWritten(to, copy, w.copyIn);
    logNotWritten(w);
    copied = w.copyIn;
    return true;
}

bool DatabaseFiles::copyDatabaseFile(const QString &from, const QString &to, int readAttempts)
{
    bool copied = false;
    if (copyKnownBytes(from, to, copied))
        return copied;
    // The held document goes while the source's is built, and comes back
    // once that one is gone.
    const DocumentSetAside held(dbDocument);
    if (!held.refusal().isEmpty()) {
        logLine(logError, QStringLiteral("MainWindow: %1 not copied, the database in memory would not read back: %2")
                              .arg(from, held.refusal()));
        return false;
    }
    CopyRead source;
    for (int attempt = 0; attempt < readAttempts && !source.opened; ++attempt)
        source = readCopy(from);
    if (!source.opened) {
        logLine(logError, QStringLiteral("MainWindow: Can not open file for reading: %1").arg(from));
        return false;
    }
    if (!source.parsed() || source.document.documentElement().isNull()) {
        logRefused(from, source.parsed() ? QStringLiteral("no root element") : source.refusal);
        logLine(logError, QStringLiteral("MainWindow: Can not read a database from file: %1").arg(from));
        return false;
    }
    QByteArray bytes;
    if (!databaseCopyBytes(source.document, bytes, from))
        return false;
    const QByteArray md5 = md5Of(bytes);
    const CopyWrite w = writeCopyWithChecksum(to, bytes, checksumText(md5));
    rememberWritten(to, writtenOf(bytes, md5, source.document), w.copyIn);
    logNotWritten(w);
    return w.copyIn;
}

void DatabaseFiles::backupDatabaseFile(const QString &path)
{
    if (path == copyAPath)
        copyDatabaseFile(copyAPath, copyBPath, 2);
    else if (path == copyBPath)
        copyDatabaseFile(copyBPath, copyAPath, 2);
}

// Reports what readState found of the copy at `path`.
void DatabaseFiles::checkUsable(const QString &path, CopyState &state, int &failCount, bool countEmptyRoot)
{
    if (!state.read.opened) {
        qDebug("GUI %s not found", qPrintable(path));
        ++failCount;
        return;
    }
    if (!state.read.parsed())
        logRefused(path, state.read.refusal);
    logRepairs(path, state.read);
    if (!state.usable && countEmptyRoot)
        ++failCount;
}

// The copy's digest is taken from the bytes just read, and shared with the
// other copy when both hold the same bytes: no copy is read or hashed twice.
// The copy read first (`sameBytes` null) builds its document only when the
// other copy holds the same bytes, and then reads the other with it;
// otherwise it is parsed without one, and what the check keeps of it is
// whether it is usable and its digest. So the check never holds two
// documents, and when the copies differ it builds only the second's, the
// one the load takes.
void DatabaseFiles::readState(const QString &path, CopyState &state, CopyState *sameBytes)
{
    state.twinRead = CopyRead();
    if (readKnown(path, state, sameBytes)) {
        remember(path, state.known);
        return;
    }
    if (!sameBytes)
        state.read = readCopyBeside(path, path == copyAPath ? copyBPath : copyAPath, state.twinRead);
    else if (sameBytes->twinRead.opened)
        state.read = std::move(sameBytes->twinRead);
    else
        state.read = readCopy(path);
    state.usable = state.read.usable;
    if (state.read.parsed())
        state.known = readOf(state.read, state.usable);
    remember(path, state.known);
    if (!state.usable)
        return;
    state.checksum = checksumText(state.read.md5);
}

void DatabaseFiles::checkGood(const QString &path, const char *name, CopyState &state, int &failCount)
{
    if (state.usable)
        state.good = state.checksum == checksumFromFile(path).toLatin1();
    if (state.good) {
        failCount = 0;
        return;
    }
    logLine(logError, QStringLiteral("MainWindow: %1 is corrupted: %2.\n").arg(QLatin1String(name), path));
    ++failCount;
}

// A new database is about to replace both copies: whatever they still hold
// (a manager's whole device list, say) is kept for a support engineer. Each
// time takes the next free generation; one kept earlier is never replaced,
// since the first may hold the only real settings. When every generation is
// taken the copy is not kept, and the log says so.
void DatabaseFiles::keepDamagedCopies()
{
    for (const QString &copy : {copyAPath, copyBPath}) {
        QFile file(copy);
        if (file.size() == 0)
            continue;
        bool kept = false;
        for (int generation = 1; generation <= damagedGenerations && !kept; ++generation) {
            const QString name = damagedCopyPath(copy, generation);
            // QFile::rename never replaces an existing file.
            if (QFile::exists(name) || !file.rename(name))
                continue;
            kept = true;
            logLine(logError, QStringLiteral("MainWindow: Both database copies are bad, %1 kept as %2").arg(copy, name));
        }
        if (!kept)
            logLine(logError, QStringLiteral("MainWindow: Both database copies are bad, %1 not kept: %2 earlier copies are")
                                  .arg(copy)
                                  .arg(damagedGenerations));
    }
}

QString damagedCopyPath(const QString &copy, int generation)
{
    if (generation <= 1)
        return copy + damagedSuffix;
    return copy + damagedSuffix + QLatin1Char('.') + QString::number(generation);
}

bool DatabaseFiles::repairCopy(const QString &from, const QString &to)
{
    return copyDatabaseFile(from, to, 1);
}

namespace {

void removeStale(const QString &path)
{
    if (QFile::exists(path) && QFile::remove(path))
        logLine(logNotice, QStringLiteral("MainWindow: Stale temporary file removed: %1").arg(path));
}

} // namespace

// What a save, a pull or a push cut short left beside the copies. A
// checksum file waiting beside its copy that holds the copy's digest is
// installed: the copy's rename went through and only the checksum's did not,
// and without it the copy would be taken for damaged and the other copy,
// perhaps a save behind, loaded. Anything else is stale, and holds room a
// later save may need: the copies' temporaries, the pull's fetched copy and
// the pieces of its transfers, the push's sent copy. Only the GUI thread
// writes the save's and the pull's files, so none of them belongs to a step
// still running; the push's are written by the manager's session, which may
// be sending them while the front end runs, so only the first check, at the
// start, settles them.
void DatabaseFiles::settleLeftovers()
{
    const bool atStart = !pushSettled;
    pushSettled = true;
    for (const QString &copy : {copyAPath, copyBPath}) {
        const QString checksum = checksumPathOf(copy);
        QByteArray text;
        for (const QString &waiting : waitingChecksumsOf(copy)) {
            if (!QFile::exists(waiting) || (waiting == pushedChecksumPath && !atStart))
                continue;
            if (text.isEmpty())
                text = md5OfFile(copy).toLatin1() + '\n';
            if (checksumFileText(checksum) != text && waitsWith(waiting, checksum, text)) {
                bool replaced = false;
                // Flushed before it is renamed: a process killed before its
                // own flush leaves the bytes in memory only.
                if ((syncFileOf(waiting) && renameDurably(waiting, checksum, &replaced)) || replaced) {
                    logLine(logNotice, QStringLiteral("MainWindow: %1 installed from %2, left by a step cut short")
                                           .arg(checksum, waiting));
                    continue;
                }
                logLine(logError, QStringLiteral("MainWindow: Can not open file for writing: %1").arg(checksum));
            }
            removeStale(waiting);
        }
    }
    for (const QString &stale : {temporaryPathOf(copyAPath), temporaryPathOf(copyBPath), pulledCopyPath})
        removeStale(stale);
    if (atStart)
        removeStale(pushedCopyPath);
    for (const QString &fetched : {pulledCopyPath, pulledChecksumPath}) {
        for (const std::string &partial : SSHSCPRemovePartials(QFile::encodeName(fetched).constData()))
            logLine(logNotice, QStringLiteral("MainWindow: Stale temporary file removed: %1")
                                   .arg(QFile::decodeName(partial.c_str())));
    }
}

QString DatabaseFiles::currentFileCheck()
{
    CopyState a;
    CopyState b;
    checked = CheckedCopy();
    settleLeftovers();
    setCopyPermissions();
    // Copy B first: when the copies differ, copy A's is the document kept
    // for the load, and it is built last.
    readState(copyBPath, b, nullptr);
    readState(copyAPath, a, &b);
    checkUsable(copyAPath, a, failCountA, false);
    checkUsable(copyBPath, b, failCountB, true);

    bool freshDatabase = false;
    if (!a.usable && !b.usable) {
        keepDamagedCopies();
        createDefaultDatabase();
        readState(copyAPath, a, nullptr);
        readState(copyBPath, b, &a);
        a.usable = b.usable = true;
        freshDatabase = true;
    }

    checkGood(copyAPath, "VostDataA.xml", a, failCountA);
    checkGood(copyBPath, "VostDataB.xml", b, failCountB);

    QString result;
    if (a.good && b.good) {
        result = copyAPath;
        keepChecked(copyAPath, a);
    } else if (a.good) {
        if (failCountB > repairLimit) {
            host.userMessage(QStringLiteral("WARNING"), QStringLiteral("Can not create database backup file."));
            result = copyAPath;
            keepChecked(copyAPath, a);
        } else if (repairCopy(copyAPath, copyBPath)) {
            result = currentFileCheck();
        } else {
            // A failed repair still leaves copy A sound: use it rather than no
            // copy at all, which at start-up would let nobody log in.
            result = copyAPath;
            keepChecked(copyAPath, a);
        }
    } else if (b.good) {
        if (failCountA > repairLimit) {
            host.userMessage(QStringLiteral("WARNING"), QStringLiteral("Can not create main database file."));
            result = copyBPath;
            keepChecked(copyBPath, b);
        } else if (repairCopy(copyBPath, copyAPath)) {
            result = currentFileCheck();
        } else {
            result = copyBPath;
            keepChecked(copyBPath, b);
        }
    } else {
        if (!freshDatabase)
            keepDamagedCopies();
        createDefaultDatabase();
        result = copyAPath;
    }

    failCountA = 0;
    failCountB = 0;
    return result;
}

void DatabaseFiles::keepChecked(const QString &path, const CopyState &state)
{
    // A document let go for the other copy's is read again by the load.
    // Only the first load takes the check's document: once one is loaded,
    // keeping another for a load that may not follow would double what the
    // front end holds.
    if (!state.read.document.isNull() && dbDocument.isNull())
        checked = CheckedCopy{path, state.read};
}

void DatabaseFiles::loadDatabaseFile()
{
    CheckedCopy last;
    std::swap(last, checked);
    InstalledCopy pulled;
    std::swap(pulled, installed);
    // The check's document is handed over only while the file is still the
    // one it was parsed from; the check has recorded its bytes and said
    // what it read of them.
    if (last.path == dbFileName && last.read.parsed() && fileStamp(dbFileName) == last.read.stamp) {
        dbDocument = last.read.document;
        return;
    }
    last = CheckedCopy();
    // Nor is a copy just installed, which the held document was built from.
    if (!dbDocument.isNull() && pulled.path == dbFileName && fileStamp(dbFileName) == pulled.stamp)
        return;
    if (!QFile(dbFileName).exists())
        return;
    // Nor is a copy that holds what the held document writes (a log-on
    // after a session whose saves all went through): reading it would
    // build the same document again.
    if (!dbDocument.isNull()) {
        const QByteArray held = serializeDatabase(dbDocument);
        if (!held.isEmpty() && copyFileHolds(dbFileName, held))
            return;
    }
    // Any other copy (a pull's, one another writer left) is built only once
    // the held document is gone; a copy that cannot be read or parsed gets
    // it back.
    DocumentSetAside held(dbDocument);
    if (!held.refusal().isEmpty()) {
        logLine(logError, QStringLiteral("MainWindow: %1 not loaded, the database in memory would not read back: %2")
                              .arg(dbFileName, held.refusal()));
        return;
    }
    const CopyRead read = readCopy(dbFileName);
    if (!read.opened)
        return;
    if (!read.parsed()) {
        logRefused(dbFileName, read.refusal);
        return;
    }
    logRepairs(dbFileName, read);
    held.replaced();
    dbDocument = read.document;
    // The check and the backup that follow a log-in take it as they found it.
    remember(dbFileName, readOf(read, isUsableCopy(read.document)));
}

void DatabaseFiles::holdInstalledCopy(const QString &path, const QDomDocument &document, const KnownCopy &bytes)
{
    dbDocument = document;
    remember(path, bytes);
    installed = InstalledCopy{path, bytes.stamp};
}

void DatabaseFiles::createDefaultDatabase()
{
    logLine(logNotice, QStringLiteral("MainWindow: Creating NEW DATABASE."));
    const QDomDocument fresh = buildDefaultDatabase(host.isManager());
    const QByteArray bytes = serializeDatabase(fresh);
    const QByteArray md5 = md5Of(bytes);
    const QByteArray checksum = checksumText(md5);
    const KnownCopy written = writtenOf(bytes, md5, fresh);
    setCopyPermissions();

    const CopyWrite a = writeCopyWithChecksum(copyAPath, bytes, checksum);
    rememberWritten(copyAPath, written, a.copyIn);
    if (!a.copyIn)
        logLine(logError, QStringLiteral("MainWindow: Can not open file:%1 for writing").arg(copyAPath));
    else if (!a.checksumIn)
        logLine(logError, QStringLiteral("MainWindow: Can not open file:%1 for writing").arg(QStringLiteral("checksumA")));

    const CopyWrite b = writeCopyWithChecksum(copyBPath, bytes, checksum);
    rememberWritten(copyBPath, written, b.copyIn);
    if (!b.copyIn) {
        logLine(logError, QStringLiteral("MainWindow: Fail to write DB copy from A to B"));
        return;
    }
    if (!b.checksumIn)
        logLine(logError, QStringLiteral("MainWindow: Fail to write DB copy from B to A"));

    // During the first check no copy is in use yet: the caller loads the
    // one the check returns.
    if (!dbFileName.isEmpty())
        loadDatabaseFile();
}

void DatabaseFiles::upgradeDatabaseSchema()
{
    if (!addMissingSchemaParts(dbDocument) || saveDatabaseFile())
        return;
    // The next start loads what the files now hold and upgrades it again;
    // this session does the same, so that what it shows and saves next is
    // what that start would have.
    logLine(logError, QStringLiteral("MainWindow: Schema upgrade not saved, applied in memory only"));
    if (holdCopyTheNextStartLoads())
        addMissingSchemaParts(dbDocument);
}

QString DatabaseFiles::connectionTypeByName(const QString &name) const
{
    return vostdb::connectionTypeByName(dbDocument, name);
}

// The bytes of `document` as a copy when a load would take them, their MD5
// (taken once, for their checksum file and for what is known of them) and
// what is known of them once written. Bytes that a copy known usable holds
// passed that test already, and are not parsed again beside the document
// the front end holds.
bool DatabaseFiles::copyBytes(const QDomDocument &document, QByteArray &bytes, QByteArray &md5,
                              KnownCopy &written) const
{
    if (document.documentElement().isNull())
        return false;
    bytes = serializeDatabase(document);
    md5 = md5Of(bytes);
    written = writtenOf(bytes, md5, document);
    for (const KnownCopy *copy : {&knownA, &knownB}) {
        if (copy->usable && copy->size == bytes.size() && copy->identity == md5)
            return true;
    }
    return loadTakes(bytes);
}

bool DatabaseFiles::writeDatabaseCopy(const QString &path)
{
    QByteArray bytes;
    QByteArray md5;
    KnownCopy copy;
    if (!copyBytes(dbDocument, bytes, md5, copy))
        return false;
    const bool written = writeFileAtomically(path, bytes);
    rememberWritten(path, copy, written);
    return written;
}

bool DatabaseFiles::saveDatabaseFile()
{
    return saveLiveCopy(dbFileName);
}

bool DatabaseFiles::saveCopyA()
{
    return saveLiveCopy(copyAPath);
}

// Before copy A alone is replaced, copy B is made to hold what copy A holds:
// copy B may be a save behind (a main-window save leaves the database before
// it there), and a save refused once copy A's rename is done, whose undo
// cannot write copy A back, would bring that older database back. Nothing
// is written when there is no need, for the reason logged. False when copy
// B could not be made so: copy A is then left alone.
// Where copy A's stamp proves it unchanged since its digest was taken,
// neither copy is digested again: copy B, which the backup has just written
// and whose own stamp may not prove as much yet (taken within the same tick
// of the clock as its rename), is compared with copy A, and copy A's bytes
// are copied as they are.
bool DatabaseFiles::mirrorCopyAToB()
{
    const QByteArray checksum = checksumFileText(checksumAPath);
    QByteArray bytes;
    QByteArray md5;
    QFile file(copyAPath);
    const char *noNeed = nullptr;
    // Copy A not sound: the next start takes copy B, whatever is saved.
    if (checksum.isEmpty())
        noNeed = "checksum A cannot be read";
    else if (!file.open(QIODevice::ReadOnly))
        noNeed = "copy A cannot be read";
    else if (checksumFileText(checksumBPath) == checksum && copyBHolds(checksum, file))
        noNeed = "copy B is copy A's twin already";
    else if (!file.seek(0))
        noNeed = "copy A cannot be read";
    else {
        bytes = file.readAll();
        md5 = copyAProven(file, checksum, bytes.size()) ? knownA.identity : md5Of(bytes);
        if (checksumText(md5) != checksum)
            noNeed = "copy A does not match checksum A";
    }
    file.close();
    if (noNeed) {
        logLine(logDebug, QStringLiteral("MainWindow: Copy B left as it is before copy A is saved: %1")
                              .arg(QLatin1String(noNeed)));
        return true;
    }
    const CopyWrite w = writeCopyWithChecksum(copyBPath, bytes, checksum);
    rememberWritten(copyBPath, knownA.identity == md5 ? knownA : KnownCopy(), w.copyIn);
    if (!w.written()) {
        logLine(logError,
                QStringLiteral("MainWindow: Copy B not made copy A's twin before copy A is saved: can not write %1")
                    .arg(w.failed));
        return false;
    }
    return true;
}

// Whether copy A, open as `a`, whose `size` bytes were read through it, is
// proven by its stamp to hold the bytes known of it, whose checksum file text
// is `checksum`. Stamped once read: a writer meanwhile leaves another stamp.
bool DatabaseFiles::copyAProven(QFile &a, const QByteArray &checksum, qint64 size) const
{
    return !knownA.identity.isEmpty() && size == knownA.size && checksumText(knownA.identity) == checksum
           && knownA.stamp.unchangedAt(fileStamp(a.handle()));
}

// Whether copy B holds bytes whose checksum file text is `checksum`: taken
// from what is known of it while its stamp proves it unchanged; else from a
// comparison with copy A, open as `a`, when copy A is proven to hold such
// bytes; else from copy B's digest.
bool DatabaseFiles::copyBHolds(const QByteArray &checksum, QFile &a) const
{
    if (!knownB.identity.isEmpty() && knownB.stamp.unchangedAt(fileStamp(copyBPath)))
        return checksumText(knownB.identity) == checksum;
    if (copyAProven(a, checksum, a.size())) {
        QFile b(copyBPath);
        const bool same = b.open(QIODevice::ReadOnly) && b.size() == a.size() && sameCopyContent(a, b);
        // Proven again once compared: a writer meanwhile leaves another stamp.
        if (copyAProven(a, checksum, a.size()))
            return same;
    }
    return md5OfFile(copyBPath).toLatin1() + '\n' == checksum;
}

bool DatabaseFiles::saveLiveCopy(const QString &path)
{
    lastSave = SaveTrail();
    QByteArray bytes;
    QByteArray md5;
    KnownCopy copy;
    const bool writable = copyBytes(dbDocument, bytes, md5, copy);
    if (writable && path == copyAPath && !mirrorCopyAToB())
        return false;
    lastSave.md5 = md5;
    if (path != copyAPath && path != copyBPath) {
        // No copy of this system's: written, and its checksum file refused.
        if (!writable || !writeFileAtomically(path, bytes)) {
            logLine(logError, QStringLiteral("MainWindow: Can not open file for writing: %1").arg(path));
            return false;
        }
        return writeChecksumFile(path);
    }
    if (!writable) {
        logLine(logError, QStringLiteral("MainWindow: Can not open file for writing: %1").arg(path));
        return false;
    }
    // A copy whose checksum file keeps the old digest is no saved copy: its
    // undo writes it back.
    const CopyWrite w = writeCopyWithChecksum(path, bytes, checksumText(md5));
    if (w.replaced)
        lastSave.replaced << path;
    rememberWritten(path, copy, w.copyIn);
    logNotWritten(w);
    return w.written();
}

bool DatabaseFiles::saveBothCopies(const char *owner)
{
    const QString who = QLatin1String(owner);
    lastSave = SaveTrail();
    setCopyPermissions();
    // Both copies get the same bytes and digest: the document is serialised
    // and hashed once, and checked before either copy is touched.
    QByteArray bytes;
    QByteArray md5;
    KnownCopy copy;
    const bool writable = copyBytes(dbDocument, bytes, md5, copy);
    lastSave.md5 = md5;
    const QByteArray checksum = checksumText(md5);
    // A copy counts as written only with its checksum file. The save stops
    // at the first file it cannot write: the files it reached are then
    // known, and its undo rewrites those alone.
    // Copy B first: it may be a save behind copy A (a main-window save
    // leaves the database before it there), and the next start takes copy A
    // while copy A is sound. Cut short anywhere, the save so leaves copy A
    // sound with the database before it, or copy B sound with the saved one.
    auto write = [&](const QString &path) {
        if (!writable)
            return false;
        const CopyWrite w = writeCopyWithChecksum(path, bytes, checksum);
        if (w.replaced)
            lastSave.replaced << path;
        rememberWritten(path, copy, w.copyIn);
        logNotWritten(w);
        return w.written();
    };
    if (!write(copyBPath)) {
        logLine(logError, QStringLiteral("%1: Fail to write copy from A to B").arg(who));
        return false;
    }
    if (!write(copyAPath)) {
        logLine(logError, QStringLiteral("%1: Can not open file:%2 for writing").arg(who, copyAPath));
        return false;
    }
    return true;
}

DatabaseFiles::NextStart DatabaseFiles::undoRefusedSave(const QByteArray &before, bool beforeUsable)
{
    const SaveTrail trail = std::exchange(lastSave, SaveTrail());
    const QByteArray beforeMd5 = before.isEmpty() ? QByteArray() : md5Of(before);
    const KnownCopy written =
        beforeUsable ? KnownCopy{before.size(), beforeMd5, true, false, FileStamp()} : KnownCopy();
    // The last copy replaced first: in a two-copy save stopped at copy A's
    // checksum, copy A is the one no check would take, and copy B, sound
    // with the edit, stays so until copy A holds what was before.
    for (auto path = trail.replaced.crbegin(); !before.isEmpty() && path != trail.replaced.crend(); ++path) {
        if (*path != copyAPath && *path != copyBPath)
            continue;
        const CopyWrite w = writeCopyWithChecksum(*path, before, checksumText(beforeMd5));
        rememberWritten(*path, written, w.copyIn);
        logNotWritten(w);
        if (!w.written())
            break;
    }
    QByteArray md5;
    if (soundCopyForNextStart(md5).isEmpty())
        return NextStart::OtherCopy;
    if (md5 == beforeMd5)
        return NextStart::Before;
    if (md5 == trail.md5)
        return NextStart::Edited;
    return NextStart::OtherCopy;
}

bool DatabaseFiles::holdCopyTheNextStartLoads()
{
    QByteArray md5;
    const QString copy = soundCopyForNextStart(md5);
    if (copy.isEmpty()) {
        logLine(logError, QStringLiteral("MainWindow: No database copy is sound"));
        return false;
    }
    logLine(logError,
            QStringLiteral("MainWindow: The database in memory is now %1, which the next start loads").arg(copy));
    dbFileName = copy;
    loadDatabaseFile();
    return true;
}

// The copy the next start's check takes, by its rule: copy A when its
// checksum file holds its digest (or a checksum waiting beside it does,
// which the check installs first), else copy B when its does; empty when
// neither does. Its MD5 into `md5`.
QString DatabaseFiles::soundCopyForNextStart(QByteArray &md5) const
{
    for (const QString &path : {copyAPath, copyBPath}) {
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            continue;
        const QByteArray text = checksumText(hash.result());
        const QString checksum = checksumPathOf(path);
        bool sound = checksumFileText(checksum) == text;
        for (const QString &waiting : waitingChecksumsOf(path))
            sound = sound || waitsWith(waiting, checksum, text);
        if (sound) {
            md5 = hash.result();
            return path;
        }
    }
    return QString();
}

void DatabaseFiles::userMessage(const QString &title, const QString &text) const
{
    if (host.userMessage)
        host.userMessage(title, text);
}

void DatabaseFiles::setCopyPermissions()
{
    // Set only when they differ: setting them changes the time of change
    // that tells a copy's content apart (FileStamp).
    for (const QString &copy : {copyAPath, copyBPath}) {
        if ((QFile::permissions(copy) & modeBits) != copyPermissions)
            QFile::setPermissions(copy, copyPermissions);
    }
}

} // namespace vostdb
