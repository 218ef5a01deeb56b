// The production and factory agents across simulated units, driven by the
// test computer's program on a unit at the rig's address 192.168.1.2.
#include "sim/testing/simlan.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

using vosttest::readFile;
using vosttest::waitFor;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

const std::string TestComputer = "192.168.1.2";

class Rig {
public:
    explicit Rig(const std::string &name) : lan(name)
    {
        lan.addUnit({"pc", "manager", 2, TestComputer, {"--no-sshd"}});
        lan.start("pc", "results", {TESTPC, "listen", "32000", "--timeout", "580"});
        EXPECT_TRUE(waitFor([&] { return contains(results(), "listening on 32000"); }, 10));
    }
    std::string results() { return readFile(lan.root("pc") + "/tmp/results.log"); }
    bool awaitResult(const std::string &line, int seconds = 20)
    {
        return waitFor([&] { return contains(results(), line + "\n"); }, seconds);
    }
    int send(const std::string &unit, const std::string &code, const std::string &text = "")
    {
        return lan.exec("pc", {TESTPC, "send", lan.ip(unit), "32000", code, text}).status;
    }
    // Sends a command and then one that answers, so the first has run.
    void sendAndSettle(const std::string &unit, const std::string &code, const std::string &text,
                       const std::string &settle, const std::string &answer)
    {
        ASSERT_EQ(send(unit, code, text), 0);
        size_t before = count(answer);
        ASSERT_EQ(send(unit, settle), 0);
        ASSERT_TRUE(waitFor([&] { return count(answer) > before; }, 30)) << results();
    }
    size_t count(const std::string &line)
    {
        std::string all = results();
        size_t n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++n;
        return n;
    }

    sim::Lan lan;
};

// The receiver's and the transmitter's sequences run as two tests on rigs of
// their own: together they took nearly all of one test's limit on a loaded
// machine.
TEST(ProductionAgents, ReceiverRunsTheProductionSequence)
{
    Rig rig("prodrx");
    sim::Lan &lan = rig.lan;
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});

    lan.start("rx", "agent", {RX_PRODTEST});
    ASSERT_TRUE(rig.awaitResult("0002 V1.0.0 0004 Booted")) << rig.results();
    ASSERT_EQ(rig.send("rx", "0040"), 0);

    // Identity: work order, then identity bytes, serial, MPN and signature;
    // the flash environment's MAC, model and serial. Bad arguments run
    // nothing.
    rig.sendAndSettle("rx", "0032", "W-123456", "0056", "0002 V1.0.0 0177 Asserted");
    rig.sendAndSettle("rx", "0031", "740-013-001 ABCD15A00042", "0056", "0002 V1.0.0 0177 Asserted");
    rig.sendAndSettle("rx", "0031", "740-013-001 ABCD15A00042;reboot", "0056", "0002 V1.0.0 0177 Asserted");
    rig.sendAndSettle("rx", "0028", "02:56:53:aa:bb:cc", "0056", "0002 V1.0.0 0177 Asserted");
    rig.sendAndSettle("rx", "0029", "740-023", "0056", "0002 V1.0.0 0177 Asserted");
    rig.sendAndSettle("rx", "0030", "$(reboot)", "0056", "0002 V1.0.0 0177 Asserted");
    std::string eeprom = readFile(lan.root("rx") + "/run/platform/i2c/identity-eeprom");
    EXPECT_EQ(eeprom.substr(0x40, 8), "W-123456");
    EXPECT_EQ(eeprom.substr(0x50, 12), "ABCD15A00042");
    EXPECT_EQ(eeprom.substr(0x70, 10), "PROGRAMMED");
    EXPECT_EQ(lan.exec("rx", {SHELL_ENV_PRINT, "ethaddr"}).out, "02:56:53:aa:bb:cc\n");
    EXPECT_EQ(lan.exec("rx", {SHELL_ENV_PRINT, "model"}).out, "740-023\n");
    EXPECT_NE(lan.exec("rx", {SHELL_ENV_PRINT, "serial"}).out, "$(reboot)\n");
    EXPECT_FALSE(contains(readFile(lan.root("rx") + "/var/log/standins.log"), "reboot"));
    std::string agentLog = readFile(lan.root("rx") + "/tmp/agent.log");
    EXPECT_TRUE(contains(agentLog, "Refused MPN and serial number: 740-013-001 ABCD15A00042;reboot"));

    // The splash image: a download that is no bitmap writes nothing, a
    // good one lands in both partitions; the first pixel tells the brand.
    const std::string rxRoot = lan.root("rx");
    vosttest::writeFile(rxRoot + "/dev/mtd16", std::string(4096, '\xFF'));
    vosttest::writeFile(rxRoot + "/dev/mtd17", std::string(4096, '\xFF'));
    auto splash = [](char pixel) {
        std::string bmp(54 + 12, pixel);
        bmp.replace(0, 54, std::string(54, '\0'));
        bmp[0] = 'B';
        bmp[1] = 'M';
        bmp[2] = static_cast<char>(bmp.size());
        bmp[10] = 54;
        return bmp;
    };
    vosttest::writeFile(rxRoot + "/run/platform/tftp/Decoder/OEM/Vostrane.bmp", splash('\xFF'));
    vosttest::writeFile(rxRoot + "/run/platform/tftp/Decoder/OEM/Tarnwell.bmp", "<html>404</html>");
    ASSERT_EQ(rig.send("rx", "0023", "Vostrane"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0006 Vostrane")) << rig.results();
    EXPECT_EQ(readFile(rxRoot + "/dev/mtd17").substr(0, 66), splash('\xFF'));
    ASSERT_EQ(rig.send("rx", "0023", "Tarnwell"), 0);
    EXPECT_TRUE(waitFor([&] { return rig.count("0002 V1.0.0 0006 Vostrane") == 2; }, 20)) << rig.results();
    EXPECT_EQ(readFile(rxRoot + "/dev/mtd16").substr(0, 66), splash('\xFF'));
    vosttest::writeFile(rxRoot + "/run/platform/tftp/Decoder/OEM/Tarnwell.bmp", splash('\0'));
    ASSERT_EQ(rig.send("rx", "0023", "Tarnwell"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0005 Tarnwell")) << rig.results();
    EXPECT_EQ(readFile(rxRoot + "/usr/local/splashscreen.txt"), "Tarnwell\n");
    // A state file that cannot be opened is said, and no brand is found.
    ASSERT_EQ(lan.exec("rx", {"/bin/ln", "-sf", "/nonexistent/splashscreen.txt", "/usr/local/splashscreen.txt"})
                  .status,
              0);
    ASSERT_EQ(rig.send("rx", "0023", "Tarnwell"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0007 Unknown")) << rig.results();
    EXPECT_TRUE(contains(readFile(lan.root("rx") + "/tmp/agent.log"), "Couldn't open /usr/local/splashscreen.txt\n"));
    lan.exec("rx", {"/bin/rm", "/usr/local/splashscreen.txt"});

    // The RDP test connection: "single" is tested first; the connection
    // under test leaves its status file late, once the agent has cleared the
    // last one and started the client.
    lan.exec("rx", {"/bin/rm", "-f", "/tmp/dfreerdp_args"});
    ASSERT_EQ(rig.send("rx", "0026", "dual single"), 0);
    ASSERT_TRUE(waitFor([&] { return access((lan.root("rx") + "/tmp/dfreerdp_args").c_str(), F_OK) == 0; }, 20))
        << "waited for the agent to start the client";
    vosttest::writeFile(lan.root("rx") + "/tmp/test.CONNECTED", "Passed\n");
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0001 Passed", 30)) << rig.results();
    std::string clientArgs = readFile(lan.root("rx") + "/tmp/dfreerdp_args");
    EXPECT_TRUE(contains(clientArgs, std::string("-g\0" "1280x1024\0", 11))) << clientArgs;
    EXPECT_TRUE(contains(clientArgs, std::string("-o\0" "192.168.1.22\0", 16)));
    EXPECT_FALSE(contains(clientArgs, "--dual"));
    std::string standins = readFile(lan.root("rx") + "/var/log/standins.log");
    EXPECT_TRUE(contains(standins, "/usr/sbin/i2cset -y 1 0x3b 0x08 0xbe\n/usr/sbin/i2cset -y 1 0x3b 0x08 0xbf\n"))
        << standins;
    ASSERT_EQ(rig.send("rx", "0027"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0038 Closed")) << rig.results();
    ASSERT_EQ(rig.send("rx", "0042"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0044 PlayAudio")) << rig.results();
    EXPECT_TRUE(contains(readFile(lan.root("rx") + "/var/log/standins.log"),
                         "/opt/vostrane/hw_scripts/audio/setup_codec_for_loopback_test.sh"));
    ASSERT_EQ(rig.send("rx", "0045"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0046 0")) << rig.results();
    // A stick counts only when its TEST.txt begins with "test"; it is let go
    // and the mount points are gone afterwards.
    ASSERT_EQ(sim::simctl({"stick-insert", lan.name() + "/rx"}).status, 0);
    auto testFile = [&](const std::string &text) {
        sim::ExecResult r = lan.exec(
            "rx", {"sh", "-c", "mkdir -p /mnt/prep && mount /dev/sda1 /mnt/prep && printf '" + text +
                                   "' > /mnt/prep/TEST.txt && umount /mnt/prep && rmdir /mnt/prep && i=0; "
                                   "while pgrep --ns $$ --nslist mnt -x fusefat >/dev/null && [ $i -lt 200 ]; do i=$((i+1)); sleep 0.05; "
                                   "done"});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    testFile("Test stick");
    ASSERT_EQ(rig.send("rx", "0045"), 0);
    EXPECT_TRUE(waitFor([&] { return rig.count("0002 V1.0.0 0046 0\n") == 2; }, 20)) << rig.results();
    testFile("test stick");
    ASSERT_EQ(rig.send("rx", "0045"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0046 1")) << rig.results();
    EXPECT_EQ(lan.exec("rx", {"sh", "-c", "grep ' /mnt/sd' /proc/mounts; ls -d /mnt/sd?"}).out, "");
    EXPECT_EQ(sim::simctl({"stick-remove", lan.name() + "/rx"}).status, 0);

    // Power mode, EDID checksum (the simulated monitor's is not the built-in
    // image's), hot-plug, and the test log.
    ASSERT_EQ(rig.send("rx", "0072"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0065 Passed")) << rig.results();
    ASSERT_EQ(rig.send("rx", "0070"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0061 Failed")) << rig.results();
    rig.sendAndSettle("rx", "0047", "Ann", "0058", "0002 V1.0.0 0187 Asserted");
    rig.sendAndSettle("rx", "0400", "2026-12-12 16:00:00 UTC", "0058", "0002 V1.0.0 0187 Asserted");
    rig.sendAndSettle("rx", "0043", "254", "0058", "0002 V1.0.0 0187 Asserted");
    EXPECT_EQ(readFile(lan.root("rx") + "/usr/local/test.LOG"),
              "\n\nTest Passed: No\nPassed: Connection, Frame, Keystrokes, Edids, Audio, USB, Hotplug\n"
              "Failed: Splashscreen\nWork Order: W-123456\nSoftware-Version: V2.3.0_r4120\n"
              "Tester Name: Ann\nDate: 2026-12-12 16:00:00\nTest Type: Box\n");

    // The kill message ends the agent.
    ASSERT_EQ(lan.exec("pc", {TESTPC, "kill", lan.ip("rx"), "32000"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return rig.send("rx", "0056") == 5; }, 10));
}

TEST(ProductionAgents, TransmitterRunsTheProductionSequence)
{
    Rig rig("prodtx");
    sim::Lan &lan = rig.lan;
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    ASSERT_EQ(sim::simctl({"keyboard-link", lan.name() + "/tx", lan.name() + "/rx"}).status, 0);

    lan.start("tx", "agent", {TX_PRODTEST});
    ASSERT_TRUE(rig.awaitResult("0004 V1.0.0 0008 Booted")) << rig.results();
    ASSERT_EQ(rig.send("tx", "0039"), 0);

    // The transmitter types "Production" into the receiver's keyboard input.
    lan.start("rx", "receive", {KEYSTROKE_PROBE, "receive"});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(lan.root("rx") + "/tmp/receive.log"), "Opened"); }, 10));
    ASSERT_EQ(rig.send("tx", "0025"), 0);
    EXPECT_TRUE(rig.awaitResult("0004 V1.0.0 0019 Sent")) << rig.results();
    EXPECT_TRUE(waitFor([&] { return contains(readFile(lan.root("rx") + "/tmp/receive.log"),
                                              "Word received - Production"); }, 20));

    // Frame compare of head 0's buffer 1 against the reference it was taken as.
    int mem = open((lan.root("tx") + "/dev/mem").c_str(), O_RDWR);
    ASSERT_GE(mem, 0);
    const unsigned char size[4] = {64, 0, 32, 0};
    ASSERT_EQ(pwrite(mem, size, 4, 0x40008414), 4);
    ASSERT_EQ(lan.exec("tx", {"/usr/bin/capsnap", "-d", "1", "-o", "/usr/local/test.bmp"}).status, 0);
    ASSERT_EQ(rig.send("tx", "0021"), 0);
    EXPECT_TRUE(rig.awaitResult("0004 V1.0.0 0016 Passed", 40)) << rig.results();

    // Head 1 against a reference taken from it; then with other pixels; then
    // with no frame on the head, which leaves no verdict: an error, never the
    // previous grab's verdict again.
    ASSERT_EQ(pwrite(mem, size, 4, 0x40008514), 4);
    ASSERT_EQ(lan.exec("tx", {"/usr/bin/capsnap", "-h", "1", "-d", "1", "-o", "/usr/local/test.bmp"}).status, 0);
    ASSERT_EQ(rig.send("tx", "0099"), 0);
    EXPECT_TRUE(rig.awaitResult("0004 V1.0.0 0101 Passed", 40)) << rig.results();
    const std::string bright(64 * 32, '\xFF');
    ASSERT_EQ(pwrite(mem, bright.data(), bright.size(), 0x10000000 + 0x8000000 + 0x780000),
              static_cast<ssize_t>(bright.size()));
    ASSERT_EQ(rig.send("tx", "0099"), 0);
    EXPECT_TRUE(rig.awaitResult("0004 V1.0.0 0102 Failed", 40)) << rig.results();
    const unsigned char noFrame[4] = {};
    ASSERT_EQ(pwrite(mem, noFrame, 4, 0x40008514), 4);
    ASSERT_EQ(rig.send("tx", "0099"), 0);
    EXPECT_TRUE(rig.awaitResult("0004 V1.0.0 0103 Error", 40)) << rig.results();

    // Clearing the capture buffers.
    const unsigned char marker = 0x5A;
    ASSERT_EQ(pwrite(mem, &marker, 1, 0x10000000 + 0x780000 + 16), 1);
    rig.sendAndSettle("tx", "0300", "", "0048", "0004 V1.0.0 0070 Negated DVI 0");
    unsigned char back = 0xFF;
    ASSERT_EQ(pread(mem, &back, 1, 0x10000000 + 0x780000 + 16), 1);
    EXPECT_EQ(back, 0);
    close(mem);
    EXPECT_EQ(vosttest::trimmed(readFile(lan.root("tx") + "/run/platform/sys/class/gpio/gpio63/value")), "0");

    // The hot-plug lines of both ports.
    const struct {
        const char *command, *answer, *line, *level;
    } hotplug[] = {{"0050", "0072 Asserted DVI 0", "gpio63", "1"},
                   {"0052", "0071 Negated DVI 1", "gpio71", "0"},
                   {"0054", "0073 Asserted DVI 1", "gpio71", "1"},
                   {"0048", "0070 Negated DVI 0", "gpio63", "0"}};
    for (const auto &h : hotplug) {
        size_t before = rig.count(std::string("0004 V1.0.0 ") + h.answer + "\n");
        ASSERT_EQ(rig.send("tx", h.command), 0);
        EXPECT_TRUE(waitFor([&] { return rig.count(std::string("0004 V1.0.0 ") + h.answer + "\n") > before; }, 20))
            << h.command << "\n" << rig.results();
        EXPECT_EQ(vosttest::trimmed(readFile(lan.root("tx") + "/run/platform/sys/class/gpio/" + h.line + "/value")),
                  h.level)
            << h.command;
    }

    // The transmitter reboots on command.
    ASSERT_EQ(rig.send("tx", "0301"), 0);
    EXPECT_TRUE(waitFor([&] { return contains(readFile(lan.root("tx") + "/var/log/standins.log"), "/sbin/reboot\n"); },
                        20));

    // The kill message ends the agent.
    ASSERT_EQ(lan.exec("pc", {TESTPC, "kill", lan.ip("tx"), "32000"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return rig.send("tx", "0048") == 5; }, 10));
}

TEST(ProductionAgents, FactoryProgrammingWithoutAStayEndsAfterItsWindow)
{
    Rig rig("factrig");
    sim::Lan &lan = rig.lan;
    lan.addUnit({"fx", "receiver", 2, "", {"--no-sshd"}});
    lan.start("fx", "agent", {FACTORY_PROG});
    ASSERT_TRUE(rig.awaitResult("0003 V1.0.0 0009 Booted")) << rig.results();

    rig.sendAndSettle("fx", "0037", "W-000042", "0048", "0003 V1.0.0 0049 Negated DVI 0");
    rig.sendAndSettle("fx", "0036", "740-015-002 WXYZ16C00007", "0050", "0003 V1.0.0 0051 Asserted DVI 0");
    rig.sendAndSettle("fx", "0200", "", "0052", "0003 V1.0.0 0053 Negated DVI 1");
    rig.sendAndSettle("fx", "0201", "", "0052", "0003 V1.0.0 0053 Negated DVI 1");
    rig.sendAndSettle("fx", "0047", "Bo", "0054", "0003 V1.0.0 0055 Asserted DVI 1");
    rig.sendAndSettle("fx", "0043", "406", "0054", "0003 V1.0.0 0055 Asserted DVI 1");
    std::string eeprom = readFile(lan.root("fx") + "/run/platform/i2c/identity-eeprom");
    EXPECT_EQ(eeprom.substr(0, 5), std::string("\x02\x02\x01\x02\x01", 5));
    EXPECT_EQ(eeprom.substr(0x40, 8), "W-000042");
    EXPECT_EQ(readFile(lan.root("fx") + "/usr/local/test.LOG"),
              "\n\nTest Passed: No\nPassed: Connection, Frame, Edids, Hotplug\nFailed: Keystrokes\n"
              "Work Order: W-000042\nSoftware-Version: V2.3.0_r4120\nTester Name: Bo\nDate: \nTest Type: PCB\n");
    // The built-in EDID images, whole blocks, are in both EEPROMs.
    for (int port = 0; port < 2; ++port) {
        const std::string edid = readFile(lan.root("fx") + "/run/platform/i2c/eeprom-" + std::to_string(port));
        ASSERT_EQ(edid.size(), 128u);
        EXPECT_EQ(edid.substr(113, 13), "VostNode-DH1\n");
        EXPECT_EQ(static_cast<unsigned char>(edid[12]), port ? 0xD3 : 0xD2);
        unsigned sum = 0;
        for (char c : edid)
            sum += static_cast<unsigned char>(c);
        EXPECT_EQ(sum % 256, 0u);
    }

    // No stay command: the agent ends 60 s after "Booted".
    EXPECT_TRUE(waitFor([&] { return contains(readFile(lan.root("fx") + "/tmp/agent.log"), "Kill"); }, 75));
    EXPECT_TRUE(waitFor([&] { return rig.send("fx", "0048") == 5; }, 10));

    // tx-prodtest on a board without the keyboard gadget cannot close the
    // receiver's connection, and says so.
    lan.start("fx", "txagent", {TX_PRODTEST});
    ASSERT_TRUE(rig.awaitResult("0004 V1.0.0 0008 Booted")) << rig.results();
    ASSERT_EQ(rig.send("fx", "0027"), 0);
    EXPECT_TRUE(rig.awaitResult("0004 V1.0.0 0070 Failed to Close")) << rig.results();
    ASSERT_EQ(rig.send("fx", "0025"), 0);
    EXPECT_TRUE(rig.awaitResult("0004 V1.0.0 0020 Failed")) << rig.results();
    lan.exec("pc", {TESTPC, "kill", lan.ip("fx"), "32000"});
    ASSERT_TRUE(waitFor([&] { return rig.send("fx", "0048") == 5; }, 10));

    // The production check then passes: the checksums of the images just
    // flashed are the built-in images' own, 0x1c and 0x1b.
    lan.start("fx", "rxagent", {RX_PRODTEST});
    ASSERT_TRUE(rig.awaitResult("0002 V1.0.0 0004 Booted")) << rig.results();
    ASSERT_EQ(rig.send("fx", "0070"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0060 Passed")) << rig.results();
    ASSERT_EQ(rig.send("fx", "0071"), 0);
    EXPECT_TRUE(rig.awaitResult("0002 V1.0.0 0062 Passed")) << rig.results();
    const std::string rxLog = readFile(lan.root("fx") + "/tmp/rxagent.log");
    EXPECT_TRUE(contains(rxLog, "edid0 Checksum - 0x1c\n")) << rxLog;
    EXPECT_TRUE(contains(rxLog, "edid1 Checksum - 0x1b\n")) << rxLog;
    lan.exec("pc", {TESTPC, "kill", lan.ip("fx"), "32000"});
}

} // namespace
