/*
 * Gives the database tests their documents, files and verdicts. Documents are parsed and compared
 * node by node; a database copy is judged by parsing it and by comparing its checksum file with
 * what md5sum prints, so the expected digest comes from outside the program. The checks return an
 * AssertionResult that describes the first difference found. The fixture and the rename hook
 * collect what happened in plain lists, which a test reads afterwards.
 */
#include "database_test_support.h"

#include "database_serializer.h"
#include "isolation.h"

#include <QDomNamedNodeMap>
#include <QFile>
#include <QTextCodec>

#include <cstdio>

namespace dbtest {

QDomDocument parse(const QByteArray &bytes)
{
    QDomDocument document;
    QString error;
    int line = 0;
    // EXPECT_TRUE records the failure but does not stop the test, so the caller goes on with
    // whatever document the failed parse left.
    EXPECT_TRUE(document.setContent(bytes, &error, &line)) << error.toStdString() << " at line " << line;
    return document;
}

QDomDocument parseFile(const QString &path)
{
    return parse(fileBytes(path));
}

namespace {

QString describe(const QDomNode &n)
{
    return n.isNull() ? QStringLiteral("(nothing)") : n.nodeName() + QLatin1Char(':') + n.nodeValue();
}

QString pathOf(const QDomNode &n)
{
    QStringList parts;
    for (QDomNode p = n; !p.isNull() && !p.isDocument(); p = p.parentNode())
        parts.prepend(p.nodeName());
    return parts.join(QLatin1Char('/'));
}

} // namespace

// Goes depth first and hands the first mismatch unchanged up through the recursion, so the message
// names the place where the trees part, not the root.
testing::AssertionResult sameTree(const QDomNode &expected, const QDomNode &actual)
{
    if (expected.nodeType() != actual.nodeType() || expected.nodeName() != actual.nodeName()
        || expected.nodeValue() != actual.nodeValue())
        return testing::AssertionFailure() << "at " << pathOf(expected).toStdString() << ": expected "
                                           << describe(expected).toStdString() << ", found "
                                           << describe(actual).toStdString();
    const QDomNamedNodeMap ea = expected.attributes();
    const QDomNamedNodeMap aa = actual.attributes();
    if (ea.count() != aa.count())
        return testing::AssertionFailure() << "at " << pathOf(expected).toStdString() << ": " << ea.count()
                                           << " attributes expected, " << aa.count() << " found";
    // With equal counts and unique names, finding each expected attribute by name also rules out
    // an extra one on the other side.
    for (int i = 0; i < ea.count(); ++i) {
        const QDomNode a = ea.item(i);
        const QDomNode b = aa.namedItem(a.nodeName());
        if (b.isNull() || b.nodeValue() != a.nodeValue())
            return testing::AssertionFailure() << "at " << pathOf(expected).toStdString() << ": attribute "
                                               << a.nodeName().toStdString() << " expected \""
                                               << a.nodeValue().toStdString() << "\", found "
                                               << (b.isNull() ? "none" : "\"" + b.nodeValue().toStdString() + "\"");
    }
    QDomNode e = expected.firstChild();
    QDomNode a = actual.firstChild();
    // Runs on while either side has a child left, which works because a null node's next sibling
    // is null again; stopping at the shorter list would let surplus children pass.
    for (; !e.isNull() || !a.isNull(); e = e.nextSibling(), a = a.nextSibling()) {
        if (e.isNull() || a.isNull())
            return testing::AssertionFailure() << "under " << pathOf(expected.isNull() ? actual : expected).toStdString()
                                               << ": expected child " << describe(e).toStdString() << ", found "
                                               << describe(a).toStdString();
        testing::AssertionResult child = sameTree(e, a);
        if (!child)
            return child;
    }
    return testing::AssertionSuccess();
}

// A file that cannot be opened and an empty one look the same to the caller: both give no bytes.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool isUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0;
}

void putFile(const QString &path, const QByteArray &bytes)
{
    vosttest::writeFile(path.toStdString(), bytes.toStdString());
}

namespace {

// md5sum's digest of each file, with a line feed, in the order given.
QList<QByteArray> md5sumLines(const QStringList &paths)
{
    std::string command = "md5sum";
    // Quotes keep a path with spaces in one piece; the path itself must not hold a single quote.
    for (const QString &path : paths)
        command += " '" + path.toStdString() + "'";
    QList<QByteArray> lines;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char line[512] = {};
    // Keeps the 32 hexadecimal digits and drops the file name after them. A file md5sum cannot
    // read gets no line here, so later digests move up one place.
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        lines << QByteArray(line, 32) + '\n';
    ::pclose(pipe);
    return lines;
}

testing::AssertionResult soundAgainst(const QString &copy, const QString &checksum, const QByteArray &expected)
{
    // A copy that is not UTF-8 is an older unit's, in Latin-1 throughout.
    const QByteArray bytes = fileBytes(copy);
    // Latin-1 accepts any byte, so it is tried only after a failed parse and only for bytes that
    // are not UTF-8; malformed XML in UTF-8 gets no second chance.
    QDomDocument document;
    const bool parsed = document.setContent(bytes) || (!isUtf8(bytes) && document.setContent(QString::fromLatin1(bytes)));
    if (!parsed || !document.documentElement().hasChildNodes())
        return testing::AssertionFailure() << copy.toStdString() << " does not hold a database";
    const QByteArray found = fileBytes(checksum);
    if (expected != found)
        return testing::AssertionFailure() << checksum.toStdString() << " holds \"" << found.toStdString()
                                           << "\", md5sum says \"" << expected.toStdString() << "\"";
    return testing::AssertionSuccess();
}

} // namespace

QByteArray md5sumLine(const QString &path)
{
    return md5sumLines({path}).value(0);
}

testing::AssertionResult copyIsSound(const QString &copy, const QString &checksum)
{
    return soundAgainst(copy, checksum, md5sumLine(copy));
}

testing::AssertionResult bothCopiesAreSound()
{
    // If copy A cannot be read, copy B's digest lands at index 0, but A is rejected before digests
    // are compared, because no bytes do not parse.
    const QList<QByteArray> sums = md5sumLines({vostdb::copyAPath, vostdb::copyBPath});
    testing::AssertionResult a = soundAgainst(vostdb::copyAPath, vostdb::checksumAPath, sums.value(0));
    return a ? soundAgainst(vostdb::copyBPath, vostdb::checksumBPath, sums.value(1)) : a;
}

// The name goes in unescaped, so it must not contain an ampersand, a double quote or the like.
QByteArray databaseNamed(const QString &connectionName)
{
    return QStringLiteral("<Data>\n <Connections>\n  <Connection Name=\"%1\" Connection_type=\"Shared\"/>\n"
                          " </Connections>\n <Users/>\n</Data>\n")
        .arg(connectionName)
        .toUtf8();
}

// Numbered names keep the attributes distinct, as XML demands: a count of 2 gives a0 and a1, and 0
// gives a bare element.
QByteArray copyWithWideElement(int count)
{
    QByteArray copy = "<Data>\n <Connections";
    for (int i = 0; i < count; ++i)
        copy += " a" + QByteArray::number(i) + "=\"\"";
    return copy + "/>\n</Data>\n";
}

vostdb::ExportActions stickExportActions(std::function<void(const QString &, const QString &)> userMessage)
{
    vostdb::ExportActions actions;
    actions.userMessage = std::move(userMessage);
    actions.runShellCommand = [](const QString &) { return 0; };
    actions.umountUsb = [] {};
    actions.wait = [](int) {};
    actions.chooseFileName = [](QString &name) {
        name = QStringLiteral("unit.vcfg");
        return true;
    };
    actions.confirmOverwrite = [] { return true; };
    return actions;
}

// Shared by the whole process and not emptied here, so entries from an earlier test stay until a
// test clears them.
QStringList renamed;

void recordRenames(vostdb::FileStep step, const QString &path)
{
    if (step == vostdb::FileStep::Renamed)
        renamed << path;
}

void PermWorld::SetUp()
{
    vosttest::mountTmpfs("/mnt/perm");
}

vostdb::DatabaseHost PermWorld::host()
{
    // Both callbacks hold this fixture, so they must not be called after it is gone. The role is
    // read at call time, so a test may change it later.
    return vostdb::DatabaseHost{[this] { return managementUnit; },
                                [this](const QString &title, const QString &text) {
                                    messages << title + QLatin1Char('/') + text;
                                    // Adds two counts per message, A before B: with `watched` set
                                    // from the start, the second message's counts are at indexes 2
                                    // and 3.
                                    if (watched) {
                                        failCountsAtMessage.push_back(watched->dbFailCountA());
                                        failCountsAtMessage.push_back(watched->dbFailCountB());
                                    }
                                }};
}

} // namespace dbtest
