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

// The second half of applyDatabaseEdit, for a caller that has already edited
// files.dbDocument in place: saves it and, on a failed save, puts `before`
// (a deep copy taken before the edit) back, shows `userMessage` and returns
// false. `owner` names the caller in the two-copy save's log lines.
bool saveDatabaseEdit(DatabaseFiles &files, const QDomDocument &before, SaveProtocol protocol,
                      const std::function<void(const QString &, const QString &)> &userMessage,
                      const char *owner = "MainWindow");

} // namespace vostdb
