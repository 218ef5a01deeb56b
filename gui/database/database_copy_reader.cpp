#include "database_copy_reader.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>

namespace vostdb {

namespace {

bool startsWith(const char *at, const char *end, const char *text)
{
    const size_t length = std::strlen(text);
    return size_t(end - at) >= length && std::memcmp(at, text, length) == 0;
}

// Just past the first `marker` at or after `from`; null when there is none.
const char *pastMarker(const char *from, const char *end, const char *marker)
{
    const size_t length = std::strlen(marker);
    const char *found = std::search(from, end, marker, marker + length);
    return found == end ? nullptr : found + length;
}

// Only what reads as ASCII where ASCII is written can be measured byte by
// byte: an XML declaration may name UTF-8 and nothing else.
bool declaresOtherEncoding(const QByteArray &bytes)
{
    const int start = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    if (bytes.mid(start, 5) != "<?xml")
        return false;
    // A declaration is a line; one that does not end soon is not measured.
    const int close = bytes.indexOf("?>", start);
    if (close < 0 || close - start > 256)
        return true;
    const QString declaration = QString::fromLatin1(bytes.mid(start, close - start));
    static const QRegularExpression encoding(QStringLiteral("encoding\\s*=\\s*[\"']([^\"']*)[\"']"));
    const QRegularExpressionMatch match = encoding.match(declaration);
    if (!match.hasMatch())
        return declaration.contains(QLatin1String("encoding"));
    return match.captured(1).compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) != 0;
}

} // namespace

QByteArray readCopyBytes(const QString &path, bool &opened)
{
    QFile file(path);
    opened = file.open(QIODevice::ReadOnly);
    return opened ? file.read(maxCopyBytes + 1) : QByteArray();
}

int elementDepth(const QByteArray &bytes)
{
    // A NUL is no part of a UTF-8 database; it is how UTF-16 and UTF-32,
    // which cannot be measured byte by byte, write ASCII.
    if (bytes.contains('\0') || declaresOtherEncoding(bytes))
        return -1;
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    int depth = 0;
    int deepest = 0;
    while ((at = static_cast<const char *>(std::memchr(at, '<', size_t(end - at))))) {
        if (startsWith(at, end, "<!--"))
            at = pastMarker(at + 4, end, "-->");
        else if (startsWith(at, end, "<![CDATA["))
            at = pastMarker(at + 9, end, "]]>");
        else if (startsWith(at, end, "<?"))
            at = pastMarker(at + 2, end, "?>");
        else if (startsWith(at, end, "<!"))
            return -1; // a document type: its entities could hold elements no tag here shows
        else if (startsWith(at, end, "</")) {
            depth = std::max(0, depth - 1);
            at = pastMarker(at + 2, end, ">");
        } else {
            // A start tag ends at the first ">" outside a quoted value.
            char quote = 0;
            const char *c = at + 1;
            for (; c < end; ++c) {
                if (quote) {
                    if (*c == quote)
                        quote = 0;
                } else if (*c == '"' || *c == '\'') {
                    quote = *c;
                } else if (*c == '>') {
                    break;
                }
            }
            if (c == end)
                return -1;
            // An empty element ("<a/>") is as deep as one that stays open.
            deepest = std::max(deepest, depth + 1);
            if (c[-1] != '/')
                ++depth;
            at = c + 1;
        }
        if (!at)
            return -1;
    }
    return deepest;
}

bool copyWithinBounds(const QByteArray &bytes)
{
    if (bytes.size() > maxCopyBytes)
        return false;
    const int depth = elementDepth(bytes);
    return depth >= 0 && depth <= maxCopyDepth;
}

bool parseCopy(const QByteArray &bytes, QDomDocument &document)
{
    if (!copyWithinBounds(bytes))
        return false;
    QDomDocument parsed;
    if (!parsed.setContent(bytes))
        return false;
    document = parsed;
    return true;
}

} // namespace vostdb
