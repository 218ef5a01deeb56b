// What each step of the database costs on copies at the reader's bounds, as
// a multiple of one parse of the same copy: a step whose cost grows faster
// than the copy shows as a ratio far beyond the others. Processor time of
// this process, which a loaded machine disturbs least.
#include "copy_shapes.h"
#include "database_copy_reader.h"
#include "database_files.h"
#include "database_schema.h"
#include "database_test_support.h"
#include "database_walk.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <ctime>
#include <functional>
#include <utility>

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

QByteArray checksumLine(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '\n';
}

void laySound(const QString &copy, const QString &checksum, const QByteArray &bytes)
{
    putFile(copy, bytes);
    putFile(checksum, checksumLine(bytes));
}

// Each checksum file names its copy's bytes. The check that has just taken
// copy A without a message found both copies sound; this says it holds on
// disk without the shared helper's md5sum runs and parses, which cost more
// than the steps timed on copies this large.
testing::AssertionResult checksumsNameTheCopies()
{
    for (const auto &[copy, checksum] : {std::make_pair(copyAPath, checksumAPath), std::make_pair(copyBPath, checksumBPath)}) {
        if (fileBytes(checksum) != checksumLine(fileBytes(copy)))
            return testing::AssertionFailure() << checksum.toStdString() << " does not name " << copy.toStdString();
    }
    return testing::AssertionSuccess();
}

class database_shapes : public PermWorld, public testing::WithParamInterface<int> {};

// The load with its check, a repair (copy A's checksum wrong, so A is
// rewritten from B and both read again), a two-copy save and the lists the
// front end reads, each within a small multiple of one parse for every shape
// at the bounds (40,000 attributes on one element once took minutes to save).
TEST_P(database_shapes, everyStepCostsASmallMultipleOfOneParseAtTheBounds)
{
    // database_bench measures the same steps against its own goal (the
    // repair, the dearest, reads and checks a copy three times, and writes
    // and checks one). A step quadratic in a list of these copies (200,000
    // elements, attributes or texts) costs thousands, so these goals leave
    // a loaded machine and a whole test suite beside it room without
    // letting one through.
    const struct {
        double load, repair, save, lists;
    } goals = {20, 100, 40, 10};
    const CopyShape c = shapesAtTheBounds().at(size_t(GetParam()));
    SCOPED_TRACE(c.shape);
    QByteArray copy = c.make();
    ASSERT_EQ(copyBoundsFault(copy), QString());
    // The better of two: the first pays for the pages its allocator takes.
    double parse = 0;
    for (int round = 0; round < 2; ++round) {
        // A copy that is not UTF-8 is given to the parser as Latin-1
        // characters, as the load gives it.
        const double once = timed([&copy] {
            EXPECT_TRUE(isUtf8(copy) ? QDomDocument().setContent(copy)
                                     : QDomDocument().setContent(QString::fromLatin1(copy)));
        });
        parse = round == 0 ? once : std::min(parse, once);
    }

    laySound(copyAPath, checksumAPath, copy);
    laySound(copyBPath, checksumBPath, copy);
    // Not held beside the documents the steps build.
    const int size = copy.size();
    copy = QByteArray();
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
    EXPECT_EQ(db.dbFileName, copyAPath);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(checksumsNameTheCopies());

    const double save = timed([&db] { EXPECT_TRUE(db.saveBothCopies("xmldata")); });
    const double lists = timed([&db] {
        connectionTypes(db.dbDocument);
        collectDeviceLists(db.dbDocument);
    });

    std::printf("%s: %d bytes, parse %.3f s; load %.2f, repair %.2f, save %.2f, lists %.2f x\n", c.shape,
                size, parse, load / parse, repair / parse, save / parse, lists / parse);
    EXPECT_LE(load, goals.load * parse);
    EXPECT_LE(repair, goals.repair * parse);
    EXPECT_LE(save, goals.save * parse);
    EXPECT_LE(lists, goals.lists * parse);
}

// One test a shape, each on its own clock.
INSTANTIATE_TEST_SUITE_P(Shapes, database_shapes, testing::Range(0, int(shapesAtTheBounds().size())));

} // namespace
