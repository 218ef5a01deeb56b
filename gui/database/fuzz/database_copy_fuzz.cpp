// libFuzzer target for the one way a database copy becomes a document: any
// bytes are refused or parsed without fault, and a document built from them
// nests no deeper than the bound.
#include "database_copy_reader.h"

#include <QDomDocument>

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QDomDocument document;
    if (vostdb::parseCopy(bytes, document) && deepest(document) > vostdb::maxCopyDepth)
        std::abort();
    return 0;
}
