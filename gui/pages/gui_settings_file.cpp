// The front end's settings file: the reader, the per-key rewriter, the
// writer and the defaults made at start.
#include "gui_settings_file.h"

#include "atomic_file.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "shell_helpers.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

constexpr GuiSettingsLog mainWindowSettingsLog = [] {
    GuiSettingsLog log;
    log.unreadableLine = "MainWindow: Can not open file for reading: %s";
    log.creatingPriority = 5;
    log.creatingLine = "MainWindow: Creating %s file";
    log.unwritableLine = "MainWindow: Can not open file for writing: %s";
    log.unwritableDebug = "GUI: Can't open gui_settings.cfg to write remember Last user";
    return log;
}();
static_assert(mainWindowSettingsLog.complete(), "every line of the main window is set");

namespace {

// rwxr-xr-x, the mode the file has always had on the units.
const QFileDevice::Permissions settingsMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther;

// The file is made by the unit's own shell command before its first write,
// in the folder it needs.
void touchSettingsFile()
{
    QDir().mkpath(QFileInfo(guiSettingsPath).path());
    runShellCommand(QStringLiteral("touch /usr/local/gui_files/gui_settings.cfg"));
}

void logPath(int priority, const SettingsPathLine &line)
{
    const QString text = QString::fromLatin1(line.text()).replace(QLatin1String("%s"), guiSettingsPath);
    kestal_syslog(priority, "%s", text.toLocal8Bit().constData());
}

void logDebug(const SettingsDebugLine &line)
{
    if (line.isSet())
        qDebug() << line.text();
}

// Whether a line of `contents` begins with `key`, the first line read without
// its tabs and carriage returns as the rewriter reads it.
bool hasKeyLine(const QByteArray &contents, const QString &key)
{
    const QList<QByteArray> lines = contents.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QString line = QString::fromUtf8(lines[i]);
        if (i == 0)
            line.remove(QLatin1Char('\t')).remove(QLatin1Char('\r'));
        if (line.startsWith(key))
            return true;
    }
    return false;
}

} // namespace

QString readGuiSetting(const QString &key, const GuiSettingsLog &log, bool *opened)
{
    QFile file(guiSettingsPath);
    const bool canRead = file.open(QIODevice::ReadOnly);
    if (opened)
        *opened = canRead;
    if (!canRead) {
        logPath(3, log.unreadableLine);
        logDebug(log.unreadableDebug);
        return QString();
    }
    return settingValue(file.readAll(), key);
}

bool rewriteGuiSetting(const QString &key, const QString &value, const GuiSettingsLog &log)
{
    QFile::setPermissions(guiSettingsPath, settingsMode);
    QByteArray contents;
    QFile old(guiSettingsPath);
    // As bytes: lines that are not UTF-8 must come back as they were.
    if (old.open(QIODevice::ReadOnly)) {
        contents = old.readAll();
        old.close();
    } else {
        logPath(log.creatingPriority, log.creatingLine);
        logDebug(log.creatingDebug);
        touchSettingsFile();
    }

    if (contents.isEmpty())
        logDebug(log.placedInEmptyDebug);
    else if (hasKeyLine(contents, key))
        logDebug(log.replacedDebug);
    else
        logDebug(log.appendedDebug);
    if (!writeGuiSettingsFile(rewrittenSettings(contents, key, value))) {
        logPath(3, log.unwritableLine);
        logDebug(log.unwritableDebug);
        return false;
    }
    return true;
}

bool writeGuiSettingsFile(const QByteArray &contents)
{
    if (!vostdb::writeFileAtomically(guiSettingsPath, contents))
        return false;
    QFile::setPermissions(guiSettingsPath, settingsMode);
    return true;
}

void removeStaleGuiSettingsFiles()
{
    const QFileInfo settings(guiSettingsPath);
    QDir dir = settings.dir();
    static const QRegularExpression temporary(
        QStringLiteral("\\A%1\\.(tmp|[A-Za-z0-9]{6})\\z").arg(QRegularExpression::escape(settings.fileName())));
    for (const QString &name : dir.entryList({settings.fileName() + QStringLiteral(".*")}, QDir::Files | QDir::Hidden)) {
        if (temporary.match(name).hasMatch() && dir.remove(name))
            kestal_syslog(5, "MainWindow: Removed %s, left by a rewrite cut short", qPrintable(dir.filePath(name)));
    }
}

void MainWindow::createDefaultGuiSettings()
{
    removeStaleGuiSettingsFiles();
    QFile::setPermissions(guiSettingsPath, settingsMode);
    {
        // An empty file is one whose defaults never arrived: no writer
        // leaves the file empty otherwise.
        QFile existing(guiSettingsPath);
        if (existing.open(QIODevice::ReadOnly | QIODevice::Text) && existing.size() > 0)
            return;
    }
    kestal_syslog(5, "MainWindow: Creating %s file with Default values", guiSettingsPath.toLocal8Bit().constData());
    qDebug() << "GUI: Creating /usr/local/gui_files/gui_settings.cfg file with Default values";
    touchSettingsFile();

    const QString defaults = "autoLoginUsr=admin\npower_mode=" + getPowerButtonMode() + "\nrememberLastUsrName=\n";
    // Whole or not at all, as every rewrite: a file cut short here would
    // never be filled again.
    if (!writeGuiSettingsFile(defaults.toUtf8())) {
        kestal_syslog(3, "MainWindow: Can not open file %s to write Default values",
                      guiSettingsPath.toLocal8Bit().constData());
        qDebug() << "GUI: Can't open gui_settings.cfg to write Default values";
    }
}
