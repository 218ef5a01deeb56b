// Times the load with check and the two-copy save of the largest legal
// database, the largest the front end lets a person make (largest_database.h:
// every list full, every text at its longest and widest), beside one parse
// (reading copy A and QDomDocument::setContent) and one serialisation of it,
// and reports the load and the save as ratios of those. The goals follow what
// each does:
// - a load of two equal copies reads copy B, measures it (the bounds'
//   pre-pass, one walk of its bytes), takes its MD5 once, parses it, and
//   only reads copy A to compare its digest, and the load takes the check's
//   document: goal at most 1.3 x one parse;
// - after a main-window save the copies differ: copy B is measured,
//   digested and parsed without building its document, and copy A read,
//   measured, digested and parsed for the load: goal at most 2.5 x one
//   parse;
// - the save serialises the document once and checks the bytes with the
//   load's own test (the pre-pass and a parse) before either copy is
//   touched; then it hashes them once and writes them twice: goal at most
//   1.2 x one serialisation plus one parse. No cheaper check gives the
//   load's answer for every document: what the parser refuses in what the
//   serialiser writes (a comment holding "--", a name that is no XML name,
//   U+FFFE) is known only by parsing;
// - a log-in as the front end runs it (the log-on loop's load, then the
//   log-in dialog's check, backup and write of the live copy) and a
//   main-window save (check, backup, edit, save of the live copy), each
//   after one untimed run in the same process: goals at half of what each
//   cost as multiples of one parse when the log-on reloaded and re-parsed
//   the live copy and every content was hashed up to five times. Each
//   serialises the held document (the log-on to find that the live copy
//   holds it, the save to write it) and digests each content once; the
//   snapshot of the main-window save's edit costs a serialisation and its
//   compression, and the save's bytes one pass of the load's test.
// A plain libxml2 read of the same copy (xmlReadFile) is timed too, so a
// reader sees what the parse itself costs. Every timed run is a child process
// of its own, and each round runs every phase once, in an order that rotates
// from round to round, so that a swing of the machine's load falls on all
// phases alike; each round's ratios are printed, then their medians, and it
// fails when the median of a goal's processor-time ratios is above the goal.
//
// Then it loads, with check, the copies that cost the most within the copy
// reader's bounds, sized from those bounds (as many elements, attributes,
// texts, comments or sections as allowed; as many bytes of text, values,
// names or references as allowed, read or once written; both at once), each
// as two equal copies and as two sound copies that differ so that both are
// checked, and reports the peak resident set and the time of each beside the
// largest legal database's; it fails when any takes more than peakGoalMB.
// Copies the reader refuses before parsing (references to undeclared
// entities, a value written beyond the bytes, an element wider than allowed)
// are shown with their refusal and what the load cost.
//
// Last, for each shape of copy at the bounds that a step could cost more
// than in proportion to (copy_shapes.h: wide elements, many elements under
// one parent, deep nesting, one long text, many short texts), it times the
// load, a repair and a save as multiples of one parse of the same copy, and
// fails when the worst is above shapeGoal.
//
// Then, for the same copies, the peak resident set of each operation that
// runs after the start while the front end holds the document it loaded:
// the log-in's check, a main-window save, the export with no save since the
// start and after a log-in, the import, and a managed receiver's log-in
// after a pull; it fails when any takes more than peakGoalMB.
//
// Usage: database_bench [--dir DIR] [--rounds N]
// Runs in a private mount namespace (needs root) with "/mnt/perm" on a fresh
// tmpfs, or bound to DIR to include a real medium's flushes.
#include "configuration_export.h"
#include "copy_shapes.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_files.h"
#include "database_pull.h"
#include "database_serializer.h"
#include "largest_database.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vostdb;

namespace {

DatabaseHost quietHost()
{
    return DatabaseHost{[] { return true; },
                        [](const QString &title, const QString &text) {
                            std::fprintf(stderr, "unexpected message %s: %s\n", qPrintable(title), qPrintable(text));
                        }};
}

using Clock = std::chrono::steady_clock;

// No copy the reader takes may cost the load with check more than this (peak
// resident set, MB), whether the copies are equal or differ.
constexpr double peakGoalMB = 300;

// The goals of the largest legal database's steps (the head of this file
// says what each comes from).
constexpr double loadGoal = 1.3;
constexpr double differGoal = 2.5;
constexpr double saveGoal = 1.2;
constexpr double logOnGoal = 3.8;
constexpr double mainSaveGoal = 2.3;

double cpuMsNow()
{
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The wall time and the processor time of a timed part, in ms; a negative
// wall time when the part failed. Processor time is what a loaded machine
// disturbs least.
struct Timed {
    double ms = -1;
    double cpuMs = 0;
};

struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = cpuMsNow();

    Timed done(bool ok) const
    {
        const double cpuMs = cpuMsNow() - cpu;
        return ok ? Timed{std::chrono::duration<double, std::milli>(Clock::now() - wall).count(), cpuMs} : Timed{};
    }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What a child reports: the times of its timed part, and its peak resident
// set in KiB.
struct Run {
    Timed time;
    long peakKiB = 0;
};

// Runs `phase` in a child, which returns the times of its timed part.
Run inChild(const std::function<Timed()> &phase)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const Timed time = phase();
        std::fflush(stdout);
        const bool sent = ::write(fds[1], &time, sizeof time) == sizeof time;
        ::_exit(sent && time.ms >= 0 ? 0 : 1);
    }
    ::close(fds[1]);
    Run run;
    const bool received = child > 0 && ::read(fds[0], &run.time, sizeof run.time) == sizeof run.time;
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    if (!received || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "phase failed\n");
        std::exit(1);
    }
    run.peakKiB = usage.ru_maxrss;
    return run;
}

double mb(long kib)
{
    return double(kib) * 1024 / 1e6;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray copyABytes()
{
    return readFile(copyAPath);
}

// The largest legal database, kept aside while the copies hold others.
const QString largestPath = QStringLiteral("/mnt/perm/largest.xml");

// Loads the copies with check; true when copy A was taken.
bool loadWithCheck(DatabaseFiles &db)
{
    db.dbFileName = db.currentFileCheck();
    db.loadDatabaseFile();
    return db.dbFileName == copyAPath;
}

// Each timed part follows one untimed run of the same work in its process, as
// the load and save of a running front end do: the first run of a process
// pays for the pages its allocator takes, and that cost swings with the
// machine's load far more than the work itself.
// The reference for the load: what a load without any check does, reading
// one copy and parsing it. The load reads its bytes after the untimed run has
// freed everything; so does this, or the load alone would pay for the
// allocator's sorting of what that run freed.
// A copy that is not UTF-8 is given to the parser as Latin-1 characters, as
// the load gives it.
bool parseAsLoaded(QDomDocument &document, const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 ? document.setContent(bytes) : document.setContent(QString::fromLatin1(bytes));
}

Timed parsePhase()
{
    QDomDocument first;
    if (!parseAsLoaded(first, copyABytes()))
        return Timed{};
    first = QDomDocument();
    const Timer timer;
    QDomDocument d;
    return timer.done(parseAsLoaded(d, copyABytes()));
}

// A plain libxml2 read of copy A into its tree, as a floor for any parse.
Timed libxmlPhase()
{
    xmlDocPtr first = xmlReadFile(qPrintable(copyAPath), nullptr, XML_PARSE_NONET);
    if (!first)
        return Timed{};
    xmlFreeDoc(first);
    const Timer timer;
    xmlDocPtr d = xmlReadFile(qPrintable(copyAPath), nullptr, XML_PARSE_NONET);
    const Timed time = timer.done(d != nullptr);
    xmlFreeDoc(d);
    return time;
}

Timed serialisationPhase()
{
    QDomDocument d;
    if (!d.setContent(copyABytes()) || serializeDatabase(d).isEmpty())
        return Timed{};
    const Timer timer;
    return timer.done(!serializeDatabase(d).isEmpty());
}

Timed loadPhase()
{
    {
        DatabaseFiles first(quietHost());
        if (!loadWithCheck(first))
            return Timed{};
    }
    DatabaseFiles db(quietHost());
    const Timer timer;
    return timer.done(loadWithCheck(db));
}

Timed savePhase()
{
    DatabaseFiles db(quietHost());
    if (!loadWithCheck(db) || !db.saveBothCopies("bench"))
        return Timed{};
    const Timer timer;
    return timer.done(db.saveBothCopies("bench"));
}

// An edit that changes the bytes and nothing else: a connection's port.
void touch(QDomDocument &document, int value)
{
    document.documentElement().firstChildElement(QStringLiteral("Connections")).firstChildElement()
        .setAttribute(QStringLiteral("Port"), QString::number(value));
}

// After a main-window save the two copies differ, and both are parsed; both
// copies are equal again afterwards.
Timed loadDifferingPhase(int round)
{
    {
        DatabaseFiles db(quietHost());
        if (!loadWithCheck(db))
            return Timed{};
        db.backupDatabaseFile(db.dbFileName);
        touch(db.dbDocument, 4000 + round);
        if (!db.saveDatabaseFile())
            return Timed{};
    }
    DatabaseFiles again(quietHost());
    const Timer timer;
    const Timed time = timer.done(loadWithCheck(again));
    return again.saveBothCopies("bench") ? time : Timed{};
}

// A log-in as the front end runs it: the log-on loop reloads the live copy,
// then the log-in dialog checks both copies, backs up the live one and
// writes it with the user it remembers, and its checksum file.
bool logIn(DatabaseFiles &db, int value)
{
    db.loadDatabaseFile();
    const QString path = db.currentFileCheck();
    db.backupDatabaseFile(path);
    touch(db.dbDocument, value);
    return db.writeDatabaseCopy(path) && db.writeChecksumFile(path);
}

// A main-window save: the check, the backup, the edit and the live copy's
// save with its checksum file.
bool mainWindowSave(DatabaseFiles &db, int value)
{
    db.dbFileName = db.currentFileCheck();
    db.backupDatabaseFile(db.dbFileName);
    return applyDatabaseEdit(db, [value](QDomDocument &document) { touch(document, value); }, SaveProtocol::LiveCopy,
                             nullptr);
}

// A step that runs after the start, timed after an untimed run of itself in
// the same process, as a front end repeats it; both copies are equal again
// afterwards.
Timed afterStartPhase(const std::function<bool(DatabaseFiles &, int)> &step, int round)
{
    DatabaseFiles db(quietHost());
    if (!loadWithCheck(db) || !step(db, 5000 + round))
        return Timed{};
    const Timer timer;
    const Timed time = timer.done(step(db, 6000 + round));
    return db.saveBothCopies("bench") ? time : Timed{};
}

// Both copies with sound checksums; copy B differs from copy A by a line feed
// when `differ` is set, so that the check parses both.
bool layCopies(const QByteArray &bytes, bool differ)
{
    for (const auto &[copy, sum] : {std::make_pair(copyAPath, checksumAPath), std::make_pair(copyBPath, checksumBPath)}) {
        const QByteArray content = differ && copy == copyBPath ? bytes + '\n' : bytes;
        const QByteArray checksum = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex() + '\n';
        QFile c(copy), s(sum);
        if (!c.open(QIODevice::WriteOnly | QIODevice::Truncate) || c.write(content) != content.size()
            || !s.open(QIODevice::WriteOnly | QIODevice::Truncate) || s.write(checksum) != checksum.size())
            return false;
    }
    return true;
}

// Elements as wide as allowed, as many as the nodes allow, each value
// `valueBytes` of `fill` long.
constexpr int wideElements = int(maxCopyNodes - 1) / int(maxElementAttributes + 1);
constexpr int wideAttributes = wideElements * int(maxElementAttributes);

QByteArray attributes(int valueBytes, char fill = 'x')
{
    QByteArray copy = "<Data>";
    const QByteArray value = '"' + QByteArray(std::max(0, valueBytes), fill) + '"';
    for (int i = 0; i < wideAttributes; ++i) {
        copy += (i % maxElementAttributes ? " a" : "<a a") + QByteArray::number(i) + '=' + value;
        if ((i + 1) % maxElementAttributes == 0)
            copy += "/>";
    }
    return copy + "</Data>";
}

// One element with `count` attributes.
QByteArray oneElement(int count)
{
    QByteArray copy = "<Data><a";
    for (int i = 0; i < count; ++i)
        copy += " a" + QByteArray::number(i) + "=\"\"";
    return copy + "/></Data>";
}

// Copies at the bounds, each the most of one kind of node the reader takes
// or as many bytes as it takes, or both; with `refused` set, copies as large
// that it refuses before parsing. Each is made only when it is measured: a
// child process starts with what its parent holds, and would count every
// copy held there.
using CopyMaker = std::function<QByteArray()>;
std::vector<std::pair<const char *, CopyMaker>> copiesAtTheBounds(bool refused)
{
    static const int nodes = int(maxCopyNodes);
    static const int room = int(maxCopyBytes) - 32;
    static const int pairs = (nodes - 1) / 2;
    std::vector<std::pair<const char *, CopyMaker>> copies;
    if (refused) {
        copies.emplace_back("references to an undeclared entity", [] {
            return "<Data><Users>" + QByteArray("&e;").repeated(room / 3) + "</Users></Data>";
        });
        copies.emplace_back("'\"' in a value, six bytes each once written", [] {
            return "<Data><a v='" + QByteArray(5 * 1024 * 1024, '"') + "'/></Data>";
        });
        copies.emplace_back("40,000 attributes on one element", [] { return oneElement(40000); });
        copies.emplace_back("199,998 attributes on one element", [] { return oneElement(nodes - 2); });
        return copies;
    }
    copies.emplace_back("empty elements", [] { return "<Data>" + QByteArray("<a/>").repeated(nodes - 1) + "</Data>"; });
    copies.emplace_back("elements each with a text",
                        [] { return "<Data>" + QByteArray("<a/>x").repeated(pairs) + "</Data>"; });
    copies.emplace_back("elements each with a text, as wide as the bytes allow", [] {
        return "<Data>" + ("<a/>" + QByteArray(room / pairs - 4, 'x')).repeated(pairs) + "</Data>";
    });
    copies.emplace_back("elements with as many attributes as allowed", [] { return attributes(0); });
    // A name takes at most 11 bytes with its quotes, and each element 4 more.
    copies.emplace_back("attributes as wide as the bytes allow",
                        [] { return attributes(room / wideAttributes - 11 - 4); });
    copies.emplace_back("attributes with names as long as the bytes allow", [] { return dbtest::longNames(); });
    // Read as characters, not from the bytes: the parser is given the
    // decoded text, and the bytes must not be held beside it.
    copies.emplace_back("the same, declared ISO-8859-1",
                        [] { return dbtest::longNames(dbtest::latin1Declaration); });
    copies.emplace_back("the same, read as Latin-1 with a repair", [] { return dbtest::longNames({}, '\xE9'); });
    copies.emplace_back("elements with names as long as the bytes allow", [] {
        // Written "<name/>" with a space before and a line feed after.
        const QByteArray element = "<" + QByteArray(room / (nodes - 1) - 5, 'n') + "/>";
        return "<Data>" + element.repeated(nodes - 1) + "</Data>";
    });
    // Read as Latin-1, and written as UTF-8 in two bytes each: as many as
    // the bytes written allow.
    copies.emplace_back("attribute values, not UTF-8",
                        [] { return attributes((room / wideAttributes - 11 - 4) / 2, '\xE9'); });
    copies.emplace_back("comments",
                        [] { return "<Data><a/>" + QByteArray("<!---->").repeated(nodes - 2) + "</Data>"; });
    copies.emplace_back("CDATA sections",
                        [] { return "<Data><a/>" + QByteArray("<![CDATA[]]>").repeated(nodes - 2) + "</Data>"; });
    copies.emplace_back("one text", [] { return "<Data><a/>" + QByteArray(room, 'x') + "</Data>"; });
    // Read as Latin-1: the decoded text is held beside the bytes.
    copies.emplace_back("one text, not UTF-8", [] { return "<Data><a/>" + QByteArray(room / 2, '\xE9') + "</Data>"; });
    copies.emplace_back("one attribute value", [] { return "<Data><a v=\"" + QByteArray(room, 'x') + "\"/></Data>"; });
    copies.emplace_back("references in one text",
                        [] { return "<Data><a/>" + QByteArray("&lt;&#9;").repeated(room / 8) + "</Data>"; });
    // A tab in a value is written as "&#x9;".
    copies.emplace_back("references in one value",
                        [] { return "<Data><a v=\"" + QByteArray("&lt;&#9;").repeated(room / 9) + "\"/></Data>"; });
    copies.emplace_back("references to characters XML does not allow, read as U+FFFD",
                        [] { return "<Data><a v=\"" + QByteArray("&#0;").repeated(room / 4) + "\"/></Data>"; });
    copies.emplace_back("elements nested as deep as allowed", [] {
        const QByteArray nest =
            QByteArray("<a>").repeated(maxCopyDepth - 1) + QByteArray("</a>").repeated(maxCopyDepth - 1);
        return "<Data>" + nest.repeated((nodes - 1) / (maxCopyDepth - 1)) + "</Data>";
    });
    return copies;
}

// No step on a copy at the bounds may cost more than this many parses of
// the same copy (processor time). The repair, the dearest, reads and checks
// a copy three times and serialises, checks and writes one. A step quadratic
// in a list of these copies costs thousands.
constexpr double shapeGoal = 20;

// Each copy shape at the bounds (copy_shapes.h) laid as two sound copies:
// one parse, the load with check, a repair (copy A's checksum wrong, so A is
// rewritten from B and both read again) and a two-copy save, each in a child
// of its own after an untimed run, printed as multiples of the parse. False
// when the worst step of any shape costs more than shapeGoal parses.
bool timeShapes()
{
    std::printf("steps on copies at the bounds, processor time as a multiple of one parse of the same copy\n");
    std::printf("  %-40s %9s %8s | %6s %6s %6s\n", "copy", "bytes", "parse ms", "load", "repair", "save");
    const auto breakChecksumA = [] {
        QFile sum(checksumAPath);
        return sum.open(QIODevice::WriteOnly | QIODevice::Truncate) && sum.write("0\n") == 2;
    };
    double worst = 0;
    const char *worstShape = "";
    for (const dbtest::CopyShape &shape : dbtest::shapesAtTheBounds()) {
        QByteArray bytes = shape.make();
        const long long size = bytes.size();
        if (!copyBoundsFault(bytes).isEmpty() || !layCopies(bytes, false))
            return false;
        bytes = QByteArray();
        const Run parse = inChild(parsePhase);
        const Run load = inChild(loadPhase);
        const Run repair = inChild([&breakChecksumA] {
            DatabaseFiles first(quietHost());
            if (!breakChecksumA() || !loadWithCheck(first) || !breakChecksumA())
                return Timed{};
            DatabaseFiles db(quietHost());
            const Timer timer;
            return timer.done(loadWithCheck(db));
        });
        const Run save = inChild(savePhase);
        const double steps[] = {load.time.cpuMs / parse.time.cpuMs, repair.time.cpuMs / parse.time.cpuMs,
                                save.time.cpuMs / parse.time.cpuMs};
        for (const double step : steps) {
            if (step > worst) {
                worst = step;
                worstShape = shape.shape;
            }
        }
        std::printf("  %-40s %9lld %8.1f | %6.2f %6.2f %6.2f\n", shape.shape, size, parse.time.cpuMs, steps[0],
                    steps[1], steps[2]);
    }
    std::printf("  %-40s %26.2f (%s; goal at most %.0f)\n", "worst step", worst, worstShape, shapeGoal);
    if (worst > shapeGoal) {
        std::fprintf(stderr, "a step on %s costs %.1f parses, more than %.0f\n", worstShape, worst, shapeGoal);
        return false;
    }
    return true;
}

// The operations that run after the start, each while the front end holds
// the document it loaded, as it does then: the log-in's check (the check,
// the backup and the write of the live copy with its checksum, as the
// log-in dialog remembers its user), a main-window save (the check, the
// backup, an edit and the save of the live copy), the export of the sound
// copy to the stick with no save since the start (after an automatic
// log-on or a remote session, so the copy is as its writer left it), and
// after a log-in, as the settings page is reached, the export and the
// import of that file (the loaded document kept as bytes and let go, the
// file read, deciphered and parsed; taken in place of the loaded document,
// as a management unit takes it, with the load's test of what it saves;
// both copies saved); last a managed receiver's log-in after a pull (the
// fetched copy checked and installed, loaded, and the log-in's check).
enum Operation { LogIn, MainWindowSave, ExportFirst, Export, Import, PullLogIn, Operations };
const char *const operationNames[Operations] = {"log-in", "save", "export first", "export", "import", "pull, log-in"};

const QString stickFile = QStringLiteral("/mnt/usb/bench.vcfg");

ExportActions stickActions()
{
    ExportActions actions;
    actions.userMessage = [](const QString &title, const QString &text) {
        if (title != QLatin1String("Information"))
            std::fprintf(stderr, "export: %s: %s\n", qPrintable(title), qPrintable(text));
    };
    // The stick is the tmpfs mounted at /mnt/usb for the whole run.
    actions.runShellCommand = [](const QString &) { return 0; };
    actions.umountUsb = [] {};
    actions.wait = [](int) {};
    actions.chooseFileName = [](QString &name) {
        name = QFileInfo(stickFile).fileName();
        return true;
    };
    actions.confirmOverwrite = [] { return true; };
    return actions;
}

bool runOperation(Operation operation, DatabaseFiles &db)
{
    // An edit that changes the bytes without adding a node: copies at the
    // bounds have no room for one.
    const auto remember = [](QDomDocument &document) {
        QDomElement root = document.documentElement();
        root.removeChild(root.lastChild());
    };
    switch (operation) {
    case LogIn: {
        db.loadDatabaseFile();
        const QString path = db.currentFileCheck();
        db.backupDatabaseFile(path);
        remember(db.dbDocument);
        return db.writeDatabaseCopy(path) && db.writeChecksumFile(path);
    }
    case MainWindowSave:
        db.dbFileName = db.currentFileCheck();
        db.backupDatabaseFile(db.dbFileName);
        return applyDatabaseEdit(db, remember, SaveProtocol::LiveCopy, nullptr);
    case ExportFirst:
        QFile::remove(stickFile);
        exportConfiguration(db, stickActions());
        return QFile::exists(stickFile);
    case Export:
        return runOperation(LogIn, db) && runOperation(ExportFirst, db);
    case Import: {
        if (!runOperation(LogIn, db))
            return false;
        // As the settings page does: the loaded document is kept as bytes
        // and let go while the file is read.
        const DatabaseSnapshot before(db.dbDocument);
        db.dbDocument = QDomDocument();
        ConfigurationFile file = readConfigurationFile(stickFile);
        if (!file.read.parsed())
            return false;
        db.dbDocument = file.read.document;
        file = ConfigurationFile();
        return savedCopyFault(db.dbDocument).isEmpty()
               && saveDatabaseEdit(db, before, SaveProtocol::BothCopies, nullptr, "bench");
    }
    case PullLogIn: {
        // The manager's copy, copy A with one line feed more, laid as the
        // fetch lays it: on disk, never whole in this process.
        QFile::remove(pulledCopyPath);
        QFile copy(pulledCopyPath), sum(pulledChecksumPath);
        if (!QFile::copy(copyAPath, pulledCopyPath) || !copy.open(QIODevice::Append) || copy.write("\n", 1) != 1)
            return false;
        copy.close();
        const QByteArray checksum = DatabaseFiles::md5OfFile(pulledCopyPath).toLatin1() + '\n';
        if (!sum.open(QIODevice::WriteOnly | QIODevice::Truncate) || sum.write(checksum) != checksum.size())
            return false;
        sum.close();
        if (!installPulledCopy(db))
            return false;
        db.loadDatabaseFile();
        return runOperation(LogIn, db);
    }
    default: return false;
    }
}

// The copy an operation's copies are laid from, kept aside: every operation
// changes the copies.
const QString shapePath = QStringLiteral("/mnt/perm/shape.xml");

// The peak resident set (KiB) of each operation, each in a process that has
// loaded the copies with check first, as at a start; the copies are laid
// anew from shapePath, equal or differing, before each.
bool operationPeaks(bool differ, long peakKiB[Operations])
{
    const auto lay = [differ] { return layCopies(readFile(shapePath), differ); };
    for (int operation = 0; operation < Operations; ++operation) {
        // The import reads what the export wrote of these copies.
        if (operation == Import) {
            if (!lay())
                return false;
            inChild([] {
                DatabaseFiles db(quietHost());
                return Timer().done(loadWithCheck(db) && runOperation(Export, db));
            });
        }
        if (!lay())
            return false;
        peakKiB[operation] = inChild([operation] {
                                 DatabaseFiles db(quietHost());
                                 const Timer timer;
                                 return timer.done(loadWithCheck(db) && runOperation(Operation(operation), db));
                             }).peakKiB;
    }
    return true;
}

// The table of the operations' peaks for every copy (MB); returns the worst
// within the bounds (KiB).
long printOperationPeaks(const std::vector<std::pair<const char *, CopyMaker>> &copies)
{
    std::printf("operations after the start, each while the loaded document is held: peak resident set in MB, "
                "equal / differing copies\n");
    std::printf("  %-54s", "copy");
    for (const char *name : operationNames)
        std::printf(" | %13s", name);
    std::printf("\n");
    long worst = 0;
    for (const auto &[kind, make] : copies) {
        {
            const QByteArray bytes = make();
            QFile shape(shapePath);
            if (!shape.open(QIODevice::WriteOnly) || shape.write(bytes) != bytes.size())
                std::exit(1);
        }
        long peaks[2][Operations] = {};
        for (const bool differ : {false, true})
            if (!operationPeaks(differ, peaks[differ]))
                std::exit(1);
        std::printf("  %-54s", kind);
        for (int operation = 0; operation < Operations; ++operation) {
            std::printf(" | %6.0f %6.0f", mb(peaks[0][operation]), mb(peaks[1][operation]));
            if (std::strcmp(kind, "the largest legal database") != 0)
                worst = std::max({worst, peaks[0][operation], peaks[1][operation]});
        }
        std::printf("\n");
    }
    QFile::remove(shapePath);
    std::printf("  %-54s %6.0f (goal at most %.0f)\n", "worst within the bounds", mb(worst), peakGoalMB);
    return worst;
}

bool isolatePerm(const char *dir)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private mount namespace (run as root)");
        return false;
    }
    // Everything under /mnt is made on a tmpfs of its own, never on the
    // host's disk.
    if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) {
        std::perror("mount on /mnt");
        return false;
    }
    ::mkdir("/mnt/perm", 0755);
    const int r = dir ? ::mount(dir, "/mnt/perm", nullptr, MS_BIND, nullptr)
                      : ::mount("tmpfs", "/mnt/perm", "tmpfs", 0, "mode=0755");
    if (r != 0) {
        std::perror("mount on /mnt/perm");
        return false;
    }
    // The stick, and the export's temporary file beside the front end's
    // settings.
    ::mkdir("/mnt/usb", 0755);
    if (::mount("tmpfs", "/mnt/usb", "tmpfs", 0, "mode=0755") != 0
        || ::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0) {
        std::perror("mount on /mnt/usb or /usr/local");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    int rounds = 10;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            dir = argv[++i];
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("usage: %s [--dir DIR] [--rounds N]\n"
                        "Times the load with check and the two-copy save of the largest legal database\n"
                        "beside one parse and one serialisation plus one parse, the phases taking turns\n"
                        "in each round, and prints each round's ratios and their medians; then the peak\n"
                        "memory of the load for that database and for the costliest copies within the\n"
                        "reader's bounds; then the load, a repair and a save of copies at the bounds\n"
                        "as multiples of one parse of each.\n"
                        "Needs root: runs with /mnt/perm on a private tmpfs, or bound to DIR.\n"
                        "N rounds (default 10).\n",
                        argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, "usage: %s [--dir DIR] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (!isolatePerm(dir))
        return 1;
    std::printf("medium: %s; the largest legal database (largest_database.h); %d rounds\n", dir ? dir : "tmpfs",
                rounds);

    const Run idle = inChild([] { return Timer().done(true); });
    const Run built = inChild([] {
        DatabaseFiles db(quietHost());
        db.dbDocument = dbtest::largestDatabase();
        return Timer().done(db.saveBothCopies("bench"));
    });
    QByteArray full = copyABytes();
    const CopyMarkup markup = measureCopy(full);
    std::printf("database file: %lld bytes, %lld nodes, %d deep (bounds: %lld bytes, %lld nodes, %d deep)\n",
                static_cast<long long>(full.size()), static_cast<long long>(markup.nodes), markup.depth,
                static_cast<long long>(maxCopyBytes), static_cast<long long>(maxCopyNodes), maxCopyDepth);

    {
        QFile largest(largestPath);
        if (!largest.open(QIODevice::WriteOnly) || largest.write(full) != full.size())
            return 1;
    }
    full = QByteArray();

    enum { Parse, Libxml, Serialise, Load, LoadDiffering, Save, LogOn, MainSave, Phases };
    const char *const names[Phases] = {"parse",       "xmlReadFile", "serialise", "load",
                                       "load, copies differ", "save", "log-in",   "main-window save"};
    std::vector<double> ms[Phases];
    long peak[Phases] = {};
    // Ratios of wall times and of processor times: load / parse, load of
    // differing copies / parse, save / (serialisation + parse), both loads /
    // libxml2's read, and the log-in and the main-window save / parse. Each
    // is a phase over one reference phase or the sum of two (`plus`, or
    // Phases for none).
    enum { LoadParse, DifferParse, SaveSerialiseParse, LoadLibxml, DifferLibxml, LogOnParse, MainSaveParse, Ratios };
    struct Ratio {
        int phase, reference, plus;
    };
    const Ratio ratios[Ratios] = {{Load, Parse, Phases},
                                  {LoadDiffering, Parse, Phases},
                                  {Save, Serialise, Parse},
                                  {Load, Libxml, Phases},
                                  {LoadDiffering, Libxml, Phases},
                                  {LogOn, Parse, Phases},
                                  {MainSave, Parse, Phases}};
    std::vector<double> wallRatio[Ratios], cpuRatio[Ratios];
    std::printf("%5s %8s %8s %8s %8s %8s %8s %8s %8s | %-42s | %-42s\n", "round", "parse", "xmlRead", "serial",
                "load", "differ", "save", "log-in", "mw save", "wall: ld/p df/p sv/sp ld/x df/x li/p ms/p",
                "cpu: ld/p df/p sv/sp ld/x df/x li/p ms/p");
    const auto printRow = [&](const char *label, const double *t, int at) {
        std::printf("%5s", label);
        for (int phase = 0; phase < Phases; ++phase)
            std::printf(" %8.2f", t[phase]);
        std::printf(" |");
        for (const auto *values : {wallRatio, cpuRatio}) {
            std::printf("      ");
            for (int r = 0; r < Ratios; ++r)
                std::printf(r == SaveSerialiseParse ? " %5.2f" : " %4.2f",
                            at < 0 ? median(values[r]) : values[r][size_t(at)]);
            std::printf(" |");
        }
        std::printf("\n");
    };
    for (int round = 0; round < rounds; ++round) {
        Timed t[Phases];
        for (int k = 0; k < Phases; ++k) {
            const int phase = (round + k) % Phases;
            Run run;
            switch (phase) {
            case Parse: run = inChild(parsePhase); break;
            case Libxml: run = inChild(libxmlPhase); break;
            case Serialise: run = inChild(serialisationPhase); break;
            case Load: run = inChild(loadPhase); break;
            case Save: run = inChild(savePhase); break;
            case LogOn: run = inChild([round] { return afterStartPhase(logIn, round); }); break;
            case MainSave: run = inChild([round] { return afterStartPhase(mainWindowSave, round); }); break;
            default: run = inChild([round] { return loadDifferingPhase(round); }); break;
            }
            t[phase] = run.time;
            ms[phase].push_back(run.time.ms);
            peak[phase] = std::max(peak[phase], run.peakKiB);
        }
        for (const Ratio &r : ratios) {
            const Timed none{0, 0};
            const Timed &plus = r.plus == Phases ? none : t[r.plus];
            wallRatio[&r - ratios].push_back(t[r.phase].ms / (t[r.reference].ms + plus.ms));
            cpuRatio[&r - ratios].push_back(t[r.phase].cpuMs / (t[r.reference].cpuMs + plus.cpuMs));
        }
        double wall[Phases];
        for (int phase = 0; phase < Phases; ++phase)
            wall[phase] = t[phase].ms;
        printRow(std::to_string(round + 1).c_str(), wall, round);
    }
    double medians[Phases];
    for (int phase = 0; phase < Phases; ++phase)
        medians[phase] = median(ms[phase]);
    printRow("median", medians, -1);
    std::printf("load with check = %.2f x one parse (processor time %.2f x; goal at most %.1f), %.2f x when the copies "
                "differ, as after every main-window save (processor time %.2f x; goal at most %.1f); %.2f x and %.2f x "
                "a plain libxml2 read; save of both copies = %.2f x one serialisation plus one parse (processor time "
                "%.2f x; goal at most %.1f); medians of the rounds' ratios\n",
                median(wallRatio[LoadParse]), median(cpuRatio[LoadParse]), loadGoal, median(wallRatio[DifferParse]),
                median(cpuRatio[DifferParse]), differGoal, median(wallRatio[LoadLibxml]),
                median(wallRatio[DifferLibxml]), median(wallRatio[SaveSerialiseParse]),
                median(cpuRatio[SaveSerialiseParse]), saveGoal);
    std::printf("log-in, as the front end runs it = %.2f x one parse (processor time %.2f x; goal at most %.2f), "
                "main-window save = %.2f x (processor time %.2f x; goal at most %.2f); medians of the rounds' ratios\n",
                median(wallRatio[LogOnParse]), median(cpuRatio[LogOnParse]), logOnGoal,
                median(wallRatio[MainSaveParse]), median(cpuRatio[MainSaveParse]), mainSaveGoal);
    // Judged on processor time, the median of the rounds: a single round on a
    // loaded machine swings several-fold.
    const struct {
        int ratio;
        double goal;
        const char *what;
    } goals[] = {{LoadParse, loadGoal, "load with check"},
                 {DifferParse, differGoal, "load of differing copies"},
                 {SaveSerialiseParse, saveGoal, "save of both copies"},
                 {LogOnParse, logOnGoal, "log-in"},
                 {MainSaveParse, mainSaveGoal, "main-window save"}};
    bool goalsMet = true;
    for (const auto &g : goals) {
        const double ratio = median(cpuRatio[g.ratio]);
        if (ratio > g.goal) {
            std::fprintf(stderr, "%s takes %.2f x its reference (processor time, median), more than %.1f\n", g.what,
                         ratio, g.goal);
            goalsMet = false;
        }
    }
    std::printf("peak resident set, MB: idle process %.0f; building %.0f;", mb(idle.peakKiB), mb(built.peakKiB));
    for (int phase = 0; phase < Phases; ++phase)
        std::printf(" %s %.0f;", names[phase], mb(peak[phase]));
    std::printf("\n");

    std::printf("load with check of two equal copies and of two sound copies that differ (both parsed), each the "
                "first in its process as at a start: peak resident set in MB, time in ms\n");
    std::printf("  %-54s %9s %7s | %6s %7s | %6s %7s\n", "copy", "bytes", "nodes", "equal", "ms", "differ", "ms");
    long worst = 0;
    std::vector<std::pair<const char *, CopyMaker>> copies = copiesAtTheBounds(false);
    copies.emplace(copies.begin(), "the largest legal database", [] { return readFile(largestPath); });
    for (const auto &[kind, make] : copies) {
        QByteArray bytes = make();
        const QString fault = copyBoundsFault(bytes);
        if (!fault.isEmpty()) {
            std::fprintf(stderr, "%s: refused: %s\n", kind, qPrintable(fault));
            return 1;
        }
        const long long size = bytes.size();
        const long long nodes = measureCopy(bytes).nodes;
        const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
        Run runs[2];
        for (const bool differ : {false, true}) {
            if (!layCopies(bytes, differ))
                return 1;
            // Freed before the child starts, as everything else the parent
            // holds beyond its idle size.
            bytes = QByteArray();
            runs[differ] = inChild([&digest] {
                DatabaseFiles db(quietHost());
                const Timer timer;
                const bool loaded = loadWithCheck(db);
                const Timed time = timer.done(loaded);
                return QCryptographicHash::hash(copyABytes(), QCryptographicHash::Md5) == digest ? time : Timed{};
            });
            bytes = copyABytes();
        }
        bytes = QByteArray();
        if (std::strcmp(kind, "the largest legal database") != 0)
            worst = std::max({worst, runs[0].peakKiB, runs[1].peakKiB});
        std::printf("  %-54s %9lld %7lld | %6.0f %7.1f | %6.0f %7.1f\n", kind, size, nodes, mb(runs[0].peakKiB),
                    runs[0].time.ms, mb(runs[1].peakKiB), runs[1].time.ms);
    }
    std::printf("  %-54s %26.0f (goal at most %.0f)\n", "worst within the bounds", mb(worst), peakGoalMB);
    const long worstOperation = printOperationPeaks(copies);
    for (const auto &[kind, make] : copiesAtTheBounds(true)) {
        QByteArray bytes = make();
        const QString fault = copyBoundsFault(bytes);
        if (fault.isEmpty()) {
            std::fprintf(stderr, "%s: taken\n", kind);
            return 1;
        }
        const long long size = bytes.size();
        if (!layCopies(bytes, true))
            return 1;
        bytes = QByteArray();
        const Run run = inChild([] {
            DatabaseFiles db(quietHost());
            const Timer timer;
            return timer.done(loadWithCheck(db));
        });
        for (const QString &copy : {copyAPath, copyBPath})
            QFile::remove(damagedCopyPath(copy, 1));
        std::printf("  %-54s %9lld refused before parsing (%s): load %.0f MB, %.1f ms\n", kind, size,
                    qPrintable(fault), mb(run.peakKiB), run.time.ms);
    }
    if (mb(worst) > peakGoalMB) {
        std::fprintf(stderr, "a copy within the bounds takes %.0f MB, more than %.0f MB\n", mb(worst), peakGoalMB);
        return 1;
    }
    if (mb(worstOperation) > peakGoalMB) {
        std::fprintf(stderr, "an operation after the start takes %.0f MB, more than %.0f MB\n", mb(worstOperation),
                     peakGoalMB);
        return 1;
    }
    if (!timeShapes() || !goalsMet)
        return 1;
    return layCopies(readFile(largestPath), false) && QFile::remove(largestPath) ? 0 : 1;
}
