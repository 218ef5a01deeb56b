// A transmitter's announcement, sent by `sender` in a simulated transmitter,
// as ListenForIPAddress in a simulated manager learns it.
#include "sim/testing/simlan.h"

#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// An empty result means no answer has been logged yet, which the polling in `listen` takes as a
// reason to go on.
std::string answerOf(const std::string &log)
{
    size_t at = log.find("ANSWER ");
    if (at == std::string::npos)
        return {};
    // The 7 is the length of "ANSWER ": for "ANSWER 18 unset unset\n" found at 0, the newline is
    // at 21, so 21 - 0 - 7 = 14 characters are kept.
    return log.substr(at + 7, log.find('\n', at) - at - 7);
}

class AnnouncementLan {
public:
    AnnouncementLan() : lan("addrlisten")
    {
        lan.addUnit({"mgr", "manager", 2, "", {"--no-sshd"}});
        lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    }

    // The answer of a listener that waits `receiveSeconds` while the
    // transmitter announces `interfaces` (nothing when empty).
    std::string listen(const std::string &interfaces, int receiveSeconds)
    {
        if (!interfaces.empty()) {
            // The text goes in through `cat` rather than on the command line, so the shell does
            // not interpret its newlines and tabs.
            sim::ExecResult r = lan.exec(
                "tx", {"sh", "-c", "mkdir -p /usr/local && cat > /usr/local/interfaces"}, 10, interfaces);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        lan.start("mgr", "probe", {LISTENER_PROBE, "300", std::to_string(receiveSeconds)});
        // The transmitter announces itself until the listener has answered:
        // whenever the listener starts to listen, an announcement follows.
        std::string answer;
        // The wait outlasts the listener's own by 20 s, so that a listener that times out can
        // still log that as its answer.
        vosttest::waitFor(
            [&] {
                if (!interfaces.empty()) {
                    sim::ExecResult r = lan.exec("tx", {SENDER, "-c", "1"}, 30);
                    EXPECT_EQ(r.status, 0) << r.err;
                }
                answer = answerOf(vosttest::readFile(lan.root("mgr") + "/tmp/probe.log"));
                return !answer.empty();
            },
            receiveSeconds + 20);
        // The next case starts a listener under the same name, so this one is ended first.
        lan.stop("mgr", "probe");
        return answer;
    }

    sim::Lan lan;
};

TEST(address_listener_on_lan, AddressAndNetmaskOfTheAnnouncementOrNullOrTimeOut)
{
    AnnouncementLan world;
    const std::string tx = world.lan.ip("tx");
    struct Case {
        const char *name;
        std::string interfaces;
        int receiveSeconds;
        std::string answer;
    };
    // An expected answer is a status, the address and the netmask, with newlines and tabs written
    // as escapes. Two things are easy to miss: the transmitter's address is expected even where
    // the text holds none, and the netmask runs on past its line to the end of the text, cut to 69
    // characters.
    const Case cases[] = {
        {"netmask and what follows it",
         "auto eth0\niface eth0 inet static\n\taddress " + tx + "\n\tnetmask 255.255.0.0\n\tgateway 0.0.0.0\n", 20,
         "0 " + tx + " 255.255.0.0\\n\\tgateway 0.0.0.0\\n"},
        {"netmask last", "address " + tx + " netmask 255.255.0.0", 20, "0 " + tx + " 255.255.0.0"},
        {"no netmask", "auto eth0\niface eth0 inet dhcp\n", 20, "0 " + tx + " NULL"},
        {"ends after the word", "address " + tx + " netmask", 20, "0 " + tx + " NULL"},
        {"ends after the blank", "address " + tx + " netmask ", 20, "0 " + tx + " NULL"},
        {"netmask cut to its buffer", "netmask " + std::string(120, 'x'), 20, "0 " + tx + " " + std::string(69, 'x')},
        {"nothing sent", "", 2, "18 unset unset"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(world.listen(c.interfaces, c.receiveSeconds), c.answer);
    }
}

} // namespace
