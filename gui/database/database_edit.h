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

// The database as it was before an edit, for putting it back when the save
// fails: kept as the bytes a save writes of it, compressed, rather than as a
// deep copy, so that an edit never holds a second document beside the one
// the front end holds (the bytes cost a fraction of what a document of them
// costs).
class DatabaseSnapshot {
public:
    explicit DatabaseSnapshot(const QDomDocument &document);
    // The document as it was, read back from the bytes.
    QDomDocument document() const;

private:
    QByteArray bytes;
};

// The held document kept as a snapshot and let go while another document is
// built, so that the two are never held together; put back when this ends,
// unless replaced() says the held document has been replaced meanwhile. A
// null document is neither kept nor put back.
class DocumentSetAside {
public:
    explicit DocumentSetAside(QDomDocument &held);
    ~DocumentSetAside();
    DocumentSetAside(const DocumentSetAside &) = delete;
    DocumentSetAside &operator=(const DocumentSetAside &) = delete;

    void replaced() { putBack = false; }

private:
    QDomDocument &held;
    bool putBack;
    DatabaseSnapshot before;
};

// Applies `edit` to files.dbDocument and saves it. On a failed save the
// document is restored, `userMessage` ("Error", "Settings could not be
// saved.") is shown and false returned.
bool applyDatabaseEdit(DatabaseFiles &files, const std::function<void(QDomDocument &)> &edit, SaveProtocol protocol,
                       const std::function<void(const QString &, const QString &)> &userMessage);

// The second half of applyDatabaseEdit, for a caller that has already edited
// files.dbDocument in place: saves it and, on a failed save, puts `before`
// (taken before the edit) back, shows `userMessage` and returns false. `owner` names the caller in the two-copy save's log lines.
bool saveDatabaseEdit(DatabaseFiles &files, const DatabaseSnapshot &before, SaveProtocol protocol,
                      const std::function<void(const QString &, const QString &)> &userMessage,
                      const char *owner = "MainWindow");

} // namespace vostdb
