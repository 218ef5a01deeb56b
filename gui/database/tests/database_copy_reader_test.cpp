// The copy reader's bounds and tolerance: what it takes, what it refuses and
// why, counted on the raw bytes before any document is built.
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "largest_database.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

using namespace vostdb;

namespace {

// Valid ASCII, so it reads the same under each ASCII-compatible encoding a case declares. Its root
// has a child, so it also counts as usable, and the newline after the root leaves room for padding
// with whitespace.
const QByteArray database = "<Data><Users><User User_Name=\"admin\"/></Users></Data>\n";

// Puts an XML declaration and a line feed, 34 bytes plus the length of the encoding's name, before
// `body`. The offsets expected further down count them: with "US-ASCII" the body starts at byte
// 42, with "UTF-8" at byte 39.
QByteArray declared(const char *encoding, const QByteArray &body = database)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n" + body;
}

// `count` empty elements, or attributes of one element, or comments, in a
// root: with the root, `count` + 1 nodes.
QByteArray elements(int count)
{
    // The root is a node as well, so `elements(nodes - 1)` lands exactly on the node bound and
    // `elements(nodes)` is one over.
    return "<Data>" + QByteArray("<a/>").repeated(count) + "</Data>";
}

// One empty element with the given number of attributes, which costs 1 + `attributes` nodes; 0
// gives a plain "<a/>".
QByteArray element(int attributes)
{
    // The attributes are numbered a0, a1 and so on because XML forbids two attributes of one name
    // on an element; repeated names would get the copy refused as not well-formed before a bound
    // was tested.
    QByteArray out = "<a";
    for (int i = 0; i < attributes; ++i)
        out += " a" + QByteArray::number(i) + "=\"\"";
    return out + "/>";
}

// The attributes sit on the root element itself, so the copy holds a single element and only the
// bound on attributes per element can be at stake.
QByteArray attributes(int count)
{
    // Swaps the tag name at index 1, turning "<a a0=\"\"/>" into "<Data a0=\"\"/>". The element
    // closes itself, so there is no end tag to rename.
    return element(count).replace(1, 1, "Data");
}

// Elements as wide as allowed in a root, `count` nodes with the root and
// their attributes.
QByteArray wideElements(int count)
{
    // The nodes one full element costs: itself and 256 attributes, 257 in all.
    const int wide = int(maxElementAttributes) + 1;
    // What is left for a last, narrower element once the root and the full elements are taken off.
    // For 200000 nodes, 199999 = 778 * 257 + 53, so 53 nodes remain.
    const int rest = (count - 1) % wide;
    // The last element takes one of the remaining nodes for itself, hence `rest - 1` attributes:
    // with 53 left it has 52. When nothing is left it must be omitted, since even an element
    // without attributes would add a node.
    return "<Data>" + element(wide - 1).repeated((count - 1) / wide) + (rest ? element(rest - 1) : QByteArray())
           + "</Data>";
}

// Like `elements`, this gives `count` + 1 nodes with the root. It shows that comments are charged
// to the node bound although they hold no data.
QByteArray comments(int count)
{
    return "<Data>" + QByteArray("<!---->").repeated(count) + "</Data>";
}

// Elements and texts taking turns in a root: `count` nodes with the root.
QByteArray texts(int count)
{
    // Each "<a/>x" is two nodes, and an odd remainder is filled by one more element. For 200000
    // that is the root, 99999 pairs and a last "<a/>"; for 200001 it is the root and 100000 pairs.
    // The text is a letter because whitespace between elements would not count.
    return "<Data>" + QByteArray("<a/>x").repeated((count - 1) / 2) + ((count - 1) % 2 ? "<a/>" : "") + "</Data>";
}

// Covers three grounds for refusal: encodings in which bytes do not mean what they do in ASCII,
// markup the scan cannot find the end of, and references other than the predefined entities and
// well-formed character references. A document type is taken as long as it has no internal subset,
// as that is where entities could be declared.
TEST(database_copy_reader, takesWhatReadsAsAsciiAndRefusesWhatCouldHideMarkup)
{
    // The accented letter is a valid two-byte UTF-8 sequence, so this copy must be taken without
    // being ASCII.
    const QByteArray accented = "<Data><Users><User User_Name=\"ad\xC3\xA9min\"/></Users></Data>\n";
    const struct {
        const char *copy;
        // Bytes that hold a NUL need their length given, as the UTF-16 case does with 8; built
        // from the bare literal, the array would stop at the first NUL and the case would test a
        // lone "<".
        QByteArray bytes;
        // Only the start of the refusal is given, so a case does not depend on details that follow
        // it.
        const char *refusal; // empty: taken
    } cases[] = {
        {"no declaration", database, ""},
        {"UTF-8 declared, not ASCII", declared("UTF-8", accented), ""},
        {"utf8 declared", declared("utf8"), ""},
        {"US-ASCII declared", declared("US-ASCII"), ""},
        {"ISO-8859-1 declared", declared("ISO-8859-1"), ""},
        {"windows-1252 declared", declared("windows-1252"), ""},
        {"UTF-16 declared", declared("UTF-16"), "the encoding \"UTF-16\""},
        {"EBCDIC declared", declared("IBM037"), "the encoding \"IBM037\""},
        {"an encoding nobody knows", declared("x-unknown"), "the encoding \"x-unknown\""},
        {"in UTF-16", QByteArray("<\0D\0/\0>\0", 8), "a NUL byte"},
        {"document type", "<!DOCTYPE Data>\n" + database, ""},
        {"document type with an external identifier", "<!DOCTYPE Data SYSTEM \"db[1].dtd\">\n" + database, ""},
        {"document type with an internal subset", "<!DOCTYPE Data [<!ENTITY e \"<a/>\">]>\n<Data>&e;</Data>",
         "a document type with an internal subset"},
        {"a start tag that does not end", "<Data><Users a=\">\"", "markup that does not end"},
        {"a comment that does not end", "<Data><!-- <a/>", "markup that does not end"},
        {"not well-formed", "<Data><Users></Data>", "not well-formed"},
        {"the references the serialiser writes",
         "<Data><Users><User User_Name=\"&amp;&lt;&gt;&apos;&quot;&#233;&#xE9;\"/>&amp;&#x1F600;</Users></Data>", ""},
        {"what is no reference in comments, sections and instructions",
         "<Data><!-- &e; --><![CDATA[&e;]]><?pi &e;?><a/></Data>", ""},
        {"an undeclared entity in a text", "<Data><Users>&e;</Users></Data>", "a reference other than"},
        {"an undeclared entity in a value", "<Data><Users><User User_Name=\"&e;\"/></Users></Data>",
         "a reference other than"},
        {"an undeclared entity beside a document type", "<!DOCTYPE Data SYSTEM \"d.dtd\">\n<Data>&e;</Data>",
         "a reference other than"},
        {"a character reference without its end", "<Data><Users>&#233</Users></Data>", "a reference other than"},
        {"a character reference without digits", "<Data><Users>&#x;</Users></Data>", "a reference other than"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        const CopyRead read = parseCopy(c.bytes);
        // An empty expectation needs its own branch: each string starts with the empty string, so
        // `startsWith` alone would accept any refusal for a copy that ought to be taken.
        EXPECT_TRUE(*c.refusal ? read.refusal.startsWith(QLatin1String(c.refusal)) : read.refusal.isEmpty())
            << read.refusal.toStdString();
        EXPECT_EQ(read.parsed(), *c.refusal == '\0');
        // A refused copy must leave no partly built document behind, and a taken one must have its
        // document.
        EXPECT_EQ(read.document.isNull(), !read.parsed());
        if (read.parsed()) {
            EXPECT_EQ(read.document.documentElement().tagName(), "Data");
        }
    }
}

// Most bounds are tested as a pair, the largest copy that is taken and the smallest that is
// refused, so that a limit shifted by one fails on one side or the other.
TEST(database_copy_reader, boundsTheBytesTheNestingAndTheNodesAParseWouldBuild)
{
    const int nodes = int(maxCopyNodes);
    QByteArray largest = database;
    // Pads with spaces after the root element, where XML allows whitespace. The copy reaches
    // exactly 25165824 bytes while its nodes and nesting stay as they were.
    largest.append(QByteArray(int(maxCopyBytes) - largest.size(), ' '));
    // The root is the first level, so 63 nested elements inside it make 64. Wrapping the whole in
    // another root, as the next case does, makes 65.
    const QByteArray nested = "<Data>" + QByteArray("<a>").repeated(maxCopyDepth - 1)
                              + QByteArray("</a>").repeated(maxCopyDepth - 1) + "</Data>";
    const struct {
        const char *copy;
        QByteArray bytes;
        const char *refusal; // empty: taken
    } cases[] = {
        {"as many bytes as allowed", largest, ""},
        {"one byte more", largest + ' ', "more than 25165824 bytes"},
        {"nested as deep as allowed", nested, ""},
        {"one level deeper", "<Data>" + nested + "</Data>", "elements nested 65 deep, more than 64"},
        {"as many elements as allowed", elements(nodes - 1), ""},
        {"one element more", elements(nodes), "200001 nodes, more than 200000"},
        {"as many attributes on one element as allowed", attributes(int(maxElementAttributes)), ""},
        {"one attribute more on one element", attributes(int(maxElementAttributes) + 1),
         "an element with 257 attributes, more than 256"},
        {"40,000 attributes on one element", attributes(40000), "an element with 40000 attributes"},
        {"as many attributes as allowed", wideElements(nodes), ""},
        {"one attribute more", wideElements(nodes + 1), "200001 nodes"},
        {"one comment more", comments(nodes), "200001 nodes"},
        {"as many elements and texts as allowed", texts(nodes), ""},
        {"one text more", texts(nodes + 1), "200001 nodes"},
        {"one CDATA section more", "<Data>" + QByteArray("<![CDATA[]]>").repeated(nodes) + "</Data>", "200001 nodes"},
        // Whitespace between elements is no node of the document.
        {"as many elements as allowed, laid out",
         "<Data>\n" + QByteArray(" <a/>\r\n\t").repeated(nodes - 1) + "</Data>", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        const CopyRead read = parseCopy(c.bytes);
        EXPECT_TRUE(*c.refusal ? read.refusal.startsWith(QLatin1String(c.refusal)) : read.refusal.isEmpty())
            << read.refusal.toStdString();
        // A refusal and a parsed copy must exclude each other; the text alone would not show that
        // the reader stopped.
        EXPECT_EQ(read.parsed(), *c.refusal == '\0');
    }
}

// The name of the first user, as read; `repair`, when not empty, starts the
// one line the copy's read has for the log.
TEST(database_copy_reader, encodings)
{
    const QString jose = QStringLiteral("Jos\u00e9");
    // The byte 0xE9 would open a three-byte UTF-8 sequence, but a quote follows it, so the copy
    // cannot be UTF-8. Its offset is 33: 30 bytes of markup up to the opening quote, then "Jos".
    const QByteArray latin1 = "<Data><Users><User User_Name=\"Jos\xE9\"/></Users></Data>\n";
    const QByteArray utf8 = "<Data><Users><User User_Name=\"Jos\xC3\xA9\"/></Users></Data>\n";
    const QByteArray cafe = "<Data><Users><User User_Name=\"Caf\xE9_\xC5\"/></Users></Data>\n";
    // Without a declared encoding or a byte-order mark, one bad byte turns the whole copy into
    // Latin-1, so that even its valid sequences come out as separate characters, as in "UTF-8 but
    // one byte". Where UTF-8 is declared or marked, only the bad byte is lost, to U+FFFD. Offsets
    // are counted in the raw bytes: 33 becomes 36 after a three-byte mark and 55 after a 22-byte
    // declaration.
    const struct {
        const char *copy;
        QByteArray bytes;
        QString name;
        const char *repair;
    } cases[] = {
        {"UTF-8 without a declaration", utf8, jose, ""},
        {"a four-byte character", "<Data><Users><User User_Name=\"\xF0\x9F\x98\x80\"/></Users></Data>",
         QStringLiteral("\U0001F600"), ""},
        // Older units wrote their platform's encoding throughout.
        {"Latin-1 without a declaration", latin1, jose, "not UTF-8 from byte 0xe9 at offset 33: read as Latin-1"},
        {"Latin-1 with a declaration that names no encoding", "<?xml version=\"1.0\"?>\n" + latin1, jose,
         "not UTF-8 from byte 0xe9 at offset 55: read as Latin-1"},
        {"UTF-8 but one byte", "<Data><Users><User User_Name=\"Caf\xC3\xA9_\xE4\xB8\xAD\xFF\"/></Users></Data>",
         QStringLiteral("Caf\u00c3\u00a9_\u00e4\u00b8\u00ad\u00ff"), "not UTF-8 from byte 0xff at offset 39"},
        {"a byte that starts a sequence it does not end", "<Data><Users><User User_Name=\"\xC3\"/></Users></Data>",
         QStringLiteral("\u00c3"), "not UTF-8 from byte 0xc3 at offset 30"},
        {"an overlong form", "<Data><Users><User User_Name=\"\xC0\xAF\"/></Users></Data>",
         QStringLiteral("\u00c0\u00af"), "not UTF-8 from byte 0xc0"},
        {"a surrogate", "<Data><Users><User User_Name=\"\xED\xA0\x80\"/></Users></Data>",
         QStringLiteral("\u00ed\u00a0\u0080"), "not UTF-8 from byte 0xed"},
        // A declared encoding, or a byte-order mark, says how to read.
        {"ISO-8859-1 declared", declared("ISO-8859-1", cafe), QStringLiteral("Caf\u00e9_\u00c5"), ""},
        {"windows-1252 declared", declared("windows-1252", "<Data><Users><User User_Name=\"\x80\x93\"/></Users></Data>"),
         QStringLiteral("\u20ac\u201c"), ""},
        {"KOI8-R declared", declared("KOI8-R", "<Data><Users><User User_Name=\"\xC1\"/></Users></Data>"),
         QStringLiteral("\u0430"), ""},
        {"US-ASCII declared, not ASCII", declared("US-ASCII", cafe), QStringLiteral("Caf\u00e9_\u00c5"),
         "not ASCII from byte 0xe9 at offset 75: read as Latin-1"},
        {"UTF-8 declared", declared("UTF-8", utf8), jose, ""},
        {"UTF-8 declared, a byte not UTF-8", declared("UTF-8", latin1), QStringLiteral("Jos\ufffd"),
         "a byte not UTF-8 (0xe9 at offset 72) read as U+FFFD"},
        {"a UTF-8 byte-order mark, a byte not UTF-8", "\xEF\xBB\xBF" + latin1, QStringLiteral("Jos\ufffd"),
         "a byte not UTF-8 (0xe9 at offset 36) read as U+FFFD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        const CopyRead read = parseCopy(c.bytes);
        // Must stop here on a refusal, as the checks below read and save the document.
        ASSERT_TRUE(read.parsed()) << read.refusal.toStdString();
        EXPECT_EQ(read.document.documentElement().firstChildElement().firstChildElement().attribute(
                      QStringLiteral("User_Name")),
                  c.name);
        if (*c.repair) {
            // Asserted rather than expected, because `first()` on an empty list is not allowed.
            ASSERT_EQ(read.repairs.size(), 1);
            EXPECT_TRUE(read.repairs.first().startsWith(QLatin1String(c.repair))) << read.repairs.first().toStdString();
        } else {
            EXPECT_TRUE(read.repairs.isEmpty()) << read.repairs.join(QLatin1Char('|')).toStdString();
        }
        // What was read is saved in a form the load takes as it stands.
        const CopyRead saved = parseCopy(serializeDatabase(read.document));
        EXPECT_TRUE(saved.parsed() && saved.repairs.isEmpty());
    }
}

// "<?xml" is a declaration only when whitespace follows it: an instruction
// such as "<?xml-stylesheet ... encoding=...?>" declares nothing, the
// copy is read by its bytes, and load and save rounds keep its text.
TEST(database_copy_reader, anInstructionNamedLikeTheDeclarationDeclaresNoEncoding)
{
    // Its encoding is a trap for the reader: were it obeyed, the two bytes of the accented letter
    // in the UTF-8 case would be read as two Latin-1 characters.
    const QByteArray stylesheet = "<?xml-stylesheet type=\"text/xsl\" href=\"a.xsl\" encoding=\"ISO-8859-1\"?>";
    const struct {
        const char *copy;
        QByteArray bytes;
        const char *repair;
    } cases[] = {
        {"UTF-8", stylesheet + "<Data><Users><User User_Name=\"caf\xC3\xA9\"/></Users></Data>", ""},
        {"Latin-1", stylesheet + "<Data><Users><User User_Name=\"caf\xE9\"/></Users></Data>", "not UTF-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        QByteArray bytes = c.bytes;
        // The first round reads the copy as given, the later ones what the serialiser wrote. Each
        // save is the next round's input, so text damaged a little by every round would show.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const CopyRead read = parseCopy(bytes);
            ASSERT_TRUE(read.parsed()) << read.refusal.toStdString();
            EXPECT_EQ(read.document.documentElement().firstChildElement().firstChildElement().attribute(
                          QStringLiteral("User_Name")),
                      QStringLiteral("caf\u00e9"));
            // Only the copy as given can need a repair; from the second round on the bytes are the
            // serialiser's own and must read without one.
            const bool repaired = round == 0 && *c.repair;
            ASSERT_EQ(read.repairs.size(), repaired ? 1 : 0);
            if (repaired) {
                EXPECT_TRUE(read.repairs.first().startsWith(QLatin1String(c.repair)));
            }
            const QByteArray saved = serializeDatabase(read.document);
            // The space after the name matters: it tells the instruction from a declaration, and
            // shows that the save puts no declaration ahead of it.
            EXPECT_TRUE(saved.startsWith("<?xml-stylesheet "));
            // The first save may lay the copy out differently from the original, so bytes are
            // compared only once the input is itself a save, which must then come back unchanged.
            if (round > 0) {
                EXPECT_EQ(saved, bytes);
            }
            bytes = saved;
        }
    }
}

// A reference to a character XML does not allow is read as U+FFFD, in a text
// or a value, and said once for the copy; the next save writes a copy the
// load takes without a repair.
TEST(database_copy_reader, aReferenceToACharacterXmlDoesNotAllowIsReadAsTheReplacementCharacter)
{
    const QString r = QStringLiteral("\ufffd");
    // `read` has one replacement character for each bad reference, while `repair` is a single line
    // for the copy, naming the first reference and, if there are more, their number. Thus
    // "&#xFFFE;&#xFFFF;" gives two characters and one line ending in a count of 2.
    const struct {
        const char *references;
        QString read;
        const char *repair;
    } cases[] = {
        {"&#0;", r, "&#0; read as U+FFFD"},
        {"a&#1;b", QStringLiteral("a") + r + QStringLiteral("b"), "&#1; read as U+FFFD"},
        {"&#xD800;", r, "&#xD800; read as U+FFFD"},
        {"&#xDFFF;", r, "&#xDFFF;"},
        {"&#xFFFE;&#xFFFF;", r + r, "&#xFFFE; read as U+FFFD (2 such references in all)"},
        {"&#x110000;", r, "&#x110000;"},
        {"&#99999999999999999999;", r, "&#99999999999999999999;"},
        // Two halves of a pair are two characters XML does not allow.
        {"&#xD83D;&#xDE00;", r + r, "&#xD83D;"},
        // What XML allows stays as it is.
        {"&#x9;&#xA;&#xD;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;",
         QStringLiteral("\t\n\r \ud7ff\ue000\ufffd\U00010000\U0010FFFF"), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.references);
        // The same references are tried in an attribute value and in a text. Tabs and line ends
        // written as references must survive in both, since XML turns only literal ones in a value
        // into spaces.
        for (const bool inValue : {true, false}) {
            const QByteArray copy = inValue ? "<Data><Users><User User_Name=\"" + QByteArray(c.references) + "\"/></Users></Data>"
                                            : "<Data><Users>" + QByteArray(c.references) + "</Users></Data>";
            const CopyRead read = parseCopy(copy);
            ASSERT_TRUE(read.parsed()) << read.refusal.toStdString();
            const QDomElement users = read.document.documentElement().firstChildElement();
            EXPECT_EQ(inValue ? users.firstChildElement().attribute(QStringLiteral("User_Name")) : users.text(), c.read);
            if (*c.repair) {
                ASSERT_EQ(read.repairs.size(), 1);
                EXPECT_TRUE(read.repairs.first().startsWith(QLatin1String(c.repair)))
                    << read.repairs.first().toStdString();
            } else {
                EXPECT_TRUE(read.repairs.isEmpty());
            }
            const QByteArray saved = serializeDatabase(read.document);
            const CopyRead again = parseCopy(saved);
            EXPECT_TRUE(again.parsed()) << again.refusal.toStdString();
            EXPECT_TRUE(again.repairs.isEmpty());
            // Measured on the copy as it came in, yet equal to the size of the save. The measure
            // therefore has to count the character a reference is read as, not the length of the
            // reference: "&#99999999999999999999;" has 23 bytes but ends up as a single U+FFFD.
            EXPECT_EQ(measureCopy(copy).writtenBytes, saved.size());
        }
    }
}

// The load counts what a copy takes once written, each character at the
// length of what the serialiser writes for it, and takes no copy that no
// save could write back. The count is exact for what the serialiser wrote.
TEST(database_copy_reader, boundsTheBytesACopyTakesOnceWritten)
{
    const QByteArray full = serializeDatabase(dbtest::largestDatabase());
    EXPECT_EQ(measureCopy(full).writtenBytes, full.size());

    // "<Data>\n <a b=\"...\"/>\n</Data>\n": 26 bytes beside the value, each
    // '"' of which is written as "&quot;".
    const int quotes = int((maxCopyBytes - 26) / 6);
    // The bytes the division leaves over, here 25165798 - 25165794 = 4. They are filled with a
    // letter that is written as one byte, so the written copy can hit the bound exactly.
    const int rest = int(maxCopyBytes - 26 - 6 * qint64(quotes));
    // The value is delimited by apostrophes, so the quotes in it may stand unescaped and take one
    // byte each when read. It is the save that makes them six times as long.
    const auto copy = [quotes](int more) {
        return "<Data><a b='" + QByteArray(quotes, '"') + QByteArray(more, 'x') + "'/></Data>";
    };
    const CopyRead largest = parseCopy(copy(rest));
    ASSERT_TRUE(largest.parsed()) << largest.refusal.toStdString();
    // About 4.2 million bytes as read, against a bound of 25 million: the limit on raw bytes has
    // no part in the refusal expected below.
    EXPECT_LT(largest.size, maxCopyBytes / 5);
    const QByteArray written = serializeDatabase(largest.document);
    EXPECT_EQ(written.size(), maxCopyBytes);
    // A copy written at exactly the bound must pass the load's own test, otherwise a save could
    // produce what the next load refuses.
    EXPECT_EQ(copyLoadFault(written), QString());
    EXPECT_EQ(parseCopy(copy(rest + 1)).refusal, QStringLiteral("25165825 bytes once written, more than 25165824"));

    const struct {
        const char *copy;
        QByteArray bytes;
        qint64 written;
    } cases[] = {
        {"laid out otherwise", "<Data   ><a\n b = 'x'  c=\"y\"></a><!--c--><?pi d?>\n\n</Data   >", -1},
        {"texts beside elements", "<Data>t<a/>u<b>v</b><![CDATA[w]]></Data>", -1},
        {"what each escape takes", "<Data a=\"&lt;&amp;&gt;]]&gt;&quot;'&#9;&#10;&#13;\">&lt;&amp;]]&gt;\"'\r&#13;</Data>", -1},
        {"controls the serialiser drops", "<Data a=\"&#x1;&#x1F;\">&#x2;</Data>", -1},
        {"Latin-1 written as UTF-8", "<Data a=\"\xE9\xE9\"/>", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        const CopyRead read = parseCopy(c.bytes);
        ASSERT_TRUE(read.parsed()) << read.refusal.toStdString();
        const qint64 size = serializeDatabase(read.document).size();
        // For a copy in another layout the count may be higher than what the save writes, but not
        // lower; an undercount would let in a copy too large to be written back.
        EXPECT_GE(measureCopy(c.bytes).writtenBytes, size);
        // For the serialiser's own bytes there is no such leeway: the count has to match to the
        // byte.
        EXPECT_EQ(measureCopy(serializeDatabase(read.document)).writtenBytes, size);
    }
}

// The tests on files need a fixture, and GoogleTest does not let one suite mix TEST with TEST_F,
// so they form a suite of their own under this name.
class database_copy_file : public dbtest::PermWorld {};

// The test a save puts its bytes to, and the check's read of a copy nobody
// will load, build no document, and refuse what the load refuses, with the
// same words: what Qt's parser refuses, markup beside the root element, and
// what the bounds refuse, read from the bytes or from the characters a
// repair leaves. The check finds the copy usable (its root has a child node)
// exactly when the document would be.
TEST(database_copy_reader, theLoadsTestRefusesWhatTheLoadRefusesWithoutADocument)
{
    const struct {
        const char *copy;
        QByteArray bytes;
        // Whether the load takes the copy. It is separate from `usable`, as a well-formed copy
        // with an empty root is taken but not usable.
        bool taken;
        // False for each refused copy. Among those taken it depends on what is inside the root: a
        // comment or an empty CDATA section is enough, while attributes, whitespace or nodes
        // beside the root are not.
        bool usable;
    } cases[] = {
        {"a database", serializeDatabase(dbtest::largestDatabase()), true, true},
        {"every kind of node", "<?xml version=\"1.0\"?>\n<!--c--><Data a=\"&amp;\"><?pi d?><![CDATA[x]]>t<b/></Data>\n", true, true},
        {"references the parser reads from the characters", "<Data a=\"&#x1F600;&#0;\">&#xFFFF;</Data>", true, true},
        {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Data a=\"\xE9\"/>", true, false},
        {"a root holding only a comment", "<!--c--><Data><!--d--></Data><!--e-->", true, true},
        {"a root holding only an instruction", "<Data><?pi d?></Data>", true, true},
        {"a root holding only a text", "<Data>&quot;</Data>", true, true},
        {"a root holding only an empty CDATA section", "<Data><![CDATA[]]></Data>", true, true},
        {"a root holding only spaces", "<Data>\n \t</Data>", true, false},
        {"a root with attributes and nothing in it", "<Data a=\"&quot;&quot;\"></Data>", true, false},
        {"comments and instructions beside an empty root", "<!--c--><?pi?><Data/><!--d-->", true, false},
        {"a comment holding --", "<Data><!-- a -- b --></Data>", false, false},
        {"a name that is no XML name", "<Data><1a/></Data>", false, false},
        {"U+FFFE in a text", "<Data>\xEF\xBF\xBE</Data>", false, false},
        {"text after the root element", "<Data/>t", false, false},
        {"a second root element", "<Data/><Data/>", false, false},
        {"tags that do not match", "<Data><a></b></Data>", false, false},
        {"a copy that ends early", "<Data><a>", false, false},
        {"nothing", "", false, false},
        {"beyond the nesting bound", QByteArray("<a>").repeated(65) + QByteArray("</a>").repeated(65), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        const QString fault = copyLoadFault(c.bytes);
        const CopyRead parsed = parseCopy(c.bytes);
        // The whole text is compared, not its start, so a save's test and a load give the same
        // reason word for word.
        EXPECT_EQ(fault, parsed.refusal);
        EXPECT_EQ(fault.isEmpty(), c.taken) << fault.toStdString();
        EXPECT_EQ(parsed.usable, c.usable);
        // The flag set by the parse must agree with the answer got from the document; for a
        // refused copy the document is null, and the answer must be false.
        EXPECT_EQ(isUsableCopy(parsed.document), c.usable);

        // Filled in by hand as if the bytes had come from an opened file, so that `checkCopy` can
        // be tested without one.
        CopyBytes copy;
        copy.opened = true;
        copy.bytes = c.bytes;
        copy.md5 = QCryptographicHash::hash(c.bytes, QCryptographicHash::Md5);
        const CopyRead checked = checkCopy(copy);
        EXPECT_EQ(checked.refusal, fault);
        EXPECT_EQ(checked.usable, c.usable);
        // Holds for taken copies too: the check gives its verdict without the cost of building
        // nodes.
        EXPECT_TRUE(checked.document.isNull());
        if (c.taken) {
            EXPECT_EQ(checked.md5, copy.md5);
        }
    }
}

// The first of two copies is read once, and its document is built only for
// a twin that holds the same bytes, which shares it; beside a twin that
// differs, however late, it is judged without one.
TEST_F(database_copy_file, aFileIsReadOnceAndSharesTheDocumentOfTheSameBytes)
{
    dbtest::putFile(copyAPath, database);
    dbtest::putFile(copyBPath, database);
    CopyRead twin;
    const CopyRead a = readCopyBeside(copyAPath, copyBPath, twin);
    ASSERT_TRUE(a.parsed());
    ASSERT_TRUE(twin.parsed());
    // Comparing two QDomDocument objects asks whether they refer to the same document, not whether
    // their contents are alike, so this proves that the document is shared rather than parsed
    // twice.
    EXPECT_TRUE(twin.document == a.document);
    EXPECT_EQ(twin.path, copyBPath);
    EXPECT_EQ(twin.md5, a.md5);
    EXPECT_TRUE(twin.stamp == fileStamp(copyBPath));

    dbtest::putFile(copyBPath, "<Data><Users/></Data>");
    // `twin` still holds the result of the call before, so this also shows that a twin with
    // different bytes is reset, not left with an old document.
    const CopyRead alone = readCopyBeside(copyAPath, copyBPath, twin);
    EXPECT_TRUE(alone.parsed());
    EXPECT_TRUE(alone.usable);
    // Parsed and usable, yet without a document: the caller gets a verdict here and must read the
    // copy again, as `readCopy` does below, if it wants the contents.
    EXPECT_TRUE(alone.document.isNull());
    EXPECT_FALSE(twin.opened);
    EXPECT_FALSE(isUsableCopy(parseCopy("<Data/>").document));

    // The same length, one byte apart far past the start.
    QByteArray users = "<Data><Users>" + QByteArray("<User User_Name=\"u\"/>").repeated(5000) + "</Users></Data>\n";
    dbtest::putFile(copyAPath, users);
    // The index of the last "\"u\"" plus one is the letter between its quotes. With 5000 elements
    // of 21 bytes each it lies at offset 105009, so a comparison of lengths or of only the first
    // part of the files would take them for equal.
    users[users.lastIndexOf("\"u\"") + 1] = 'v';
    dbtest::putFile(copyBPath, users);
    // The roles are swapped here: copy B, which was changed, is the one read, and copy A is its
    // twin.
    const CopyRead changed = readCopyBeside(copyBPath, copyAPath, twin);
    ASSERT_TRUE(changed.parsed());
    EXPECT_FALSE(twin.opened);
    EXPECT_TRUE(changed.document.isNull());
    // The hash must cover the whole file, including what follows the byte at which the two copies
    // turn out to differ.
    EXPECT_EQ(changed.md5, QCryptographicHash::hash(users, QCryptographicHash::Md5));
    EXPECT_EQ(changed.size, users.size());
    const CopyRead built = readCopy(copyBPath);
    EXPECT_EQ(built.md5, changed.md5);
    EXPECT_EQ(built.document.documentElement().firstChildElement().lastChildElement().attribute(QStringLiteral("User_Name")),
              QStringLiteral("v"));

    dbtest::putFile(copyAPath, QByteArray(int(maxCopyBytes) + 100, ' '));
    const CopyRead large = readCopy(copyAPath);
    EXPECT_TRUE(large.opened);
    // The file is 100 bytes over the bound but the size reported is only one over: that one byte
    // is enough to know that the copy is too large, and the rest is not counted.
    EXPECT_EQ(large.size, maxCopyBytes + 1);
    EXPECT_EQ(large.refusal, QStringLiteral("more than 25165824 bytes"));
    QFile::remove(copyAPath);
    // A missing file shows as not opened, unlike one that is too large, which is opened and then
    // refused.
    EXPECT_FALSE(readCopy(copyAPath).opened);
    EXPECT_FALSE(readCopyBeside(copyAPath, copyBPath, twin).opened);
}

} // namespace
