// The web access server's answer, read as the broker log-on needs it. Only
// QtCore: the parsers are fuzzed on their own (gui/dialogs/fuzz).
#include "broker_logon.h"

#include <QDebug>
#include <QList>

namespace brokerlogon {

namespace {

QList<QByteArray> linesHolding(const QByteArray &text, const char *word)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : text.split('\n')) {
        if (line.contains(word))
            lines << line;
    }
    return lines;
}

} // namespace

// The line Title="My Pool" gives MyPool: the piece after the first equals sign, without quotes and
// without any spaces. The result is empty when no line holds the word or the line has no equals
// sign.
QString poolNameFromAnswer(const QByteArray &answer)
{
    const QList<QByteArray> titles = linesHolding(answer, "Title");
    if (titles.isEmpty())
        return QString();
    const QStringList pieces = QString::fromUtf8(titles.first()).split('=');
    if (pieces.size() < 2)
        return QString();
    QString name = pieces.at(1);
    return name.remove('"').remove(' ');
}

bool isLogonForm(const QByteArray &answer)
{
    return answer.contains("UserPass");
}

// When no line holds the tag, decoded is left untouched. Otherwise the first such line alone is
// decoded, and each %0A in it becomes a real line break.
bool decodeContent(const QByteArray &answer, QString &decoded)
{
    const QList<QByteArray> lines = linesHolding(answer, "<Content>");
    if (lines.isEmpty())
        return false;
    QString text = QString::fromUtf8(lines.first());
    text.replace("%3A", ":").replace("%3D", "=").replace("%0D", "").replace("%0A", "\n").replace("%20", " ")
        .replace("%2C", ",");
    // The order matters: "![CDATA[" becomes "!CDATA" only after the brackets are gone, so that
    // word must come last.
    for (const char *word : {"<", "Content", ">", "[", "]", "!CDATA"})
        text.remove(QLatin1String(word));
    decoded = text;
    return true;
}

QString resourceFromAnswer(const QByteArray &answer)
{
    QString result;
    bool taken = false;
    for (const QByteArray &line : linesHolding(answer, "CDATA")) {
        for (const QString &piece : QString::fromUtf8(line).split('%')) {
            if (taken)
                return result + piece.mid(2);
            if (!piece.contains("tsv"))
                continue;
            result += piece.mid(2) + ":";
            taken = true;
        }
    }
    return result;
}

// The line "videoplaybackmode:i:1" gives "1"; the last matching line wins.
QString audioSetting(const QString &settings)
{
    QString audio;
    for (const QString &line : settings.split('\n')) {
        if (!line.contains("videoplaybackmode"))
            continue;
        // A line without its third field names no setting.
        const QStringList fields = line.split(':');
        audio = fields.size() > 2 ? fields.at(2) : QString();
        qDebug() << "Found AD Audio settings = " << ("\"" + audio + "\".");
    }
    return audio;
}

// The third dot-separated part is taken, so "a.1.Sales" gives "Sales"; fewer parts give an empty
// string.
QString poolOfLoadBalance(const QString &loadBalance)
{
    const QStringList pieces = loadBalance.split('.');
    return pieces.size() > 2 ? pieces.at(2) : QString();
}

} // namespace brokerlogon
