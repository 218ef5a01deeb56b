// The one way a database copy becomes a document, and the one test a copy
// must pass before anyone writes it. A copy may come from a damaged flash or
// from whatever answered as the manager, so its size, its nesting and the
// number of nodes it would build are checked on the raw bytes before any
// document is built: a parsed node costs a few hundred bytes, so a bound on
// bytes alone does not bound memory.
//
// References: a copy holds character references and references to the five
// predefined entities (&amp; &lt; &gt; &apos; &quot;) only, since that is all
// the serialiser writes; any other reference is refused before parsing. No
// entity can be declared (an internal subset is refused and no external one
// is read), and the parser keeps a reference to an undeclared entity as a
// node of its own that no tag shows.
//
// Encoding: UTF-8, or ASCII under any declared encoding that writes ASCII as
// ASCII. A copy that declares no encoding and is not UTF-8 was written by an
// older unit in its platform's encoding and is read as Latin-1, so nothing
// typed there is lost.
//
// The largest legal database (250 devices, 250 connections, 250 users each
// with all 250 connections, 32-character names) takes about 5 MB, nests four
// levels deep and holds about 135,000 elements and attributes; the bounds
// leave room for that and for older schemas. database_bench measures the
// load's peak memory for the largest legal database and for the worst copies
// within these bounds.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QString>

namespace vostdb {

constexpr qint64 maxCopyBytes = 8 * 1024 * 1024;
constexpr int maxCopyDepth = 64;
// Elements, attributes, text nodes, comments, processing instructions, CDATA
// sections and document types, together: every node the document keeps.
// Whitespace-only text between elements is dropped by the document and not
// counted.
constexpr qint64 maxCopyNodes = 200 * 1000;

// What the markup of `bytes` holds, counted from their tags as a parser
// meets them without building anything: never shallower and never fewer
// nodes than any parser finds. `refusal` is set (and the counts left
// partial) for what cannot be measured so: a document type with an internal
// subset (its entities could hold elements no tag shows), a reference the
// system never writes, an encoding that does not read these bytes as ASCII,
// markup that does not end.
struct CopyMarkup {
    int depth = 0;
    qint64 nodes = 0;
    QString refusal;
};
CopyMarkup measureCopy(const QByteArray &bytes);

// Empty when `bytes` are within every bound of a copy; otherwise why not, in
// a few words for the log.
QString copyBoundsFault(const QByteArray &bytes);

// A copy as read: its bytes, the document built from them, and why it was
// refused (empty when it parsed).
struct CopyRead {
    bool opened = false;
    QByteArray bytes;
    QDomDocument document; // null when refused
    QString refusal;

    bool parsed() const { return opened && refusal.isEmpty(); }
};

// `bytes` checked against the bounds and parsed.
CopyRead parseCopy(const QByteArray &bytes);

// The file at `path` (at most maxCopyBytes of it are read: a larger file is
// refused unparsed). When `sameAs` was parsed from the very bytes the file
// holds now, its document is shared rather than parsed again.
CopyRead readCopy(const QString &path, const CopyRead *sameAs = nullptr);

// A copy the check takes: its first element, whatever its name, has at
// least one child node.
bool isUsableCopy(const QDomDocument &document);

} // namespace vostdb
