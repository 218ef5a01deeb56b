#include "release_import.h"

#include "atomic_file.h"
#include "file_copy.h"
#include "kestal_syslog.h"
#include "remote_progress.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

ReleaseImportStepHook stepHook = nullptr;

void stepDone()
{
    if (stepHook)
        stepHook();
}

const QLatin1String PARTIAL_PREFIX(".import-");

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

// Removes the partial copies that imports cut short left behind: each may be
// as large as a release, and no later import of another name replaces it.
void removeImportLeftovers(const QString &storeDir)
{
    const QFileInfoList leftovers = QDir(storeDir).entryInfoList({PARTIAL_PREFIX + QLatin1Char('*')},
                                                                QDir::Files | QDir::System | QDir::Hidden);
    for (const QFileInfo &entry : leftovers) {
        if (entry.fileName().startsWith(PARTIAL_PREFIX) && QFile::remove(entry.filePath()))
            stepDone();
    }
}

// Removes the store's other files of `fileName`'s kind; 0, or 1 when one of
// them stays.
int removeOlderReleases(const QString &fileName, const QString &storeDir)
{
    const QString kind = releaseKind(fileName);
    if (kind.isEmpty()) {
        qDebug() << "Error removing file...";
        return 0;
    }
    int result = 0;
    const QFileInfoList older = QDir(storeDir).entryInfoList({kind + QLatin1Char('*')},
                                                             QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    for (const QFileInfo &entry : older) {
        // Names match the prefix exactly: "rx_" is no "RX_" release.
        if (!entry.fileName().startsWith(kind) || entry.fileName() == fileName)
            continue;
        if (!QFile::remove(entry.filePath())) {
            kestal_syslog(3, "VostThr: Older release %s could not be removed.\n",
                          entry.fileName().toUtf8().constData());
            result = 1;
            continue;
        }
        stepDone();
    }
    return result;
}

} // namespace

void setReleaseImportStepHook(ReleaseImportStepHook hook)
{
    stepHook = hook;
}

int importRelease(const QString &fileName, const QString &stickDir, const QString &storeDir)
{
    removeImportLeftovers(storeDir);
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
    const QString partial = storeDir + QLatin1Char('/') + PARTIAL_PREFIX + fileName;
    if (!copyWholeFile(source, partial, CopyFlush::ToMedium)) {
        QFile::remove(partial);
        kestal_syslog(3, "VostThr: Copy of release file %s failed.\n", fileName.toUtf8().constData());
        return 1;
    }
    stepDone();

    // The new release is in place and on the medium before the older ones
    // go, so a power cut at any point leaves a release of its kind.
    // rename() replaces an existing file of the same name in one step.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(partial);
        kestal_syslog(3, "VostThr: Release file %s could not be put in place.\n", fileName.toUtf8().constData());
        return 1;
    }
    stepDone();
    if (!vostdb::syncDirectoryOf(target)) {
        // Not known to outlive a power cut: the older releases stay.
        kestal_syslog(3, "VostThr: Release file %s could not be flushed to the store.\n",
                      fileName.toUtf8().constData());
        return 1;
    }
    stepDone();

    int result = removeOlderReleases(fileName, storeDir);
    if (!vostdb::syncDirectoryOf(target)) {
        kestal_syslog(3, "VostThr: Removal of older releases of %s could not be flushed to the store.\n",
                      fileName.toUtf8().constData());
        result = 1;
    }
    stepDone();
    return result;
}

int importCombiUpgradeRelease(const QString &fileName)
{
    kestal_syslog(7, "%s", "VostThr: Function importCombiUpgradeRelease.\n");
    setRemoteProgressText(QStringLiteral("Transferring File. Please wait..."));
    setRemoteStatusText(QStringLiteral("Transferring File. Please wait..."));
    return importRelease(fileName, QStringLiteral("/mnt/usb"), QStringLiteral("/usr/local"));
}
