// libFuzzer target for the one way a database copy becomes a document: any
// bytes are refused or parsed without fault, a document built from them
// nests no deeper than the bound, and the byte count of the nesting is never
// shallower than what Qt's stream reader finds.
#include "database_copy_reader.h"

#include <QDomDocument>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Depth of the deepest element, walked without recursion.
int deepest(const QDomDocument &document)
{
    int most = 0;
    std::vector<std::pair<QDomNode, int>> pending{{document.documentElement(), 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node.isElement())
            continue;
        most = std::max(most, depth);
        for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
            pending.emplace_back(child, depth + 1);
    }
    return most;
}

} // namespace

// Depth as a streaming parser meets the elements; -1 when it finds an error.
int streamedDepth(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    int depth = 0, most = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement)
            most = std::max(most, ++depth);
        else if (token == QXmlStreamReader::EndElement)
            --depth;
    }
    return reader.hasError() ? -1 : most;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const int counted = vostdb::elementDepth(bytes);
    if (counted >= 0 && counted < streamedDepth(bytes))
        std::abort();
    QDomDocument document;
    if (vostdb::parseCopy(bytes, document) && deepest(document) > vostdb::maxCopyDepth)
        std::abort();
    return 0;
}
