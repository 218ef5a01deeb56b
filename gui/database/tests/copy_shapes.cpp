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

std::vector<CopyShape> shapesAtTheBounds()
{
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
             return written("<Data><Connections/><Users/>"
                            + QByteArray("<Unit_Settings><a/></Unit_Settings>").repeated(nodes / 2 - 2) + "</Data>");
         }},
    };
}

} // namespace dbtest
