/*
 * Reads and rewrites "key=value" lines held in memory, without touching a file. Both functions cut
 * the contents with the same line splitter and match the key as the beginning of a line, in UTF-8
 * bytes. Work stays in bytes until a value is extracted, because decoding and encoding again would
 * alter lines that are not UTF-8.
 */
#include "gui_settings_lines.h"

#include <QList>

namespace {

QString withoutLineEnds(QString text)
{
    // A line feed left in the value would split the setting in two, and its tail would be read as
    // a line of its own.
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\t'));
    return text;
}

QByteArray withoutTabsAndReturns(const QByteArray &line)
{
    QByteArray out;
    for (char c : line) {
        if (c != '\t' && c != '\r')
            out += c;
    }
    return out;
}

// The lines up to each line feed; a last line without one counts too.
QList<QByteArray> linesOf(const QByteArray &contents)
{
    if (contents.isEmpty())
        return {};
    QList<QByteArray> lines = contents.split('\n');
    // Splitting "a=1\n" gives "a=1" and an empty piece; keeping that piece would add a blank line
    // at each rewrite.
    if (contents.endsWith('\n'))
        lines.removeLast();
    return lines;
}

} // namespace

QString settingValue(const QByteArray &contents, const QString &key, bool *found)
{
    const QByteArray keyBytes = key.toUtf8();
    QString value;
    bool seen = false;
    for (QByteArray line : linesOf(contents)) {
        while (line.endsWith('\r'))
            line.chop(1);
        if (!line.startsWith(keyBytes))
            continue;
        seen = true;
        value = QString::fromUtf8(line).section(QLatin1Char('='), 1, 1);
    }
    if (found)
        *found = seen;
    return value;
}

QByteArray rewrittenSettings(const QByteArray &contents, const QString &key, const QString &value)
{
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray newLine = keyBytes + '=' + withoutLineEnds(value).toUtf8();
    QList<QByteArray> lines = linesOf(contents);
    if (!lines.isEmpty())
        lines[0] = withoutTabsAndReturns(lines[0]);

    QByteArray bytes;
    bool replaced = false;
    for (const QByteArray &line : lines) {
        if (!line.startsWith(keyBytes)) {
            // A last line that had no line feed gains one here, so a key appended after it starts
            // on its own line.
            bytes += line + '\n';
        } else if (!replaced) {
            bytes += newLine + '\n';
            replaced = true;
        }
    }
    if (!replaced)
        bytes += newLine + '\n';
    return bytes;
}
