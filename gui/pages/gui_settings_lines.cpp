// The settings file's lines: reading one key and rewriting one key.
#include "gui_settings_file.h"

#include <QStringList>
#include <QTextStream>

namespace {

QString withoutLineEnds(QString text)
{
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\t'));
    return text;
}

} // namespace

QString settingValue(const QByteArray &contents, const QString &key)
{
    QString value;
    QTextStream in(contents);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith(key))
            value = line.section(QLatin1Char('='), 1, 1);
    }
    return value;
}

QByteArray rewrittenSettings(const QByteArray &contents, const QString &key, const QString &value)
{
    const QString newLine = key + QLatin1Char('=') + withoutLineEnds(value);
    QStringList lines;
    QTextStream in(contents);
    while (!in.atEnd())
        lines << in.readLine();
    if (!lines.isEmpty())
        lines[0] = withoutLineEnds(lines[0]);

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

    QByteArray bytes;
    QTextStream out(&bytes);
    for (const QString &line : rewritten)
        out << line << '\n';
    out.flush();
    return bytes;
}
