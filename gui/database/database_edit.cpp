#include "database_edit.h"

#include "database_serializer.h"

namespace vostdb {

// Compressed at zlib's fastest level: a copy's markup repeats itself, and
// the snapshot is held through the whole save, beside the bytes it writes
// and their check.
DatabaseSnapshot::DatabaseSnapshot(const QDomDocument &document) : bytes(qCompress(serializeDatabase(document), 1))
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
