/*
 * Builds XML copies sized from the reader's limits on nodes, attributes, depth and bytes.
 * shapesAtTheBounds() hands out labelled lambdas, so the bytes are built only when a caller runs
 * one. Shapes with short names are parsed and serialized again by written(), which gives them the
 * form of a save; those from longNames() are returned as built, so their declaration or non-UTF-8
 * byte survives.
 */
#include "copy_shapes.h"

#include "database_copy_reader.h"
#include "database_serializer.h"

#include <QDomDocument>

namespace dbtest {

namespace {

QByteArray written(const QByteArray &bytes)
{
    QDomDocument document;
    document.setContent(bytes);
    return vostdb::serializeDatabase(document);
}

QByteArray wideElement()
{
    QByteArray element = "<a";
    for (int i = 0; i < int(vostdb::maxElementAttributes); ++i)
        element += " a" + QByteArray::number(i) + "=\"\"";
    return element + "/>";
}

} // namespace

QByteArray longNames(const QByteArray &lead, char first)
{
    // The root takes one node and a full element maxElementAttributes + 1: with 256 attributes,
    // 257 nodes. Dividing first leaves whole elements only, so the loop closes the last one.
    const int attributes = (int(vostdb::maxCopyNodes) - 1) / (int(vostdb::maxElementAttributes) + 1)
                           * int(vostdb::maxElementAttributes);
    // ' ', '=', the quotes, and "<a/>" shared by each element's attributes.
    const int length = int((vostdb::maxCopyBytes - 64 - lead.size()) / attributes) - 4 - 4;
    QByteArray copy = lead + "<Data>";
    for (int i = 0; i < attributes; ++i) {
        const QByteArray number = QByteArray::number(i);
        const bool opens = i % vostdb::maxElementAttributes == 0;
        // The padding stands before the number, so the names are equally long yet distinct, as XML
        // demands within an element.
        copy += (opens ? "<a " : " ") + QByteArray(length - number.size(), 'n') + number + "=\"\"";
        if ((i + 1) % vostdb::maxElementAttributes == 0)
            copy += "/>";
    }
    // sizeof counts the terminating NUL, so this is index 9 after `lead`.
    copy[lead.size() + int(sizeof "<Data><a ") - 1] = first;
    return copy + "</Data>";
}

std::vector<CopyShape> shapesAtTheBounds()
{
    // Static, because the lambdas capture nothing and run after this function has returned.
    static const int nodes = int(vostdb::maxCopyNodes);
    static const int wide = int(vostdb::maxElementAttributes) + 1;
    static const int depth = vostdb::maxCopyDepth - 1; // below the root
    return {
        {"elements as wide as allowed",
         [] { return written("<Data>" + wideElement().repeated((nodes - 1) / wide) + "</Data>"); }},
        {"elements under one parent",
         [] { return written("<Data>" + QByteArray("<a/>").repeated(nodes - 1) + "</Data>"); }},
        {"elements nested as deep as allowed",
         [] {
             const QByteArray nest = QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
             return written("<Data>" + nest.repeated((nodes - 1) / depth) + "</Data>");
         }},
        {"one long text",
         [] { return written("<Data><a/>" + QByteArray(int(vostdb::maxCopyBytes) - 64, 'x') + "</Data>"); }},
        {"short texts", [] { return written("<Data>" + QByteArray("<a/>x").repeated((nodes - 1) / 2) + "</Data>"); }},
        {"settings groups",
         [] {
             // Three nodes stand outside the groups and each group has two: 3 + 2 * (nodes / 2 -
             // 2) is nodes - 1 for an even bound.
             return written("<Data><Connections/><Users/>"
                            + QByteArray("<Unit_Settings><a/></Unit_Settings>").repeated(nodes / 2 - 2) + "</Data>");
         }},
        {"long names, declared ISO-8859-1", [] { return longNames(latin1Declaration); }},
        {"long names, not UTF-8", [] { return longNames(QByteArray(), '\xE9'); }},
    };
}

} // namespace dbtest
