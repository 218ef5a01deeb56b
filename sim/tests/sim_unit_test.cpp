// What a simulated unit is made of: its facts, its own layer, its stand-ins,
// and a faithful exec.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "testsupport/isolation.h"

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string firstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

TEST(SimUnit, FactsAndFlashEnvironmentAreSeededFromTheDescription)
{
    sim::Lan lan("simfacts");
    lan.addUnit({"rx", "receiver", 2, "198.18.0.77",
                 {"--model", "740-023", "--serial", "KN0000123456", "--mac", "00:1A:0B:00:00:01",
                  "--env", "bootdelay=3", "--no-sshd"}});
    lan.addUnit({"old", "transmitter", 1, "", {"--no-sshd"}});
    const std::string root = lan.root("rx");

    const std::string block = vosttest::readFile(root + "/dev/mtd8");
    ASSERT_EQ(block.size(), 0x20000u);
    const auto *bytes = reinterpret_cast<const unsigned char *>(block.data());
    const uLong stored = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uLong>(bytes[3]) << 24;
    EXPECT_EQ(stored, crc32(0, bytes + 4, static_cast<uInt>(block.size() - 4)));
    std::vector<std::string> variables;
    for (size_t at = 4; at < block.size() && block[at] != '\0'; at = block.find('\0', at) + 1)
        variables.push_back(block.substr(at, block.find('\0', at) - at));
    EXPECT_EQ(variables, (std::vector<std::string>{"model=740-023", "serial=KN0000123456",
                                                   "ethaddr=00:1A:0B:00:00:01", "bootdelay=3"}));
    EXPECT_EQ(vosttest::readFile(lan.root("old") + "/dev/mtd8").size(), 0x40000u);

    // Host keys of its own: neither the host's nor another unit's, and no
    // RSA key (slow to make) from the host either.
    for (const char *kind : {"ed25519", "ecdsa"}) {
        const std::string file = std::string("/etc/ssh/ssh_host_") + kind + "_key.pub";
        const std::string hostKey = vosttest::readFile(root + file);
        EXPECT_NE(hostKey, "") << kind;
        EXPECT_NE(hostKey, vosttest::readFile(lan.root("old") + file)) << kind;
        EXPECT_NE(hostKey, vosttest::readFile(file)) << kind;
    }
    EXPECT_NE(lan.exec("rx", {"test", "-e", "/etc/ssh/ssh_host_rsa_key"}).status, 0);

    // Every unit has the interfaces file of its address, with the LAN's
    // router as gateway, which ifupdown reads.
    for (const char *unit : {"old", "rx"}) {
        EXPECT_EQ(lan.exec(unit, {"cat", "/etc/network/interfaces"}).out,
                  "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                  "\taddress " + lan.ip(unit) + "\n\tnetmask 255.255.255.0\n\tbroadcast 198.18.0.255\n"
                  "\tgateway 198.18.0.254\n") << unit;
    }

    // The appliances' scripts start with "#!/bin/ash".
    const sim::ExecResult ash = lan.exec("rx", {"sh", "-c",
        "printf '#!/bin/ash\\necho \"ash $1\"\\n' > /tmp/script && chmod +x /tmp/script && /tmp/script runs"});
    EXPECT_EQ(ash.out, "ash runs\n") << ash.err;

    EXPECT_EQ(vosttest::readFile(root + "/run/platform/proc/mtd"),
              "dev:    size   erasesize  name\nmtd8: 00020000 00020000 \"nand-environment\"\n");
    EXPECT_EQ(vosttest::readFile(root + "/usr/local/discovery"), "MGR=0:0:0:0:0:0\nSTaTE=Idle\nDEBUG=OFF\n");
    // The stick's mount point and the manager's restore script (which records its call).
    EXPECT_EQ(lan.exec("rx", {"sh", "-c", "test -d /mnt/usb && /opt/vostrane/Mgr_restore.sh && cat /var/log/standins.log"})
                  .out,
              "/opt/vostrane/Mgr_restore.sh\n");

    // Seen from inside the unit.
    const sim::ExecResult r = lan.exec("rx", {"sh", "-c",
        "hostname; cat /sys/class/net/eth0/address; ip -4 -o addr show eth0 | awk '{print $4}';"
        " ip route show 224.0.0.0/4; head -n1 /VERSION; head -n1 /COMPATIBILITY; test -f /etc/rdmshm.key && echo key;"
        " test -L /dev/evring && echo ring"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rx\n00:1a:0b:00:00:01\n198.18.0.77/24\n224.0.0.0/4 dev eth0 scope link \n"
                     "V2.3.0_r4120\n0x23\nkey\nring\n");
    EXPECT_EQ(lan.ip("rx"), "198.18.0.77");

    // Shell commands of the unit's own firmware read these facts as on an appliance.
    const sim::ExecResult mtd = lan.exec("rx", {"sh", "-c", "cat /proc/mtd | grep environment"});
    EXPECT_EQ(mtd.out, "mtd8: 00020000 00020000 \"nand-environment\"\n");
    const sim::ExecResult model = lan.exec("rx", {"sh", "-c", "cat /dev/mtd8 | grep model="});
    EXPECT_NE(model.out.find(std::string("model=740-023\0serial=", 21)), std::string::npos);
}

// tilecast refuses every client without its keys and shows nothing without
// a capture: a first-generation transmitter has its own keys, as a board's
// image does, and the simulated capture FPGA.
TEST(SimUnit, FirstGenerationTransmittersHaveRdpKeysOfTheirOwnAndACapture)
{
    sim::Lan lan("simrdpkeys");
    lan.addUnit({"tx1", "transmitter", 1, "", {"--no-sshd"}});
    lan.addUnit({"tx2", "transmitter", 1, "", {"--no-sshd"}});
    const std::string dir = "/root/.config/freerdp/server/";
    std::string certificates[2];
    for (int i = 0; i < 2; i++) {
        const std::string unit = i == 0 ? "tx1" : "tx2";
        // The certificate is the key's, and the RDP key is the same key.
        const sim::ExecResult pair = lan.exec(unit, {"sh", "-c",
            "cd " + dir + " && openssl x509 -noout -pubkey -in server.crt | sha256sum &&"
            " openssl pkey -pubout -in server.key | sha256sum && openssl pkey -pubout -in rdp.key | sha256sum &&"
            " stat -c %a server.key rdp.key"});
        ASSERT_EQ(pair.status, 0) << unit << ": " << pair.err;
        std::vector<std::string> lines;
        std::istringstream in(pair.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 5u) << pair.out;
        EXPECT_EQ(lines[0], lines[1]) << unit;
        EXPECT_EQ(lines[1], lines[2]) << unit;
        EXPECT_EQ(lines[3], "600");
        EXPECT_EQ(lines[4], "600");
        certificates[i] = vosttest::readFile(lan.root(unit) + dir + "server.crt");
        EXPECT_EQ(lan.exec(unit, {"test", "-d", "/dev/tvcapture"}).status, 0) << unit;
    }
    EXPECT_NE(certificates[0], "");
    EXPECT_NE(certificates[0], certificates[1]) << "each unit has its own";
}

// Every way the front end, the discovery daemon and the manager readdress a
// unit, on a unit made as the demo makes them: the address in the interfaces
// file comes up (or the lease's, for DHCP) with the unit's routes, so the unit
// still reaches the units of the LAN's other network; the gateway 0.0.0.0 is
// none.
TEST(SimUnit, EveryReaddressKeepsTheLansRoutes)
{
    sim::Lan lan("simifup");
    lan.addUnit({"rx", "receiver", 2, "198.18.0.41", {"--no-sshd"}});
    lan.addUnit({"tx", "transmitter", 1, "192.168.1.22", {"--no-sshd"}});
    // The LAN's router, the unit's gateway, answers, and says at once (every
    // time) that other networks are out of reach.
    EXPECT_EQ(lan.exec("rx", {"ping", "-c1", "-W2", "198.18.0.254"}).status, 0);
    for (int i = 0; i < 3; ++i) {
        const sim::ExecResult off = lan.exec("rx", {"timeout", "2", "bash", "-c", "echo > /dev/tcp/10.9.9.9/22"});
        EXPECT_NE(off.err.find("unreachable"), std::string::npos) << off.status << " " << off.err;
    }
    ASSERT_EQ(sim::simctl({"dhcp-up", lan.name(), "--router", "198.18.0.254"}).status, 0);
    const std::string staticFile = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                                   "\taddress %A\n\tnetmask 255.255.255.0\n\tbroadcast 198.18.0.255\n"
                                   "\tgateway %G\n";
    const std::string dhcpFile = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n";
    const char networkPage[] = "ip addr flush dev eth0; ifdown eth0; ifup eth0";
    // The network restart works detached, a moment later: wait for its
    // address (starting with $0) and its routes, within 10 s.
    const char networkRestart[] = "ip addr flush dev eth0; /opt/vostrane/flush_eth0.sh && i=0; "
                                  "until ip -4 -o addr show eth0 | grep -q \"inet $0\" &&"
                                  " [ -n \"$(ip route show 192.168.1.0/24)\" ]; do "
                                  "i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05; done";
    struct Case {
        const char *how, *address, *gateway, *defaultRoute;
        bool dhcp;
    } cases[] = {{networkPage, "198.18.0.42", "198.18.0.254", "default via 198.18.0.254 dev eth0 onlink", false},
                 {networkPage, "198.18.0.43", "0.0.0.0", "", false},
                 {networkRestart, "198.18.0.44", "198.18.0.254", "default via 198.18.0.254 dev eth0", false},
                 {networkPage, "198.18.0.2", "", "", true},
                 {networkRestart, "198.18.0.2", "", "", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.dhcp ? " DHCP" : " static"));
        std::string file = c.dhcp ? dhcpFile : staticFile;
        if (!c.dhcp) {
            file.replace(file.find("%A"), 2, c.address);
            file.replace(file.find("%G"), 2, c.gateway);
        }
        ASSERT_EQ(lan.exec("rx", {"sh", "-c", "cat > /usr/local/interfaces"}, 10, file).status, 0);
        const sim::ExecResult restart = lan.exec("rx", {"sh", "-c", c.how, c.address}, 60);
        EXPECT_EQ(restart.status, 0) << restart.err;
        const sim::ExecResult r = lan.exec("rx", {"sh", "-c",
            "ip -4 -o addr show eth0 | awk '{print $4}'; ip route show default; ip route show 224.0.0.0/4;"
            " ip route show 192.168.1.0/24"});
        if (c.dhcp) {
            EXPECT_EQ(r.out.rfind("198.18.0.2", 0), 0u) << r.out;  // in the DHCP range
            EXPECT_NE(r.out.find("default via 198.18.0.254 dev eth0"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("224.0.0.0/4 dev eth0 scope link \n192.168.1.0/24 dev eth0 scope link \n"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out, std::string(c.address) + "/24\n" +
                                 (*c.defaultRoute ? c.defaultRoute + std::string(" \n") : "") +
                                 "224.0.0.0/4 dev eth0 scope link \n192.168.1.0/24 dev eth0 scope link \n");
        }
        EXPECT_EQ(lan.exec("rx", {"ping", "-c1", "-W2", "192.168.1.22"}).status, 0) << "the LAN's other network";
    }
    lan.exec("rx", {"sh", "-c", "killall udhcpc; true"});
}

TEST(SimUnit, WritesLandInTheUnitsOwnLayerOnly)
{
    sim::Lan lan("simlayer");
    lan.addUnit({"a", "receiver", 2, "", {"--no-sshd"}});
    lan.addUnit({"b", "receiver", 2, "", {"--no-sshd"}});
    const sim::ExecResult r = lan.exec("a", {"sh", "-c",
        "echo a > /etc/simlayer-probe && echo t > /tmp/probe && mkdir -p /mnt/perm && echo p > /mnt/perm/probe"});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(vosttest::readFile(lan.root("a") + "/etc/simlayer-probe"), "a\n");
    EXPECT_EQ(vosttest::readFile(lan.root("a") + "/tmp/probe"), "t\n");
    EXPECT_EQ(vosttest::readFile(lan.root("a") + "/mnt/perm/probe"), "p\n");
    EXPECT_FALSE(exists("/etc/simlayer-probe"));
    EXPECT_FALSE(exists("/mnt/perm/probe"));
    EXPECT_FALSE(exists(lan.root("b") + "/etc/simlayer-probe"));
    EXPECT_NE(lan.exec("b", {"test", "-e", "/etc/simlayer-probe"}).status, 0);
    EXPECT_NE(lan.exec("b", {"test", "-e", "/tmp/probe"}).status, 0);
}

// /sys/class is put together from the unit's own sysfs and the board's GPIO
// stand-in: the unit sees its own interfaces there, not the host's, and its
// scripts write GPIO lines that the hardware layer reads under /run/platform.
TEST(SimUnit, SysClassHoldsTheUnitsOwnInterfacesAndAWritableGpioTree)
{
    sim::Lan lan("simsysclass");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd", "--mac", "00:1A:0B:00:00:07"}});

    const sim::ExecResult net = lan.exec("rx", {"sh", "-c",
        "ls /sys/class/net; cat /sys/class/net/eth0/address; test -d /sys/class/tty && echo tty"});
    ASSERT_EQ(net.status, 0) << net.err;
    EXPECT_EQ(net.out, "eth0\nlo\n00:1a:0b:00:00:07\ntty\n");

    const sim::ExecResult gpio = lan.exec("rx", {"sh", "-c",
        "echo 64 > /sys/class/gpio/export && echo 0 > /sys/class/gpio/gpio64/value"});
    ASSERT_EQ(gpio.status, 0) << gpio.err;
    EXPECT_EQ(vosttest::readFile(lan.root("rx") + "/run/platform/sys/class/gpio/export"), "64\n");
    EXPECT_EQ(vosttest::readFile(lan.root("rx") + "/run/platform/sys/class/gpio/gpio64/value"), "0\n");
}

TEST(SimUnit, RebootStandInRecordsItsCallsAndTheUnitStaysUp)
{
    sim::Lan lan("simreboot");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd", "--standin", "/opt/vostrane/restore.sh"}});
    const std::string before = firstLine(vosttest::readFile("/proc/sys/kernel/random/boot_id"));

    for (const char *command : {"reboot", "/sbin/reboot -f", "/usr/sbin/reboot", "/opt/vostrane/restore.sh all"})
        EXPECT_EQ(lan.exec("rx", {"sh", "-c", command}).status, 0) << command;

    EXPECT_EQ(vosttest::readFile(lan.root("rx") + "/var/log/standins.log"),
              "/usr/sbin/reboot\n/sbin/reboot -f\n/usr/sbin/reboot\n/opt/vostrane/restore.sh all\n");
    EXPECT_EQ(lan.exec("rx", {"true"}).status, 0);
    EXPECT_EQ(firstLine(vosttest::readFile("/proc/sys/kernel/random/boot_id")), before);
}

// The start-script loop runs the front end for as long as the unit runs: after
// a session with the client's code ("-f<code>"), after a plain end without
// one, and after a front end that ends at once only following a pause.
TEST(SimUnit, StartScriptLoopStartsTheFrontEndAgainWheneverItEnds)
{
    sim::Lan lan("simloop");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    const std::string root = lan.root("rx");
    // The front end: its first start leaves a launch script that ends with
    // code 7, every later start ends at once.
    const std::string frontEnd =
        "read -r up _ < /proc/uptime; echo \"${up%.*} $#:$*\" >> /tmp/starts;"
        " [ -e /tmp/launched ] || { touch /tmp/launched; echo 'exit 7' > /tmp/startapp.sh; }";
    lan.start("rx", "loop", {"/opt/vostrane/session_loop.sh", "sh", "-c", frontEnd, "vostgui"});
    const auto starts = [&] {
        std::vector<std::pair<int, std::string>> lines;
        std::istringstream in(vosttest::readFile(root + "/tmp/starts"));
        for (std::string line; std::getline(in, line);)
            lines.emplace_back(std::stoi(line), line.substr(line.find(' ') + 1));
        return lines;
    };
    ASSERT_TRUE(vosttest::waitFor([&] { return starts().size() >= 4; }, 60)) << vosttest::readFile(root + "/tmp/starts");
    const auto seen = starts();
    EXPECT_EQ(seen[0].second, "0:");
    EXPECT_EQ(seen[1].second, "4:session session session -f7");
    EXPECT_EQ(seen[2].second, "0:") << "no code after a front end that left no launch script";
    EXPECT_EQ(seen[3].second, "0:");
    EXPECT_GE(seen[3].first - seen[2].first, 4) << "a front end that ends at once is started again after a pause";
    EXPECT_EQ(vosttest::readFile(root + "/tmp/session_loop.log"), "session ended with 7\n");
    lan.stop("rx", "loop");
}

// A reboot takes the unit down and brings it back as a boot does: the
// programs it starts at boot (here the start-script loop with a front end
// that records how it found the unit) start again only after /tmp's boot files
// are gone, the staged version is in place and eth0 has the interfaces file's
// address; the SSH server is back; a program a test started is left alone.
TEST(SimUnit, RebootRestartsTheBootProgramsAsAfterABoot)
{
    sim::Lan lan("simboot");
    lan.addUnit({"rx", "receiver", 2, "198.18.0.51", {}});
    const std::string root = lan.root("rx");
    const std::string frontEnd =
        "echo \"$(ip -4 -o addr show eth0 | awk '{print $4}') $(head -n1 /VERSION)"
        " $(ls /tmp/guiBootCount.txt /tmp/logAfterConnect.xml /tmp/startapp.sh /tmp/noErrorCode.txt 2>/dev/null)\""
        " >> /tmp/front_end_starts; exec sleep 600";
    ASSERT_EQ(sim::simctl({"start", "--boot", lan.name() + "/rx", "loop", "--", "/opt/vostrane/session_loop.sh", "sh",
                           "-c", frontEnd}).status,
              0);
    lan.start("rx", "own", {"sleep", "601"});
    const auto starts = [&] { return vosttest::readFile(root + "/tmp/front_end_starts"); };
    ASSERT_TRUE(vosttest::waitFor([&] { return !starts().empty(); }, 30));
    const std::string own = lan.exec("rx", {"pgrep", "-fx", "sleep 601"}).out;

    // What the import leaves before it reboots: a new address, a staged
    // version, and the front end's files of this boot.
    const sim::ExecResult prepared = lan.exec("rx", {"sh", "-c",
        "mkdir -p /etc/vostsim /mnt/perm/staged && echo 1 > /etc/vostsim/reboot_down_seconds &&"
        " echo V9.9.9_r1 > /mnt/perm/staged/VERSION && sed -i 's/198.18.0.51/198.18.0.52/' /usr/local/interfaces &&"
        " touch /tmp/guiBootCount.txt /tmp/logAfterConnect.xml /tmp/startapp.sh /tmp/noErrorCode.txt"});
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    ASSERT_EQ(lan.exec("rx", {"reboot"}).status, 0);

    ASSERT_TRUE(vosttest::waitFor([&] { return starts().find('\n') + 1 < starts().size(); }, 60)) << starts();
    EXPECT_EQ(starts().substr(starts().find('\n') + 1), "198.18.0.52/24 V9.9.9_r1 \n");
    EXPECT_EQ(lan.exec("rx", {"pgrep", "-cfx", "sleep 600"}).out, "1\n") << "one front end";
    EXPECT_EQ(lan.exec("rx", {"pgrep", "-fx", "sleep 601"}).out, own);
    EXPECT_EQ(lan.exec("rx", {"ip", "route", "show", "192.168.1.0/24"}).out, "192.168.1.0/24 dev eth0 scope link \n");
    EXPECT_TRUE(vosttest::waitFor(
        [&] { return lan.exec("rx", {"grep", "-q", ":0016 00000000:0000 0A", "/proc/net/tcp"}).status == 0; }, 30))
        << "the SSH server is back";
    EXPECT_EQ(vosttest::readFile(root + "/var/log/standins.log"), "/usr/sbin/reboot\n");
    // The restarted program is the one `stop` ends.
    lan.stop("rx", "loop");
    EXPECT_EQ(lan.exec("rx", {"pgrep", "-cfx", "sleep 600"}).out, "0\n");
}

TEST(SimUnit, ExecPassesInputOutputAndStatusThrough)
{
    sim::Lan lan("simexec");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});

    const sim::ExecResult echoed = lan.exec("rx", {"sh", "-c", "cat; echo err >&2; exit 3"}, 60, "some input\n");
    EXPECT_EQ(echoed.status, 3);
    EXPECT_EQ(echoed.out, "some input\n");
    EXPECT_EQ(echoed.err, "err\n");

    EXPECT_EQ(lan.exec("rx", {"sh", "-c", "kill -TERM $$"}).status, 128 + 15);
    EXPECT_EQ(lan.exec("rx", {"sleep", "30"}, 1).status, 128 + 9);
    // The timed-out program died with its exec, inside the unit too.
    EXPECT_EQ(lan.exec("rx", {"sh", "-c", "pgrep -fx 'sleep 30' || true"}).out, "");
}

TEST(SimUnit, StartedProgramLogsToTheUnitsTmpAndStopsWithItsChildren)
{
    sim::Lan lan("simstart");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    // It also starts a child in a process group of its own, as a daemon
    // runs its programs.
    lan.start("rx", "worker", {"sh", "-c", "trap '' TERM; "
                                           "perl -e 'setpgrp(0, 0); open(F, \">/tmp/own\"); close(F); exec @ARGV' "
                                           "sleep 301 & "
                                           "while [ ! -e /tmp/own ]; do sleep 0.05; done; echo started; sleep 300"});
    EXPECT_TRUE(vosttest::waitFor([&] { return !vosttest::readFile(lan.root("rx") + "/tmp/worker.log").empty(); }, 30));
    EXPECT_EQ(vosttest::readFile(lan.root("rx") + "/tmp/worker.log"), "started\n");

    lan.stop("rx", "worker");  // ignores TERM: killed after the grace time
    EXPECT_EQ(lan.exec("rx", {"sh", "-c", "pgrep -fx 'sleep 30[01]' || true"}).out, "");
    EXPECT_THROW(lan.stop("rx", "worker"), std::runtime_error);

    // A program that cannot run is said at once with why, and leaves no PID
    // file to stop by, not even that of an earlier start of the name.
    // A file the kernel cannot execute, and a script whose interpreter is
    // missing, fail as they are, not through a shell that fails later.
    lan.start("rx", "once", {"true"});
    ASSERT_EQ(lan.exec("rx", {"sh", "-c",
                              "printf '\\177ELF garbage' > /tmp/garbage && printf '#!/nonexistent/sh -e\\necho hi\\n' "
                              "> /tmp/noint.sh && chmod +x /tmp/garbage /tmp/noint.sh"})
                  .status,
              0);
    const struct {
        const char *program;
        const char *why;
    } cannotRun[] = {{"/nonexistent/prog", "No such file or directory"},
                     {"no-such-program-on-the-path", "No such file or directory"},
                     {"/etc/passwd", "Permission denied"},
                     {"/tmp/garbage", "Exec format error"},
                     {"/tmp/noint.sh", "its interpreter /nonexistent/sh: No such file or directory"}};
    for (const auto &c : cannotRun) {
        const sim::ExecResult failed = sim::simctl({"start", lan.name() + "/rx", "once", "--", c.program}, 30);
        EXPECT_EQ(failed.status, 1) << failed.err;
        EXPECT_EQ(failed.err, "simctl: once did not start in " + lan.name() + "/rx: session-exec: cannot run " +
                                  c.program + ": " + c.why + "\n");
        EXPECT_THROW(lan.stop("rx", "once"), std::runtime_error);
    }

    // A launch that fails (here: no folder for the PID files can be made) is
    // said at once, not after the start's 60 s, with the launcher's error,
    // which stays in the program's log.
    ASSERT_EQ(lan.exec("rx", {"sh", "-c", "rm -r /run/simctl && : > /run/simctl"}).status, 0);
    const sim::ExecResult failed = sim::simctl({"start", lan.name() + "/rx", "late", "--", "sleep", "300"}, 30);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.err.rfind("simctl: late did not start in " + lan.name() + "/rx: mkdir: ", 0), 0u) << failed.err;
    EXPECT_NE(failed.err.find("/run/simctl"), std::string::npos) << failed.err;
    const std::string log = vosttest::readFile(lan.root("rx") + "/tmp/late.log");
    EXPECT_NE(log.find("mkdir: "), std::string::npos) << log;
    EXPECT_NE(failed.err.find(log.substr(0, log.find('\n'))), std::string::npos) << log;
}

TEST(SimUnit, BadRequestsFailWithAMessage)
{
    sim::Lan lan("simbad");
    lan.addUnit({"rx", "receiver", 2, "198.18.0.20", {"--no-sshd"}});
    EXPECT_THROW(lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}}), std::runtime_error);
    EXPECT_THROW(lan.addUnit({"dup", "receiver", 2, "198.18.0.20", {"--no-sshd"}}), std::runtime_error);
    EXPECT_THROW(lan.addUnit({"bad/name", "receiver", 2, "", {}}), std::runtime_error);
    EXPECT_THROW(lan.addUnit({"env", "receiver", 2, "", {"--env", "novalue"}}), std::runtime_error);
    EXPECT_THROW(lan.addUnit({"addr", "receiver", 2, "198.18.0.300", {}}), std::runtime_error);
    EXPECT_THROW(lan.addUnit({"mac", "receiver", 2, "", {"--mac", "00:1a:0b"}}), std::runtime_error);
    for (const std::vector<std::string> &help : {std::vector<std::string>{"--help"}, {"unit-up", "--help"}}) {
        const sim::ExecResult usage = sim::simctl(help);
        EXPECT_EQ(usage.status, 0) << help.back();
        EXPECT_EQ(usage.out.rfind("usage: simctl", 0), 0u) << usage.out;
    }
    const sim::ExecResult r = sim::simctl({"exec", "simbad/nosuch", "--", "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no unit nosuch"), std::string::npos) << r.err;
    // A failed unit-up leaves nothing behind: the name can be used again.
    lan.addUnit({"env", "receiver", 2, "", {"--no-sshd"}});
}

} // namespace
