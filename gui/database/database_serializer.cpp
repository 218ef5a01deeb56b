#include "database_serializer.h"

#include <QDomNamedNodeMap>
#include <QStringList>

namespace vostdb {

namespace {

constexpr int indentWidth = 1;

enum class Escape { AttributeValue, ElementText };

// XML 1.0 allows no C0 control but tab, line feed and carriage return. Texts
// reach the database from units (device names, versions) and typists: the
// others are dropped, so every copy stays well-formed for every reader.
bool forbiddenControl(QChar c)
{
    return c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r');
}

QString withoutForbiddenControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!forbiddenControl(c))
            out += c;
    }
    return out;
}

// The escapes QDom applies, so that the copies read back exactly as Qt's own
// serialisation would.
QString encodeText(const QString &text, Escape escape)
{
    const bool attributeValue = escape == Escape::AttributeValue;
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (forbiddenControl(c))
            continue;
        if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('"') && attributeValue)
            out += QLatin1String("&quot;");
        else if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('>') && i >= 2 && text.at(i - 1) == QLatin1Char(']')
                 && text.at(i - 2) == QLatin1Char(']'))
            out += QLatin1String("&gt;");
        else if (attributeValue && (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')))
            out += QLatin1String("&#x") + QString::number(c.unicode(), 16) + QLatin1Char(';');
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("&#xd;");
        else
            out += c;
    }
    return out;
}

class Writer {
public:
    QString out;

    void node(const QDomNode &n, int depth)
    {
        switch (n.nodeType()) {
        case QDomNode::ElementNode:
            element(n.toElement(), depth);
            break;
        case QDomNode::TextNode:
            out += encodeText(n.nodeValue(), Escape::ElementText);
            break;
        case QDomNode::CDATASectionNode:
            out += QLatin1String("<![CDATA[") + withoutForbiddenControls(n.nodeValue()) + QLatin1String("]]>");
            break;
        case QDomNode::CommentNode:
            comment(n, depth);
            break;
        case QDomNode::ProcessingInstructionNode:
            processingInstruction(n.toProcessingInstruction());
            break;
        case QDomNode::EntityReferenceNode:
            out += QLatin1Char('&') + n.nodeName() + QLatin1Char(';');
            break;
        default:
            // Document types, entities and notations have no place in the database.
            break;
        }
    }

    void children(const QDomNode &parent, int depth)
    {
        for (QDomNode n = parent.firstChild(); !n.isNull(); n = n.nextSibling())
            node(n, depth);
    }

private:
    // Whitespace is added only where it cannot change a text node's value.
    void indent(const QDomNode &n, int depth)
    {
        if (!n.previousSibling().isText())
            out += QString(depth * indentWidth, QLatin1Char(' '));
    }

    void lineEnd(const QDomNode &n)
    {
        if (!n.nextSibling().isText())
            out += QLatin1Char('\n');
    }

    void element(const QDomElement &e, int depth)
    {
        indent(e, depth);
        out += QLatin1Char('<') + e.tagName();

        const QDomNamedNodeMap attributes = e.attributes();
        QStringList names;
        for (int i = 0; i < attributes.count(); ++i)
            names << attributes.item(i).nodeName();
        names.sort();
        for (const QString &name : names)
            out += QLatin1Char(' ') + name + QLatin1String("=\"")
                   + encodeText(e.attribute(name), Escape::AttributeValue) + QLatin1Char('"');

        if (e.hasChildNodes()) {
            out += QLatin1Char('>');
            if (!e.firstChild().isText())
                out += QLatin1Char('\n');
            children(e, depth + 1);
            if (!e.lastChild().isText())
                out += QString(depth * indentWidth, QLatin1Char(' '));
            out += QLatin1String("</") + e.tagName() + QLatin1Char('>');
        } else {
            out += QLatin1String("/>");
        }
        lineEnd(e);
    }

    void comment(const QDomNode &n, int depth)
    {
        indent(n, depth);
        const QString value = withoutForbiddenControls(n.nodeValue());
        out += QLatin1String("<!--") + value;
        if (value.endsWith(QLatin1Char('-')))
            out += QLatin1Char(' ');
        out += QLatin1String("-->");
        lineEnd(n);
    }

    void processingInstruction(const QDomProcessingInstruction &pi)
    {
        // The copies carry no XML declaration: they are always UTF-8, and a
        // declaration read from elsewhere could name another encoding.
        if (pi.target() == QLatin1String("xml"))
            return;
        out += QLatin1String("<?") + pi.target() + QLatin1Char(' ') + withoutForbiddenControls(pi.data())
               + QLatin1String("?>\n");
    }
};

} // namespace

QByteArray serializeDatabase(const QDomDocument &document)
{
    Writer writer;
    writer.children(document, 0);
    return writer.out.toUtf8();
}

} // namespace vostdb
