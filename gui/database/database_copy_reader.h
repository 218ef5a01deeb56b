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
// node of its own that no tag shows. A character reference to a character
// XML does not allow (&#0;, &#xD800;, &#xFFFF;) is read as U+FFFD: refusing
// it would cost both copies and so the settings, and taking it as it stands
// would leave a document no save can write.
//
// Encoding: a byte-order mark or a declaration of UTF-8 reads as UTF-8, a
// byte that is not UTF-8 there as U+FFFD. Any other declared encoding Qt's
// codecs know is read as declared (US-ASCII beyond ASCII as Latin-1); one
// that does not read its own declaration as written (UTF-16, EBCDIC) is
// refused. A copy that declares nothing and is not UTF-8 was written by an
// older unit in its platform's encoding, throughout, and is read as Latin-1,
// so nothing typed there is lost. The bounds are measured on the characters
// so read, which is what the parser is given. What is read other than
// written is in CopyRead::repairs, for the log.
//
// The bounds are sized from the largest database the front end lets a
// person make on a management unit: every list full (250 connections, 250
// users each holding every connection, 250 managed receivers), every text at
// the longest its field takes, every character the widest that field
// accepts once written ('"' as "&quot;", '&' as "&amp;"). It takes
// 16,438,420 bytes, nests four levels deep and holds 134,797 nodes (63,516
// elements and 71,281 attributes; no text, CDATA or entity reference). The
// bounds leave half as much again: 24 MiB (1.53x), 200,000 nodes (1.48x);
// 64 levels leave room for older and hand-edited schemas (nesting costs
// nothing but its nodes). The bytes a copy takes once written are bounded
// as its bytes are: the pre-pass counts each character at the length of
// what the save writes for it, so a copy read within the bounds is always
// written within them.
//
// The pre-pass (class Measure in the source) is a second model of what Qt
// does, beside Qt itself: of which nodes its parser keeps (whitespace
// between elements dropped, a reference past U+FFFF cut to 16 bits) and of
// the bytes the serialiser, which follows Qt's own escapes, writes for them.
// Nothing but the fuzz check (scripts/test.d/database-copy-fuzz.sh: its
// counts against Qt's stream reader, the document built and the bytes
// written) keeps the model true. When Qt changes (a new release, another
// parser behind QDomDocument) or the serialiser does, run the fuzz check for
// an hour from its seeds ("database-copy-fuzz.sh <source> <build> 3600"),
// mend Measure for every input it keeps until its counts are never short
// again, and add that input to the seeds; what Qt builds that no count on
// the tags can see is refused in the pre-pass, as an internal subset is.
//
// Memory: the check holds one document at a time. It reads copy B first and
// copy A second: when they hold the same bytes, A shares B's document; when
// they differ, B's document and bytes are let go before A is parsed, and A's
// is the one the load takes. UTF-8 that needs no repair is parsed from its
// bytes, which the parser decodes as it reads. database_bench measures the
// start-up check and load's peak resident set: 96 MB for the largest legal
// database, with equal copies and with differing ones; within these bounds
// at most 214 MB, equal or differing, for elements of 256 attributes whose
// names, of 118 characters, fill the bytes; Latin-1 values, as many as the
// bytes written allow, 184 MB; one text filling the bytes 182 MB.
//
// After the start the front end holds its document, and no step builds a
// second one beside it: the check and the backup build none of a copy
// that still holds the bytes they parsed, wrote or loaded (DatabaseFiles);
// the test of what a save writes runs Qt's parser without a document
// (copyLoadFault); an edit keeps the database as it was as compressed
// bytes; the export takes the held document's bytes when the copy holds
// them, as after every log-in; any other copy that the load, the pull,
// the export or the backup must parse is parsed only once the held
// document is set aside as compressed bytes (DocumentSetAside), which is
// put back after or on a refusal; the import lets the held document go
// while it reads its file. database_documents_test shows each builds no
// second document. For the largest legal database the log-in's check
// peaks at 145 MB, a main-window save 146 MB, the export 146 MB with no
// save since the start and 147 MB after a log-in, the import 147 MB, a
// log-in after a pull at most 163 MB; within the bounds each at most 289 MB
// (elements of 256 attributes whose names fill the bytes). The benchmark
// fails above 300 MB.
//
// Time: every step costs in proportion to the copy. On a copy at the bounds
// of each shape a step could cost more than that for (elements of 256
// attributes, 200,000 elements under one parent, 64 deep, one text of
// 24 MiB, 99,999 short texts, 99,998 settings groups), the load takes at
// most 1.93x one parse of the same copy, a repair 16.1x (it reads and
// checks a copy three times and writes one), a save 1.42x (processor time;
// database_bench fails above 20x). A copy with
// 40,000 attributes on one element is refused at the start within 0.10 s,
// one with 199,998 within 0.21 s, both kept as damaged copies. For the
// largest legal database a load takes 2.21x one parse with equal copies and
// 3.81x when they differ, a save 0.52x one serialisation plus one parse
// (processor time, medians of 5 rounds, each step in a process of its own,
// on a machine loaded by other builds; in one process the load takes 1.63x;
// database_bench fails above its goals of 1.7x, 3.6x and 1.2x, and what
// each comes from is in database_bench.cpp).
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QStringList>

namespace vostdb {

constexpr qint64 maxCopyBytes = 24 * 1024 * 1024;
constexpr int maxCopyDepth = 64;
// Elements, attributes, text nodes, comments, processing instructions, CDATA
// sections and document types, together: every node the document keeps.
// Whitespace-only text between elements is dropped by the document and not
// counted.
constexpr qint64 maxCopyNodes = 200 * 1000;
// Attributes of one element. Qt's DOM lists an element's attributes only by
// index into a hash, which it walks from the start on every call: listing
// them, as every save does, costs the square of their number (40,000 on one
// element took minutes). The widest element the front end writes has 15;
// within this bound the walk costs at most 128 steps per attribute.
constexpr qint64 maxElementAttributes = 256;

// What the markup of `bytes` holds, counted from their tags as a parser
// meets them without building anything: never shallower and never fewer
// nodes than any parser finds. `refusal` is set (and the counts left
// partial) for what cannot be measured so: a document type with an internal
// subset (its entities could hold elements no tag shows), a reference the
// system never writes, an encoding that cannot be read, markup that does not
// end.
struct CopyMarkup {
    int depth = 0;
    qint64 nodes = 0;
    // The bytes the serialiser writes for the document: exact for a copy it
    // wrote, never short for any other. Bounded by maxCopyBytes as the bytes
    // read are, so that every copy the load takes can be saved.
    qint64 writtenBytes = 0;
    // The most attributes on one element.
    qint64 widestElement = 0;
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
    // What was read other than written, once each, for the log: a byte not
    // UTF-8 and its offset, the reason a copy was read as Latin-1, a
    // reference to a character XML does not allow.
    QStringList repairs;

    bool parsed() const { return opened && refusal.isEmpty(); }
};

// `bytes` checked against the bounds and parsed.
CopyRead parseCopy(const QByteArray &bytes);

// Empty when a load would take `bytes`: the load's own test (the bounds, then
// Qt's parser, which refuses what is not well-formed and characters XML does
// not allow, such as U+FFFE). Otherwise why not, in the words parseCopy
// would use. A save asks this of the bytes it is about to write: a bound
// alone does not say that the bytes parse. It builds no document, so a save
// never holds a second one beside the document the front end holds.
QString copyLoadFault(const QByteArray &bytes);

// Whether the file at `path` holds exactly `bytes`, compared through a small
// buffer.
bool copyFileHolds(const QString &path, const QByteArray &bytes);

// The file at `path` (at most maxCopyBytes of it are read: a larger file is
// refused unparsed). When `sameAs` was parsed from the very bytes the file
// holds now, its document is shared rather than parsed again. Otherwise the
// document and bytes of `release`, when given, are let go before the file
// is parsed, so that the two documents are never held at once.
CopyRead readCopy(const QString &path, const CopyRead *sameAs = nullptr, CopyRead *release = nullptr);

// A copy the check takes: its first element, whatever its name, has at
// least one child node.
bool isUsableCopy(const QDomDocument &document);

} // namespace vostdb
