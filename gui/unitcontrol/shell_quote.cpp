/*
 * Makes one shell word of a text: shellQuote lets plain text through and hands everything else to
 * shellSingleQuote.
 */
#include "shell_quote.h"

namespace {

bool plainWord(const QString &text)
{
    // Empty text must become '', since a bare empty word would vanish from the command line and
    // shift the arguments after it.
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        bool safe = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                    || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                    || QStringLiteral("._-=/:,").contains(c);
        if (!safe)
            return false;
    }
    return true;
}

} // namespace

QByteArray shellQuote(const QString &text)
{
    if (plainWord(text))
        return text.toLatin1();
    return shellSingleQuote(text);
}

QByteArray shellSingleQuote(const QString &text)
{
    QByteArray quoted("'");
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    quoted += text.toUtf8().replace("'", "'\\''");
    quoted += "'";
    return quoted;
}
