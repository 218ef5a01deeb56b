// The one way a page or dialog edits the loaded database and saves it: the
// edit is applied to the document, the document is saved by the protocol the
// caller names, and a save that fails puts the document back as it was and
// tells the user. No page writes a database file on its own.
#pragma once

#include "database_files.h"

#include <QDomDocument>
#include <functional>

namespace vostdb {

enum class SaveProtocol {
    LiveCopy,   // the copy in use with its checksum file (the main-window save)
    BothCopies, // copy A, checksum A, copy B, checksum B
};

// Applies `edit` to files.dbDocument and saves it. On a failed save the
// document is restored, `userMessage` ("Error", "Settings could not be
// saved.") is shown and false returned.
bool applyDatabaseEdit(DatabaseFiles &files, const std::function<void(QDomDocument &)> &edit, SaveProtocol protocol,
                       const std::function<void(const QString &, const QString &)> &userMessage);

} // namespace vostdb
