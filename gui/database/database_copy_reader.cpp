#include "database_copy_reader.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>
#include <QXmlSimpleReader>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace vostdb {

namespace {

bool isWhitespace(ushort c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where an XML declaration at `start` ends (just past "?>"), 0 when there is
// none; -1 with `refusal` set when it cannot be read. `declared` is then the
// encoding it names, if any.
int declarationEnd(const QByteArray &bytes, int start, QString &declared, QString &refusal)
{
    // "<?xml-stylesheet" and the like are processing instructions: a
    // declaration's target is "xml" alone, and whitespace follows it.
    if (bytes.mid(start, 5) != "<?xml" || bytes.size() <= start + 5 || !isWhitespace(ushort(bytes.at(start + 5))))
        return 0;
    // A declaration is a line; one that does not end soon is not measured.
    const int close = bytes.indexOf("?>", start);
    if (close < 0 || close - start > 256) {
        refusal = QStringLiteral("an XML declaration that does not end");
        return -1;
    }
    const QString declaration = QString::fromLatin1(bytes.mid(start, close - start));
    static const QRegularExpression encoding(QStringLiteral("encoding\\s*=\\s*[\"']([^\"']*)[\"']"));
    const QRegularExpressionMatch match = encoding.match(declaration);
    if (match.hasMatch())
        declared = match.captured(1);
    else if (declaration.contains(QLatin1String("encoding"))) {
        refusal = QStringLiteral("an unreadable encoding declaration");
        return -1;
    }
    return close + 2;
}

// Offset of the first byte that is not part of UTF-8 as RFC 3629 defines it
// (no overlong form, no surrogate, nothing past U+10FFFF), -1 when there is
// none; `nul` says whether any byte is NUL. One walk: eight bytes at a
// time while they are ASCII and not NUL.
int firstNonUtf8(const QByteArray &bytes, bool &nul)
{
    const auto *const begin = reinterpret_cast<const unsigned char *>(bytes.constData());
    const unsigned char *c = begin;
    const unsigned char *const end = begin + bytes.size();
    nul = false;
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 highs = 0x8080808080808080ULL;
    while (c < end) {
        if (end - c >= 8) {
            quint64 word;
            std::memcpy(&word, c, sizeof word);
            // No byte with its high bit set, and none zero.
            if (((word | ((word - ones) & ~word)) & highs) == 0) {
                c += 8;
                continue;
            }
        }
        if (*c < 0x80) {
            if (*c == 0) {
                nul = true;
                return -1;
            }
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
            break;
        }
        if (end - c <= more || c[1] < low || c[1] > high)
            break;
        bool sequence = true;
        for (int k = 2; k <= more; ++k)
            sequence = sequence && (c[k] & 0xC0) == 0x80;
        if (!sequence)
            break;
        c += more + 1;
    }
    if (c == end)
        return -1;
    nul = std::memchr(c, 0, size_t(end - c)) != nullptr;
    return int(c - begin);
}

QString byteAt(const QByteArray &bytes, int offset)
{
    return QStringLiteral("0x%1 at offset %2")
        .arg(uint(static_cast<unsigned char>(bytes.at(offset))), 2, 16, QLatin1Char('0'))
        .arg(offset);
}

constexpr int mibUtf8 = 106;
constexpr int mibAscii = 3;

// The copy as the characters the parser reads. Everything after this is
// measured on those characters, so that a declared encoding is measured as
// it is read.
struct DecodedCopy {
    // Empty when `utf8`.
    QString text;
    QString refusal;
    QStringList repairs;
    // The bytes from `start` (past a byte-order mark) are UTF-8 throughout
    // and read as UTF-8, and the parser reads them as they stand: they are
    // measured as bytes, and no text is made of them.
    bool utf8 = false;
    int start = 0;
};

DecodedCopy decodeCopy(const QByteArray &bytes)
{
    DecodedCopy decoded;
    bool nul = false;
    const int invalid = firstNonUtf8(bytes, nul);
    // A NUL is no part of a database; it is how UTF-16 and UTF-32 write
    // ASCII.
    if (nul) {
        decoded.refusal = QStringLiteral("a NUL byte");
        return decoded;
    }
    const bool byteOrderMark = bytes.startsWith("\xEF\xBB\xBF");
    const int start = byteOrderMark ? 3 : 0;
    decoded.start = start;
    QString declared;
    const int declarationStop = declarationEnd(bytes, start, declared, decoded.refusal);
    if (declarationStop < 0)
        return decoded;
    QTextCodec *codec = nullptr;
    if (!byteOrderMark && !declared.isEmpty()) {
        codec = QTextCodec::codecForName(declared.toLatin1());
        if (!codec) {
            decoded.refusal = QStringLiteral("the encoding \"%1\"").arg(declared);
            return decoded;
        }
    }
    // Qt's parser, reading bytes, takes the encoding named in any leading
    // "<?xml" instruction ("<?xml-stylesheet ... encoding=...?>" too): such
    // a copy is given to it as characters.
    const bool instructionNamesEncoding = declarationStop == 0 && bytes.startsWith("<?xml");
    if (byteOrderMark || (codec && codec->mibEnum() == mibUtf8)) {
        // Beside a byte-order mark, a declaration might lead the parser
        // elsewhere when it reads the bytes.
        decoded.utf8 = invalid < 0 && (!byteOrderMark || declared.isEmpty());
        if (!decoded.utf8)
            decoded.text = QString::fromUtf8(bytes.constData() + start, bytes.size() - start);
        if (invalid >= 0)
            decoded.repairs << QStringLiteral("a byte not UTF-8 (%1) read as U+FFFD").arg(byteAt(bytes, invalid));
    } else if (!codec) {
        // An older unit wrote its copies in its platform's encoding, Latin-1,
        // throughout and without a declaration; read as UTF-8, what it typed
        // beyond ASCII would be lost at the next save.
        if (invalid < 0) {
            decoded.utf8 = !instructionNamesEncoding;
            if (!decoded.utf8)
                decoded.text = QString::fromUtf8(bytes.constData(), bytes.size());
        } else {
            decoded.text = QString::fromLatin1(bytes);
            decoded.repairs << QStringLiteral("not UTF-8 from byte %1: read as Latin-1").arg(byteAt(bytes, invalid));
        }
    } else if (codec->mibEnum() == mibAscii) {
        // Beyond ASCII such a copy holds what its writer's platform wrote.
        decoded.text = QString::fromLatin1(bytes);
        const auto beyond = std::find_if(bytes.cbegin(), bytes.cend(), [](char c) { return c & 0x80; });
        if (beyond != bytes.cend())
            decoded.repairs << QStringLiteral("not ASCII from byte %1: read as Latin-1")
                                   .arg(byteAt(bytes, int(beyond - bytes.cbegin())));
    } else {
        QTextCodec::ConverterState state;
        decoded.text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
        // An encoding that does not read its own declaration as written
        // (UTF-16, EBCDIC) does not read this copy at all.
        if (!decoded.text.startsWith(QString::fromLatin1(bytes.constData(), declarationStop))) {
            decoded.text.clear();
            decoded.refusal = QStringLiteral("the encoding \"%1\"").arg(declared);
            return decoded;
        }
        if (state.invalidChars > 0)
            decoded.repairs << QStringLiteral("%1 bytes not %2 read as U+FFFD").arg(state.invalidChars).arg(declared);
    }
    return decoded;
}

bool isNameCharacter(ushort c)
{
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
           || c == '-' || c == '_' || c == ':';
}

bool isDigit(ushort c, bool hex)
{
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// XML's Legal Character production.
bool legalCharacter(uint c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
           || (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr uint replacementCharacter = 0xFFFD;

// Bytes of one UTF-16 unit once written as UTF-8 (a surrogate pair, 4).
int utf8Bytes(ushort c)
{
    return c < 0x80 ? 1 : c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? 2 : 3;
}

// What the serialiser writes for the character `c` of a value or a text,
// `before` and `twoBefore` being the two characters before it.
int writtenBytes(uint c, bool value, uint before, uint twoBefore)
{
    switch (c) {
    case '<': return 4;
    case '&': return 5;
    case '"': return value ? 6 : 1;
    case '>': return before == ']' && twoBefore == ']' ? 4 : 1;
    case '\t':
    case '\n': return value ? 5 : 1;
    case '\r': return 5;
    default: break;
    }
    if (c < 0x20)
        return 0; // the serialiser drops the controls XML refuses
    return c < 0x10000 ? utf8Bytes(ushort(c)) : 4;
}

template <typename Char>
bool startsWith(const Char *at, const Char *end, const char *text)
{
    for (; *text; ++at, ++text)
        if (at == end || *at != Char(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

// Just past the first `marker` at or after `from`; null when there is none.
template <typename Char>
const Char *pastMarker(const Char *from, const Char *end, const char *marker)
{
    const Char first = static_cast<unsigned char>(marker[0]);
    for (const Char *c = from; c < end; ++c)
        if (*c == first && startsWith(c, end, marker))
            return c + std::strlen(marker);
    return nullptr;
}

// The first `stop` character at or after `from` outside a quoted value; null
// when there is none. `equals`, when given, counts the "=" met on the way.
template <typename Char>
const Char *pastQuoted(const Char *from, const Char *end, char stop, bool *internalSubset, qint64 *equals)
{
    Char quote = 0;
    for (const Char *c = from; c < end; ++c) {
        if (quote) {
            // Values are most of a copy's bytes: skipped at once.
            if constexpr (sizeof(Char) == 1) {
                c = static_cast<const Char *>(std::memchr(c, quote, size_t(end - c)));
                if (!c)
                    return nullptr;
            }
            if (*c == quote)
                quote = 0;
        } else if (*c == '"' || *c == '\'') {
            quote = *c;
        } else if (*c == stop) {
            return c;
        } else if (*c == '=' && equals) {
            ++*equals;
        } else if (*c == '[' && internalSubset) {
            *internalSubset = true;
            return c;
        }
    }
    return nullptr;
}

// The character of the UTF-8 sequence at `c`, known to be one, and its
// length.
uint decodedUtf8(const unsigned char *c, int &length)
{
    if (*c < 0xE0) {
        length = 2;
        return uint(c[0] & 0x1F) << 6 | uint(c[1] & 0x3F);
    }
    if (*c < 0xF0) {
        length = 3;
        return uint(c[0] & 0x0F) << 12 | uint(c[1] & 0x3F) << 6 | uint(c[2] & 0x3F);
    }
    length = 4;
    return uint(c[0] & 0x07) << 18 | uint(c[1] & 0x3F) << 12 | uint(c[2] & 0x3F) << 6 | uint(c[3] & 0x3F);
}

// Counts, on the characters the parser reads and without building anything,
// what a document of them holds and what the serialiser writes for it. The
// count of bytes written is exact for what the serialiser itself wrote and
// never short for anything else: whitespace in tags and between markup is
// counted as it stands, though the serialiser writes less of it. Char is
// ushort for UTF-16 units, or unsigned char for bytes known to be UTF-8,
// which the parser reads as they stand: a UTF-8 byte is written as itself.
template <typename Char>
class Measure {
public:
    Measure(const Char *begin, const Char *end) : begin(begin), end(end) {}

    CopyMarkup markup;
    // The start of each reference the parser would not read as the
    // character it stands for, marked only once one is met.
    std::vector<bool> marked;
    QString firstIllegal;
    qint64 illegalCount = 0;

    void run()
    {
        const Char *at = begin;
        while (at < end) {
            const Char *open = at;
            if constexpr (sizeof(Char) == 1) {
                const void *const found = std::memchr(open, '<', size_t(end - open));
                open = found ? static_cast<const Char *>(found) : end;
            } else {
                while (open < end && *open != '<')
                    ++open;
            }
            if (!text(at, open) || open == end)
                return;
            at = element(open);
            if (!at) {
                if (markup.refusal.isEmpty())
                    markup.refusal = QStringLiteral("markup that does not end");
                return;
            }
        }
    }

private:
    const Char *const begin;
    const Char *const end;
    int depth = 0;
    // Whether the node before is a text (or a CDATA section), and whether
    // the line end after the markup before is one a text there would drop.
    bool afterText = false;
    bool lineEnd = false;

    void mark(const Char *reference)
    {
        if (marked.empty())
            marked.resize(size_t(end - begin));
        marked[size_t(reference - begin)] = true;
    }

    void indent()
    {
        if (!afterText)
            markup.writtenBytes += depth;
    }

    void closeLine()
    {
        markup.writtenBytes += 1;
        lineEnd = true;
        afterText = false;
    }

    void textNode()
    {
        if (lineEnd)
            markup.writtenBytes -= 1;
        lineEnd = false;
        afterText = true;
    }

    // The reference at `at`: its length, and the character it stands for in
    // `character`; 0 when it is none the system writes.
    int reference(const Char *at, uint &character)
    {
        static constexpr struct {
            const char *name;
            int length;
            char character;
        } predefined[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'}};
        if (end - at < 2)
            return 0;
        if (at[1] != '#') {
            for (const auto &p : predefined)
                if (at[1] == Char(p.name[1]) && startsWith(at, end, p.name)) {
                    character = uint(p.character);
                    return p.length;
                }
            return 0;
        }
        const bool hex = startsWith(at, end, "&#x");
        const Char *const digits = at + (hex ? 3 : 2);
        const Char *c = digits;
        // Past U+10FFFF the value only has to stay past it.
        uint value = 0;
        for (; c < end && isDigit(*c, hex); ++c) {
            const uint digit = *c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10;
            value = std::min<uint>(value * (hex ? 16 : 10) + digit, 0x110000);
        }
        if (c == digits || c == end || *c != ';')
            return 0;
        character = value;
        return int(c + 1 - at);
    }

    // Counts the characters of a text or value in [from, to) as written;
    // `allSpace`, when given, is cleared unless every one is what Qt counts
    // as a space.
    bool characters(const Char *from, const Char *to, bool value, bool *allSpace = nullptr)
    {
        uint before = 0, twoBefore = 0;
        for (const Char *c = from; c < to;) {
            // A run of printable ASCII that the serialiser writes as it
            // stands, none of it a space: counted at once.
            const Char *plain = c;
            while (plain < to && *plain > ' ' && *plain < 0x7F && *plain != '&' && *plain != '<' && *plain != '>'
                   && *plain != '"')
                ++plain;
            if (plain != c) {
                markup.writtenBytes += plain - c;
                if (allSpace)
                    *allSpace = false;
                twoBefore = plain - c > 1 ? plain[-2] : before;
                before = plain[-1];
                c = plain;
                continue;
            }
            // A run of "&quot;", the serialiser's escape of '"' and the bulk
            // of a copy whose values are full of them: counted at once.
            if (*c == '&' && startsWith(c, to, "&quot;")) {
                const Char *run = c + 6;
                while (startsWith(run, to, "&quot;"))
                    run += 6;
                const qint64 quotes = (run - c) / 6;
                markup.writtenBytes += quotes * writtenBytes('"', value, 0, 0);
                if (allSpace)
                    *allSpace = false;
                twoBefore = quotes > 1 ? '"' : before;
                before = '"';
                c = run;
                continue;
            }
            uint character = *c;
            int length = 1;
            if (*c == '&') {
                length = reference(c, character);
                if (length == 0 || c + length > to) {
                    markup.refusal = QStringLiteral("a reference other than a character reference or a predefined entity");
                    return false;
                }
                if (!legalCharacter(character)) {
                    // Read as U+FFFD: refused, it would cost the settings.
                    mark(c);
                    if (illegalCount++ == 0)
                        firstIllegal = referenceText(c, length);
                    character = replacementCharacter;
                } else if (character > 0xFFFF) {
                    // Qt's parser keeps only the low 16 bits of such a
                    // reference: the character is put in its place.
                    mark(c);
                }
            } else if constexpr (sizeof(Char) == 1) {
                if (character >= 0x80)
                    character = decodedUtf8(c, length);
            }
            if (allSpace && *allSpace && !QChar::isSpace(character))
                *allSpace = false;
            markup.writtenBytes += writtenBytes(character, value, before, twoBefore);
            twoBefore = before;
            before = character;
            c += length;
        }
        return true;
    }

    // Character data up to the next markup: a text node unless it is only
    // spaces (as Qt counts them, references read), which the document drops
    // between elements.
    bool text(const Char *from, const Char *to)
    {
        if (from == to)
            return true;
        const qint64 before = markup.writtenBytes;
        bool allSpace = true;
        if (!characters(from, to, false, &allSpace))
            return false;
        if (allSpace) {
            markup.writtenBytes = before;
            return true;
        }
        ++markup.nodes;
        textNode();
        return true;
    }

    static QString referenceText(const Char *at, int length)
    {
        if constexpr (sizeof(Char) == 1)
            return QString::fromLatin1(reinterpret_cast<const char *>(at), length);
        else
            return QString::fromUtf16(at, length);
    }

    void counted(const Char *from, const Char *to)
    {
        if constexpr (sizeof(Char) == 1) {
            markup.writtenBytes += to - from;
        } else {
            for (const Char *c = from; c < to; ++c)
                markup.writtenBytes += utf8Bytes(*c);
        }
    }

    // The markup at `at`; returns where it ends, null when it does not.
    const Char *element(const Char *at)
    {
        if (startsWith(at, end, "</")) {
            depth = std::max(0, depth - 1);
            const Char *const stop = pastMarker(at + 2, end, ">");
            if (stop) {
                indent();
                counted(at, stop);
                closeLine();
            }
            return stop;
        }
        if (startsWith(at, end, "<!--")) {
            ++markup.nodes;
            const Char *const stop = pastMarker(at + 4, end, "-->");
            if (stop) {
                indent();
                counted(at, stop);
                closeLine();
            }
            return stop;
        }
        if (startsWith(at, end, "<![CDATA[")) {
            ++markup.nodes;
            const Char *const stop = pastMarker(at + 9, end, "]]>");
            if (stop) {
                textNode();
                counted(at, stop);
            }
            return stop;
        }
        if (startsWith(at, end, "<?")) {
            // Written with a space after its target and a line of its own.
            ++markup.nodes;
            const Char *const stop = pastMarker(at + 2, end, "?>");
            if (stop) {
                counted(at, stop);
                // The line end, and a space unless the source has one after
                // the target.
                const Char *target = at + 2;
                while (target < stop - 2 && isNameCharacter(*target))
                    ++target;
                markup.writtenBytes += isWhitespace(*target) ? 1 : 2;
                lineEnd = false;
                afterText = false;
            }
            return stop;
        }
        if (startsWith(at, end, "<!DOCTYPE")) {
            // A name and an external identifier are harmless, and not
            // written; an internal subset could declare entities that hold
            // elements no tag shows.
            bool internalSubset = false;
            ++markup.nodes;
            const Char *const stop = pastQuoted(at + 9, end, '>', &internalSubset, nullptr);
            if (internalSubset) {
                markup.refusal = QStringLiteral("a document type with an internal subset");
                return nullptr;
            }
            lineEnd = false;
            afterText = false;
            return stop ? stop + 1 : nullptr;
        }
        if (startsWith(at, end, "<!")) {
            markup.refusal = QStringLiteral("a markup declaration outside a document type");
            return nullptr;
        }
        // A start tag ends at the first ">" outside a quoted value; each
        // attribute has its "=" there.
        ++markup.nodes;
        qint64 attributes = 0;
        const Char *const stop = pastQuoted(at + 1, end, '>', nullptr, &attributes);
        if (!stop)
            return nullptr;
        markup.nodes += attributes;
        markup.widestElement = std::max(markup.widestElement, attributes);
        indent();
        for (const Char *c = at; c <= stop;) {
            if (*c != '"' && *c != '\'') {
                if constexpr (sizeof(Char) == 1) {
                    const Char *const quote = std::find_if(c, stop + 1, [](Char q) { return q == '"' || q == '\''; });
                    markup.writtenBytes += quote - c;
                    c = quote;
                } else {
                    markup.writtenBytes += utf8Bytes(*c++);
                }
                continue;
            }
            const Char *const close = std::find(c + 1, stop, *c);
            markup.writtenBytes += 2;
            if (!characters(c + 1, close, true))
                return nullptr;
            c = close + 1;
            // Qt's parser takes an attribute straight after a value; the
            // serialiser puts a space before it.
            if (c < stop && !isWhitespace(*c) && *c != '/')
                markup.writtenBytes += 1;
        }
        // An empty element ("<a/>") is as deep as one that stays open.
        markup.depth = std::max(markup.depth, depth + 1);
        if (stop[-1] != '/')
            ++depth;
        closeLine();
        return stop + 1;
    }
};

// The text with every reference `marked` replaced, in place, by the
// character it stands for, or U+FFFD where XML allows none. No reference is
// shorter than what replaces it.
void replaceReferences(QString &text, const std::vector<bool> &marked)
{
    ushort *const data = reinterpret_cast<ushort *>(text.data());
    const int size = text.size();
    int out = 0;
    for (int in = 0; in < size;) {
        if (!marked[size_t(in)]) {
            data[out++] = data[in++];
            continue;
        }
        const bool hex = data[in + 2] == 'x';
        uint value = 0;
        for (in += hex ? 3 : 2; data[in] != ';'; ++in) {
            const uint digit = data[in] <= '9' ? data[in] - '0' : (data[in] | 0x20) - 'a' + 10;
            value = std::min<uint>(value * (hex ? 16 : 10) + digit, 0x110000);
        }
        ++in;
        if (!legalCharacter(value)) {
            data[out++] = ushort(replacementCharacter);
        } else {
            data[out++] = QChar::highSurrogate(value);
            data[out++] = QChar::lowSurrogate(value);
        }
    }
    text.truncate(out);
}

// Measures a decoded copy against the bounds; `repairs` gains what a parse
// of it would read other than written.
CopyMarkup measureText(QString &text, QStringList *repairs, bool *replaced = nullptr)
{
    const auto *const begin = reinterpret_cast<const ushort *>(text.constData());
    Measure<ushort> measure(begin, begin + text.size());
    measure.run();
    if (measure.markup.refusal.isEmpty() && !measure.marked.empty() && repairs) {
        replaceReferences(text, measure.marked);
        if (replaced)
            *replaced = true;
    }
    if (measure.markup.refusal.isEmpty() && measure.illegalCount > 0 && repairs) {
        *repairs << QStringLiteral("%1 read as U+FFFD%2")
                        .arg(measure.firstIllegal,
                             measure.illegalCount > 1
                                 ? QStringLiteral(" (%1 such references in all)").arg(measure.illegalCount)
                                 : QString());
    }
    return measure.markup;
}

// Measures a copy whose bytes the parser reads as they stand, on them. A
// copy with a reference the parser would not read as the character it
// stands for is given to the parser as characters, those references
// replaced: it is then decoded and measured as characters (`decoded`
// holds them after).
CopyMarkup measureDecoded(const QByteArray &bytes, DecodedCopy &decoded, QStringList *repairs, bool *replaced = nullptr)
{
    if (!decoded.utf8)
        return measureText(decoded.text, repairs, replaced);
    const auto *const begin = reinterpret_cast<const unsigned char *>(bytes.constData());
    Measure<unsigned char> measure(begin + decoded.start, begin + bytes.size());
    measure.run();
    if (!measure.markup.refusal.isEmpty() || measure.marked.empty())
        return measure.markup;
    decoded.utf8 = false;
    decoded.text = QString::fromUtf8(bytes.constData() + decoded.start, bytes.size() - decoded.start);
    return measureText(decoded.text, repairs, replaced);
}

QString boundsFault(const CopyMarkup &markup)
{
    if (!markup.refusal.isEmpty())
        return markup.refusal;
    if (markup.depth > maxCopyDepth)
        return QStringLiteral("elements nested %1 deep, more than %2").arg(markup.depth).arg(maxCopyDepth);
    if (markup.nodes > maxCopyNodes)
        return QStringLiteral("%1 nodes, more than %2").arg(markup.nodes).arg(maxCopyNodes);
    if (markup.widestElement > maxElementAttributes)
        return QStringLiteral("an element with %1 attributes, more than %2")
            .arg(markup.widestElement)
            .arg(maxElementAttributes);
    // What no save could write back is refused as what is too large to
    // read: a '"' in a value takes six bytes once written.
    if (markup.writtenBytes > maxCopyBytes)
        return QStringLiteral("%1 bytes once written, more than %2").arg(markup.writtenBytes).arg(maxCopyBytes);
    return QString();
}

} // namespace

CopyMarkup measureCopy(const QByteArray &bytes)
{
    DecodedCopy decoded = decodeCopy(bytes);
    if (!decoded.refusal.isEmpty()) {
        CopyMarkup markup;
        markup.refusal = decoded.refusal;
        return markup;
    }
    return measureDecoded(bytes, decoded, nullptr);
}

QString copyBoundsFault(const QByteArray &bytes)
{
    if (bytes.size() > maxCopyBytes)
        return QStringLiteral("more than %1 bytes").arg(maxCopyBytes);
    return boundsFault(measureCopy(bytes));
}

namespace {

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

// QDomDocument::setContent runs Qt's SAX parser, QXmlSimpleReader, with these
// features and a handler that builds the nodes. This handler builds nothing
// and refuses only what that builder refuses beyond the parser (text outside
// the root element), so a parse with it refuses exactly what setContent
// refuses, with the same message, without a second document beside the one
// the front end holds. It notes whether the builder would give the root
// element a child: each call that adds a node adds it where the builder
// stands, which is the root while one level deep.
class RefusalOnly : public QXmlDefaultHandler {
public:
    bool startElement(const QString &, const QString &, const QString &, const QXmlAttributes &) override
    {
        addsNode();
        ++depth;
        return true;
    }
    bool endElement(const QString &, const QString &, const QString &) override
    {
        --depth;
        return true;
    }
    bool characters(const QString &) override
    {
        addsNode();
        return depth > 0;
    }
    bool comment(const QString &) override
    {
        addsNode();
        return true;
    }
    bool processingInstruction(const QString &, const QString &) override
    {
        addsNode();
        return true;
    }
    bool skippedEntity(const QString &) override
    {
        addsNode();
        return true;
    }
    bool fatalError(const QXmlParseException &exception) override
    {
        message = exception.message();
        line = exception.lineNumber();
        column = exception.columnNumber();
        return true;
    }

    int depth = 0;
    bool rootHasChild = false;
    QString message;
    int line = 0;
    int column = 0;

private:
    void addsNode()
    {
        if (depth == 1)
            rootHasChild = true;
    }
};

// Whether `source` parses as setContent parses it, and then whether the
// document's root element would have a child; otherwise why not.
struct Unbuilt {
    bool parsed = false;
    bool rootHasChild = false;
    QString error;
    int line = 0;
    int column = 0;
};

Unbuilt parseWithoutDocument(QXmlInputSource &source)
{
    QXmlSimpleReader reader;
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespaces"), false);
    reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespace-prefixes"), true);
    reader.setFeature(QStringLiteral("http://trolltech.com/xml/features/report-whitespace-only-CharData"), false);
    RefusalOnly handler;
    reader.setContentHandler(&handler);
    reader.setErrorHandler(&handler);
    reader.setLexicalHandler(&handler);
    reader.setDeclHandler(&handler);
    reader.setDTDHandler(&handler);
    Unbuilt result;
    result.parsed = reader.parse(&source);
    if (result.parsed) {
        result.rootHasChild = handler.rootHasChild;
        return result;
    }
    result.error = handler.message;
    result.line = handler.line;
    result.column = handler.column;
    return result;
}

Unbuilt parseWithoutDocument(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QXmlInputSource source(&buffer);
    return parseWithoutDocument(source);
}

Unbuilt parseWithoutDocument(const QString &text)
{
    QXmlInputSource source;
    source.setData(text);
    return parseWithoutDocument(source);
}

QT_WARNING_POP

QByteArray md5Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// `bytes` checked against the bounds and parsed; the document is built only
// when `build` says so. `md5` is theirs when given; a built copy's is taken
// here when it is not. Bytes the parser does not read (a copy it reads as
// characters) are let go before the parse, once their digest is taken:
// this function's copy of them is then the last one, unless the caller
// keeps one.
CopyRead readBytes(QByteArray bytes, bool build, QByteArray md5 = QByteArray())
{
    CopyRead read;
    read.opened = true;
    read.size = bytes.size();
    if (bytes.size() > maxCopyBytes) {
        read.refusal = QStringLiteral("more than %1 bytes").arg(maxCopyBytes);
        return read;
    }
    DecodedCopy decoded = decodeCopy(bytes);
    read.refusal = decoded.refusal;
    if (!read.refusal.isEmpty())
        return read;
    bool replaced = false;
    read.refusal = boundsFault(measureDecoded(bytes, decoded, &decoded.repairs, &replaced));
    if (!read.refusal.isEmpty())
        return read;
    read.repairs = decoded.repairs;
    // The parser reads the characters measured. UTF-8 that needs no
    // repair it reads from the bytes, decoding as it goes, so that the
    // characters are not held whole beside the document (48 MB for a copy
    // of 24 MiB); anything else, from the characters, a declaration's
    // encoding applied already.
    const bool fromBytes = decoded.utf8 && !replaced;
    read.md5 = md5.isEmpty() && build ? md5Of(bytes) : md5;
    if (fromBytes)
        decoded.text = QString();
    else
        bytes = QByteArray();
    Unbuilt parse;
    if (!build) {
        parse = fromBytes ? parseWithoutDocument(bytes) : parseWithoutDocument(decoded.text);
    } else {
        parse.parsed = fromBytes ? read.document.setContent(bytes, &parse.error, &parse.line, &parse.column)
                                 : read.document.setContent(decoded.text, &parse.error, &parse.line, &parse.column);
        parse.rootHasChild = parse.parsed && isUsableCopy(read.document);
    }
    if (!parse.parsed) {
        read.document = QDomDocument();
        read.refusal = QStringLiteral("not well-formed (%1 at line %2, column %3)")
                           .arg(parse.error)
                           .arg(parse.line)
                           .arg(parse.column);
    }
    read.usable = parse.rootHasChild;
    return read;
}

} // namespace

CopyRead parseCopy(const QByteArray &bytes)
{
    return readBytes(bytes, true);
}

CopyRead parseCopy(CopyBytes copy)
{
    CopyRead read = readBytes(std::move(copy.bytes), true, copy.md5);
    read.path = copy.path;
    read.stamp = copy.stamp;
    return read;
}

CopyRead checkCopy(CopyBytes copy)
{
    CopyRead read = readBytes(std::move(copy.bytes), false, copy.md5);
    read.path = copy.path;
    read.stamp = copy.stamp;
    return read;
}

QString copyLoadFault(const QByteArray &bytes)
{
    return readBytes(bytes, false).refusal;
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

constexpr qint64 nsPerSecond = 1000000000;

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * nsPerSecond + time.tv_nsec;
}

// The clock the kernel stamps a change with, read before the file is
// examined: a change that follows is stamped no earlier than this.
qint64 changeClockNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

FileStamp stampOf(const struct stat &status, qint64 clockBefore)
{
    FileStamp stamp;
    stamp.device = qint64(status.st_dev);
    stamp.inode = qint64(status.st_ino);
    stamp.size = qint64(status.st_size);
    stamp.modifiedNs = nanoseconds(status.st_mtim);
    stamp.changedNs = nanoseconds(status.st_ctim);
    // A file system that keeps whole seconds (or two, as FAT) stamps every
    // change within them alike.
    const qint64 resolution = stamp.changedNs % nsPerSecond == 0 ? 2 * nsPerSecond : 1;
    stamp.settled = stamp.changedNs + resolution <= clockBefore;
    return stamp;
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

bool sameCopyContent(QFile &one, QFile &other)
{
    char a[32 * 1024];
    char b[sizeof a];
    for (;;) {
        const qint64 got = one.read(a, sizeof a);
        if (got < 0 || other.read(b, got) != got || std::memcmp(a, b, size_t(got)) != 0)
            return false;
        if (got == 0)
            return other.atEnd();
    }
}

bool copyFileHolds(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && fileHolds(file, bytes);
}

FileStamp fileStamp(const QString &path)
{
    const qint64 clockBefore = changeClockNs();
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? stampOf(status, clockBefore) : FileStamp();
}

FileStamp fileStamp(int descriptor)
{
    const qint64 clockBefore = changeClockNs();
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? stampOf(status, clockBefore) : FileStamp();
}

CopyBytes readCopyBytes(const QString &path)
{
    CopyBytes copy;
    copy.path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return copy;
    copy.opened = true;
    copy.bytes = readBounded(file);
    // Taken once the bytes are read: a writer that replaced the file
    // meanwhile leaves another stamp.
    copy.stamp = fileStamp(file.handle());
    if (copy.bytes.size() <= maxCopyBytes)
        copy.md5 = md5Of(copy.bytes);
    return copy;
}

namespace {

CopyRead unopened()
{
    CopyRead read;
    read.refusal = QStringLiteral("cannot be opened");
    return read;
}

} // namespace

CopyRead readCopy(const QString &path)
{
    CopyBytes copy = readCopyBytes(path);
    if (!copy.opened)
        return unopened();
    return parseCopy(std::move(copy));
}

CopyRead readCopyBeside(const QString &path, const QString &twin, CopyRead &twinRead)
{
    twinRead = CopyRead();
    CopyBytes copy = readCopyBytes(path);
    if (!copy.opened)
        return unopened();
    if (copy.bytes.size() > maxCopyBytes)
        return checkCopy(std::move(copy));
    QFile other(twin);
    if (!other.open(QIODevice::ReadOnly) || !fileHolds(other, copy.bytes))
        return checkCopy(std::move(copy));
    // Taken once compared: a writer that replaced the twin meanwhile leaves
    // another stamp, and the load then parses it anew.
    const FileStamp twinStamp = fileStamp(other.handle());
    const CopyRead read = parseCopy(std::move(copy));
    twinRead = read;
    twinRead.path = twin;
    twinRead.stamp = twinStamp;
    return read;
}

bool isUsableCopy(const QDomDocument &document)
{
    return document.documentElement().hasChildNodes();
}

} // namespace vostdb
