#include "database_copy_reader.h"

#include <QFile>
#include <QXmlStreamReader>

namespace vostdb {

QByteArray readCopyBytes(const QString &path, bool &opened)
{
    QFile file(path);
    opened = file.open(QIODevice::ReadOnly);
    return opened ? file.read(maxCopyBytes + 1) : QByteArray();
}

bool copyWithinBounds(const QByteArray &bytes)
{
    if (bytes.size() > maxCopyBytes)
        return false;
    // The stream reader keeps its open elements in a list, not on the call
    // stack, so any depth is safe to measure here.
    QXmlStreamReader reader(bytes);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > maxCopyDepth)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return !reader.hasError();
}

bool parseCopy(const QByteArray &bytes, QDomDocument &document)
{
    if (!copyWithinBounds(bytes))
        return false;
    QDomDocument parsed;
    if (!parsed.setContent(bytes))
        return false;
    document = parsed;
    return true;
}

} // namespace vostdb
