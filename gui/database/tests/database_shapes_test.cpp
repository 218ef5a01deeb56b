// What each step of the database costs on copies at the reader's bounds, as
// a multiple of one parse of the same copy: a step whose cost grows faster
// than the copy shows as a ratio far beyond the others. Processor time of
// this process, which a loaded machine disturbs least.
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "database_walk.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <ctime>
#include <functional>

using namespace vostdb;
using namespace dbtest;

namespace {

double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double timed(const std::function<void()> &step)
{
    const double start = cpuSeconds();
    step();
    return cpuSeconds() - start;
}

void laySound(const QString &copy, const QString &checksum, const QByteArray &bytes)
{
    putFile(copy, bytes);
    putFile(checksum, QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '\n');
}

QByteArray wideElement()
{
    QByteArray element = "<a";
    for (int i = 0; i < int(maxElementAttributes); ++i)
        element += " a" + QByteArray::number(i) + "=\"\"";
    return element + "/>";
}

class database_shapes : public PermWorld {};

// The load with its check, a repair (copy A's checksum wrong, so A is
// rewritten from B and both read again), a two-copy save and the lists the
// front end reads, each within a small multiple of one parse for every shape
// at the bounds (40,000 attributes on one element once took minutes to save).
TEST_F(database_shapes, everyStepCostsASmallMultipleOfOneParseAtTheBounds)
{
    const int nodes = int(maxCopyNodes);
    const int wide = int(maxElementAttributes) + 1;
    const int room = int(maxCopyBytes) - 64;
    const QByteArray nest = QByteArray("<a>").repeated(maxCopyDepth - 1) + QByteArray("</a>").repeated(maxCopyDepth - 1);
    const struct {
        const char *shape;
        QByteArray copy;
    } cases[] = {
        {"elements as wide as allowed", "<Data>" + wideElement().repeated((nodes - 1) / wide) + "</Data>"},
        {"elements under one parent", "<Data>" + QByteArray("<a/>").repeated(nodes - 1) + "</Data>"},
        {"elements nested as deep as allowed", "<Data>" + nest.repeated((nodes - 1) / (maxCopyDepth - 1)) + "</Data>"},
        {"one long text", "<Data><a/>" + QByteArray(room, 'x') + "</Data>"},
        {"short texts", "<Data>" + QByteArray("<a/>x").repeated((nodes - 1) / 2) + "</Data>"},
        {"settings groups",
         "<Data><Connections/><Users/>" + QByteArray("<Unit_Settings><a/></Unit_Settings>").repeated(nodes / 2 - 2)
             + "</Data>"},
    };
    // Measured here, on a machine loaded by other builds, at most: load 1.3,
    // repair 23 (it reads and checks a copy three times, and writes and
    // checks one), save 4.4, lists 0.7. A step quadratic in a list of these
    // copies (200,000 elements, attributes or texts) costs thousands.
    const struct {
        double load, repair, save, lists;
    } goals = {5, 50, 15, 3};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        // As a save writes it, which is what the copies hold at rest.
        const QByteArray copy = serializeDatabase(parse(c.copy));
        ASSERT_EQ(copyBoundsFault(copy), QString());
        // The better of two: the first pays for the pages its allocator takes.
        double parse = 0;
        for (int round = 0; round < 2; ++round) {
            const double once = timed([&copy] { EXPECT_TRUE(QDomDocument().setContent(copy)); });
            parse = round == 0 ? once : std::min(parse, once);
        }

        laySound(copyAPath, checksumAPath, copy);
        laySound(copyBPath, checksumBPath, copy);
        DatabaseFiles db(host());
        const double load = timed([&db] {
            db.dbFileName = db.currentFileCheck();
            db.loadDatabaseFile();
        });
        ASSERT_EQ(db.dbFileName, copyAPath);

        putFile(checksumAPath, "0123456789abcdef0123456789abcdef\n");
        const double repair = timed([&db] {
            db.dbFileName = db.currentFileCheck();
            db.loadDatabaseFile();
        });
        EXPECT_TRUE(bothCopiesAreSound());

        const double save = timed([&db] { EXPECT_TRUE(db.saveBothCopies("xmldata")); });
        const double lists = timed([&db] {
            connectionTypes(db.dbDocument);
            collectDeviceLists(db.dbDocument);
        });

        std::printf("%s: %d bytes, parse %.3f s; load %.2f, repair %.2f, save %.2f, lists %.2f x\n", c.shape,
                    int(copy.size()), parse, load / parse, repair / parse, save / parse, lists / parse);
        EXPECT_LE(load, goals.load * parse);
        EXPECT_LE(repair, goals.repair * parse);
        EXPECT_LE(save, goals.save * parse);
        EXPECT_LE(lists, goals.lists * parse);
    }
}

} // namespace
