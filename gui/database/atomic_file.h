// Replacing a file so that a reader finds either its old or its new bytes,
// never a mixture, even when the process dies or the power fails mid-write.
#pragma once

#include <QByteArray>
#include <QString>

namespace vostdb {

// Writes `bytes` to "<path>.tmp", flushes it to the medium, renames it over
// `path` and flushes the directory. The new file keeps the permission bits of
// the file it replaces (a new one gets the process's defaults). Returns true
// only when all of it went through. On failure `replaced`, when given, says
// whether `path` is the new file all the same: a rename can take effect and
// still report an error, and a directory that cannot be flushed follows a
// rename that did.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, bool *replaced = nullptr);

// Creates (or truncates) `path` and writes `bytes` to it, every write
// checked, then flushes it and its directory to the medium and closes it.
// False on any failure, and the file is removed: only a file known to be on
// the medium is left.
bool writeFileDurably(const QString &path, const QByteArray &bytes);

// Flushes the directory holding `path`, so that a rename into it is on the
// medium; false when it cannot be.
bool syncDirectoryOf(const QString &path);

// Flushes the file at `path` to the medium; false when it cannot be.
bool syncFileOf(const QString &path);

// The two halves of writeFileAtomically, for a writer that puts several
// temporaries on the medium before it renames the first of them.
// Writes `bytes` to temporaryPathOf(path), with the permission bits of the
// file at `path`, and flushes it; false, and no temporary left, on failure.
bool writeTemporaryFile(const QString &path, const QByteArray &bytes);
// Renames `from` over `to` and flushes the directory; `replaced` as for
// writeFileAtomically. A `from` that the rename did not move is left where
// it is, for the caller.
bool renameDurably(const QString &from, const QString &to, bool *replaced = nullptr);

// The temporary file that writeFileAtomically writes before its rename.
QString temporaryPathOf(const QString &path);

// Test seam: when set, called after each file operation of a replacement (the
// temporary file complete on the medium, then the rename), so that a test can
// kill the process between any two operations of a save or count the files a
// check rewrote. Null in production. Every rename through renameDurably
// reports its step, under the name renamed over.
enum class FileStep { TemporaryWritten, Renamed };
using FileStepHook = void (*)(FileStep step, const QString &path);
void setFileStepHook(FileStepHook hook);

} // namespace vostdb
