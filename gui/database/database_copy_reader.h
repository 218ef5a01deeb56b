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
// they differ, B is parsed without building one (checkCopy), and A's is the
// one the load takes. A read keeps of the bytes only their size, their MD5
// and the file's stamp, taken before the document is built: UTF-8 that
// needs no repair is parsed from its bytes, which the parser decodes as it
// reads, and anything else from its characters, the bytes let go first, so
// that a copy is never held as bytes and characters beside its document.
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
// second document, and database_bench measures the peak of every step at
// the bounds against its goal of 300 MB: a copy within the bounds must
// never cost the unit its memory.
//
// Time: every step costs in proportion to the copy; database_bench times
// each step on the copies at the bounds of each shape a step could cost
// more than that for (copy_shapes.h) against one parse of the same copy,
// and the load and the saves of the largest legal database against their
// goals. The README holds what it measured.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QFile>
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

// What tells a file's content apart without reading it: every writer of a
// copy replaces it through a rename, which gives it a new inode, and any
// write in place changes its time of change, which, unlike the time of
// modification, no one can put back. The check sets a copy's permissions
// only when they differ, so that the time of change keeps to the content.
// Null when the file could not be examined.
struct FileStamp {
    qint64 device = 0;
    qint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    // The last change came a tick of the file system's clock before the
    // stamp was taken. Only then does the same stamp taken later exclude a
    // write in between: a change within the same tick keeps the same times.
    bool settled = false;

    bool isNull() const { return size < 0; }
    bool operator==(const FileStamp &o) const
    {
        return !isNull() && device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs
               && changedNs == o.changedNs;
    }
    bool operator!=(const FileStamp &o) const { return !(*this == o); }
    // Whether the file this stamp was taken of, stamped `now`, surely still
    // holds what it held then: what a digest may be skipped for.
    bool unchangedAt(const FileStamp &now) const { return settled && *this == now; }
};
FileStamp fileStamp(const QString &path);
FileStamp fileStamp(int descriptor);

// A copy's file as read, before anything is built of it: at most
// maxCopyBytes + 1 bytes, their MD5 (the one digest taken of them; none
// past the bound) and the file's stamp once they were read.
struct CopyBytes {
    QString path;
    bool opened = false;
    QByteArray bytes;
    QByteArray md5;
    FileStamp stamp;
};
CopyBytes readCopyBytes(const QString &path);

// A copy as read: what is kept of its bytes, the document built from them,
// and why it was refused (empty when it parsed).
struct CopyRead {
    bool opened = false;
    qint64 size = 0;
    QByteArray md5;  // of the bytes, 16 bytes; empty when refused before the parse
    QString path;    // of the file read; empty for bytes given
    FileStamp stamp; // of that file once read
    QDomDocument document; // null when refused or not built
    // Parsed, and its first element has a child node (isUsableCopy), whether
    // or not the document was built.
    bool usable = false;
    QString refusal;
    // What was read other than written, once each, for the log: a byte not
    // UTF-8 and its offset, the reason a copy was read as Latin-1, a
    // reference to a character XML does not allow.
    QStringList repairs;

    bool parsed() const { return opened && refusal.isEmpty(); }
};

// `bytes` checked against the bounds and parsed.
CopyRead parseCopy(const QByteArray &bytes);
// The same for a file's bytes, which are let go before the document is
// built when the parser reads characters rather than them.
CopyRead parseCopy(CopyBytes copy);
// The same test and the same answer, but no document is built: for a copy
// the check must judge and nobody will load, at the cost of a parse
// without its nodes.
CopyRead checkCopy(CopyBytes copy);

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

// Whether two open files hold the same bytes, compared through small
// buffers from where each stands.
bool sameCopyContent(QFile &one, QFile &other);

// The file at `path` (at most maxCopyBytes of it are read: a larger file is
// refused unparsed).
CopyRead readCopy(const QString &path);

// The file at `path`, read first of two copies. When the file at `twin`
// holds the same bytes, compared through a small buffer, its document is
// built and `twinRead` is set to the twin's read, which shares it: one read,
// one digest and one parse for both. Otherwise it is checked without a
// document (checkCopy), so that the twin's, which the load takes, is the one
// document built, and `twinRead` is left unopened.
CopyRead readCopyBeside(const QString &path, const QString &twin, CopyRead &twinRead);

// A copy the check takes: its first element, whatever its name, has at
// least one child node.
bool isUsableCopy(const QDomDocument &document);

} // namespace vostdb
