#include "configuration_export.h"

#include "atomic_file.h"
#include "config_cipher.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_serializer.h"
#include "database_walk.h"
#include "file_copy.h"
#include "gui_settings_lines.h"
#include "rdm/kestal_syslog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <map>
#include <optional>

namespace vostdb {

namespace {

constexpr int logError = 3;
constexpr int logNotice = 5;

// One setting of the local settings file and where the database holds it.
struct CarriedSetting {
    const char *key;
    const char *element;
    const char *attribute;
    const char *fileMessage;
    const char *databaseMessage;
};

const CarriedSetting carriedSettings[] = {
    {"power_mode", "Power_Mode", "PowerMode", "Found in gui_settings.cfg Power Mode = ", "Found PowerMode inDB = "},
    {"autoLoginUsr", "AutoLogin", "AutoLogUser", "Found in gui_settings.cfg Auto log usr = ",
     "Found AutoLogUser inDB = "},
    {"rememberLastUsrName", "RememberLastUser", "User_name", "Found in gui_settings.cfg rememberLastUsrName = ",
     "Found lastUsr inDB = "},
};

void logLine(int level, const QString &text)
{
    kestal_syslog(level, "%s", text.toUtf8().constData());
}

// The values of the settings file by element name; only settings the file
// names, and a power mode only in a word the database knows. Read by the
// same rules as every other reader of the file.
bool readCarriedSettings(std::map<QString, QString> &values)
{
    QFile file(guiSettingsPath);
    if (!file.open(QIODevice::ReadOnly)) {
        logLine(logError, QStringLiteral("MainWindow: Can not open file for reading: %1").arg(guiSettingsPath));
        return false;
    }
    const QByteArray contents = file.readAll();
    for (const CarriedSetting &s : carriedSettings) {
        bool found = false;
        QString value = settingValue(contents, QLatin1String(s.key), &found);
        if (!found)
            continue;
        qDebug() << s.fileMessage << value;
        if (QLatin1String(s.element) == QLatin1String("Power_Mode")) {
            value = powerModeForDatabase(value);
            if (value.isEmpty())
                continue;
        }
        values[QLatin1String(s.element)] = value;
    }
    return true;
}

// Brings the settings into the document, through `edits`.
void carrySettingsIntoDatabase(QDomDocument &document, const std::map<QString, QString> &values, AttributeEdits &edits)
{
    for (const QDomElement &unitSettings : childElements(databaseRoot(document), QStringLiteral("Unit_Settings"))) {
        for (QDomElement e = unitSettings.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
            for (const CarriedSetting &s : carriedSettings) {
                if (e.tagName() != QLatin1String(s.element))
                    continue;
                const QString stored = e.attribute(QLatin1String(s.attribute));
                qDebug() << s.databaseMessage << stored;
                const auto value = values.find(e.tagName());
                if (value != values.end() && value->second != stored)
                    edits.set(e, QLatin1String(s.attribute), value->second);
            }
        }
    }
}

bool stickMounted()
{
    QFile mounts(QStringLiteral("/proc/mounts"));
    if (!mounts.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // Read to its end in one go: a file of /proc reports no size.
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 1 && fields.at(1) == usbMountPoint.toLatin1())
            return true;
    }
    return false;
}

bool isGoodCopy(DatabaseFiles &files, const QString &copy)
{
    return DatabaseFiles::md5OfFile(copy) + QLatin1Char('\n') == files.checksumFromFile(copy);
}

enum class Choice { UseA, UseB, Damaged, Missing };

Choice chooseCopy(DatabaseFiles &files)
{
    const bool hasA = QFileInfo::exists(copyAPath);
    const bool hasB = QFileInfo::exists(copyBPath);
    if (hasA && isGoodCopy(files, copyAPath))
        return Choice::UseA;
    if (hasB && isGoodCopy(files, copyBPath))
        return Choice::UseB;
    return hasA || hasB ? Choice::Damaged : Choice::Missing;
}

CopyRead refused(const QString &why)
{
    CopyRead read;
    read.opened = true;
    read.refusal = why;
    return read;
}

QString tooLong(qint64 size)
{
    return QStringLiteral("a file of %1 bytes, more than any export (%2)").arg(size).arg(maxConfigurationFileSize);
}

// The deciphered bytes of a configuration file's text; empty, with `refusal`
// set, when it is not one.
QByteArray decipheredText(const QByteArray &text, QString &refusal)
{
    if (text.size() > maxConfigurationFileSize) {
        refusal = tooLong(text.size());
        return QByteArray();
    }
    ConfigCipher cipher(configFileKey());
    // The deciphered bytes go to the copy reader as they are: it reads the
    // encoding they declare, as it does a copy on disk.
    QByteArray xml = cipher.decryptBytes(QByteArray::fromBase64(text));
    if (cipher.lastErrorCode() != ConfigCipher::cipherOk) {
        refusal = QStringLiteral("not deciphered (error %1)").arg(int(cipher.lastErrorCode()));
        return QByteArray();
    }
    return xml;
}

// The copy at `path` as the export writes it, or why it is not written: the
// load refuses the copy, or the import could not read the text. After a
// log-in the copy holds what the front end holds, and the document it holds
// gives the bytes. Any other copy (no save since the start, another writer,
// the backup copy) is built while the held document is set aside, which
// comes back once the text is checked; a held document that could not come
// back is kept and the export refused. The check builds no document.
QString encipheredCopy(DatabaseFiles &files, const QString &path, QByteArray &base64)
{
    // The text stays bytes throughout (encryptTextToBase64 of the same text
    // would hold it twice more in UTF-16).
    QByteArray xml = serializeDatabase(files.dbDocument);
    std::optional<DocumentSetAside> held;
    if (xml.isEmpty() || !copyFileHolds(path, xml)) {
        xml.clear();
        held.emplace(files.dbDocument);
        if (!held->refusal().isEmpty())
            return QStringLiteral("the database in memory would not read back: %1").arg(held->refusal());
        const CopyRead copy = readCopy(path);
        if (!copy.parsed())
            return copy.refusal;
        xml = serializeDatabase(copy.document);
    }
    base64 = ConfigCipher(configFileKey()).encryptBytes(xml).toBase64();
    xml.clear();
    QString fault;
    const QByteArray deciphered = decipheredText(base64, fault);
    if (fault.isEmpty())
        fault = copyLoadFault(deciphered);
    if (fault.isEmpty())
        return QString();
    base64.clear();
    return QStringLiteral("the import would refuse its file: %1").arg(fault);
}

} // namespace

CopyRead readConfigurationText(const QByteArray &text)
{
    QString refusal;
    const QByteArray xml = decipheredText(text, refusal);
    return refusal.isEmpty() ? parseCopy(xml) : refused(refusal);
}

ConfigurationFile readConfigurationFile(const QString &path)
{
    ConfigurationFile result;
    QFile file(path);
    QByteArray text;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (file.size() > maxConfigurationFileSize) {
            result.read = refused(tooLong(file.size()));
            return result;
        }
        // A file that grows while it is read is cut one byte past the bound,
        // which then refuses it.
        text.reserve(int(file.size()));
        while (text.size() <= maxConfigurationFileSize) {
            const QByteArray chunk = file.read(std::min<qint64>(1 << 20, maxConfigurationFileSize + 1 - text.size()));
            if (chunk.isEmpty())
                break;
            text += chunk;
        }
    }
    result.empty = text.isEmpty();
    if (!result.empty)
        result.read = readConfigurationText(text);
    return result;
}

bool isExportFileName(const QString &name)
{
    return isBareFileName(name);
}

QString powerModeForDatabase(const QString &settingsWord)
{
    if (settingsWord == QLatin1String("DESKTOP") || settingsWord == QLatin1String("Manual"))
        return QStringLiteral("Manual");
    if (settingsWord == QLatin1String("SIGNAGE") || settingsWord == QLatin1String("Auto"))
        return QStringLiteral("Auto");
    return QString();
}

void exportConfiguration(DatabaseFiles &files, const ExportActions &actions)
{
    logLine(logNotice, QStringLiteral("MainWindow: Action Export.\n"));
    const QString error = QStringLiteral("Error");

    // An unreadable settings file says nothing about the settings: the
    // database keeps its values.
    std::map<QString, QString> values;
    AttributeEdits carried;
    if (readCarriedSettings(values))
        carrySettingsIntoDatabase(files.dbDocument, values, carried);
    if (!carried.isEmpty()) {
        qDebug("Writing updates to DB and Continue with EXPORT");
        // A copy or checksum file that could not be written would leave the
        // export to take the other copy, without the carried values. A value
        // no copy can hold (a character XML does not allow) is not kept in
        // memory either: the held document stays one that every later save
        // can write and every set-aside can bring back.
        const EditSave saved = saveOrUndoEdit(files, carried, SaveProtocol::LiveCopy);
        if (saved != EditSave::Saved) {
            logLine(logError, QStringLiteral("Vostgui: Can not open file for writing: %1").arg(files.dbFileName));
            actions.userMessage(error, QStringLiteral("Export failed. ")
                                           + (saved == EditSave::Undone ? settingsNotSavedText
                                                                        : settingsPartlySavedText));
            actions.umountUsb();
            return;
        }
    } else {
        qDebug("Writing updates to DB NOT NEEDED. Continue with EXPORT");
    }

    if (!QFile(QStringLiteral("/proc/mounts")).open(QIODevice::ReadOnly)) {
        actions.userMessage(error, QStringLiteral("Export failed. Cannot open /proc/mounts... The export can't proceed."));
        return;
    }
    actions.runShellCommand(QStringLiteral("umount -l /mnt/usb"));
    actions.wait(1);
    actions.runShellCommand(QStringLiteral("mount /dev/sda1 /mnt/usb"));
    actions.wait(3);
    if (!stickMounted()) {
        actions.userMessage(error, QStringLiteral("Export failed. USB not found."));
        actions.umountUsb();
        return;
    }
    auto endWith = [&actions, &error](const QString &text) {
        actions.userMessage(error, text);
        actions.umountUsb();
    };

    if (!QFileInfo(QStringLiteral("/mnt/perm")).isDir())
        return endWith(QStringLiteral("Export failed. Cannot open directory to copy file."));
    QString chosen;
    switch (chooseCopy(files)) {
    case Choice::UseA:
        chosen = copyAPath;
        break;
    case Choice::UseB:
        chosen = copyBPath;
        break;
    case Choice::Damaged:
        return endWith(QStringLiteral("Settings File has an error. Export aborted."));
    case Choice::Missing:
        return endWith(QStringLiteral("Export failed. Settings file not found."));
    }
    if (!QFileInfo(usbMountPoint).isDir())
        return endWith(QStringLiteral("Export failed. Cannot open directory to save file on USB."));

    // An empty name the chooser has already answered ("No File Name
    // Specified"); any other refusal the user is told.
    QString fileName;
    if (!actions.chooseFileName(fileName) || fileName.isEmpty()) {
        actions.umountUsb();
        return;
    }
    if (!isExportFileName(fileName))
        return endWith(QStringLiteral("Export failed. File name not valid."));
    const QString exportPath = usbMountPoint + QLatin1Char('/') + fileName;

    QByteArray base64;
    const QString refusal = encipheredCopy(files, chosen, base64);
    if (!refusal.isEmpty()) {
        logLine(logError, QStringLiteral("MainWindow: Export refused %1: %2").arg(chosen, refusal));
        return endWith(QStringLiteral("Settings File has an error. Export aborted."));
    }

    // A file written in part is no export of anything: it goes.
    QFile temporary(exportTemporaryPath);
    const bool created = temporary.open(QIODevice::WriteOnly | QIODevice::Truncate);
    bool written = created && temporary.write(base64) == base64.size() && temporary.flush();
    temporary.close();
    written = written && temporary.error() == QFileDevice::NoError;
    if (!written) {
        if (created)
            QFile::remove(exportTemporaryPath);
        return endWith(QStringLiteral("Can't create /usr/local/VostDataA.vcfg"));
    }

    if (QFileInfo::exists(exportPath)) {
        if (!actions.confirmOverwrite()) {
            actions.umountUsb();
            return;
        }
        QFile::remove(exportPath);
    }

    // Success is a whole copy known to be on the stick, nothing less: a
    // stick that fails, or is pulled out, may take every write and refuse
    // only the flush or the close. The file holds what the temporary does.
    if (writeFileDurably(exportPath, base64) && actions.runShellCommand(QStringLiteral("sync")) == 0) {
        actions.userMessage(QStringLiteral("Information"), QStringLiteral("Export successfully completed."));
        QFile::remove(exportTemporaryPath);
        actions.umountUsb();
        return;
    }
    logLine(logError, QStringLiteral("MainWindow: Export not written to %1").arg(exportPath));
    QFile::remove(exportPath);
    endWith(QStringLiteral("Export failed. Unknown error."));
}

} // namespace vostdb
