/*
 * Copies a file in blocks through QFile and removes the target when a step fails after it was
 * opened, so true means a whole copy. copyWholeFile opens both ends and judges the outcome, while
 * copyBytes moves and flushes the data. The name check and the diagnostics clean-up stand apart
 * from this.
 */
#include "file_copy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

bool copyBytes(QFile &source, QFile &target, CopyFlush flush)
{
    char buffer[64 * 1024];
    qint64 copied = 0;
    for (;;) {
        const qint64 got = source.read(buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (target.write(buffer, got) != got)
            return false;
        copied += got;
    }
    if (!target.flush())
        return false;
    // fsync reaches only what the kernel already holds, so QFile's own buffer has to be flushed
    // first.
    if (flush == CopyFlush::ToMedium && ::fsync(target.handle()) != 0)
        return false;
    target.close();
    // Read after close() so that a failing close counts too.
    return target.error() == QFileDevice::NoError && copied == source.size();
}

} // namespace

bool copyWholeFile(const QString &from, const QString &to, CopyFlush flush)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    // Opening empties an existing target and a later failure removes it, so a caller that needs
    // the old content passes a temporary name.
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (copyBytes(source, target, flush) && QFileInfo(to).size() == source.size())
        return true;
    target.close();
    QFile::remove(to);
    return false;
}

bool isBareFileName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('-')) ||
        name.contains(QLatin1Char('/')))
        return false;
    for (QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

void removeLocalDiagnostics()
{
    QDir local(QStringLiteral("/usr/local"));
    for (const QFileInfo &entry : local.entryInfoList({QStringLiteral("diagnostics*")},
                                                      QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System |
                                                          QDir::NoDotAndDotDot)) {
        // isDir() follows links, so a link to a folder is told apart here and only the link is
        // removed.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}
