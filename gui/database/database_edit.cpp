#include "database_edit.h"

namespace vostdb {

bool applyDatabaseEdit(DatabaseFiles &files, const std::function<void(QDomDocument &)> &edit, SaveProtocol protocol,
                       const std::function<void(const QString &, const QString &)> &userMessage)
{
    const QDomDocument before = files.dbDocument.cloneNode(true).toDocument();
    edit(files.dbDocument);
    return saveDatabaseEdit(files, before, protocol, userMessage);
}

bool saveDatabaseEdit(DatabaseFiles &files, const QDomDocument &before, SaveProtocol protocol,
                      const std::function<void(const QString &, const QString &)> &userMessage, const char *owner)
{
    const bool saved = protocol == SaveProtocol::LiveCopy ? files.saveDatabaseFile() : files.saveBothCopies(owner);
    if (saved)
        return true;
    files.dbDocument = before;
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
