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

// The copy is built as UTF-8 piece by piece: built whole in UTF-16 and
// converted at the end, it would hold three times its size at once.
class Writer {
public:
    QByteArray out;

    void node(const QDomNode &n, int depth)
    {
        switch (n.nodeType()) {
        case QDomNode::ElementNode:
            element(n.toElement(), depth);
            break;
        case QDomNode::TextNode:
            out += encodeText(n.nodeValue(), Escape::ElementText).toUtf8();
            break;
        case QDomNode::CDATASectionNode:
            out += "<![CDATA[" + withoutForbiddenControls(n.nodeValue()).toUtf8() + "]]>";
            break;
        case QDomNode::CommentNode:
            comment(n, depth);
            break;
        case QDomNode::ProcessingInstructionNode:
            processingInstruction(n.toProcessingInstruction());
            break;
        case QDomNode::EntityReferenceNode:
            out += '&' + n.nodeName().toUtf8() + ';';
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
            out.append(depth * indentWidth, ' ');
    }

    void lineEnd(const QDomNode &n)
    {
        if (!n.nextSibling().isText())
            out += '\n';
    }

    void element(const QDomElement &e, int depth)
    {
        indent(e, depth);
        const QByteArray tagName = e.tagName().toUtf8();
        out += '<' + tagName;

        const QDomNamedNodeMap attributes = e.attributes();
        QStringList names;
        for (int i = 0; i < attributes.count(); ++i)
            names << attributes.item(i).nodeName();
        names.sort();
        for (const QString &name : names)
            out += ' ' + name.toUtf8() + "=\"" + encodeText(e.attribute(name), Escape::AttributeValue).toUtf8() + '"';

        if (e.hasChildNodes()) {
            out += '>';
            if (!e.firstChild().isText())
                out += '\n';
            children(e, depth + 1);
            if (!e.lastChild().isText())
                out.append(depth * indentWidth, ' ');
            out += "</" + tagName + '>';
        } else {
            out += "/>";
        }
        lineEnd(e);
    }

    void comment(const QDomNode &n, int depth)
    {
        indent(n, depth);
        const QString value = withoutForbiddenControls(n.nodeValue());
        out += "<!--" + value.toUtf8();
        if (value.endsWith(QLatin1Char('-')))
            out += ' ';
        out += "-->";
        lineEnd(n);
    }

    void processingInstruction(const QDomProcessingInstruction &pi)
    {
        // The copies carry no XML declaration: they are always UTF-8, and a
        // declaration read from elsewhere could name another encoding.
        if (pi.target() == QLatin1String("xml"))
            return;
        out += "<?" + pi.target().toUtf8() + ' ' + withoutForbiddenControls(pi.data()).toUtf8() + "?>\n";
    }
};

} // namespace

QByteArray serializeDatabase(const QDomDocument &document)
{
    Writer writer;
    writer.children(document, 0);
    return writer.out;
}

} // namespace vostdb
