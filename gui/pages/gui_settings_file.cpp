#include "gui_settings_file.h"

#include <QFile>
#include <QTextStream>

QString readGuiSetting(const QString &key)
{
    QFile file(guiSettingsPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream in(&file);
    const QString prefix = key + "=";
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    }
    return QString();
}
