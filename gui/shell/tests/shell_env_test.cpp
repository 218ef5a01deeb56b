// Flash environment access against a partition file at the node that the
// partition table names, in a private mount namespace. zlib's crc32 is the
// oracle for every CRC.
#include "crc32.h"
#include "env.h"
#include "isolation.h"
#include "seccomp_arch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vosttest::readFile;
using vosttest::writeFile;

// Exercises the environment functions of env.h on ordinary files that stand in for the partition
// table, the flash and the journal. A typical test writes a block built by makeBlock(), calls
// env_set() or lookup(), and then compares the bytes left in the partition, the journal and the
// captured log lines. The tests together pin down the order of a write: the new block goes to the
// journal first, then the flash is erased and rewritten, and a later read repairs a cut write from
// the journal. Locking and failing writes are tested in forked children, which report through a
// pipe, a file or their exit status.
constexpr size_t Block256K = 0x40000;
// env_set() without a layout argument rewrites 256 KB. With ENV_LAYOUT_UPDATE_TOOL it writes 128
// KB, but also accepts a block whose CRC covers 1 MB.
constexpr size_t Block128K = 0x20000;
constexpr size_t Block1M = 0x100000;
// The number has to agree with the "nand-environment" line of Table below, as the module builds
// the device name from the table.
const char *const Partition = "/dev/mtd3";
const char *const Journal = "/mnt/perm/nand-environment.journal";
const char *const JournalTemporary = "/mnt/perm/nand-environment.journal.tmp";
const char *const Table = "dev:    size   erasesize  name\n"
                          "mtd0: 00100000 00020000 \"nand-boot\"\n"
                          "mtd3: 00100000 00020000 \"nand-environment\"\n";

uint32_t zlibCrc(const std::string &bytes, size_t from = 0)
{
    return static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + from), static_cast<uInt>(bytes.size() - from)));
}

// A block of `size` bytes holding `texts`, with its CRC by zlib.
std::string makeBlock(const std::vector<std::string> &texts, size_t size)
{
    // A block is four CRC bytes and a data area of size - 4 bytes, in which each text ends in a
    // NUL and zeros fill the rest. The texts have to leave room for at least one more NUL, since
    // the empty text marks the end.
    std::string area;
    for (const std::string &t : texts)
        area += t + '\0';
    area.resize(size - 4, '\0');
    uint32_t crc = zlibCrc(area);
    std::string block(4, '\0');
    // The CRC is stored lowest byte first: 0xCBF43926 becomes the bytes 26 39 F4 CB.
    for (int i = 0; i < 4; ++i)
        block[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    return block + area;
}

// Reverses the byte order of makeBlock() by starting at the highest byte. The cast to unsigned
// char is needed where char is signed: a byte such as 0xF4 would otherwise be widened to
// 0xFFFFFFF4 and overwrite the bytes already shifted in. The block must have at least four bytes.
uint32_t storedCrc(const std::string &block)
{
    uint32_t crc = 0;
    for (int i = 3; i >= 0; --i)
        crc = crc << 8 | static_cast<unsigned char>(block[static_cast<size_t>(i)]);
    return crc;
}

// The texts of a block's data area, up to the empty text.
std::vector<std::string> textsOf(const std::string &block)
{
    std::vector<std::string> texts;
    // Skips the CRC. Each text is expected to end in a NUL, as in the blocks of makeBlock().
    size_t at = 4;
    while (at < block.size() && block[at] != '\0') {
        size_t end = block.find('\0', at);
        texts.push_back(block.substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

struct LogLine {
    int priority;
    std::string text;
};
// Filled by captureLog() in the process that runs the test. A forked child works on its own copy,
// so its lines reach the parent only if it sends them.
std::vector<LogLine> logged;

void captureLog(int priority, const char *line)
{
    logged.push_back({priority, line});
}

bool wasLogged(int priority, const std::string &text)
{
    for (const LogLine &l : logged)
        if (l.priority == priority && l.text == text)
            return true;
    return false;
}

class shell_env : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with empty mounts, so neither the partition nor the journal of an
        // earlier test can be found by the next one.
        vosttest::mountTmpfs("/dev");
        vosttest::mountTmpfs("/run");
        vosttest::mountTmpfs("/mnt/perm");
        writeFile("/run/platform/proc/mtd", Table);
        logged.clear();
        env_set_log(captureLog);
    }
    void TearDown() override
    {
        // The environment that env_read() loads and the log function belong to the process, so
        // both are reset before the next test.
        env_free();
        env_set_log(nullptr);
    }

    std::string lookup(const char *name, size_t size = 256)
    {
        std::vector<char> value(size, '#');
        if (env_read() != 0 || env_get(name, value.data(), value.size()) != 0)
            return "<none>";
        return value.data();
    }
};

TEST(shell_crc32, MatchesZlib)
{
    std::mt19937 random(7);
    std::string big(Block1M, '\0');
    for (char &c : big)
        c = static_cast<char>(random());
    // The length 19 is given because the text contains a NUL: 10 characters, the NUL and 8 more.
    // Without it the string would end after "model=TX-1".
    for (const std::string &data : {std::string(), std::string("123456789"), std::string(1, '\xff'),
                                    std::string("model=TX-1\0serial=9", 19), big}) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
        EXPECT_EQ(vost::crc32(0, bytes, data.size()), zlibCrc(data)) << data.size() << " bytes";
        // Continued over two pieces, as zlib's may be.
        size_t half = data.size() / 2;
        // Nine bytes are split into 4 and 5. For the empty and the one-byte input the first piece
        // has no bytes, so the CRC passed in has to come back unchanged.
        EXPECT_EQ(vost::crc32(vost::crc32(0, bytes, half), bytes + half, data.size() - half), zlibCrc(data));
    }
    // The published check value of CRC-32, which ties the result to the standard independently of
    // zlib.
    EXPECT_EQ(vost::crc32(0, reinterpret_cast<const unsigned char *>("123456789"), 9), 0xCBF43926u);
    // A null buffer gives 0, the start value, whatever CRC and length are passed, as with zlib.
    EXPECT_EQ(vost::crc32(0x1234, nullptr, 10), 0u);
}

TEST_F(shell_env, PartitionIsFoundByItsExactNameAndTheLastLineWins)
{
    // The names that must not match are one character too long, one too short, or without quotes.
    // With two matching lines the later one counts, and its 11 also shows that a number of two
    // digits is read whole.
    struct Case {
        const char *table;
        int number;
    } cases[] = {
        {Table, 3},
        {"mtd0: 00100000 00020000 \"nand-boot\"\n", -1},
        {"mtd2: 00040000 00020000 \"nand-environment2\"\nmtd4: 00040000 00020000 \"nand-environmen\"\n", -1},
        {"mtd2: 00040000 00020000 \"nand-environment\"\nmtd11: 00040000 00020000 \"nand-environment\"\n", 11},
        {"mtd2: 00040000 00020000 nand-environment\n", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        writeFile("/run/platform/proc/mtd", c.table);
        EXPECT_EQ(mtd_find_environment_part_name(), c.number) << c.table;
    }
    writeFile("/run/platform/proc/mtd", "mtd1: 00040000 00020000 \"Environment\"\n");
    EXPECT_EQ(mtd_find_part("Environment"), 1);
    EXPECT_EQ(mtd_find_environment_part_name(), -1);
}

TEST_F(shell_env, GetMatchesWholeNamesOnly)
{
    // "modelx" stands before "model" and begins with it, so a comparison of only the first
    // characters would return "wrong1" for "model". "mod" begins three of the names but is none of
    // them.
    writeFile(Partition, makeBlock({"modelx=wrong1", "mode=wrong2", "model=TX-2041", "serial=000123"}, Block256K));
    struct Case {
        const char *name;
        const char *value;
    } cases[] = {
        {"model", "TX-2041"}, {"modelx", "wrong1"}, {"mode", "wrong2"},
        {"serial", "000123"}, {"mod", "<none>"},   {"ethaddr", "<none>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lookup(c.name), c.value) << c.name;
    EXPECT_TRUE(wasLogged(LOG_INFO, "env_get(model)-: model=TX-2041\n"));
    EXPECT_TRUE(wasLogged(LOG_ERR, "env_get(mod) -: NOT AVAILABLE.\n"));
}

TEST_F(shell_env, LongValueIsCutToTheDestination)
{
    std::string value(300, 'v');
    writeFile(Partition, makeBlock({"serial=" + value}, Block256K));
    // lookup() passes 256 bytes, so 255 characters and the closing NUL fit and the other 45 are
    // dropped.
    EXPECT_EQ(lookup("serial"), value.substr(0, 255));
}

TEST_F(shell_env, ReaderSeesVariablesBeyondTheFirstKilobytes)
{
    std::vector<std::string> texts = {"model=RX-1000"};
    // Ten texts of 96 bytes and thirty of 97, NULs included, make 3870 bytes. env_set() moves the
    // model behind them, to offset 4 + 3870 = 3874, well past the 2048 checked below.
    for (int i = 0; i < 40; ++i)
        texts.push_back("pad" + std::to_string(i) + "=" + std::string(90, 'p'));
    writeFile(Partition, makeBlock(texts, Block256K));
    ASSERT_EQ(env_set("model", "RX-2000"), 0);
    ASSERT_GT(readFile(Partition).find("model=RX-2000"), 2048u);
    EXPECT_EQ(lookup("model"), "RX-2000");
}

TEST_F(shell_env, ReadStopsAtErasedFlashAndAtTheEndOfThePartition)
{
    writeFile(Partition, std::string(4096, '\xff'));
    EXPECT_EQ(lookup("model"), "<none>");
    // A text that the partition cuts off before its end is not a text.
    writeFile(Partition, std::string(4, '\0') + "serial=1" + '\0' + "model=TX");
    // The partition has only 21 bytes here, far less than a block, and the text that ends within
    // it is still found.
    EXPECT_EQ(lookup("serial"), "1");
    EXPECT_EQ(lookup("model"), "<none>");
}

TEST_F(shell_env, NoPartitionMeansNothingFound)
{
    writeFile("/run/platform/proc/mtd", "mtd0: 00100000 00020000 \"nand-boot\"\n");
    // The device holds a sound block, so only the missing name in the table can make the calls
    // fail. The last check shows that env_set() did not write to it either.
    writeFile(Partition, makeBlock({"model=TX-1"}, Block256K));
    EXPECT_EQ(env_read(), -1);
    char value[16];
    EXPECT_EQ(env_get("model", value, sizeof value), -1);
    EXPECT_EQ(env_set("model", "TX-2"), -1);
    EXPECT_EQ(readFile(Partition), makeBlock({"model=TX-1"}, Block256K));
}

TEST_F(shell_env, SetMovesTheVariableToTheEndAndKeepsOthers)
{
    writeFile(Partition, makeBlock({"model=TX-1", "modelx=keep", "serial=42", "ethaddr=00:11:22:33:44:55"},
                                   Block256K) +
                             std::string(4096, 'T'));
    // env_set() prints these two messages itself and does not pass them to the log function, so
    // they have to be captured. Each capture has to be ended by its GetCaptured call before the
    // next one starts.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(env_set("model", "RX-9"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found env_variable in cur_data ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nenv_set() - Write wrote 0x40000 bytes \n");

    std::string after = readFile(Partition);
    ASSERT_EQ(after.size(), Block256K + 4096);
    EXPECT_EQ(after.substr(0, Block256K),
              makeBlock({"modelx=keep", "serial=42", "ethaddr=00:11:22:33:44:55", "model=RX-9"}, Block256K));
    EXPECT_EQ(after.substr(Block256K), std::string(4096, 'T')) << "only the block is rewritten";

    testing::internal::CaptureStdout();
    // "mode" is new, although "modelx" and "model" begin with it. Nothing is removed, so the
    // message about a found variable must not appear.
    ASSERT_EQ(env_set("mode", "new"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(textsOf(readFile(Partition)),
              (std::vector<std::string>{"modelx=keep", "serial=42", "ethaddr=00:11:22:33:44:55", "model=RX-9",
                                        "mode=new"}));
}

TEST_F(shell_env, SetLeavesABlockWithAWrongCrcUntouched)
{
    std::string block = makeBlock({"model=TX-1"}, Block256K);
    // Taken before the flip. The data stays as it is, so this is also the CRC that env_set()
    // computes, while the flip changes only the lowest bit of the stored one.
    uint32_t computed = storedCrc(block);
    block[0] ^= 0x01;
    writeFile(Partition, block);
    EXPECT_EQ(env_set("model", "RX-1"), -1);
    EXPECT_EQ(readFile(Partition), block);
    char expected[96];
    std::snprintf(expected, sizeof expected, "CRC in Flash (0x%x) doesn't match the computed one (0x%x)\n",
                  storedCrc(block), computed);
    EXPECT_TRUE(wasLogged(LOG_ERR, expected));
}

TEST_F(shell_env, SetRefusesWhatItCannotStoreWhole)
{
    std::string block = makeBlock({"model=TX-1"}, Block256K);
    // The limit applies to name, '=' and value together. A name with '=' has to be refused because
    // "a=b" with the value "x" would be stored as "a=b=x" and read back as the variable "a".
    struct Case {
        std::string name;
        std::string value;
        int result;
    } cases[] = {
        {"serial", std::string(92, 's'), 0},  // "serial=" and 92: 99 characters
        {"serial", std::string(93, 's'), -1}, // 100 characters
        {"", "x", -1},
        {"a=b", "x", -1},
    };
    for (const Case &c : cases) {
        writeFile(Partition, block);
        EXPECT_EQ(env_set(c.name.c_str(), c.value.c_str()), c.result) << c.name << "=" << c.value;
        if (c.result != 0)
            EXPECT_EQ(readFile(Partition), block);
        else
            EXPECT_EQ(textsOf(readFile(Partition)).back(), c.name + "=" + c.value);
    }
}

TEST_F(shell_env, SetRefusesAnEnvironmentThatWouldOverflowTheBlock)
{
    std::vector<std::string> texts;
    // The loop ends after 3025 texts with 262065 of the 262140 data bytes used. The 75 bytes left
    // cannot take "model=" with 90 characters and a NUL, which needs 97.
    for (size_t used = 0; used < Block256K - 4 - 150;)
        used += (texts.emplace_back("v" + std::to_string(texts.size()) + "=" + std::string(80, 'x'))).size() + 1;
    std::string block = makeBlock(texts, Block256K);
    writeFile(Partition, block);
    EXPECT_EQ(env_set("model", std::string(90, 'm').c_str()), -1);
    EXPECT_EQ(readFile(Partition), block);
}

TEST_F(shell_env, UpdateToolLayoutWritesA128KBlockAndAcceptsA1MBlock)
{
    writeFile(Partition, makeBlock({"model=TX-1"}, Block128K) + std::string(Block1M - Block128K, '\xff'));
    ASSERT_EQ(env_set("serial", "7", ENV_LAYOUT_UPDATE_TOOL), 0);
    std::string after = readFile(Partition);
    EXPECT_EQ(after.substr(0, Block128K), makeBlock({"model=TX-1", "serial=7"}, Block128K));

    // A 1 MB block: its CRC covers the whole 1 MB, so the 128 KB reading does not match.
    std::string large = makeBlock({"model=TX-1", "ethaddr=00:11:22:33:44:55"}, Block1M);
    writeFile(Partition, large);
    // The texts are taken from the 1 MB reading, but the block written back is a 128 KB one with a
    // CRC of its own. The other 896 KB keep their old bytes.
    ASSERT_EQ(env_set("serial", "8", ENV_LAYOUT_UPDATE_TOOL), 0);
    after = readFile(Partition);
    EXPECT_EQ(after.substr(0, Block128K), makeBlock({"model=TX-1", "ethaddr=00:11:22:33:44:55", "serial=8"}, Block128K));
    EXPECT_EQ(after.substr(Block128K), large.substr(Block128K)) << "only 128 KB are erased and written";

    // Neither reading matches.
    large[Block1M - 8] = 'T';
    writeFile(Partition, large);
    EXPECT_EQ(env_set("serial", "9", ENV_LAYOUT_UPDATE_TOOL), -1);
    EXPECT_EQ(readFile(Partition), large);
}

// A journal that a cut env_set left: the next reader writes a sound one back
// over a block with a bad CRC, drops it over a valid block, and reads as
// before when there is none or when it is damaged. A journal's temporary that
// a cut left is removed.
TEST_F(shell_env, ReaderPutsBackOnlyASoundJournalOverABadBlock)
{
    const std::string erased(Block256K, '\xff');
    const std::string before = makeBlock({"model=TX-1", "serial=1"}, Block128K) + erased.substr(Block128K);
    const std::string after = makeBlock({"model=TX-1", "serial=2"}, Block128K);
    // As much is put back as the journal holds: the first 128 KB are replaced and the rest of the
    // partition stays erased.
    const std::string restored = after + erased.substr(Block128K);
    std::string wrongCrc = after;
    // Offset 9 is the '=' of "model=TX-1". The data changes while the stored CRC stays, and the
    // journal keeps its full length.
    wrongCrc[9] = 'X';
    const std::string torn = after.substr(0, 1000) + erased.substr(1000);
    const std::string cutShort = after.substr(0, 1000);
    const std::string empty;
    const char *const Restored = "\nenv_read() - CRC of /dev/mtd3 is bad; restored the environment kept in "
                                 "/mnt/perm/nand-environment.journal \n";
    const char *const Damaged = "\nenv_read() - /mnt/perm/nand-environment.journal is damaged; ignored \n";
    // Each case gives the state before the read and what must be left after it. A journal that was
    // put back or is no longer needed disappears; a damaged one is reported and stays.
    struct Case {
        const char *what;
        std::string partition;
        const std::string *journal; // none when null
        bool temporaryLeft;
        std::string expected;
        bool journalStays;
        const char *serial;
        const char *line; // logged at priority 3, or null
    } cases[] = {
        {"erased block, sound journal", erased, &after, false, restored, false, "2", Restored},
        {"block cut mid-write, sound journal", torn, &after, false, restored, false, "2", Restored},
        {"erased block, no journal", erased, nullptr, false, erased, false, "<none>", nullptr},
        {"erased block, journal with a wrong CRC", erased, &wrongCrc, false, erased, true, "<none>", Damaged},
        {"erased block, journal cut short", erased, &cutShort, false, erased, true, "<none>", Damaged},
        {"erased block, empty journal", erased, &empty, false, erased, true, "<none>", Damaged},
        {"valid block, sound journal", before, &after, false, before, false, "1", nullptr},
        {"erased block, sound journal and a temporary", erased, &after, true, restored, false, "2", Restored},
        {"valid block, a temporary only", before, nullptr, true, before, false, "1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        writeFile(Partition, c.partition);
        // The damaged journal of an earlier case is still there and would otherwise be used in a
        // case that has none.
        std::filesystem::remove(Journal);
        if (c.journal)
            writeFile(Journal, *c.journal);
        if (c.temporaryLeft)
            writeFile(JournalTemporary, cutShort);

        // This lookup does the repair through env_read(), so the checks of the files have to come
        // after it.
        EXPECT_EQ(lookup("serial"), c.serial);
        EXPECT_EQ(readFile(Partition), c.expected);
        EXPECT_EQ(std::filesystem::exists(Journal), c.journalStays);
        EXPECT_FALSE(std::filesystem::exists(JournalTemporary));
        if (c.line) {
            EXPECT_TRUE(wasLogged(LOG_ERR, c.line));
        }
        // Besides the lines of env_get() only the expected one may appear, so an additional
        // message fails the case too.
        for (const LogLine &l : logged)
            EXPECT_TRUE(l.text.rfind("env_get(", 0) == 0 || (c.line && l.text == c.line)) << l.text;
    }
}

// A reader in a process of its own, as the discovery daemon and the front end
// are. It closes its copies of `parentOnly`, starts reading when `go` reaches
// its end (or at once without one) and reports env_read's result, the model
// or "<none>", and the lines it logged other than env_get's.
struct Reader {
    // The values of -1 remain when the pipe or the fork failed. For a started reader,
    // readerReport() closes the descriptor and reaps the process, so it is called once for each.
    pid_t pid = -1;
    int report = -1;
};

Reader startReader(int go = -1, std::vector<int> parentOnly = {})
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // The child inherits copies of these descriptors. A pipe reaches its end only when all its
        // write ends are closed, and an flock lasts until the last copy of its descriptor is
        // closed. A copy kept here would leave the reader waiting on itself.
        for (int fd : parentOnly)
            close(fd);
        char byte;
        while (go >= 0 && read(go, &byte, 1) < 0 && errno == EINTR) {
        }
        // The fork copied the lines that the parent had logged, and they must not appear in the
        // report.
        logged.clear();
        char model[64] = "<none>";
        int result = env_read();
        if (result == 0 && env_get("model", model, sizeof model) != 0)
            std::strcpy(model, "<none>");
        std::string text = std::to_string(result) + " " + model + "\n";
        for (const LogLine &l : logged)
            if (l.text.rfind("env_get(", 0) != 0)
                text += l.text;
        bool sent = write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit() leaves without running the exit handlers or flushing the stdio buffers that were
        // copied from the test process.
        _exit(sent ? 0 : 1);
    }
    // With this write end open in the parent, readerReport() would never see the end of the pipe.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return {};
    }
    return {pid, report[0]};
}

// True when the reader has reported (or ended) within `seconds`.
bool readerEnds(const Reader &reader, int seconds)
{
    // poll() also returns when the other end is closed, so a reader that died without a report
    // counts as ended. Nothing is read, and the report stays in the pipe for readerReport().
    pollfd ready = {reader.report, POLLIN, 0};
    return poll(&ready, 1, seconds * 1000) > 0;
}

// The reader's report, or "<still reading>" (and it is ended) when it has not
// ended within `seconds`.
std::string readerReport(Reader &reader, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    for (;;) {
        // Computed again on each pass, so that interrupted calls and partial reports do not extend
        // the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready = {reader.report, POLLIN, 0};
        int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            text = "<still reading>";
            // The process has to be ended first, or the waitpid() below would wait for a reader
            // that hangs.
            kill(reader.pid, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t n = read(reader.report, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(reader.report);
    waitpid(reader.pid, nullptr, 0);
    return text;
}

// The discovery daemon and the front end read the environment together at a
// unit's start; after a write cut past its erase, the one that does not put
// the journal back must wait for the other and read the restored block.
// SHELL_ENV_ROUNDS sets the number of rounds (20).
TEST_F(shell_env, TwoReadersAtAStartAfterACutWriteBothFindTheModel)
{
    const char *setting = std::getenv("SHELL_ENV_ROUNDS");
    const int rounds = setting ? std::atoi(setting) : 20;
    const std::string block = makeBlock({"serial=7", "model=RX-1"}, Block256K);
    const std::string Found = "0 RX-1\n";
    const std::string Restored = "\nenv_read() - CRC of /dev/mtd3 is bad; restored the environment kept in "
                                 "/mnt/perm/nand-environment.journal \n";
    int lost = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeFile(Partition, std::string(Block256K, '\xff'));
        writeFile(Journal, block);
        // Serves as a starting gate. Both children block on the read end until the parent closes
        // the last write end, and then begin at nearly the same time.
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        Reader readers[2] = {startReader(go[0], {go[1]}), startReader(go[0], {go[1]})};
        close(go[0]);
        close(go[1]);
        std::string reports[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_GT(readers[i].pid, 0);
            reports[i] = readerReport(readers[i], 30);
        }
        // Adds 1 for a round in which either report does not begin with the model. Only the
        // beginning is compared, as the reader that put the block back adds its log line.
        lost += reports[0].rfind(Found, 0) != 0 || reports[1].rfind(Found, 0) != 0;
        // One of them puts the block back, and says so.
        EXPECT_TRUE((reports[0] == Found + Restored && reports[1] == Found) ||
                    (reports[0] == Found && reports[1] == Found + Restored))
            << reports[0] << "--\n" << reports[1];
        EXPECT_EQ(readFile(Partition), block);
        EXPECT_FALSE(std::filesystem::exists(Journal));
    }
    EXPECT_EQ(lost, 0) << "rounds in which a reader found no model, of " << rounds;
}

// A writer between its erase and its write holds the partition: a reader
// waits for it and reads the block it wrote; one that waited 10 s gives up
// and says so.
TEST_F(shell_env, ReaderWaitsForAWriterAndSaysSoWhenItGivesUp)
{
    const std::string block = makeBlock({"model=RX-2"}, Block256K);
    writeFile(Partition, std::string(Block256K, '\xff'));
    writeFile(Journal, block);
    // A read-only descriptor is enough for flock(). The lock belongs to this open file, so the
    // readers, which open the partition themselves, are held off by it.
    int writer = open(Partition, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    auto started = std::chrono::steady_clock::now();
    Reader patient = startReader(-1, {writer});
    ASSERT_GT(patient.pid, 0);
    EXPECT_FALSE(readerEnds(patient, 1)) << "read while the writer held the partition";
    // errno 0xb is EAGAIN, which flock() gives when it is asked not to block and the lock is
    // taken. Nothing was restored although a sound journal was there, because the reader never got
    // the partition.
    EXPECT_EQ(readerReport(patient, 30), "-1 <none>\n\nenv_read() - /dev/mtd3 is held by another writer. "
                                         "errno = 0xb \n");
    EXPECT_TRUE(std::chrono::steady_clock::now() - started >= std::chrono::seconds(10)) << "gave up early";

    Reader waiting = startReader(-1, {writer});
    ASSERT_GT(waiting.pid, 0);
    EXPECT_FALSE(readerEnds(waiting, 1)) << "read while the writer held the partition";
    // The block is completed and the journal removed while the lock is still held, as a writer
    // would do it. The close then lets the reader in, which finds a valid block and has nothing to
    // report.
    writeFile(Partition, block);
    std::filesystem::remove(Journal);
    close(writer);
    EXPECT_EQ(readerReport(waiting, 30), "0 RX-2\n");
}

// bootvar_set runs one after another while a reader reads the block: every
// read finds the model, the old one or the new, never the erased block.
TEST_F(shell_env, ReadsWhileTheBlockIsRewrittenAlwaysFindTheModel)
{
    writeFile(Partition, makeBlock({"model=RX-1"}, Block128K));
    pid_t writer = fork();
    if (writer == 0) {
        // Keeps the messages of env_set() out of the test's output. Mode "w" creates the file if
        // the test's own /dev has none.
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
            _exit(100);
        int failed = 0;
        for (int i = 0; i < 100; ++i) {
            failed += env_set("model", i % 2 ? "RX-1" : "RX-2", ENV_LAYOUT_UPDATE_TOOL) != 0;
            // The next tool's start.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The number of failed writes is at most 100 and so fits into an exit status.
        _exit(failed);
    }
    ASSERT_GT(writer, 0);
    int reads = 0;
    int lost = 0;
    int status = -1;
    bool writing = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // waitpid() with WNOHANG returns 0 while the writer runs. The result is kept in writing, so
    // after the loop it tells a finished writer from one that ran into the deadline and has to be
    // killed.
    while ((writing = waitpid(writer, &status, WNOHANG) == 0) && std::chrono::steady_clock::now() < deadline) {
        char model[16] = "";
        // A read that reports failure is not counted at all; lost counts only reads that succeeded
        // and then gave no model or a wrong one.
        if (env_read() != 0)
            continue;
        ++reads;
        bool found = env_get("model", model, sizeof model) == 0;
        lost += !found || (std::strcmp(model, "RX-1") != 0 && std::strcmp(model, "RX-2") != 0);
    }
    if (writing) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    EXPECT_EQ(lost, 0) << "reads that found no model, of " << reads;
    // Has to come before the exit status is looked at, since a killed writer has none.
    ASSERT_FALSE(writing) << "the writer did not finish";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "writes that failed";
}

TEST_F(shell_env, SetPutsBackAJournalOverABadBlockBeforeItSets)
{
    writeFile(Partition, std::string(Block128K, '\xff'));
    writeFile(Journal, makeBlock({"model=TX-1", "serial=2"}, Block128K));
    // The flash holds no texts, so model=TX-1 in the result can come only from the journal.
    // serial=2 is restored with it and then replaced by 3.
    ASSERT_EQ(env_set("serial", "3", ENV_LAYOUT_UPDATE_TOOL), 0);
    EXPECT_EQ(readFile(Partition), makeBlock({"model=TX-1", "serial=3"}, Block128K));
    EXPECT_TRUE(wasLogged(LOG_ERR, "\nenv_set() - CRC of /dev/mtd3 is bad; restored the environment kept in "
                                   "/mnt/perm/nand-environment.journal \n"));
    EXPECT_FALSE(std::filesystem::exists(Journal));
}

TEST_F(shell_env, SetWritesNothingWhenItCannotKeepTheNewBlock)
{
    const std::string block = makeBlock({"model=TX-1"}, Block256K);
    writeFile(Partition, block);
    // Only the journal's file system becomes read-only; the partition could still be written. That
    // it stays unchanged shows that env_set() stops before the erase. The 0x1e in the message is
    // EROFS.
    ASSERT_EQ(mount(nullptr, "/mnt/perm", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(env_set("model", "RX-1"), -1);
    EXPECT_EQ(readFile(Partition), block);
    EXPECT_TRUE(wasLogged(LOG_ERR, "\nenv_set() - cannot keep the new environment in "
                                   "/mnt/perm/nand-environment.journal, nothing written. errno = 0x1e \n"));
}

void logToStderr(int priority, const char *line)
{
    // Flushed at once because the child ends through _exit(), which does not write out stdio
    // buffers.
    std::fprintf(stderr, "<%d>%s", priority, line);
    std::fflush(stderr);
}

// In a child: every write(2) of a whole 256 KB block fails, so the erase
// (which fills the stand-in file with pwrite) lands and each rewrite fails.
int setWithBlockWritesFailing(const std::string &output)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(output.c_str(), "w", stderr) || !std::freopen((output + ".out").c_str(), "w", stdout))
            _exit(100);
        env_set_log(logToStderr);
        // System call numbers depend on the architecture, so a call from another one is allowed
        // unseen. For write() the third argument, the byte count, is compared with 0x40000: a
        // match returns EIO, and any other count jumps to the last line and passes. A log line is
        // much shorter and therefore still gets out.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, vosttest::SeccompAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Block256K, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // An unprivileged process may install a filter only after giving up new privileges.
        // Neither step can be undone, which is why this runs in a child.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(101);
        int result = env_set("model", "RX-1");
        std::fflush(stdout);
        // 0 means that env_set() failed as intended and 1 that it returned something else; 100 and
        // 101 mean that the preparation failed.
        _exit(result == -1 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(shell_env, FailureAfterTheEraseIsRetriedOnceAndTheNextReadPutsTheBlockBack)
{
    if (vosttest::SeccompAuditArch == 0)
        GTEST_SKIP() << "no seccomp architecture for this build";
    writeFile(Partition, makeBlock({"model=TX-1"}, Block256K));
    vosttest::TempDir dir;
    int status = setWithBlockWritesFailing(dir / "stderr");
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "env_set must fail";

    std::string report = readFile(dir / "stderr");
    // 0xffffffff is the -1 of write() printed in hex. It appears twice because the whole step is
    // tried exactly two times.
    EXPECT_EQ(report,
              "<3>\nenv_set() - Write Failed - result = 0xffffffff\n"
              "<3>\nenv_set() - /dev/mtd3 is erased but not rewritten; retrying once \n"
              "<3>\nenv_set() - Write Failed - result = 0xffffffff\n"
              "<3>\nenv_set() - /dev/mtd3 is left erased; /mnt/perm/nand-environment.journal keeps the "
              "environment for the next start \n");
    EXPECT_EQ(readFile(Partition), std::string(Block256K, '\xff'));

    // The parent has no filter, so its read can write the block. It finds RX-1 and not TX-1: the
    // journal holds the new environment, so a set that returned -1 after the erase still takes
    // effect at the next read.
    EXPECT_EQ(lookup("model"), "RX-1");
    EXPECT_EQ(readFile(Partition), makeBlock({"model=RX-1"}, Block256K));
    EXPECT_TRUE(wasLogged(LOG_ERR, "\nenv_read() - CRC of /dev/mtd3 is bad; restored the environment kept in "
                                   "/mnt/perm/nand-environment.journal \n"));
    EXPECT_FALSE(std::filesystem::exists(Journal));
}

} // namespace
