// Unit identity tables, MAC comparison, environment parsing, result codes and
// the per-thread and process-wide records: everything that needs no unit.
#include "mac_address.h"
#include "part_numbers.h"
#include "remote_progress.h"
#include "result_codes.h"
#include "ssh_command.h"
#include "unit_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Feeds tables of inputs and expected outputs through the plain lookup and parsing functions, then
// checks the records that several threads use. The table loops use EXPECT, so a failing row does
// not keep the later rows from running. The two thread tests cover opposite rules: command status
// and exit code belong to the thread that set them, while progress step, texts and job name
// written by a worker are read from another thread.
struct PartNumberCase {
    const char *key;
    const char *modelName;
    const char *deviceType;
};

TEST(unitcontrol_PartNumbers, EveryRowAndTheKeysUnitsPrint)
{
    // A line feed is dropped wherever it stands, so "740-0\n11" reads as 740-011. Up to four
    // characters behind the seven of the key are ignored, a fifth makes the key unknown. A key
    // without a row gives the text "null", not an empty string, so callers cannot test for failure
    // with isEmpty().
    const PartNumberCase cases[] = {
        {"740-010", "QEX1000-R", "RX_Fennic_TW"},  {"740-011", "QEX1000-T", "TX_Fennic_TW"},
        {"740-012", "QEX1002-R", "RX_Kestal_TW"},  {"740-013", "QEX1000-R", "RX_Kestal_TW"},
        {"740-014", "QEX1002-T", "TX_Kestal_TW"},  {"740-015", "QEX1000-T", "TX_Kestal_TW"},
        {"740-020", "PMA2100", "RX_Fennic_VO"},    {"740-021", "PMS2100", "TX_Fennic_VO"},
        {"740-022", "KNR2200", "RX_Kestal_VO"},    {"740-023", "KNR2100", "RX_Kestal_VO"},
        {"740-024", "KNT2200", "TX_Kestal_VO"},    {"740-025", "KNT2100", "TX_Kestal_VO"},
        {"740-030", "QEX1032-R", "RX_Manager_TW"}, {"740-031", "PMA-MANAGER", "RX_Manager_VO"},
        // As a command prints it, and with a four-character suffix.
        {"740-012\n", "QEX1002-R", "RX_Kestal_TW"}, {"740-012ABCD", "QEX1002-R", "RX_Kestal_TW"},
        {"740-012ABCD\n", "QEX1002-R", "RX_Kestal_TW"}, {"740-0\n11", "QEX1000-T", "TX_Fennic_TW"},
        // Unknown, cut short, differently cased, or with a longer suffix.
        {"740-099", "null", "null"}, {"", "null", "null"}, {"740-01", "null", "null"},
        {"740-012ABCDE", "null", "null"}, {"740-0120", "QEX1002-R", "RX_Kestal_TW"},
        {" 740-012", "null", "null"}, {"740-012 ", "QEX1002-R", "RX_Kestal_TW"},
    };
    for (const PartNumberCase &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(lookupSPN(QString::fromLatin1(c.key)), QLatin1String(c.modelName));
        EXPECT_EQ(lookupDeviceType(QString::fromLatin1(c.key)), QLatin1String(c.deviceType));
    }
}

TEST(unitcontrol_MacAddress, SameOctetsWhateverThePaddingOrCase)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    // Octets are compared one by one: "01:23" and "12:3" both shrink to 123 without separators,
    // yet they differ. A text that is not six octets of one or two hex digits equals nothing, not
    // even the same text, so two empty addresses do not match.
    const Case cases[] = {
        {"00:1A:0B:00:00:01", "0:1a:b:0:0:1", true},
        {"00:1A:0B:00:00:01", "00:1a:0b:00:00:01", true},
        {"00:1A:0B:00:00:01", "0:1a:b:0:0:2", false},
        // Removing separators and leading zeros would make these equal.
        {"01:23:04:05:06:07", "12:3:4:5:6:7", false},
        {"0a:00:00:00:00:01", "0:a0:0:0:0:1", false},
        {"00:1A:0B:00:00:01", "", false},
        {"", "", false},
        {"00:1A:0B:00:00", "0:1a:b:0:0", false},
        {"00:1A:0B:00:00:01:02", "0:1a:b:0:0:1:2", false},
        {"00:1A:0B:00:00:1G", "0:1a:b:0:0:1g", false},
        {"00:1A:0B:00:00:100", "0:1a:b:0:0:100", false},
        {"00:1A:0B::00:01", "0:1a:b::0:1", false},
        {"0:1a:b:0:0:1\n", "00:1A:0B:00:00:01", true},
    };
    for (const Case &c : cases) {
        // The std::string makes the + a concatenation, since two char pointers cannot be added.
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sameMacAddress(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.same);
    }
}

TEST(unitcontrol_MtdNumber, PartitionThatNamesTheEnvironment)
{
    struct Case {
        const char *lines;
        int number;
    };
    // Partition 0 is a valid answer, so callers compare with MTD_NOT_LISTED instead of testing for
    // zero. The word alone is not enough: grep's own message contains it but has no "mtd" number
    // in front, and an eight-digit number is refused.
    const Case cases[] = {
        {"mtd3: 00020000 00010000 \"environment\"\n", 3},
        {"mtd10: 00020000 00010000 \"Environment\"\n", 10},
        {"mtd0: 00020000 00010000 \"environment\"\n", 0},
        {"mtd2: 00020000 00010000 \"environment\"\nmtd5: 00020000 00010000 \"environment2\"\n", 2},
        {"", MTD_NOT_LISTED},
        {"mtd3: 00020000 00010000 \"kernel\"\n", MTD_NOT_LISTED},
        {"grep: (standard input): binary file matches environment\n", MTD_NOT_LISTED},
        {"mtd: 00020000 00010000 \"environment\"\n", MTD_NOT_LISTED},
        {"mtd12345678: 0 0 \"environment\"\n", MTD_NOT_LISTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(environmentPartitionNumber(c.lines), c.number);
    }
}

QString valueIn(const std::string &output)
{
    // Passes the length along because an environment block can hold zero bytes ahead of the key,
    // where a C string would end.
    return environmentValue(output.data(), output.size(), "model=");
}

TEST(unitcontrol_EnvironmentValue, TextAfterTheFirstKeyUpTo64Characters)
{
    // Neither a line feed nor a blank ends the value, so a caller gets "740-012\n" with its line
    // feed.
    EXPECT_EQ(valueIn("model=740-012\n"), QLatin1String("740-012\n"));
    EXPECT_EQ(valueIn("x=1 model=740-012 model=740-099"), QLatin1String("740-012 model=740-099"));
    EXPECT_EQ(valueIn("serial=123\n"), QString());
    EXPECT_EQ(valueIn(""), QString());
    EXPECT_EQ(valueIn("model=" + std::string(100, '7')).size(), 64);
    // An environment block: a checksum that may hold zero bytes, then
    // zero-separated variables.
    const char block[] = "\x12\0\x34\0model=740-013\0serial=S1";
    // sizeof counts the inner zeros and the terminating one, so the whole block is searched; the
    // value ends at the zero behind 740-013.
    EXPECT_EQ(valueIn(std::string(block, sizeof block)), QLatin1String("740-013"));
    // The key fills all six bytes, which leaves nothing to read behind it.
    EXPECT_EQ(valueIn(std::string("model=", 6)), QString());
}

TEST(unitcontrol_ResultCodes, KeepTheNumbersTheDialogsShow)
{
    // The numbers have gaps, for example from 6 to 9 and from 20 to 27, so counting enumerators
    // would not produce them; a renumbered code fails its row.
    const std::pair<RemoteResult, int> codes[] = {
        {REMOTE_OK, 0},                   {REMOTE_REPLY_EMPTY, 1},         {REMOTE_SSH_INIT_FAILED, 2},
        {REMOTE_NO_SOCKET, 3},            {REMOTE_NO_SESSION, 4},          {REMOTE_CONNECT_FAILED, 5},
        {REMOTE_NOT_TRANSMITTER, 6},      {REMOTE_TRANSFER_FAILED, 9},     {REMOTE_FILE_MISSING, 14},
        {REMOTE_INFO_EMPTY, 19},          {REMOTE_NOT_APPLICABLE, 20},     {REMOTE_PERMISSION_REFUSED, 27},
        {REMOTE_HANDSHAKE_FAILED, 28},    {REMOTE_NOT_TX_OR_RX, 29},       {REMOTE_COMMAND_FAILED, 30},
        {REMOTE_NO_CHANNEL, 31},
    };
    for (const auto &code : codes)
        EXPECT_EQ(static_cast<int>(code.first), code.second);
}

TEST(unitcontrol_CommandRecord, EachThreadSeesItsOwnLastCommand)
{
    SSHSetCommandStatus(COMMAND_STATUS_EXITED);
    SSHSetExitCode(7);
    // Starting at -1 keeps a thread that stored nothing from passing, as 0 is the expected code.
    int otherStatus = -1;
    int otherCode = -1;
    // Reads before it writes: the reads show the new thread's initial record, and the writes would
    // replace the 7 with 0 if both threads shared one record.
    std::thread other([&] {
        otherStatus = SSHGetCommandStatus();
        otherCode = SSHGetExitCode();
        SSHSetCommandStatus(COMMAND_STATUS_SIGNALLED);
        SSHSetExitCode(0);
    });
    // After join the captured variables can be read without a lock.
    other.join();
    EXPECT_EQ(otherStatus, COMMAND_STATUS_NONE);
    EXPECT_EQ(otherCode, 0);
    EXPECT_EQ(SSHGetCommandStatus(), COMMAND_STATUS_EXITED);
    EXPECT_EQ(SSHGetExitCode(), 7);
}

TEST(unitcontrol_RemoteProgress, ReadersSeeWholeWordsWhileAWorkerWrites)
{
    const QString first = QStringLiteral("Restoring unit to factory defaults.");
    const QString second = QStringLiteral("Rebooting.");
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; i < 20000; ++i) {
            setRemoteProgressStep(i);
            setRemoteProgressText(i % 2 ? first : second);
            setRemoteStatusText(i % 2 ? second : first);
            setRemoteJobName(i % 2 ? QStringLiteral("restoreUnit") : QStringLiteral("pushDB"));
        }
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        QString text = remoteProgressText();
        QString name = remoteJobName();
        // Empty is accepted because the reader may come before the worker's first write.
        if (!text.isEmpty() && text != first && text != second)
            ++torn;
        if (!name.isEmpty() && name != QLatin1String("restoreUnit") && name != QLatin1String("pushDB"))
            ++torn;
        EXPECT_GE(remoteProgressStep(), 0);
    }
    worker.join();
    EXPECT_EQ(torn, 0);
    // The last round is i = 19999, which is odd, so the first choice of each ?: is what remains.
    EXPECT_EQ(remoteProgressStep(), 19999);
    EXPECT_EQ(remoteProgressText(), first);
    EXPECT_EQ(remoteStatusText(), second);
    EXPECT_EQ(remoteJobName(), QLatin1String("restoreUnit"));
}

} // namespace
