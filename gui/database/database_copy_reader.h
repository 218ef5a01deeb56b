// The one way a database copy becomes a document: its size and its nesting
// are checked before the document is built, since a copy may come from a
// damaged flash or from whatever answered as the manager. A full legal
// database (250 devices, 250 connections, 250 users each with all 250
// connections) takes a few megabytes and nests four levels deep; the bounds
// leave room for that and for older schemas, and nothing more.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QString>

namespace vostdb {

constexpr qint64 maxCopyBytes = 32 * 1024 * 1024;
constexpr int maxCopyDepth = 64;

// The whole file when it holds at most maxCopyBytes; a larger file reads as
// maxCopyBytes + 1 bytes, which no parse accepts. `opened` tells whether the
// file could be read.
QByteArray readCopyBytes(const QString &path, bool &opened);

// How deep the elements of `bytes` nest, counted from their tags as a
// parser meets them, without building anything (at least as deep as any
// parser finds them); -1 for what no database holds and what cannot be
// measured so: a document type (its entities could hold elements no tag
// shows), an encoding other than UTF-8, markup that does not end.
int elementDepth(const QByteArray &bytes);

// True when `bytes` are at most maxCopyBytes whose elements nest at most
// maxCopyDepth deep.
bool copyWithinBounds(const QByteArray &bytes);

// Parses `bytes` into `document` when they are within bounds; otherwise, or
// when they do not parse, returns false and leaves `document` alone.
bool parseCopy(const QByteArray &bytes, QDomDocument &document);

} // namespace vostdb
