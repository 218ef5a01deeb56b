// Replacing a file so that a reader finds either its old or its new bytes,
// never a mixture, even when the process dies or the power fails mid-write.
#pragma once

#include <QByteArray>
#include <QString>

namespace vostdb {

// Writes `bytes` to "<path>.tmp", flushes it to the medium and renames it over
// `path`. The new file keeps the permission bits of the file it replaces (a
// new one gets the process's defaults). On failure `path` is left as it was
// and false is returned.
bool writeFileAtomically(const QString &path, const QByteArray &bytes);

// The temporary file that writeFileAtomically writes before its rename.
QString temporaryPathOf(const QString &path);

// Test seam: when set, called after each file operation of a replacement (the
// temporary file complete on the medium, then the rename), so that a test can
// kill the process between any two operations of a save or count the files a
// check rewrote. Null in production.
enum class FileStep { TemporaryWritten, Renamed };
using FileStepHook = void (*)(FileStep step, const QString &path);
void setFileStepHook(FileStepHook hook);

} // namespace vostdb
