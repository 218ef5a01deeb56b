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
{
    const QByteArray serialized = serializeDatabase(document);
    if (check == Check::Now) {
        readBackFault = copyLoadFault(serialized);
        whole = readBackFault.isEmpty();
    }
    bytes = compressed(serialized);
}

QString DatabaseSnapshot::restore(QDomDocument &document) const
{
    QByteArray serialized = qUncompress(bytes);
    if (!whole) {
        const QString fault = copyLoadFault(serialized);
        if (!fault.isEmpty())
            return fault;
    }
    document = QDomDocument();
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
    changes.push_back(Change{element, name, element.hasAttribute(name), element.attribute(name)});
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
    changes.clear();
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
    const bool saved = protocol == SaveProtocol::LiveCopy ? files.saveDatabaseFile() : files.saveBothCopies(owner);
    if (saved)
        return true;
    // The edited document goes only once the old one is known to come back
    // whole: the two are never held together, and a document cut short is
    // never taken for the database.
    const QString fault = before.restore(files.dbDocument);
    if (!fault.isEmpty()) {
        kestal_syslog(logError, "%s: Edit not undone, the database before it does not read back: %s", owner,
                      qPrintable(fault));
    } else if (protocol == SaveProtocol::BothCopies) {
        // A copy that was written holds the edit now undone; a later repair
        // from it would bring the edit back. Both copies get the document as
        // it was again (a copy that could not be written keeps its earlier
        // bytes anyway).
        files.saveBothCopies(owner);
    }
    if (userMessage)
        userMessage(QStringLiteral("Error"), QStringLiteral("Settings could not be saved."));
    return false;
}

} // namespace vostdb
