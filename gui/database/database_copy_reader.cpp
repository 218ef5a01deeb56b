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

// The first `stop` character at or after `from` outside a quoted value; null
// when there is none. `equals`, when given, counts the "=" met on the way.
const char *pastQuoted(const char *from, const char *end, char stop, char *internalSubset, qint64 *equals)
{
    char quote = 0;
    for (const char *c = from; c < end; ++c) {
        if (quote) {
            if (*c == quote)
                quote = 0;
        } else if (*c == '"' || *c == '\'') {
            quote = *c;
        } else if (*c == stop) {
            return c;
        } else if (*c == '=' && equals) {
            ++*equals;
        } else if (*c == '[' && internalSubset) {
            *internalSubset = 1;
            return c;
        }
    }
    return nullptr;
}

bool allAscii(const QByteArray &bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Encodings that write ASCII as ASCII bytes: with those, a copy of ASCII
// bytes reads the same under any of them.
bool asciiCompatible(const QString &name)
{
    static const char *const names[] = {"utf8",       "us-ascii",    "ascii",        "iso-8859-1",
                                        "iso_8859-1", "latin1",      "iso-8859-15",  "windows-1252"};
    return std::any_of(std::begin(names), std::end(names),
                       [&name](const char *n) { return name.compare(QLatin1String(n), Qt::CaseInsensitive) == 0; });
}

// Only what reads as ASCII where ASCII is written can be measured byte by
// byte: a declared encoding other than UTF-8 is taken only with bytes that
// every such encoding reads alike. Empty when the bytes can be measured;
// `declared` is then the encoding the declaration names, if any.
QString encodingRefusal(const QByteArray &bytes, QString *declared = nullptr)
{
    const int start = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    if (bytes.mid(start, 5) != "<?xml")
        return QString();
    // A declaration is a line; one that does not end soon is not measured.
    const int close = bytes.indexOf("?>", start);
    if (close < 0 || close - start > 256)
        return QStringLiteral("an XML declaration that does not end");
    const QString declaration = QString::fromLatin1(bytes.mid(start, close - start));
    static const QRegularExpression encoding(QStringLiteral("encoding\\s*=\\s*[\"']([^\"']*)[\"']"));
    const QRegularExpressionMatch match = encoding.match(declaration);
    if (!match.hasMatch())
        return declaration.contains(QLatin1String("encoding")) ? QStringLiteral("an unreadable encoding declaration")
                                                              : QString();
    const QString name = match.captured(1);
    if (declared)
        *declared = name;
    if (name.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0)
        return QString();
    if (asciiCompatible(name) && allAscii(bytes))
        return QString();
    return QStringLiteral("the encoding \"%1\"").arg(name);
}

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c, bool hex)
{
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Whether the "&" at `at` starts a character reference or a reference to one
// of the five predefined entities.
bool writtenReference(const char *at, const char *end)
{
    for (const char *name : {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"})
        if (startsWith(at, end, name))
            return true;
    if (!startsWith(at, end, "&#"))
        return false;
    const bool hex = startsWith(at, end, "&#x");
    const char *digits = at + (hex ? 3 : 2);
    const char *c = digits;
    while (c < end && isDigit(*c, hex))
        ++c;
    return c > digits && c < end && *c == ';';
}

// Empty when every "&" in [from, to) starts a reference the system writes.
QString referenceRefusal(const char *from, const char *to)
{
    for (const char *c = from; (c = static_cast<const char *>(std::memchr(c, '&', size_t(to - c)))); ++c)
        if (!writtenReference(c, to))
            return QStringLiteral("a reference other than a character reference or a predefined entity");
    return QString();
}

// Whether `bytes` are UTF-8 as RFC 3629 defines it: no overlong form, no
// surrogate, nothing past U+10FFFF.
bool isUtf8(const QByteArray &bytes)
{
    const auto *c = reinterpret_cast<const unsigned char *>(bytes.constData());
    const unsigned char *const end = c + bytes.size();
    while (c < end) {
        if (*c < 0x80) {
            ++c;
            continue;
        }
        int more = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (*c >= 0xC2 && *c <= 0xDF) {
            more = 1;
        } else if (*c >= 0xE0 && *c <= 0xEF) {
            more = 2;
            low = *c == 0xE0 ? 0xA0 : 0x80;
            high = *c == 0xED ? 0x9F : 0xBF;
        } else if (*c >= 0xF0 && *c <= 0xF4) {
            more = 3;
            low = *c == 0xF0 ? 0x90 : 0x80;
            high = *c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (end - c <= more || c[1] < low || c[1] > high)
            return false;
        for (int k = 2; k <= more; ++k)
            if ((c[k] & 0xC0) != 0x80)
                return false;
        c += more + 1;
    }
    return true;
}

} // namespace

CopyMarkup measureCopy(const QByteArray &bytes)
{
    CopyMarkup markup;
    // A NUL is no part of a UTF-8 database; it is how UTF-16 and UTF-32,
    // which cannot be measured byte by byte, write ASCII.
    if (bytes.contains('\0')) {
        markup.refusal = QStringLiteral("a NUL byte");
        return markup;
    }
    markup.refusal = encodingRefusal(bytes);
    if (!markup.refusal.isEmpty())
        return markup;
    const char *at = bytes.constData() + (bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0);
    const char *const end = bytes.constData() + bytes.size();
    int depth = 0;
    while (at < end) {
        // Character data up to the next markup: a text node unless it is
        // only whitespace, which the document drops between elements.
        const char *const open = static_cast<const char *>(std::memchr(at, '<', size_t(end - at)));
        const char *const textEnd = open ? open : end;
        if (!std::all_of(at, textEnd, isWhitespace))
            ++markup.nodes;
        markup.refusal = referenceRefusal(at, textEnd);
        if (!markup.refusal.isEmpty() || !open)
            return markup;
        at = open;
        if (startsWith(at, end, "</")) {
            depth = std::max(0, depth - 1);
            at = pastMarker(at + 2, end, ">");
        } else if (startsWith(at, end, "<!--")) {
            ++markup.nodes;
            at = pastMarker(at + 4, end, "-->");
        } else if (startsWith(at, end, "<![CDATA[")) {
            ++markup.nodes;
            at = pastMarker(at + 9, end, "]]>");
        } else if (startsWith(at, end, "<?")) {
            ++markup.nodes;
            at = pastMarker(at + 2, end, "?>");
        } else if (startsWith(at, end, "<!DOCTYPE")) {
            // A name and an external identifier are harmless; an internal
            // subset could declare entities that hold elements no tag shows.
            char internalSubset = 0;
            ++markup.nodes;
            at = pastQuoted(at + 9, end, '>', &internalSubset, nullptr);
            if (internalSubset) {
                markup.refusal = QStringLiteral("a document type with an internal subset");
                return markup;
            }
            if (at)
                ++at;
        } else if (startsWith(at, end, "<!")) {
            markup.refusal = QStringLiteral("a markup declaration outside a document type");
            return markup;
        } else {
            // A start tag ends at the first ">" outside a quoted value; each
            // attribute has its "=" there.
            ++markup.nodes;
            const char *c = pastQuoted(at + 1, end, '>', nullptr, &markup.nodes);
            if (!c) {
                markup.refusal = QStringLiteral("markup that does not end");
                return markup;
            }
            markup.refusal = referenceRefusal(at, c);
            if (!markup.refusal.isEmpty())
                return markup;
            // An empty element ("<a/>") is as deep as one that stays open.
            markup.depth = std::max(markup.depth, depth + 1);
            if (c[-1] != '/')
                ++depth;
            at = c + 1;
        }
        if (!at) {
            markup.refusal = QStringLiteral("markup that does not end");
            return markup;
        }
    }
    return markup;
}

QString copyBoundsFault(const QByteArray &bytes)
{
    if (bytes.size() > maxCopyBytes)
        return QStringLiteral("more than %1 bytes").arg(maxCopyBytes);
    const CopyMarkup markup = measureCopy(bytes);
    if (!markup.refusal.isEmpty())
        return markup.refusal;
    if (markup.depth > maxCopyDepth)
        return QStringLiteral("elements nested %1 deep, more than %2").arg(markup.depth).arg(maxCopyDepth);
    if (markup.nodes > maxCopyNodes)
        return QStringLiteral("%1 nodes, more than %2").arg(markup.nodes).arg(maxCopyNodes);
    return QString();
}

CopyRead parseCopy(const QByteArray &bytes)
{
    CopyRead read;
    read.opened = true;
    read.bytes = bytes;
    read.refusal = copyBoundsFault(bytes);
    if (!read.refusal.isEmpty())
        return read;
    QString error;
    int line = 0;
    int column = 0;
    // An older unit wrote its copies in its platform's encoding, Latin-1,
    // without a declaration; read as UTF-8, what it typed beyond ASCII
    // would be lost at the next save.
    QString declared;
    encodingRefusal(bytes, &declared);
    const bool latin1 = declared.isEmpty() && !bytes.startsWith("\xEF\xBB\xBF") && !isUtf8(bytes);
    if (!(latin1 ? read.document.setContent(QString::fromLatin1(bytes), &error, &line, &column)
                 : read.document.setContent(bytes, &error, &line, &column))) {
        read.document = QDomDocument();
        read.refusal = QStringLiteral("not well-formed (%1 at line %2, column %3)").arg(error).arg(line).arg(column);
    }
    return read;
}

QString copyLoadFault(const QByteArray &bytes)
{
    return parseCopy(bytes).refusal;
}

namespace {

// Whether the open `file` holds exactly `bytes`, compared through a small
// buffer: a copy that equals the other (the normal state) costs no second
// buffer of its size, whose fresh pages cost more than the comparison.
bool fileHolds(QFile &file, const QByteArray &bytes)
{
    if (file.size() != bytes.size())
        return false;
    char chunk[16 * 1024];
    qint64 at = 0;
    for (;;) {
        const qint64 got = file.read(chunk, sizeof chunk);
        if (got <= 0)
            return got == 0 && at == bytes.size();
        if (got > bytes.size() - at || std::memcmp(chunk, bytes.constData() + at, size_t(got)) != 0)
            return false;
        at += got;
    }
}

// At most maxCopyBytes + 1 bytes of the open `file`, into a buffer of the
// file's size rather than of the bound.
QByteArray readBounded(QFile &file)
{
    const qint64 expected = std::min(file.size(), maxCopyBytes);
    QByteArray bytes = file.read(expected + 1);
    // A file that grew since its size was taken is read on to the bound.
    if (bytes.size() > expected)
        bytes += file.read(maxCopyBytes + 1 - bytes.size());
    return bytes;
}

} // namespace

CopyRead readCopy(const QString &path, const CopyRead *sameAs)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        CopyRead read;
        read.refusal = QStringLiteral("cannot be opened");
        return read;
    }
    if (sameAs && sameAs->parsed()) {
        if (fileHolds(file, sameAs->bytes))
            return *sameAs;
        if (!file.seek(0)) {
            CopyRead read;
            read.opened = true;
            read.refusal = QStringLiteral("cannot be read");
            return read;
        }
    }
    return parseCopy(readBounded(file));
}

bool isUsableCopy(const QDomDocument &document)
{
    return document.documentElement().hasChildNodes();
}

} // namespace vostdb
