// libFuzzer target for the one way a database copy becomes a document: any
// bytes are refused or parsed without fault, a document built from them is
// within the bounds and holds no more nodes than the count on the raw bytes
// found, that count is never shallower and never finds fewer elements and
// attributes than Qt's stream reader, and the bytes it counts for the
// document once written are never fewer than the serialiser writes.
#include "database_copy_reader.h"
#include "database_serializer.h"

#include <QDomDocument>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Depth of the deepest element and the number of nodes the document keeps
// (every kind, attributes included), walked without recursion.
std::pair<int, long long> shape(const QDomDocument &document)
{
    int most = 0;
    long long nodes = 0;
    std::vector<std::pair<QDomNode, int>> pending;
    for (QDomNode child = document.firstChild(); !child.isNull(); child = child.nextSibling())
        pending.emplace_back(child, 1);
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        ++nodes;
        if (!node.isElement())
            continue;
        most = std::max(most, depth);
        nodes += node.attributes().count();
        for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
            pending.emplace_back(child, depth + 1);
    }
    return {most, nodes};
}

} // namespace

// Depth and nodes (elements, attributes, comments, processing instructions,
// document types) as a streaming parser meets them; a depth of -1 when it
// finds an error.
std::pair<int, long long> streamedShape(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    int depth = 0, most = 0;
    long long nodes = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            most = std::max(most, ++depth);
            nodes += 1 + reader.attributes().size();
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        } else if (token == QXmlStreamReader::Comment || token == QXmlStreamReader::ProcessingInstruction
                   || token == QXmlStreamReader::DTD || (token == QXmlStreamReader::Characters && reader.isCDATA())) {
            ++nodes;
        }
    }
    return {reader.hasError() ? -1 : most, nodes};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const vostdb::CopyMarkup counted = vostdb::measureCopy(bytes);
    if (counted.refusal.isEmpty()) {
        const auto [depth, nodes] = streamedShape(bytes);
        if (counted.depth < depth || (depth >= 0 && counted.nodes < nodes))
            std::abort();
    }
    const vostdb::CopyRead read = vostdb::parseCopy(bytes);
    if (read.parsed()) {
        const auto [depth, nodes] = shape(read.document);
        if (depth > vostdb::maxCopyDepth || nodes > vostdb::maxCopyNodes || nodes > counted.nodes
            || vostdb::serializeDatabase(read.document).size() > counted.writtenBytes)
            std::abort();
    }
    return 0;
}
