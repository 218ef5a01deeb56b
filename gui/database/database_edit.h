// The one way a page or dialog edits the loaded database and saves it: the
// edit is applied to the document, the document is saved by the protocol the
// caller names, and a save that fails puts the document back as it was and
// tells the user. No page writes a database file on its own.
#pragma once

#include "database_files.h"

#include <QDomDocument>
#include <functional>
#include <vector>

namespace vostdb {

enum class SaveProtocol {
    LiveCopy,   // the copy in use with its checksum file (the main-window save)
    BothCopies, // copy B, checksum B, copy A, checksum A
    CopyA,      // copy A with its checksum file, whatever copy is in use
};

// What became of an edit's save.
enum class EditSave {
    Saved,
    // Refused and undone: the held document, the copies and the next start
    // hold the database as it was before the edit.
    Undone,
    // Refused, and what it wrote could not all be undone: the held document
    // is the one the next start loads (the edit, or an older copy's).
    PartlySaved,
};

// What the user is told of a refused save, by what became of it.
inline const QString settingsNotSavedText = QStringLiteral("Settings could not be saved.");
inline const QString settingsPartlySavedText = QStringLiteral("Settings were only partly saved.");

// The database as it was before an edit, for putting it back when the save
// fails: kept as the bytes a save writes of it, compressed, rather than as a
// deep copy, so that an edit never holds a second document beside the one
// the front end holds (the bytes cost a fraction of what a document of them
// costs). Bytes that do not read back whole (a character XML does not allow,
// a document beyond the bounds of a copy) never come back as a document: a
// tree cut short where the parser stopped would be saved as the database.
class DatabaseSnapshot {
public:
    // When the bytes are tested: only if they are put back (an edit's
    // snapshot, which is needed only when its save fails), or at once (the
    // held document is about to be let go, and must not be unless it can
    // come back).
    enum class Check { OnRestore, Now };

    explicit DatabaseSnapshot(const QDomDocument &document, Check check = Check::OnRestore);

    // True when the bytes are known to read back whole (a test found so);
    // fault() says why not when Check::Now ran and refused them.
    bool readsBackWhole() const { return whole; }
    const QString &fault() const { return readBackFault; }

    // Whether the document's root kept a child element.
    bool usable() const { return usableRoot; }

    // The bytes as a copy holds them, tested first unless known to read
    // back whole; empty, with the reason in `refusal`, when they do not.
    QByteArray readBackBytes(QString &refusal) const;

    // Replaces `document` with the document as it was. Bytes not known to
    // read back whole are tested first, without building a document; when
    // they do not, or their parse fails, `document` stays as it is and the
    // reason is returned. Empty once put back. A caller that must not hold
    // two documents lets `document` go first.
    QString restore(QDomDocument &document) const;

private:
    QByteArray bytes;
    mutable bool whole = false;
    bool usableRoot = false;
    QString readBackFault;
};

// The held document kept as a snapshot and let go while another document is
// built, so that the two are never held together; put back when this ends,
// unless replaced() says the held document has been replaced meanwhile. It
// is let go only once its snapshot is known to read back whole: otherwise it
// is kept, refusal() says why, and the caller refuses the step that wanted
// the room. A null document is neither kept nor put back. The put-back reads
// bytes already known to read back, so it has nothing left to refuse.
class DocumentSetAside {
public:
    explicit DocumentSetAside(QDomDocument &held);
    ~DocumentSetAside();
    DocumentSetAside(const DocumentSetAside &) = delete;
    DocumentSetAside &operator=(const DocumentSetAside &) = delete;

    // Empty when the held document was let go (or was null).
    const QString &refusal() const { return before.fault(); }
    void replaced() { putBack = false; }

private:
    QDomDocument &held;
    DatabaseSnapshot before;
    bool putBack;
};

// Attributes set on the held document, each with what it replaced, so that
// an edit whose save is refused can be undone without a snapshot: for a
// step that sets a few attributes, such as the export's carried settings
// and the log-in's remembered user.
class AttributeEdits {
public:
    void set(QDomElement element, const QString &name, const QString &value);
    bool isEmpty() const { return changes.empty(); }
    // Puts every attribute back as it was, the last change first.
    void undo();
    // Makes every change again, after an undo.
    void redo();

private:
    struct Change {
        QDomElement element;
        QString name;
        bool had;
        QString value;
        QString newValue;
    };
    std::vector<Change> changes;
};

// Saves files.dbDocument, already edited in place, by `protocol`. A refused
// save is undone: on disk, each copy it replaced is written back as it was
// (DatabaseFiles::undoRefusedSave), and the held document becomes the one
// the next start will load, `before` (taken before the edit) when the undo
// went through. A `before` that does not read back whole is neither written
// nor put back. `owner` names the caller in the log lines. Nothing is shown.
EditSave saveOrUndoEdit(DatabaseFiles &files, const DatabaseSnapshot &before, SaveProtocol protocol,
                        const char *owner = "MainWindow");

// The same for an edit of a few attributes, undone and made again through
// `edits` rather than a snapshot.
EditSave saveOrUndoEdit(DatabaseFiles &files, AttributeEdits &edits, SaveProtocol protocol,
                        const char *owner = "MainWindow");

// Applies `edit` to files.dbDocument and saves it. On a failed save the
// edit is undone (saveOrUndoEdit), `userMessage` shows "Error" with
// "Settings could not be saved." (or, when not all of it could be undone,
// "Settings were only partly saved.") and false is returned.
bool applyDatabaseEdit(DatabaseFiles &files, const std::function<void(QDomDocument &)> &edit, SaveProtocol protocol,
                       const std::function<void(const QString &, const QString &)> &userMessage);

// The second half of applyDatabaseEdit, for a caller that has already edited
// files.dbDocument in place and took `before` first.
bool saveDatabaseEdit(DatabaseFiles &files, const DatabaseSnapshot &before, SaveProtocol protocol,
                      const std::function<void(const QString &, const QString &)> &userMessage,
                      const char *owner = "MainWindow");

} // namespace vostdb
