#include "release_import.h"

#include "file_copy.h"
#include "kestal_syslog.h"
#include "remote_progress.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// The kind a release file belongs to, by its prefix (case-sensitive); empty
// when it has none. "RX2_" does not start with "RX_", so the order is free.
QString releaseKind(const QString &name)
{
    for (const char *prefix : {"RX_", "RX2_", "TX_", "TX2_"}) {
        if (name.startsWith(QLatin1String(prefix)))
            return QLatin1String(prefix);
    }
    return QString();
}

} // namespace

int importRelease(const QString &fileName, const QString &stickDir, const QString &storeDir)
{
    if (!isBareFileName(fileName)) {
        kestal_syslog(3, "%s", "VostThr: Release file name not valid.\n");
        return 1;
    }
    const QString source = stickDir + QLatin1Char('/') + fileName;
    const QFileInfo sourceInfo(source);
    if (!sourceInfo.isFile()) {
        kestal_syslog(3, "VostThr: Release file %s not found on the stick.\n", fileName.toUtf8().constData());
        return 1;
    }
    const QString target = storeDir + QLatin1Char('/') + fileName;
    if (QFileInfo(target).isDir()) {
        kestal_syslog(3, "VostThr: %s is a folder in the store.\n", fileName.toUtf8().constData());
        return 1;
    }
    const QString partial = storeDir + QLatin1String("/.import-") + fileName;
    if (!copyWholeFile(source, partial)) {
        QFile::remove(partial);
        kestal_syslog(3, "VostThr: Copy of release file %s failed.\n", fileName.toUtf8().constData());
        return 1;
    }

    int result = 0;
    const QString kind = releaseKind(fileName);
    if (kind.isEmpty()) {
        qDebug() << "Error removing file...";
    } else {
        QDir store(storeDir);
        const QFileInfoList older =
            store.entryInfoList({kind + QLatin1Char('*')}, QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
        for (const QFileInfo &entry : older) {
            // Names match the prefix exactly: "rx_" is no "RX_" release.
            if (!entry.fileName().startsWith(kind) || entry.fileName() == fileName)
                continue;
            if (!QFile::remove(entry.filePath())) {
                kestal_syslog(3, "VostThr: Older release %s could not be removed.\n",
                              entry.fileName().toUtf8().constData());
                result = 1;
            }
        }
    }
    // rename() replaces an existing file of the same name in one step.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(partial);
        kestal_syslog(3, "VostThr: Release file %s could not be put in place.\n", fileName.toUtf8().constData());
        return 1;
    }
    return result;
}

int importCombiUpgradeRelease(const QString &fileName)
{
    kestal_syslog(7, "%s", "VostThr: Function importCombiUpgradeRelease.\n");
    setRemoteProgressText(QStringLiteral("Transferring File. Please wait..."));
    setRemoteStatusText(QStringLiteral("Transferring File. Please wait..."));
    return importRelease(fileName, QStringLiteral("/mnt/usb"), QStringLiteral("/usr/local"));
}
