#include "database_edit.h"

#include "database_copy_reader.h"
#include "database_serializer.h"
#include "rdm/kestal_syslog.h"

#include <QtEndian>

#include <zlib.h>

namespace vostdb {

namespace {

constexpr int logError = 3;

// qCompress's form (the length, big-endian, then a zlib stream) at zlib's
// fastest level, made a piece at a time: qCompress first takes a buffer as
// large as what it compresses, beside it and the document.
QByteArray compressed(const QByteArray &bytes)
{
    QByteArray out(4, '\0');
    qToBigEndian(quint32(bytes.size()), out.data());
    z_stream stream{};
    if (deflateInit(&stream, 1) != Z_OK)
        return qCompress(bytes, 1);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    char piece[64 * 1024];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(piece);
        stream.avail_out = sizeof piece;
        result = deflate(&stream, Z_FINISH);
        out.append(piece, int(sizeof piece - stream.avail_out));
    }
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : qCompress(bytes, 1);
}

} // namespace

// Compressed: a copy's markup repeats itself, and the snapshot is held
// through the whole save, beside the bytes it writes and their check. The
// test runs on the bytes before they are compressed: the load's own, so that
// what it passes, the put-back's parse takes whole.
DatabaseSnapshot::DatabaseSnapshot(const QDomDocument &document, Check check)
    : usableRoot(!document.documentElement().firstChildElement().isNull())
{
    const QByteArray serialized = serializeDatabase(document);
    if (check == Check::Now) {
        readBackFault = copyLoadFault(serialized);
        whole = readBackFault.isEmpty();
    }
    bytes = compressed(serialized);
}

QByteArray DatabaseSnapshot::readBackBytes(QString &refusal) const
{
    QByteArray serialized = qUncompress(bytes);
    if (!whole) {
        refusal = copyLoadFault(serialized);
        if (!refusal.isEmpty())
            return QByteArray();
        whole = true;
    }
    return serialized;
}

QString DatabaseSnapshot::restore(QDomDocument &document) const
{
    QString fault;
    QByteArray serialized = readBackBytes(fault);
    if (!fault.isEmpty())
        return fault;
    // Parsed before `document` is replaced: a parse that fails leaves the
    // document held, never none.
    CopyRead read = parseCopy(serialized);
    serialized = QByteArray();
    if (!read.parsed())
        return read.refusal;
    document = read.document;
    return QString();
}

DocumentSetAside::DocumentSetAside(QDomDocument &held)
    : held(held), before(held.isNull() ? QDomDocument() : held,
                         held.isNull() ? DatabaseSnapshot::Check::OnRestore : DatabaseSnapshot::Check::Now),
      putBack(before.readsBackWhole())
{
    if (putBack)
        held = QDomDocument();
}

DocumentSetAside::~DocumentSetAside()
{
    if (!putBack)
        return;
    // Whatever was built meanwhile goes first; the bytes passed the load's
    // test when the document was let go.
    held = QDomDocument();
    const QString fault = before.restore(held);
    if (!fault.isEmpty())
        kestal_syslog(logError, "MainWindow: The database set aside did not read back: %s", qPrintable(fault));
}

void AttributeEdits::set(QDomElement element, const QString &name, const QString &value)
{
    changes.push_back(Change{element, name, element.hasAttribute(name), element.attribute(name), value});
    element.setAttribute(name, value);
}

void AttributeEdits::undo()
{
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        if (change->had)
            change->element.setAttribute(change->name, change->value);
        else
            change->element.removeAttribute(change->name);
    }
}

void AttributeEdits::redo()
{
    for (Change &change : changes)
        change.element.setAttribute(change.name, change.newValue);
}

namespace {

bool saveFiles(DatabaseFiles &files, SaveProtocol protocol, const char *owner)
{
    switch (protocol) {
    case SaveProtocol::LiveCopy:
        return files.saveDatabaseFile();
    case SaveProtocol::BothCopies:
        return files.saveBothCopies(owner);
    case SaveProtocol::CopyA:
        return files.saveCopyA();
    }
    return false;
}

// What the next start loads after the refused save, once the copies it
// replaced were written back with `before` as far as they could be. A save
// that replaced nothing left the files as they were.
// After a refused save: the copies it replaced are written back with
// `before` (the bytes of the database before the edit) as far as they can
// be, and the held document becomes the one the next start loads, through
// `holdBefore` (the document as it was before the edit) or `holdEdit` (the
// edited one).
EditSave settleRefusedSave(DatabaseFiles &files, const QByteArray &before, bool beforeUsable, const char *owner,
                           const std::function<void()> &holdBefore, const std::function<void()> &holdEdit)
{
    const DatabaseFiles::NextStart next =
        files.lastSaveReplacedAny() ? files.undoRefusedSave(before, beforeUsable) : DatabaseFiles::NextStart::Before;
    switch (next) {
    case DatabaseFiles::NextStart::Before:
        holdBefore();
        return EditSave::Undone;
    case DatabaseFiles::NextStart::Edited:
        kestal_syslog(logError, "%s: Settings only partly saved, the next start loads the edit", owner);
        holdEdit();
        return EditSave::PartlySaved;
    case DatabaseFiles::NextStart::OtherCopy:
        // With no sound copy at all, the held document is the database as
        // it was before the edit: what a support engineer can mend from.
        if (!files.holdCopyTheNextStartLoads())
            holdBefore();
        return EditSave::PartlySaved;
    }
    return EditSave::Undone;
}

} // namespace

EditSave saveOrUndoEdit(DatabaseFiles &files, const DatabaseSnapshot &before, SaveProtocol protocol, const char *owner)
{
    if (saveFiles(files, protocol, owner))
        return EditSave::Saved;
    QByteArray bytes;
    if (files.lastSaveReplacedAny()) {
        QString fault;
        bytes = before.readBackBytes(fault);
        if (!fault.isEmpty())
            kestal_syslog(logError, "%s: Edit not written back, the database before it does not read back: %s",
                          owner, qPrintable(fault));
    }
    // A document cut short is never taken for the database: one that does
    // not read back whole is not put back.
    const auto putBack = [&] {
        const QString fault = before.restore(files.dbDocument);
        if (!fault.isEmpty())
            kestal_syslog(logError, "%s: Edit not undone, the database before it does not read back: %s", owner,
                          qPrintable(fault));
    };
    return settleRefusedSave(files, bytes, before.usable(), owner, putBack, [] {});
}

EditSave saveOrUndoEdit(DatabaseFiles &files, AttributeEdits &edits, SaveProtocol protocol, const char *owner)
{
    if (saveFiles(files, protocol, owner))
        return EditSave::Saved;
    edits.undo();
    QByteArray bytes;
    if (files.lastSaveReplacedAny() && !databaseCopyBytes(files.dbDocument, bytes))
        bytes.clear();
    const bool usable = !files.dbDocument.documentElement().firstChildElement().isNull();
    return settleRefusedSave(files, bytes, usable, owner, [] {}, [&edits] { edits.redo(); });
}

bool applyDatabaseEdit(DatabaseFiles &files, const std::function<void(QDomDocument &)> &edit, SaveProtocol protocol,
                       const std::function<void(const QString &, const QString &)> &userMessage)
{
    const DatabaseSnapshot before(files.dbDocument);
    edit(files.dbDocument);
    return saveDatabaseEdit(files, before, protocol, userMessage);
}

bool saveDatabaseEdit(DatabaseFiles &files, const DatabaseSnapshot &before, SaveProtocol protocol,
                      const std::function<void(const QString &, const QString &)> &userMessage, const char *owner)
{
    const EditSave result = saveOrUndoEdit(files, before, protocol, owner);
    if (result == EditSave::Saved)
        return true;
    if (userMessage)
        userMessage(QStringLiteral("Error"),
                    result == EditSave::Undone ? settingsNotSavedText : settingsPartlySavedText);
    return false;
}

} // namespace vostdb
