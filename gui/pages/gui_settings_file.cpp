#include "gui_settings_file.h"

#include "kestal_syslog.h"
#include "shell_helpers.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>

const GuiSettingsLog mainWindowSettingsLog = {
    "MainWindow: Can not open file for reading: %s",
    nullptr,
    5,
    "MainWindow: Creating %s file",
    nullptr,
    "MainWindow: Can not open file for writing: %s",
    "GUI: Can't open gui_settings.cfg to write remember Last user",
};

namespace {

const QFileDevice::Permissions settingsMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther;

// `line` is one of the fixed texts above, with "%s" for the path.
void logPath(int priority, const char *line)
{
    const QString text = QString::fromLatin1(line).replace(QLatin1String("%s"), guiSettingsPath);
    kestal_syslog(priority, "%s", text.toLocal8Bit().constData());
}

QString withoutLineEnds(QString text)
{
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\t'));
    return text;
}

} // namespace

QString readGuiSetting(const QString &key, const GuiSettingsLog &log, bool *opened)
{
    QFile file(guiSettingsPath);
    const bool canRead = file.open(QIODevice::ReadOnly | QIODevice::Text);
    if (opened)
        *opened = canRead;
    if (!canRead) {
        logPath(3, log.unreadableLine);
        if (log.unreadableDebug)
            qDebug() << log.unreadableDebug;
        return QString();
    }
    QString value;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith(key))
            value = line.section(QLatin1Char('='), 1, 1);
    }
    return value;
}

bool rewriteGuiSetting(const QString &key, const QString &value, const GuiSettingsLog &log)
{
    const QString newLine = key + QLatin1Char('=') + withoutLineEnds(value);

    QFile::setPermissions(guiSettingsPath, settingsMode);
    QStringList lines;
    QFile old(guiSettingsPath);
    if (old.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&old);
        while (!in.atEnd())
            lines << in.readLine();
        old.close();
        if (!lines.isEmpty())
            lines[0] = withoutLineEnds(lines[0]);
    } else {
        logPath(log.creatingPriority, log.creatingLine);
        if (log.creatingDebug)
            qDebug() << log.creatingDebug;
        QDir().mkpath(QFileInfo(guiSettingsPath).path());
        runShellCommand(QStringLiteral("touch /usr/local/gui_files/gui_settings.cfg"));
    }

    QStringList rewritten;
    bool replaced = false;
    for (const QString &line : lines) {
        if (!line.startsWith(key)) {
            rewritten << line;
        } else if (!replaced) {
            rewritten << newLine;
            replaced = true;
        }
    }
    if (!replaced)
        rewritten << newLine;

    QSaveFile file(guiSettingsPath);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Text);
    if (written) {
        QTextStream out(&file);
        for (const QString &line : rewritten)
            out << line << '\n';
        out.flush();
        written = out.status() == QTextStream::Ok && file.commit();
    }
    if (!written) {
        logPath(3, log.unwritableLine);
        qDebug() << log.unwritableDebug;
        return false;
    }
    QFile::setPermissions(guiSettingsPath, settingsMode);
    return true;
}
