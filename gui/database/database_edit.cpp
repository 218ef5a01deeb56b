#include "database_edit.h"

#include "database_serializer.h"

#include <QtEndian>

#include <zlib.h>

namespace vostdb {

namespace {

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
// through the whole save, beside the bytes it writes and their check.
DatabaseSnapshot::DatabaseSnapshot(const QDomDocument &document) : bytes(compressed(serializeDatabase(document)))
{
}

QDomDocument DatabaseSnapshot::document() const
{
    QDomDocument document;
    document.setContent(qUncompress(bytes));
    return document;
}

DocumentSetAside::DocumentSetAside(QDomDocument &held)
    : held(held), putBack(!held.isNull()), before(putBack ? held : QDomDocument())
{
    held = QDomDocument();
}

DocumentSetAside::~DocumentSetAside()
{
    if (!putBack)
        return;
    // Whatever was built meanwhile goes first.
    held = QDomDocument();
    held = before.document();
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
    // The edited document goes before the old one is read back: the two
    // are never held together.
    files.dbDocument = QDomDocument();
    files.dbDocument = before.document();
    // A copy that was written holds the edit now undone; a later repair from
    // it would bring the edit back. Both copies get the document as it was
    // again (a copy that could not be written keeps its earlier bytes anyway).
    if (protocol == SaveProtocol::BothCopies)
        files.saveBothCopies(owner);
    if (userMessage)
        userMessage(QStringLiteral("Error"), QStringLiteral("Settings could not be saved."));
    return false;
}

} // namespace vostdb
