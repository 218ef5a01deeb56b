// The bytes of a copy: Qt's own layout, attributes in a fixed order, UTF-8.
#include "database_schema.h"
#include "database_serializer.h"
#include "database_test_support.h"

using namespace vostdb;
using namespace dbtest;

namespace {

// Fixes the exact bytes serializeDatabase gives for a document. Where Qt's attribute order cannot
// vary, the output must equal toByteArray(1); elsewhere attributes must come out sorted. Parsing
// the output and writing it again must change nothing, so equal trees give equal files.
TEST(database_serializer, matchesQtsOwnLayoutWhereQtsOrderCannotDiffer)
{
    // One attribute per element, so Qt's hash order cannot show.
    const QDomDocument document = parse(QByteArrayLiteral(
        "<Data><Connections><Connection Name='a &amp; &lt;b&gt; &quot;q&quot; ]]&gt; tab&#9;lf&#10;cr&#13;'/>"
        "<!--note--><!--second-->"
        "</Connections><Users/><Text>mixed <b>bold</b> &amp; &quot;more&quot; ]]&gt; cr&#13;</Text>"
        "<Raw><![CDATA[<raw>]]></Raw><?tool run?></Data>"));
    EXPECT_EQ(serializeDatabase(document), document.toByteArray(1));
}

TEST(database_serializer, writesAttributesSortedAndTheSameBytesForTheSameTree)
{
    QDomDocument first;
    QDomElement data = first.createElement(QStringLiteral("Data"));
    first.appendChild(data);
    QDomElement record = first.createElement(QStringLiteral("RX"));
    // The names are set out of order, so neither insertion order nor a hash order is likely to
    // pass for the sorted one.
    for (const char *name : {"Name", "IP_Type", "MAC", "Model_num", "SW_ver", "Hot_Key", "AutoLogin"})
        record.setAttribute(QLatin1String(name), QStringLiteral("v"));
    data.appendChild(record);

    const QByteArray bytes = serializeDatabase(first);
    EXPECT_EQ(bytes, QByteArrayLiteral("<Data>\n <RX AutoLogin=\"v\" Hot_Key=\"v\" IP_Type=\"v\" MAC=\"v\" "
                                       "Model_num=\"v\" Name=\"v\" SW_ver=\"v\"/>\n</Data>\n"));
    EXPECT_EQ(serializeDatabase(parse(bytes)), bytes);
    // The same round trip on a whole default database, with its many attributes to an element.
    EXPECT_EQ(serializeDatabase(buildDefaultDatabase(true)),
              serializeDatabase(parse(serializeDatabase(buildDefaultDatabase(true)))));
}

TEST(database_serializer, writesUtf8WithoutDeclarationAndReadsBackTheSameText)
{
    const QString name = QStringLiteral("Büro – 東京 ☃");
    // The declared encoding cannot hold the Japanese characters of the name, so the output has to
    // drop the declaration and be UTF-8 whatever the source said.
    QDomDocument document = parse(QByteArrayLiteral("<?xml version='1.0' encoding='ISO-8859-1'?><Data/>"));
    document.documentElement().setAttribute(QStringLiteral("Name"), name);

    const QByteArray bytes = serializeDatabase(document);
    EXPECT_TRUE(bytes.startsWith("<Data "));
    EXPECT_TRUE(bytes.contains(name.toUtf8()));
    EXPECT_EQ(parse(bytes).documentElement().attribute(QStringLiteral("Name")), name);
}

} // namespace
