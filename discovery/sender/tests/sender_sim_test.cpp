// The announcement as a receiver on the LAN sees it: a transmitter unit runs
// the sender, a listener in another unit logs what arrives.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "testsupport/isolation.h"

namespace {

// Runs the real sender in one simulated unit and judges it by what a listener in a second unit
// logs. A test writes the interfaces file, starts the listener and waits until it has joined, runs
// the sender to its end, then collects the datagrams; a datagram sent before the join would be
// lost, so that order matters. The log is parsed into arrival time, TTL, source and payload. One
// deadline, fixed when the world is built, bounds the long waits of a test.
const std::string INTERFACES = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                               "\taddress 198.18.0.21\n\tnetmask 255.255.255.0\n"
                               "\tbroadcast 198.18.0.255\n\tgateway 0.0.0.0\n";
const std::string POST_DISCOVERY = "/opt/vostrane/postDiscovery.sh";

struct Datagram {
    // Milliseconds of the time of day, not of a steady clock: the tests take it modulo 1000 to
    // find the second boundary and compare it with a file's modification time.
    long long arrivalMs;
    int ttl;
    std::string source;
    std::string bytes;
};

struct Heard {
    // Stays false when the log has no "end" line, so a test can tell a finished listener from a
    // log read too early.
    bool ended = false;
    std::vector<Datagram> datagrams;
};

// After "joined" the log is a run of records: a header line with time, TTL, source and length,
// then that many payload bytes and a newline. The log may be read while it is still being written,
// so parsing stops at the first incomplete record and returns those before it.
Heard parseListenerLog(const std::string &log)
{
    Heard heard;
    size_t at = log.find("joined\n");
    if (at == std::string::npos)
        return heard;
    // Steps over the seven characters of "joined\n" to the first record.
    at += 7;
    while (at < log.size()) {
        const size_t lineEnd = log.find('\n', at);
        if (lineEnd == std::string::npos)
            break;
        const std::string line = log.substr(at, lineEnd - at);
        // Looked for at the start of a record only, so a payload line that begins with "end " is
        // not taken for the end.
        if (line.rfind("end ", 0) == 0) {
            heard.ended = true;
            break;
        }
        Datagram d;
        char source[32] = "";
        size_t length = 0;
        // %31s leaves room for the terminator in source[32]. The second condition wants the whole
        // payload and its closing newline to be in the log already; otherwise the record is still
        // being written.
        if (std::sscanf(line.c_str(), "datagram %lld %d %31s %zu", &d.arrivalMs, &d.ttl, source, &length) != 4 ||
            lineEnd + 1 + length + 1 > log.size())
            break;
        d.source = source;
        // The payload is cut by its length and not by lines, since the interfaces text itself
        // contains newlines.
        d.bytes = log.substr(lineEnd + 1, length);
        heard.datagrams.push_back(d);
        // Skips the header's newline, the payload and the closing newline: with 5 payload bytes
        // the next record starts at lineEnd + 7.
        at = lineEnd + 1 + length + 1;
    }
    return heard;
}

// Every wait of a test ends by the test's own deadline, well inside its
// CTest limit: what decides is an event (the listener joined, the sender
// ended, the datagrams came), never a window of a wait's own, which the
// units' start under load could eat.
constexpr auto TEST_BOUND = std::chrono::seconds(150);

class SenderOnTheLan {
    // Declared before lan and therefore initialised first, so the time the units take to start
    // counts against the bound too.
    std::chrono::steady_clock::time_point deadline_;

public:
    explicit SenderOnTheLan(const std::string &lanName)
        : deadline_(std::chrono::steady_clock::now() + TEST_BOUND), lan(lanName)
    {
        lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
        lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    }

    // The text reaches cat as standard input, so no shell quoting is needed, and an empty text
    // leaves an existing but empty file. A failed ASSERT here leaves this helper, not the calling
    // test.
    void setInterfaces(const std::string &text)
    {
        const sim::ExecResult r =
            lan.exec("tx", {"sh", "-c", "mkdir -p /usr/local && cat > /usr/local/interfaces"}, 10, text);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Starts the listener, which ends by itself once `count` datagrams came,
    // and returns once it has joined the group.
    void listen(const std::string &group, int port, int count)
    {
        lan.start("rx", "listen", {LISTENER, group, std::to_string(port), std::to_string(count),
                                   std::to_string(secondsLeft())});
        // The loop also ends at the deadline, so the check below decides whether the join really
        // happened and shows the log if not.
        while (listenerLog().find("joined\n") == std::string::npos && std::chrono::steady_clock::now() < deadline_)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(listenerLog().find("joined\n"), std::string::npos) << listenerLog();
    }

    // Once the sender has ended: what the listener heard, waiting for
    // `expected` datagrams (those the sender sent are on their way or
    // queued), then ending it; it logs what is queued for it before it ends,
    // so one more than expected is seen too.
    Heard heard(size_t expected)
    {
        Heard h;
        // With expected 0 the condition fails at once and nothing is waited for.
        while ((h = parseListenerLog(listenerLog())).datagrams.size() < expected && !h.ended &&
               std::chrono::steady_clock::now() < deadline_)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lan.stop("rx", "listen");
        // Read again because stopping the listener can add queued datagrams and the "end" line to
        // the log.
        return parseListenerLog(listenerLog());
    }

    sim::ExecResult send(const std::vector<std::string> &options)
    {
        std::vector<std::string> argv{SENDER};
        argv.insert(argv.end(), options.begin(), options.end());
        return lan.exec("tx", argv, secondsLeft());
    }

    std::string standinLog() const { return vosttest::readFile(lan.root("tx") + "/var/log/standins.log"); }

    sim::Lan lan;

private:
    std::string listenerLog() const { return vosttest::readFile(lan.root("rx") + "/tmp/listen.log"); }

    // Whole seconds until the deadline, but at least 1: with 0.4 s left the cast gives 0, and past
    // the deadline it gives a negative number or 0, neither of which is a usable time limit.
    int secondsLeft() const
    {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::seconds::rep>(left.count(), 1));
    }
};

// A file that cannot be examined gives 0, which lies before every real arrival time and so fails
// the comparison that uses it. As an example, 12 s and 345678901 ns give 12345.
long long modificationMs(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

TEST(discovery_sender_on_lan, DefaultsSendTheInterfacesFileTenTimesOnSecondBoundariesThenRunThePostDiscoveryScript)
{
    SenderOnTheLan world("sndrdef");
    world.setInterfaces(INTERFACES);
    // Waits for 11 although 10 are due: the listener then does not end by itself at the tenth, and
    // an eleventh datagram would be seen.
    world.listen("225.0.0.37", 12345, 11);

    const sim::ExecResult r = world.send({});
    ASSERT_EQ(r.status, 0) << r.err;
    const Heard heard = world.heard(10);

    ASSERT_TRUE(heard.ended);
    ASSERT_EQ(heard.datagrams.size(), 10u);
    for (size_t i = 0; i < heard.datagrams.size(); ++i) {
        const Datagram &d = heard.datagrams[i];
        EXPECT_EQ(d.bytes, INTERFACES) << "datagram " << i;
        EXPECT_EQ(d.ttl, 1) << "datagram " << i;
        EXPECT_EQ(d.source, world.lan.ip("tx")) << "datagram " << i;
        if (i == 0)
            continue;
        // Each one after the first leaves at the next whole second.
        const long long gap = d.arrivalMs - heard.datagrams[i - 1].arrivalMs;
        // The first datagram does not wait for a boundary, so the second may follow it after any
        // short time; later gaps must be about one second, between 700 and 1300 ms.
        EXPECT_GT(gap, i == 1 ? 0 : 700) << "datagram " << i;
        EXPECT_LT(gap, 1300) << "datagram " << i;
        EXPECT_LT(d.arrivalMs % 1000, 300) << "datagram " << i << " is not at a second boundary";
    }

    EXPECT_EQ(world.standinLog(), POST_DISCOVERY + "\n");
    // The log was last written no earlier than the last datagram arrived, which shows that the
    // script ran after the sending.
    EXPECT_GE(modificationMs(world.lan.root("tx") + "/var/log/standins.log"), heard.datagrams.back().arrivalMs);
}

TEST(discovery_sender_on_lan, GroupPortTtlAndCountComeFromTheOptions)
{
    SenderOnTheLan world("sndropt");
    world.setInterfaces(INTERFACES);
    // The count of 10 is above the 3 that are sent, so surplus datagrams would show up here as
    // well.
    world.listen("239.7.7.7", 5000, 10);

    const sim::ExecResult r = world.send({"-c", "3", "-p", "5000", "-t", "3", "-m", "239.7.7.7"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Heard heard = world.heard(3);

    ASSERT_TRUE(heard.ended);
    ASSERT_EQ(heard.datagrams.size(), 3u);
    for (const Datagram &d : heard.datagrams) {
        EXPECT_EQ(d.ttl, 3);
        EXPECT_EQ(d.bytes, INTERFACES);
    }
}

TEST(discovery_sender_on_lan, HelpBadArgumentsAndAMissingOrEmptyFileSendNothingAndRunNoScript)
{
    SenderOnTheLan world("sndrbad");
    world.setInterfaces(INTERFACES);
    // One listener stays up through all four runs; a count of 1 is enough, because a single
    // datagram already breaks the test.
    world.listen("225.0.0.37", 12345, 1);

    sim::ExecResult r = world.send({"-c", "3", "-p", "5000", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nSender - Transmits Packet Over Multicast\n\nUsage: " + std::string(SENDER) +
                         " [options] \n  -m: Multicast Address (default => 225.0.0.37)\n"
                         "  -p: Port to use (default => 12345)\n  -t: TTL level (default 1)\n"
                         "  -c: Transmit count (default = 10)\n\n");

    // Here -c is the last argument and has no value: the reason goes to standard error and the
    // usage to standard output.
    r = world.send({"-p", "5000", "-c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("option -c needs a value"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Usage: "), std::string::npos);

    // The file now exists but is empty, and must be treated like the missing file further down:
    // status 255, unlike the 1 for help and bad arguments.
    world.setInterfaces("");
    r = world.send({"-c", "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error reading file"), std::string::npos) << r.err;

    ASSERT_EQ(world.lan.exec("tx", {"rm", "/usr/local/interfaces"}).status, 0);
    r = world.send({"-c", "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error reading file"), std::string::npos) << r.err;

    const Heard heard = world.heard(0);
    EXPECT_TRUE(heard.ended);
    EXPECT_TRUE(heard.datagrams.empty());
    EXPECT_EQ(world.standinLog(), "");
}

} // namespace
