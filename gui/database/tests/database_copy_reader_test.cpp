// The copy reader's bounds and tolerance: what it takes, what it refuses and
// why, counted on the raw bytes before any document is built.
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_test_support.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace vostdb;

namespace {

const QByteArray database = "<Data><Users><User User_Name=\"admin\"/></Users></Data>\n";

QByteArray declared(const char *encoding, const QByteArray &body = database)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n" + body;
}

// `count` empty elements, or attributes of one element, or comments, in a
// root: with the root, `count` + 1 nodes.
QByteArray elements(int count)
{
    return "<Data>" + QByteArray("<a/>").repeated(count) + "</Data>";
}

QByteArray attributes(int count)
{
    QByteArray out = "<Data";
    for (int i = 0; i < count; ++i)
        out += " a" + QByteArray::number(i) + "=\"\"";
    return out + "/>";
}

QByteArray comments(int count)
{
    return "<Data>" + QByteArray("<!---->").repeated(count) + "</Data>";
}

// Elements and texts taking turns in a root: `count` nodes with the root.
QByteArray texts(int count)
{
    return "<Data>" + QByteArray("<a/>x").repeated((count - 1) / 2) + ((count - 1) % 2 ? "<a/>" : "") + "</Data>";
}

TEST(database_copy_reader, takesWhatReadsAsAsciiAndRefusesWhatCouldHideMarkup)
{
    const QByteArray accented = "<Data><Users><User User_Name=\"ad\xC3\xA9min\"/></Users></Data>\n";
    const struct {
        const char *copy;
        QByteArray bytes;
        const char *refusal; // empty: taken
    } cases[] = {
        {"no declaration", database, ""},
        {"UTF-8 declared, not ASCII", declared("UTF-8", accented), ""},
        {"utf8 declared", declared("utf8"), ""},
        {"US-ASCII declared", declared("US-ASCII"), ""},
        {"ISO-8859-1 declared", declared("ISO-8859-1"), ""},
        {"windows-1252 declared", declared("windows-1252"), ""},
        {"ISO-8859-1 declared, not ASCII", declared("ISO-8859-1", accented), "the encoding \"ISO-8859-1\""},
        {"UTF-16 declared", declared("UTF-16"), "the encoding \"UTF-16\""},
        {"EBCDIC declared", declared("IBM037"), "the encoding \"IBM037\""},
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
        EXPECT_TRUE(*c.refusal ? read.refusal.startsWith(QLatin1String(c.refusal)) : read.refusal.isEmpty())
            << read.refusal.toStdString();
        EXPECT_EQ(read.parsed(), *c.refusal == '\0');
        EXPECT_EQ(read.document.isNull(), !read.parsed());
        if (read.parsed()) {
            EXPECT_EQ(read.document.documentElement().tagName(), "Data");
        }
    }
}

TEST(database_copy_reader, boundsTheBytesTheNestingAndTheNodesAParseWouldBuild)
{
    const int nodes = int(maxCopyNodes);
    QByteArray largest = database;
    largest.append(QByteArray(int(maxCopyBytes) - largest.size(), ' '));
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
        {"as many attributes as allowed", attributes(nodes - 1), ""},
        {"one attribute more", attributes(nodes), "200001 nodes"},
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
        EXPECT_EQ(read.parsed(), *c.refusal == '\0');
    }
}

TEST(database_copy_reader, aCopyThatDeclaresNoEncodingAndIsNotUtf8IsReadAsLatin1)
{
    const QString jose = QStringLiteral("Jos\u00e9");
    const QByteArray latin1 = "<Data><Users><User User_Name=\"Jos\xE9\"/></Users></Data>\n";
    const QByteArray utf8 = "<Data><Users><User User_Name=\"Jos\xC3\xA9\"/></Users></Data>\n";
    const struct {
        const char *copy;
        QByteArray bytes;
        QString name;
    } cases[] = {
        {"Latin-1 without a declaration", latin1, jose},
        {"Latin-1 with a declaration that names no encoding", "<?xml version=\"1.0\"?>\n" + latin1, jose},
        {"UTF-8 without a declaration", utf8, jose},
        {"a byte that starts a sequence it does not end", "<Data><Users><User User_Name=\"\xC3\"/></Users></Data>",
         QStringLiteral("\u00c3")},
        {"an overlong form", "<Data><Users><User User_Name=\"\xC0\xAF\"/></Users></Data>",
         QStringLiteral("\u00c0\u00af")},
        {"a surrogate", "<Data><Users><User User_Name=\"\xED\xA0\x80\"/></Users></Data>",
         QStringLiteral("\u00ed\u00a0\u0080")},
        {"a four-byte character", "<Data><Users><User User_Name=\"\xF0\x9F\x98\x80\"/></Users></Data>",
         QStringLiteral("\U0001F600")},
        // A declared encoding, or a byte-order mark, says how to read.
        {"UTF-8 declared", declared("UTF-8", latin1), QStringLiteral("Jos\ufffd")},
        {"a UTF-8 byte-order mark", "\xEF\xBB\xBF" + latin1, QStringLiteral("Jos\ufffd")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.copy);
        const CopyRead read = parseCopy(c.bytes);
        ASSERT_TRUE(read.parsed()) << read.refusal.toStdString();
        EXPECT_EQ(read.document.documentElement().firstChildElement().firstChildElement().attribute(
                      QStringLiteral("User_Name")),
                  c.name);
    }
}

class database_copy_file : public dbtest::PermWorld {};

TEST_F(database_copy_file, aFileIsReadOnceAndSharesTheDocumentOfTheSameBytes)
{
    dbtest::putFile(copyAPath, database);
    const CopyRead a = readCopy(copyAPath);
    ASSERT_TRUE(a.parsed());
    const CopyRead same = readCopy(copyAPath, &a);
    EXPECT_TRUE(same.document == a.document);
    dbtest::putFile(copyAPath, "<Data><Users/></Data>");
    const CopyRead other = readCopy(copyAPath, &a);
    EXPECT_TRUE(other.parsed());
    EXPECT_FALSE(other.document == a.document);
    EXPECT_FALSE(isUsableCopy(parseCopy("<Data/>").document));
    EXPECT_TRUE(isUsableCopy(other.document));

    // The same length, one byte apart far past the start.
    QByteArray users = "<Data><Users>" + QByteArray("<User User_Name=\"u\"/>").repeated(5000) + "</Users></Data>\n";
    dbtest::putFile(copyAPath, users);
    const CopyRead many = readCopy(copyAPath);
    ASSERT_TRUE(many.parsed());
    users[users.lastIndexOf("\"u\"") + 1] = 'v';
    dbtest::putFile(copyAPath, users);
    const CopyRead changed = readCopy(copyAPath, &many);
    ASSERT_TRUE(changed.parsed());
    EXPECT_FALSE(changed.document == many.document);
    EXPECT_EQ(changed.bytes, users);
    EXPECT_EQ(changed.document.documentElement().firstChildElement().lastChildElement().attribute(QStringLiteral("User_Name")),
              QStringLiteral("v"));

    dbtest::putFile(copyAPath, QByteArray(int(maxCopyBytes) + 100, ' '));
    const CopyRead large = readCopy(copyAPath);
    EXPECT_TRUE(large.opened);
    EXPECT_EQ(large.bytes.size(), maxCopyBytes + 1);
    EXPECT_EQ(large.refusal, QStringLiteral("more than 25165824 bytes"));
    QFile::remove(copyAPath);
    EXPECT_FALSE(readCopy(copyAPath).opened);
}

} // namespace
