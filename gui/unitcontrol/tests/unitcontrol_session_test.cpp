// Sessions, commands and copies against the OpenSSH servers of simulated
// units; runs inside the simulated manager unit (in_manager_main.cpp).
#include "result_codes.h"
#include "sim_units.h"
#include "ssh_scp.h"

#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>

using uctest::Session;

namespace {

// Looks at all `length` bytes instead of stopping at the first zero, so text left behind a
// terminator is found too, which a string comparison would miss.
bool allZero(const char *buffer, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] != '\0')
            return false;
    }
    return true;
}

// False for whatever reason stat fails, not just for a missing file; symbolic links are followed.
bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The same seed gives the same bytes on every run, so a failed comparison can be repeated. The
// cast keeps the low eight bits of each generated number.
std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// What the remote command printed, up to the buffer's terminating zero.
std::string text(const Session &session)
{
    // The text is copied into a string of its own, so it stays usable after the session has ended;
    // the login test relies on that.
    return session.output();
}

TEST(unitcontrol_Exec, ReportsExitStatusSignalAndOutput)
{
    struct Case {
        const char *command;
        const char *output;
        int status;
        int exitCode;
    };
    // `$$` is the remote shell's own process number, so the third command kills the shell that
    // runs it. A killed command has no exit code and reports 0, the same as success; only the
    // status tells the two apart.
    const Case cases[] = {
        {"echo hello", "hello\n", COMMAND_STATUS_EXITED, 0},
        {"echo out; exit 1", "out\n", COMMAND_STATUS_EXITED, 1},
        {"printf partial; kill -KILL $$", "partial", COMMAND_STATUS_SIGNALLED, 0},
        {"exit 42", "", COMMAND_STATUS_EXITED, 42},
    };
    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // 99 is a code none of the cases expects, so a value left over from before cannot pass for
        // a fresh one. This matters most for the killed command, where exec itself has to bring
        // the code back to 0.
        SSHSetExitCode(99);
        // REMOTE_OK means that the command was run and its end was seen. A command that exits with
        // 1 or 42 still gives REMOTE_OK, so callers must look at the status and exit code as well.
        ASSERT_EQ(unit.exec(c.command), REMOTE_OK);
        EXPECT_EQ(text(unit), c.output);
        EXPECT_EQ(SSHGetCommandStatus(), c.status);
        EXPECT_EQ(SSHGetExitCode(), c.exitCode);
    }
    // A command that prints nothing leaves the whole buffer zero, even after
    // one that filled it.
    ASSERT_EQ(unit.exec("head -c 20000 /dev/zero | tr '\\0' y"), REMOTE_OK);
    ASSERT_EQ(unit.exec("true"), REMOTE_OK);
    EXPECT_TRUE(allZero(unit.output(), SSH_OUTPUT_BUFFER_SIZE));
}

TEST(unitcontrol_Exec, OutputLongerThanTheBufferKeepsItsFirstBytesInOrder)
{
    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    // About 590 kB: many reads, most of them past the buffer's end.
    ASSERT_EQ(unit.exec("seq 1 100000"), REMOTE_OK);
    std::string expected;
    // Rebuilds what seq prints, one number and newline at a time, until there is at least a
    // buffer's worth. The last number may overshoot, so the resize below cuts the text to one byte
    // less than the buffer, leaving room for the terminating zero.
    for (int i = 1; expected.size() < SSH_OUTPUT_BUFFER_SIZE; ++i)
        expected += std::to_string(i) + "\n";
    expected.resize(SSH_OUTPUT_BUFFER_SIZE - 1);
    // The explicit length makes the comparison cover every byte before the terminator; a stray
    // zero in the middle would show up as a difference instead of ending the string early.
    EXPECT_EQ(std::string(unit.output(), SSH_OUTPUT_BUFFER_SIZE - 1), expected);
    EXPECT_EQ(unit.output()[SSH_OUTPUT_BUFFER_SIZE - 1], '\0');
    EXPECT_EQ(SSHGetCommandStatus(), COMMAND_STATUS_EXITED);
    // seq can only exit with 0 if all its output was taken, so the bytes that do not fit must
    // still be read and dropped.
    EXPECT_EQ(SSHGetExitCode(), 0);
}

TEST(unitcontrol_Exec, TalkativeErrorOutputDoesNotStallTheCommand)
{
    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    // Far more than the channel's window on standard error, then a result.
    ASSERT_EQ(unit.exec("head -c 8000000 /dev/zero >&2; echo done"), REMOTE_OK);
    // The exact match also shows that standard error stays out of the buffer: its zero bytes in
    // front of the result would make this text empty.
    EXPECT_EQ(text(unit), "done\n");
    EXPECT_EQ(SSHGetCommandStatus(), COMMAND_STATUS_EXITED);
}

// Stalls are bounded step by step; a command that keeps printing, or that
// runs longer than its caller allows, is bounded as a whole: it answers the
// time-out code and no longer runs on the unit.
TEST(unitcontrol_Exec, ACommandThatOutrunsItsBoundIsEndedOnTheUnit)
{
    struct Case {
        const char *what;
        const char *command;
        const char *startsWith;
    };
    // Each command first writes its process number to a file for the check further down. `exec`
    // keeps that number, so it then belongs to `yes` or `sleep` itself and not to a shell that has
    // already gone.
    const Case cases[] = {
        {"endless output", "echo $$ >/tmp/outrun.pid; exec yes", "y\ny\n"},
        {"a line every second", "echo $$ >/tmp/outrun.pid; while :; do echo tick; sleep 1; done", "tick\n"},
        {"silence", "echo $$ >/tmp/outrun.pid; echo started; exec sleep 600", "started\n"},
    };
    const std::chrono::seconds limit{3};
    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char output[SSH_OUTPUT_BUFFER_SIZE];
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SSHExecCommandWithin(unit.session(), unit.sock(), c.command, output, limit),
                  REMOTE_COMMAND_FAILED);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The lower bound shows that the command got its full three seconds; the upper one leaves
        // twelve more for ending it on the unit.
        EXPECT_GE(seconds, 3.0);
        EXPECT_LT(seconds, 15.0);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // "starts with" test.
        EXPECT_EQ(std::string(output).rfind(c.startsWith, 0), 0u) << "the output so far is kept";
        EXPECT_EQ(output[SSH_OUTPUT_BUFFER_SIZE - 1], '\0');
        // The same session goes on; the command's process is gone (reaped).
        ASSERT_EQ(unit.exec("for i in $(seq 20); do kill -0 $(cat /tmp/outrun.pid) 2>/dev/null || exit 0;"
                            " sleep 0.25; done; exit 1"),
                  REMOTE_OK);
        EXPECT_EQ(SSHGetExitCode(), 0) << "the command still runs on the unit";
    }
}

TEST(unitcontrol_Scp, SeveralMegabytesBothWaysArriveByteForByte)
{
    vosttest::TempDir dir;
    // 6 MiB plus 12345 bytes is 6303801, not a multiple of any usual block size, so the last block
    // is a partial one.
    const std::string original = randomBytes(6 * 1024 * 1024 + 12345, 8);
    vosttest::writeFile(dir / "up.bin", original);
    ASSERT_EQ(::chmod((dir / "up.bin").c_str(), 0640), 0);

    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    ASSERT_EQ(SSHSCPSend(unit.session(), unit.sock(), (dir / "up.bin").c_str(), "/tmp/scp-both-ways.bin"), REMOTE_OK);
    ASSERT_EQ(unit.exec("stat -c '%s %a' /tmp/scp-both-ways.bin"), REMOTE_OK);
    EXPECT_EQ(text(unit), std::to_string(original.size()) + " 640\n");

    ASSERT_EQ(SSHSCPGet(unit.session(), unit.sock(), "/tmp/scp-both-ways.bin", (dir / "down.bin").c_str()),
              REMOTE_OK);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(vosttest::readFile(dir / "down.bin") == original);

    // Empty files travel too, and a fetched file replaces an older one.
    vosttest::writeFile(dir / "empty", "");
    ASSERT_EQ(SSHSCPSend(unit.session(), unit.sock(), (dir / "empty").c_str(), "/tmp/scp-empty"), REMOTE_OK);
    // down.bin still holds the six megabytes fetched above, so reading it back empty proves that
    // the old contents were replaced.
    ASSERT_EQ(SSHSCPGet(unit.session(), unit.sock(), "/tmp/scp-empty", (dir / "down.bin").c_str()), REMOTE_OK);
    EXPECT_EQ(vosttest::readFile(dir / "down.bin"), "");
    // Counts leftover names containing "part" on the unit. grep prints 0 but exits with 1 when
    // nothing matches, which `|| true` hides.
    ASSERT_EQ(unit.exec("ls /tmp | grep -c part || true"), REMOTE_OK);
    EXPECT_EQ(text(unit), "0\n");
}

TEST(unitcontrol_Scp, MissingFilesAndRefusedDestinations)
{
    vosttest::TempDir dir;
    vosttest::writeFile(dir / "present", "data\n");
    vosttest::writeFile(dir / "kept", "old contents\n");
    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    LIBSSH2_SESSION *s = unit.session();
    int sock = unit.sock();

    EXPECT_EQ(SSHSCPSend(s, sock, (dir / "absent").c_str(), "/tmp/never"), REMOTE_FILE_MISSING);
    // A directory exists but cannot be sent as a file; it gets the same code as a missing one.
    EXPECT_EQ(SSHSCPSend(s, sock, dir.path().c_str(), "/tmp/never"), REMOTE_FILE_MISSING);
    EXPECT_EQ(SSHSCPSend(s, sock, (dir / "present").c_str(), "/no/such/dir/file"), REMOTE_TRANSFER_FAILED);
    // The unit's disk fills while it writes: not a success.
    EXPECT_EQ(SSHSCPSend(s, sock, (dir / "present").c_str(), "/dev/full"), REMOTE_TRANSFER_FAILED);

    // A failed fetch must leave an existing local file untouched, as the next check confirms.
    EXPECT_EQ(SSHSCPGet(s, sock, "/tmp/no-such-file", (dir / "kept").c_str()), REMOTE_FILE_MISSING);
    EXPECT_EQ(vosttest::readFile(dir / "kept"), "old contents\n");
    // Here the remote file exists but the local one cannot be created because its parent directory
    // is missing, and that has a code of its own.
    EXPECT_EQ(SSHSCPGet(s, sock, "/VERSION", (dir / "no/such/dir").c_str()), REMOTE_REPLY_EMPTY);

    // The session is still good for more work after every refusal.
    ASSERT_EQ(unit.exec("echo still here"), REMOTE_OK);
    EXPECT_EQ(text(unit), "still here\n");
    ASSERT_EQ(SSHSCPGet(s, sock, "/VERSION", (dir / "version").c_str()), REMOTE_OK);
    EXPECT_EQ(vosttest::readFile(dir / "version"), "V2.3.0_r4120\n");
    EXPECT_FALSE(exists(dir / "absent"));
}

TEST(unitcontrol_Login, StoredPasswordsInTurnOrTheKeyPair)
{
    struct Case {
        const char *address;
        const char *password;
        const char *user;
        int result;
        bool firstPasswordRefused;
    };
    // An empty password selects the key pair, so the password_1 message is not expected there even
    // when the login fails, as for nosuchuser.
    const Case cases[] = {
        {uctest::RECEIVER, "anything", "root", REMOTE_OK, false},
        {uctest::RECEIVER, "", "root", REMOTE_OK, false},
        {uctest::SECOND_PASSWORD, "anything", "root", REMOTE_OK, true},
        {uctest::SECOND_PASSWORD, "", "root", REMOTE_OK, false},
        {uctest::RECEIVER, "anything", "nosuchuser", REMOTE_CONNECT_FAILED, true},
        {uctest::RECEIVER, "", "nosuchuser", REMOTE_CONNECT_FAILED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " '" + c.password + "' " + c.user);
        int result = -1;
        std::string user;
        // Errors are echoed on standard output; nothing else may print there
        // until the capture ends, so the checks come after it.
        testing::internal::CaptureStdout();
        {
            // The inner block ends the session before the capture does, so whatever it prints
            // while closing is caught as well.
            Session unit(c.address, c.password, c.user);
            result = unit.connectResult();
            if (unit.ok() && unit.exec("id -un") == REMOTE_OK)
                user = text(unit);
        }
        std::string errors = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(user, c.result == REMOTE_OK ? "root\n" : "");
        // Compares presence with expectation, so a message that appears when no refusal was
        // expected fails just like one that is missing.
        EXPECT_EQ(errors.find("SSH2: Authentication by password_1 failed.") != std::string::npos,
                  c.firstPasswordRefused)
            << errors;
    }
}

TEST(unitcontrol_Login, NoUnitAtTheAddressIsASocketFailure)
{
    ASSERT_EQ(SSHInit(), 0);
    EXPECT_EQ(SSHGetSocket("198.18.0.250"), -1);
    EXPECT_EQ(SSHGetSocket("not an address"), -1);
}

// Gives the first line for the address, or an empty string if there is none or the file cannot be
// opened.
std::string knownHostsLine(const std::string &address)
{
    std::ifstream file(SSH_KNOWN_HOSTS_FILE);
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, address.size() + 1, address + " ") == 0)
            return line;
    }
    return "";
}

TEST(unitcontrol_HostKeys, FirstContactIsRecordedAndAChangedKeyIsLoggedButAccepted)
{
    // Needs a unit that has not been contacted before, so no earlier test may connect to
    // KEY_CHANGES while using the same file.
    ASSERT_EQ(knownHostsLine(uctest::KEY_CHANGES), "");
    {
        Session unit(uctest::KEY_CHANGES);
        ASSERT_TRUE(unit.ok());
    }
    const std::string recorded = knownHostsLine(uctest::KEY_CHANGES);
    ASSERT_NE(recorded, "");
    {
        // Contact with a second unit adds to the file, which must not disturb the line already
        // there.
        Session unit(uctest::RECEIVER);
        ASSERT_TRUE(unit.ok());
    }
    EXPECT_EQ(knownHostsLine(uctest::KEY_CHANGES), recorded) << "a known key is kept as it is";
    EXPECT_NE(knownHostsLine(uctest::RECEIVER), "");

    // The unit was re-flashed: its key no longer matches the stored one.
    std::string stale = recorded;
    size_t middle = stale.size() - 20;
    // Swaps a single character: an 'A' becomes 'B' and anything else becomes 'A', so the line
    // really changes but keeps its length.
    stale[middle] = stale[middle] == 'A' ? 'B' : 'A';
    std::string contents = vosttest::readFile(SSH_KNOWN_HOSTS_FILE);
    contents.replace(contents.find(recorded), recorded.size(), stale);
    vosttest::writeFile(SSH_KNOWN_HOSTS_FILE, contents);

    int connected = -1;
    int ran = -1;
    testing::internal::CaptureStdout();
    {
        Session unit(uctest::KEY_CHANGES);
        connected = unit.connectResult();
        if (unit.ok())
            ran = unit.exec("hostname");
    }
    std::string errors = testing::internal::GetCapturedStdout();
    EXPECT_EQ(connected, REMOTE_OK);
    EXPECT_EQ(ran, REMOTE_OK);
    EXPECT_NE(errors.find(std::string("SSH2: Host key of device IP ") + uctest::KEY_CHANGES + " has changed."),
              std::string::npos)
        << errors;
    // The login went through, yet the stored line is still the altered one: a changed key is
    // reported, not written over the old one.
    EXPECT_EQ(knownHostsLine(uctest::KEY_CHANGES), stale);

    // A line this layer cannot read: the file is kept as it is rather than
    // rewritten without it.
    const std::string damaged = vosttest::readFile(SSH_KNOWN_HOSTS_FILE) + "198.18.0.99\n";
    vosttest::writeFile(SSH_KNOWN_HOSTS_FILE, damaged);
    {
        Session unit(uctest::TRANSMITTER);
        EXPECT_TRUE(unit.ok());
    }
    // The whole file is compared, so the new unit's key must not have been appended either,
    // although the login succeeded.
    EXPECT_EQ(vosttest::readFile(SSH_KNOWN_HOSTS_FILE), damaged);
}

TEST(unitcontrol_Flush, AnswersOnceTheRequestIsOutEvenWhenTheLinkGoesDown)
{
    {
        Session unit(uctest::LINK_DROPS);
        ASSERT_TRUE(unit.ok());
        char output[SSH_OUTPUT_BUFFER_SIZE];
        // Filled with 'x' so that the zeros found afterwards can only come from the call itself.
        std::memset(output, 'x', sizeof output);
        EXPECT_EQ(SSHFlushEth0Command(unit.session(), unit.sock(), "echo ignored > /tmp/flush-plain", output),
                  REMOTE_OK);
        EXPECT_TRUE(allZero(output, sizeof output));
        // The old marker is removed first and set again only after the link is back up, so finding
        // it later proves that this run of the command reached its end without its connection.
        EXPECT_EQ(SSHFlushEth0Command(unit.session(), unit.sock(),
                                      "rm -f /tmp/flushed; ip link set eth0 down; sleep 2; ip link set eth0 up;"
                                      " touch /tmp/flushed",
                                      output),
                  REMOTE_OK);
    }
    // The unit comes back and the command ran to its end.
    bool done = false;
    // Waits a second before each of at most 20 tries; a failed connection just counts as a try,
    // since the link may still be down.
    for (int attempt = 0; attempt < 20 && !done; ++attempt) {
        ::sleep(1);
        Session unit(uctest::LINK_DROPS);
        // The printed "yes" is what counts, because exec answers REMOTE_OK even when a `test`
        // fails.
        done = unit.ok() && unit.exec("test -f /tmp/flushed && test -f /tmp/flush-plain && echo yes") == REMOTE_OK
               && text(unit) == "yes\n";
    }
    EXPECT_TRUE(done);
}

} // namespace
