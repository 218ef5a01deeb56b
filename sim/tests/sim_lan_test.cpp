// Units reach each other as real appliances do: root over SSH, multicast on
// the LAN, and nothing across LANs.
#include "sim/testing/simlan.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "testsupport/isolation.h"

namespace {

const char *const kSshOptions[] = {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10"};

std::vector<std::string> sshCommand(const std::vector<std::string> &options, const std::string &host)
{
    std::vector<std::string> argv{"ssh"};
    argv.insert(argv.end(), std::begin(kSshOptions), std::end(kSshOptions));
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("root@" + host);
    argv.push_back("hostname");
    return argv;
}

// ssh reads the password from an askpass program; it lives in the client
// unit and echoes the password handed to it in the environment.
std::vector<std::string> passwordLogin(const std::string &password, const std::string &host)
{
    std::vector<std::string> argv{"env", "SIM_PASSWORD=" + password, "SSH_ASKPASS=/tmp/askpass",
                                  "SSH_ASKPASS_REQUIRE=force"};
    for (const std::string &arg : sshCommand({"-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"}, host))
        argv.push_back(arg);
    return argv;
}

TEST(SimLan, RootLogsInOverSshWithTheStoredPasswordsAndTheUnitKey)
{
    sim::Lan lan("simssh");
    lan.addUnit({"client", "manager", 2, "", {}});
    lan.addUnit({"first", "receiver", 2, "", {}});
    lan.addUnit({"second", "transmitter", 1, "", {"--password", "2"}});
    ASSERT_EQ(lan.exec("client", {"sh", "-c", "printf '#!/bin/sh\\necho \"$SIM_PASSWORD\"\\n' >/tmp/askpass && chmod +x /tmp/askpass"}).status, 0);

    struct Case {
        const char *unit;
        const char *password;  // empty: the key pair
        bool accepted;
    } cases[] = {
        {"first", "", true},
        {"second", "", true},
        {"first", "marlo7warden_58", true},
        {"first", "brisk#8", false},
        {"second", "brisk#8", true},
        {"second", "marlo7warden_58", false},
    };
    for (const Case &c : cases) {
        const std::string host = lan.ip(c.unit);
        const auto argv = *c.password ? passwordLogin(c.password, host)
                                      : sshCommand({"-o", "BatchMode=yes", "-i", "/home/user/.ssh/id_rsa"}, host);
        const sim::ExecResult r = lan.exec("client", argv);
        SCOPED_TRACE(std::string(c.unit) + " with " + (*c.password ? c.password : "the key"));
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, std::string(c.unit) + "\n");
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        }
    }
}

bool waitForText(const std::string &path, const std::string &text)
{
    for (int i = 0; i < 200; ++i) {
        if (vosttest::readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(SimLan, MulticastReachesEveryOtherUnitOfTheLanAndNoOtherLan)
{
    sim::Lan lan("simmcast");
    sim::Lan other("simmcast2");
    const std::vector<std::string> listeners{"mgr", "rx1", "rx2"};
    lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    for (const std::string &unit : listeners)
        lan.addUnit({unit, unit == "mgr" ? "manager" : "receiver", 2, "", {"--no-sshd"}});
    // Same address as rx1: LANs are isolated, so addresses may repeat.
    other.addUnit({"stranger", "receiver", 2, lan.ip("rx1"), {"--no-sshd"}});

    // Listeners wait long enough for a loaded machine to get the sender going.
    const std::vector<std::string> receive{SIM_MCAST, "recv", "224.0.1.249", "39150", "120"};
    for (const std::string &unit : listeners)
        lan.start(unit, "listen", receive);
    other.start("stranger", "listen", receive);
    for (const std::string &unit : listeners)
        ASSERT_TRUE(waitForText(lan.root(unit) + "/tmp/listen.log", "joined")) << unit;
    ASSERT_TRUE(waitForText(other.root("stranger") + "/tmp/listen.log", "joined"));

    const sim::ExecResult sent = lan.exec("tx", {SIM_MCAST, "send", "224.0.1.249", "39150", "hello from tx"});
    ASSERT_EQ(sent.status, 0) << sent.err;

    for (const std::string &unit : listeners)
        EXPECT_TRUE(waitForText(lan.root(unit) + "/tmp/listen.log", "hello from tx")) << unit;
    // The datagram reached the LAN's units. The other LAN's listener prints
    // the first datagram it gets: one of its own unit's, sent now, comes
    // after the LAN's would have, had it crossed.
    const sim::ExecResult own = other.exec("stranger", {SIM_MCAST, "send", "224.0.1.249", "39150", "its own"});
    ASSERT_EQ(own.status, 0) << own.err;
    const std::string strangerLog = other.root("stranger") + "/tmp/listen.log";
    const auto printed = [&] {
        const std::string log = vosttest::readFile(strangerLog);
        return std::count(log.begin(), log.end(), '\n') >= 2;
    };
    ASSERT_TRUE(vosttest::waitFor(printed, 20)) << "waited for the other LAN's listener to print a datagram";
    EXPECT_EQ(vosttest::readFile(strangerLog), "joined\nits own\n");
}

} // namespace
