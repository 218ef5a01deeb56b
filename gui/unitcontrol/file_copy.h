// Copying one file whole with file calls: no shell, no partial result.
#pragma once

#include <QString>

// Whether a copy counts as made once written, or only once it is on the
// medium (its bytes flushed, not yet its directory entry).
enum class CopyFlush { Written, ToMedium };

// Copies `from` to `to` (created or truncated). True only when every byte
// was written (and, with CopyFlush::ToMedium, flushed) and the copy has the
// source's size; otherwise the partial copy is removed and false returned.
bool copyWholeFile(const QString &from, const QString &to, CopyFlush flush = CopyFlush::Written);

// A name that may stand for a file in a known folder: non-empty, no "/", no
// leading "." or "-", no control characters.
bool isBareFileName(const QString &name);

// Removes every "diagnostics*" entry of "/usr/local" (the fetched and made
// diagnostics files), by absolute path and without following links.
void removeLocalDiagnostics();
