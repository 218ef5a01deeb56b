// libFuzzer target for the one way a database copy becomes a document: any
// bytes are refused or parsed without fault, a document built from them is
// within the bounds and holds no more nodes than the count on the raw bytes
// found, that count is never shallower and never finds fewer elements and
// attributes than Qt's stream reader, and the bytes it counts for the
// document once written are never fewer than the serialiser writes. Nor is
// any element found wider than the count's widest. The load's test and the
// check's read of a copy nobody loads, which build no document, refuse
// exactly what the parse refuses, in the same words, and the check finds a
// root with a child exactly when the document has one.
#include "database_copy_reader.h"
#include "database_serializer.h"

#include <QDomDocument>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Shape {
    int depth = 0;
    long long nodes = 0;
    long long widest = 0; // attributes of the widest element
};

// Depth of the deepest element and the nodes the document keeps (every
// kind, attributes included), walked without recursion.
Shape shape(const QDomDocument &document)
{
    Shape found;
    std::vector<std::pair<QDomNode, int>> pending;
    for (QDomNode child = document.firstChild(); !child.isNull(); child = child.nextSibling())
        pending.emplace_back(child, 1);
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        ++found.nodes;
        if (!node.isElement())
            continue;
        found.depth = std::max(found.depth, depth);
        const long long attributes = node.attributes().count();
        found.nodes += attributes;
        found.widest = std::max(found.widest, attributes);
        for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
            pending.emplace_back(child, depth + 1);
    }
    return found;
}

} // namespace

// Depth and nodes (elements, attributes, comments, processing instructions,
// document types) as a streaming parser meets them; a depth of -1 when it
// finds an error.
Shape streamedShape(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    int depth = 0;
    Shape found;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            found.depth = std::max(found.depth, ++depth);
            found.nodes += 1 + reader.attributes().size();
            found.widest = std::max<long long>(found.widest, reader.attributes().size());
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::Comment || token == QXmlStreamReader::ProcessingInstruction
                   || token == QXmlStreamReader::DTD || (token == QXmlStreamReader::Characters && reader.isCDATA())) {
            ++found.nodes;
        }
    }
    if (reader.hasError())
        found.depth = -1;
    return found;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const vostdb::CopyMarkup counted = vostdb::measureCopy(bytes);
    if (counted.refusal.isEmpty()) {
        const Shape streamed = streamedShape(bytes);
        if (counted.depth < streamed.depth
            || (streamed.depth >= 0 && (counted.nodes < streamed.nodes || counted.widestElement < streamed.widest)))
            std::abort();
    }
    const vostdb::CopyRead read = vostdb::parseCopy(bytes);
    if (vostdb::copyLoadFault(bytes) != read.refusal)
        std::abort();
    vostdb::CopyBytes copy;
    copy.opened = true;
    copy.bytes = bytes;
    const vostdb::CopyRead checked = vostdb::checkCopy(copy);
    if (checked.refusal != read.refusal || checked.usable != (read.parsed() && vostdb::isUsableCopy(read.document))
        || read.usable != checked.usable)
        std::abort();
    if (read.parsed()) {
        const Shape built = shape(read.document);
        if (built.depth > vostdb::maxCopyDepth || built.nodes > vostdb::maxCopyNodes || built.nodes > counted.nodes
            || built.widest > vostdb::maxElementAttributes || built.widest > counted.widestElement
            || vostdb::serializeDatabase(read.document).size() > counted.writtenBytes)
            std::abort();
    }
    return 0;
}
