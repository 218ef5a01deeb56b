// Discovery across a simulated LAN: a management unit running the discovery
// manager and three appliances running appliance-discoveryd, with real
// multicast on the discovery group and real address changes on the
// appliances' eth0 (ifupdown inside the unit).
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct ApplianceRow {
    int state = -1;
    std::string ip, netmask, gateway, model, version, serial, mgrMac;
};

struct AuditRow {
    int state = -1;
    int auditState = -1;
    std::string ip;
};

struct Tables {
    std::map<std::string, ApplianceRow> appliances;  // by MAC
    std::map<std::string, AuditRow> audits;          // by MAC
    int applianceRows = 0;
};

const std::vector<std::string> kAppliances{"rx1", "rx2", "tx1"};

// The longest a unit's Set_Req may take on two loaded cores: its probes, the
// network restart and, when it gives way, up to three restarts to get its
// old address back; a few seconds each at rest.
constexpr int kStepSeconds = 120;

// "02:56:53:12:00:0b" as the state file writes a MAC: "2:56:53:12:0:b".
std::string stateFileMac(const std::string &mac)
{
    std::string out;
    std::istringstream in(mac);
    std::string part;
    while (std::getline(in, part, ':')) {
        char text[4];
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(std::stoul(part, nullptr, 16)));
        out += (out.empty() ? "" : ":") + std::string(text);
    }
    return out;
}

class DiscoveryLan : public testing::Test {
protected:
    void bringUp(const std::string &lanName)
    {
        lan = std::make_unique<sim::Lan>(lanName);
        const std::vector<std::string> seed{"--no-sshd"};
        lan->addUnit({"mgr", "manager", 2, "", {"--no-sshd"}});
        lan->addUnit({"rx1", "receiver", 2, "", seed});
        lan->addUnit({"rx2", "receiver", 2, "", seed});
        lan->addUnit({"tx1", "transmitter", 1, "", seed});
        for (const std::string &unit : kAppliances) {
            mac[unit] = trimmed(lan->exec(unit, {"cat", "/sys/class/net/eth0/address"}).out);
            startDaemon(unit);
        }
        mac["mgr"] = trimmed(lan->exec("mgr", {"cat", "/sys/class/net/eth0/address"}).out);
        lan->start("mgr", "manager", {E2E_MANAGER, "/tmp/discovery.cmd", "/tmp/discovery.tables"});
        ASSERT_TRUE(waitFor([&] { return fileExists("mgr", "/tmp/discovery.tables"); }, 20)) << managerLog();
    }

    void TearDown() override
    {
        if (!lan)
            return;
        // The manager stops and joins its threads and exits on "quit".
        command("quit");
        EXPECT_TRUE(waitFor([&] { return managerLog().find("manager stopped") != std::string::npos; }, 10))
            << managerLog();
    }

    void startDaemon(const std::string &unit)
    {
        lan->start(unit, "discoveryd", {APPLIANCE_DISCOVERYD});
        ASSERT_TRUE(waitFor([&] { return unitFile(unit, "/tmp/discoveryd.log").find("Enter Command: ") !=
                                         std::string::npos; },
                            20))
            << unit << ": " << unitFile(unit, "/tmp/discoveryd.log");
    }

    // A Python listener in `unit`, logging to "/tmp/<name>.log", that prints
    // "listening" once it hears: returns when it has.
    void startListener(const std::string &unit, const std::string &name, const char *script)
    {
        lan->start(unit, name, {"python3", "-c", script});
        const std::string log = "/tmp/" + name + ".log";
        ASSERT_TRUE(waitFor([&] { return unitFile(unit, log).find("listening\n") != std::string::npos; }, 20))
            << unitFile(unit, log);
    }

    // Puts a stand-in for `program` first in the unit's PATH. It runs the
    // unit's own program, except as files the test leaves in the unit's /tmp
    // say: while "<program>.hold" exists it waits (60 s at most), having made
    // "<program>.held"; "<program>.late" makes it wait 1.5 s more; a count in
    // "<program>.fail" makes that many calls fail (status 1) doing nothing.
    void hookProgram(const std::string &unit, const std::string &program)
    {
        const char hook[] =
            "#!/bin/sh\n"
            "p=${0##*/}\n"
            "if [ -e /tmp/$p.hold ]; then\n"
            "    : > /tmp/$p.held\n"
            "    i=0\n"
            "    while [ -e /tmp/$p.hold ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
            "fi\n"
            "[ ! -e /tmp/$p.late ] || sleep 1.5\n"
            "n=$(cat /tmp/$p.fail 2>/dev/null)\n"
            "if [ \"${n:-0}\" -gt 0 ]; then\n"
            "    echo $((n - 1)) > /tmp/$p.fail\n"
            "    echo \"$p: failing as the test asks\" >&2\n"
            "    exit 1\n"
            "fi\n"
            "exec \"$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v \"$p\")\" \"$@\"\n";
        ASSERT_EQ(lan->exec(unit, {"sh", "-c", "cat > /usr/local/bin/" + program + " && chmod 755 /usr/local/bin/" +
                                                   program},
                            60, hook)
                      .status,
                  0);
    }

    static int occurrences(const std::string &text, const std::string &line)
    {
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }

    static std::string trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    // Read from the unit's layer on the host: a poll costs no program start,
    // which on a loaded machine takes seconds.
    std::string unitFile(const std::string &unit, const std::string &path)
    {
        std::ifstream in(lan->root(unit) + path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    bool fileExists(const std::string &unit, const std::string &path)
    {
        struct stat file {};
        return ::stat((lan->root(unit) + path).c_str(), &file) == 0;
    }

    std::string managerLog() { return unitFile("mgr", "/tmp/manager.log"); }

    // The manager's current snapshot: each is a new file renamed into place.
    ino_t tablesFile()
    {
        struct stat file {};
        return ::stat((lan->root("mgr") + "/tmp/discovery.tables").c_str(), &file) == 0 ? file.st_ino : 0;
    }

    void command(const std::string &line)
    {
        std::ofstream fifo(lan->root("mgr") + "/tmp/discovery.cmd");
        fifo << line << "\n";
    }

    Tables tables()
    {
        Tables t;
        std::istringstream in(unitFile("mgr", "/tmp/discovery.tables"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind, index, macText;
            fields >> kind >> index;
            if (kind == "A") {
                ApplianceRow row;
                fields >> row.state >> macText >> row.ip >> row.netmask >> row.gateway >> row.model >> row.version >>
                    row.serial >> row.mgrMac;
                t.appliances[macText] = row;
                ++t.applianceRows;
            } else if (kind == "U") {
                AuditRow row;
                fields >> row.state >> row.auditState >> macText >> row.ip;
                t.audits[macText] = row;
            }
        }
        return t;
    }

    static bool waitFor(const std::function<bool()> &condition, int seconds)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return true;
    }

    bool allDiscovered(const Tables &t)
    {
        for (const std::string &unit : kAppliances) {
            if (t.appliances.count(mac[unit]) == 0)
                return false;
        }
        return true;
    }

    bool allDiscovered() { return allDiscovered(tables()); }

    // The unit's row of the appliance table; state -1 when it has none.
    ApplianceRow applianceRow(const std::string &unit)
    {
        const Tables t = tables();
        const auto found = t.appliances.find(mac[unit]);
        return found == t.appliances.end() ? ApplianceRow{} : found->second;
    }

    std::string eth0(const std::string &unit)
    {
        return lan->exec(unit, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).out;
    }

    bool holds(const std::string &unit, const std::string &address)
    {
        return eth0(unit).find(" " + address + "/") != std::string::npos;
    }

    // Each Set_Req a unit does not carry out ends with this line.
    int refusals(const std::string &unit)
    {
        return occurrences(unitFile(unit, "/tmp/discoveryd.log"), "Discovery:: Set request refused");
    }

    int lines(const std::string &unit, const std::string &line)
    {
        return occurrences(unitFile(unit, "/tmp/discoveryd.log"), line);
    }

    // A unit as it is before a Set_Req: its address, interfaces file, state
    // file and refusal lines.
    struct Before {
        std::string ip, interfaces, state;
        int refusals;
    };

    Before before(const std::string &unit)
    {
        std::istringstream held(eth0(unit));
        std::string word;
        while (held >> word && word != "inet") {
        }
        held >> word;
        return Before{word.substr(0, word.find('/')), unitFile(unit, "/usr/local/interfaces"),
                      unitFile(unit, "/usr/local/discovery"), refusals(unit)};
    }

    // A Set_Req for `unit` as mgr's manager sends it (/24, mgr as gateway);
    // `then`: a delay in ms and a second unit to ask the same.
    int setReq(const std::string &unit, const std::string &address, const std::vector<std::string> &then = {})
    {
        std::vector<std::string> argv{E2E_FORGE,      "set-req",      mac[unit],     address, "255.255.255.0",
                                      lan->ip("mgr"), lan->ip("mgr"), mac["mgr"]};
        argv.insert(argv.end(), then.begin(), then.end());
        return lan->exec("mgr", argv).status;
    }

    // A unit ends a request with the refusal line, or holding the new
    // address with its step over. The unit writes its undo file, then its
    // state file at Configuring, then the new interfaces file, and removes
    // the undo file once its state file is at Configured again (or back as
    // before, with eth0 back at its old address, ahead of the refusal line).
    // Read in that order, a state file at Configured seen after the new
    // interfaces file is not the one from before the request, and a step
    // that gave way shows eth0 without the new address.
    bool ended(const std::string &unit, const Before &was, const std::string &address)
    {
        return refusals(unit) > was.refusals ||
               (unitFile(unit, "/usr/local/interfaces").find("\taddress " + address + "\n") != std::string::npos &&
                unitFile(unit, "/usr/local/discovery").find("STaTE=Configured") != std::string::npos &&
                !fileExists(unit, "/usr/local/discovery.undo") && holds(unit, address));
    }

    void keptItsOwn(const std::string &unit, const Before &was)
    {
        EXPECT_EQ(refusals(unit), was.refusals + 1) << unitFile(unit, "/tmp/discoveryd.log");
        EXPECT_TRUE(holds(unit, was.ip)) << eth0(unit);
        EXPECT_EQ(unitFile(unit, "/usr/local/interfaces"), was.interfaces);
        EXPECT_EQ(withoutManager(unitFile(unit, "/usr/local/discovery")), withoutManager(was.state));
        EXPECT_EQ(lan->exec("mgr", {"ping", "-c1", "-W2", was.ip}).status, 0);
    }

    // A state file but its manager line: a Set_Req makes the unit adopt the
    // sender as its manager whatever comes of it, and a unit that gives the
    // address up after its state file was written keeps that manager there.
    static std::string withoutManager(const std::string &stateFile)
    {
        std::istringstream lines(stateFile);
        std::string kept, line;
        while (std::getline(lines, line))
            if (line.rfind("MGR=", 0) != 0)
                kept += line + "\n";
        return kept;
    }

    std::unique_ptr<sim::Lan> lan;
    std::map<std::string, std::string> mac;
};

TEST_F(DiscoveryLan, EveryApplianceIsDiscoveredOnceWithItsUnitFacts)
{
    bringUp("disc_find");
    // A listener beside tx1's daemon, which lets the port be shared, sees
    // each of the manager's requests arrive.
    const char listener[] =
        "import socket,struct\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('',39150))\n"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,"
        "struct.pack('4s4s',socket.inet_aton('224.0.1.249'),socket.inet_aton('0.0.0.0')))\n"
        "print('listening',flush=True)\n"
        "while True:\n"
        "    data,sender=s.recvfrom(2048)\n"
        "    print('request from',sender[0],flush=True)\n";
    ASSERT_NO_FATAL_FAILURE(startListener("tx1", "requests", listener));
    // The datagrams to the discovery port that arrive on mgr's link: the
    // appliances' answers.
    const char capture[] =
        "import socket,struct\n"
        "s=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM,socket.htons(0x0800))\n"
        "s.bind(('eth0',0))\n"
        "print('listening',flush=True)\n"
        "while True:\n"
        "    data,link=s.recvfrom(65535)\n"
        "    head=(data[0]&15)*4\n"
        "    if link[2]!=socket.PACKET_OUTGOING and data[9]==17 and "
        "struct.unpack('!H',data[head+2:head+4])[0]==39150:\n"
        "        print('answer from',socket.inet_ntoa(data[12:16]),flush=True)\n";
    ASSERT_NO_FATAL_FAILURE(startListener("mgr", "answers", capture));
    command("discover");
    ASSERT_TRUE(waitFor([&] { return allDiscovered(); }, 15)) << managerLog();
    // The request goes out three times; a later answer never adds a row.
    const auto requests = [&] {
        return occurrences(unitFile("tx1", "/tmp/requests.log"), "request from " + lan->ip("mgr") + "\n");
    };
    ASSERT_TRUE(waitFor([&] { return requests() >= 3; }, 20))
        << "waited for the manager's three requests\n" << unitFile("tx1", "/tmp/requests.log");
    // The answers reaching mgr, counted on its link: once every appliance's
    // third is in, the manager's next snapshots but one hold whatever they
    // added.
    const auto answers = [&](const std::string &unit) {
        return occurrences(unitFile("mgr", "/tmp/answers.log"), "answer from " + lan->ip(unit) + "\n");
    };
    for (const std::string &unit : kAppliances) {
        ASSERT_TRUE(waitFor([&] { return answers(unit) >= 3; }, 20))
            << unit << " answered " << answers(unit) << " times\n" << unitFile("mgr", "/tmp/answers.log");
    }
    for (int snapshot = 0; snapshot < 2; ++snapshot) {
        const ino_t before = tablesFile();
        ASSERT_TRUE(waitFor([&] { return tablesFile() != before; }, 10)) << managerLog();
    }
    const Tables t = tables();
    EXPECT_EQ(t.applianceRows, 3);

    struct Expected {
        const char *unit;
        const char *model;
        const char *version;
    } cases[] = {
        {"rx1", "740-13-0", "V2.3.0_r4120"},
        {"rx2", "740-13-0", "V2.3.0_r4120"},
        {"tx1", "740-11-0", "V1.9.4_r2210"},
    };
    for (const Expected &c : cases) {
        SCOPED_TRACE(c.unit);
        ASSERT_EQ(t.appliances.count(mac[c.unit]), 1u);
        const ApplianceRow &row = t.appliances.at(mac[c.unit]);
        EXPECT_EQ(row.state, 1);  // Discovered
        EXPECT_EQ(row.ip, lan->ip(c.unit));
        EXPECT_EQ(row.netmask, "255.255.255.0");
        EXPECT_EQ(row.model, c.model);
        EXPECT_EQ(row.version, c.version);
        char serial[16];
        std::snprintf(serial, sizeof serial, "SIM%09d", std::stoi(lan->ip(c.unit).substr(lan->ip(c.unit).rfind('.') + 1)));
        EXPECT_EQ(row.serial, serial);
        EXPECT_EQ(row.mgrMac, mac["mgr"]);

        EXPECT_EQ(unitFile(c.unit, "/usr/local/discovery"),
                  "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Discovered\nDEBUG=OFF\n");
        EXPECT_EQ(unitFile(c.unit, "/usr/local/mgr_ip"), "MGR_IP=" + lan->ip("mgr") + "\n");
    }
}

TEST_F(DiscoveryLan, ASetRequestReaddressesTheNamedApplianceAndNoOther)
{
    bringUp("disc_set");
    command("discover");
    ASSERT_TRUE(waitFor([&] { return allDiscovered(); }, 15)) << managerLog();
    const std::string newAddress = "198.18.0.200";
    const std::string gateway = lan->ip("mgr");
    command("configure " + mac["rx2"] + " " + newAddress + " 255.255.255.0 " + gateway);

    ASSERT_TRUE(waitFor([&] { return applianceRow("rx2").state == 3; }, 30))  // Configured
        << managerLog() << unitFile("rx2", "/tmp/discoveryd.log");
    EXPECT_EQ(applianceRow("rx2").ip, newAddress);

    // The appliance really answers on its new address, and not on its old one.
    EXPECT_EQ(lan->exec("mgr", {"ping", "-c1", "-W2", newAddress}).status, 0);
    EXPECT_NE(lan->exec("mgr", {"ping", "-c1", "-W1", lan->ip("rx2")}).status, 0);
    EXPECT_EQ(unitFile("rx2", "/usr/local/interfaces"),
              "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
              "\taddress 198.18.0.200\n\tnetmask 255.255.255.0\n\tbroadcast 198.18.0.255\n"
              "\tgateway " + gateway + "\n");
    // The appliance answers before it writes its new state: the manager's
    // row can show Configured a moment before the file does.
    const std::string configured = "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Configured\nDEBUG=OFF\n";
    EXPECT_TRUE(waitFor([&] { return unitFile("rx2", "/usr/local/discovery") == configured; }, 10))
        << unitFile("rx2", "/usr/local/discovery");

    // The same request again, as the manager's retry comes when the answer
    // was late: answered without a second restart (the interfaces file, which
    // a restart replaces first, is the same file).
    struct stat interfacesFile {};
    ASSERT_EQ(::stat((lan->root("rx2") + "/usr/local/interfaces").c_str(), &interfacesFile), 0);
    // Each answer the unit sends begins with a ping of its gateway.
    const auto answers = [&] { return occurrences(unitFile("rx2", "/tmp/discoveryd.log"), "PingGateway:: gateway "); };
    const int answersBefore = answers();
    command("configure " + mac["rx2"] + " " + newAddress + " 255.255.255.0 " + gateway);
    ASSERT_TRUE(waitFor([&] { return answers() > answersBefore; }, 30)) << unitFile("rx2", "/tmp/discoveryd.log");
    struct stat interfacesAfter {};
    ASSERT_EQ(::stat((lan->root("rx2") + "/usr/local/interfaces").c_str(), &interfacesAfter), 0);
    EXPECT_EQ(interfacesAfter.st_ino, interfacesFile.st_ino);
    EXPECT_TRUE(waitFor([&] { return applianceRow("rx2").state == 3; }, 10)) << managerLog();

    // The others heard the same request for another MAC: nothing changed.
    for (const std::string unit : {"rx1", "tx1"}) {
        SCOPED_TRACE(unit);
        // Each keeps the interfaces file it was made with.
        EXPECT_NE(unitFile(unit, "/usr/local/interfaces").find("\taddress " + lan->ip(unit) + "\n"), std::string::npos);
        EXPECT_EQ(unitFile(unit, "/usr/local/discovery"),
                  "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Discovered\nDEBUG=OFF\n");
        EXPECT_EQ(lan->exec("mgr", {"ping", "-c1", "-W2", lan->ip(unit)}).status, 0);
        EXPECT_EQ(applianceRow(unit).state, 1);
    }

    // A new discovery cycle finds the appliance at its new address. The
    // cycle starts from an empty table, which tx1 (now silent) tells from
    // the old one.
    lan->stop("tx1", "discoveryd");
    command("discover");
    Tables fresh;
    ASSERT_TRUE(waitFor([&] {
        fresh = tables();
        return fresh.appliances.count(mac["tx1"]) == 0 && fresh.appliances.count(mac["rx1"]) == 1 &&
               fresh.appliances.count(mac["rx2"]) == 1;
    }, 15)) << managerLog();
    EXPECT_EQ(fresh.appliances.at(mac["rx2"]).ip, newAddress);
    EXPECT_EQ(fresh.appliances.at(mac["rx2"]).state, 3);  // Configured
}

// A stranger who knows the key asks an appliance that nobody manages to take
// an address no unit can use, or one that would take another host's traffic
// (the address of the manager that asks, the unit's router, the real
// manager's while the stranger names itself manager, another unit's): the
// appliance refuses and stays where it is. A usable address from the same
// stranger is taken, as from any manager.
TEST_F(DiscoveryLan, AnUnusableAddressFromAStrangerIsRefusedAndTheApplianceKeepsItsAddressAndState)
{
    bringUp("disc_forge");
    lan->addUnit({"rogue", "manager", 2, "", {"--no-sshd"}});
    const std::string rogueMac = trimmed(lan->exec("rogue", {"cat", "/sys/class/net/eth0/address"}).out);
    command("discover");
    ASSERT_TRUE(waitFor([&] { return allDiscovered(); }, 15)) << managerLog();
    const std::string stateBefore = unitFile("rx1", "/usr/local/discovery");
    const std::string interfacesBefore = unitFile("rx1", "/usr/local/interfaces");
    ASSERT_EQ(stateBefore, "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Discovered\nDEBUG=OFF\n");
    // "default via <router> dev eth0"
    std::istringstream route(lan->exec("rx1", {"ip", "-4", "route", "show", "default"}).out);
    std::string word, router;
    route >> word >> word >> router;
    ASSERT_FALSE(router.empty()) << "rx1 has no default route";

    const auto forge = [&](const std::string &address, const std::string &gateway) {
        return lan->exec("rogue", {E2E_FORGE, "set-req", mac["rx1"], address, "255.255.255.0", gateway,
                                   lan->ip("rogue"), rogueMac});
    };
    const struct {
        std::string address;
        const char *why;
    } refused[] = {
        {"224.1.1.7", "a group's address"},
        {lan->ip("rogue"), "the address of the manager that asks"},
        {router, "the unit's router"},
        // By now rx1 holds the stranger as its manager: only the LAN's
        // answer to its probe tells it that these two are taken.
        {lan->ip("mgr"), "the real manager's address"},
        {lan->ip("rx2"), "another unit's address"},
    };
    int refusals = 0;
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(forge(c.address, "0.0.0.0").status, 0);
        ++refusals;
        ASSERT_TRUE(waitFor([&] { return occurrences(unitFile("rx1", "/tmp/discoveryd.log"),
                                                     "Set request refused") == refusals; },
                            15))
            << unitFile("rx1", "/tmp/discoveryd.log");
        // eth0 changes only with a restart, which rewrites this file first.
        EXPECT_EQ(unitFile("rx1", "/usr/local/discovery"), stateBefore);
        EXPECT_EQ(unitFile("rx1", "/usr/local/interfaces"), interfacesBefore);
    }
    const std::string eth0 = lan->exec("rx1", {"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).out;
    EXPECT_NE(eth0.find(" " + lan->ip("rx1") + "/"), std::string::npos) << eth0;
    for (const auto &c : refused)
        EXPECT_EQ(eth0.find(" " + c.address + "/"), std::string::npos) << eth0;
    EXPECT_EQ(lan->exec("mgr", {"ping", "-c1", "-W2", lan->ip("rx1")}).status, 0);
    // The hosts whose addresses were asked for still have them.
    for (const std::string unit : {"mgr", "rx2"}) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(lan->exec("rx1", {"ping", "-c1", "-W2", lan->ip(unit)}).status, 0);
        const std::string neighbour = lan->exec("rx1", {"ip", "neigh", "show", lan->ip(unit), "dev", "eth0"}).out;
        EXPECT_NE(neighbour.find(" lladdr " + mac[unit] + " "), std::string::npos) << neighbour;
    }

    // Beside it, a usable address on the same subnet.
    ASSERT_EQ(forge("198.18.0.210", "0.0.0.0").status, 0);
    ASSERT_TRUE(waitFor([&] { return unitFile("rx1", "/usr/local/discovery").find("STaTE=Configured") !=
                                     std::string::npos; },
                        30))
        << unitFile("rx1", "/tmp/discoveryd.log");
    EXPECT_EQ(lan->exec("mgr", {"ping", "-c1", "-W2", "198.18.0.210"}).status, 0);
}

// Two units asked for one free address, the second request 0 to 2 s after
// the first (two managers, or one person configuring two units in turn):
// never do both take it. A unit that does not says so with the refusal line
// and keeps its old address, interfaces file and state; the unit that takes
// it announces it, as a third unit sees. Requests at the same moment make
// each unit hear the other's probes, and then neither takes it (as RFC 5227
// has it); further apart, which one takes it, if any, depends on how long
// each unit's probes and restart take (eth0 comes up 1.5 s late on both, as
// on a loaded unit). Then, step by step: the second unit is asked while the
// first restarts its network with the address, so that its probes fall
// while the first one's link is down; the first comes up and takes it, and
// the second, once it holds the address too, finds the first answering for
// it and goes back to its own. Last, a host that takes the address while a
// unit restarts its network makes the unit give it up and go back to its
// own.
TEST_F(DiscoveryLan, AnAddressIsTakenByOneUnitOnlyAndAUnitLeftOutKeepsItsOwn)
{
    bringUp("disc_twice");
    // eth0 comes up late, as on a loaded unit.
    for (const std::string unit : {"rx1", "rx2"}) {
        ASSERT_NO_FATAL_FAILURE(hookProgram(unit, "ifup"));
        ASSERT_EQ(lan->exec(unit, {"touch", "/tmp/ifup.late"}).status, 0);
    }
    // Gratuitous ARP announcements heard on tx1's link.
    const char capture[] =
        "import socket\n"
        "s=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM,socket.htons(0x0806))\n"
        "s.bind(('eth0',0))\n"
        "print('listening',flush=True)\n"
        "while True:\n"
        "    p=s.recv(64)\n"
        "    if len(p)>=28 and p[6:8]==b'\\0\\1' and p[14:18]==p[24:28]:\n"
        "        print('announce',socket.inet_ntoa(p[14:18]),p[8:14].hex(':'),flush=True)\n";
    ASSERT_NO_FATAL_FAILURE(startListener("tx1", "arp", capture));
    const auto announced = [&](const std::string &address, const std::string &unit) {
        return unitFile("tx1", "/tmp/arp.log").find("announce " + address + " " + mac[unit] + "\n") !=
               std::string::npos;
    };
    int round = 0;
    for (const int delayMs : {0, 500, 1000, 1500, 2000}) {
        SCOPED_TRACE(std::to_string(delayMs) + " ms apart");
        const std::string address = "198.18.0." + std::to_string(220 + round++);
        std::map<std::string, Before> was{{"rx1", before("rx1")}, {"rx2", before("rx2")}};
        ASSERT_EQ(setReq("rx1", address, {std::to_string(delayMs), mac["rx2"]}), 0);
        for (const std::string unit : {"rx1", "rx2"}) {
            ASSERT_TRUE(waitFor([&] { return ended(unit, was[unit], address); }, kStepSeconds))
                << unit << "\n" << unitFile(unit, "/tmp/discoveryd.log");
        }
        int taken = 0;
        for (const std::string unit : {"rx1", "rx2"}) {
            SCOPED_TRACE(unit);
            if (!holds(unit, address)) {
                keptItsOwn(unit, was[unit]);
                continue;
            }
            ++taken;
            EXPECT_EQ(refusals(unit), was[unit].refusals);
            EXPECT_TRUE(waitFor([&] { return announced(address, unit); }, 10)) << unitFile("tx1", "/tmp/arp.log");
        }
        EXPECT_LE(taken, 1);
    }

    // rx2 is asked once rx1 has probed and is held in its restart, and is
    // held there too once it has probed: rx1 then comes up alone.
    {
        SCOPED_TRACE("rx2 asked while rx1 restarts");
        const std::string address = "198.18.0.226";
        std::map<std::string, Before> was{{"rx1", before("rx1")}, {"rx2", before("rx2")}};
        for (const std::string unit : {"rx1", "rx2"})
            ASSERT_EQ(lan->exec(unit, {"sh", "-c", "rm -f /tmp/ifup.late /tmp/ifup.held; touch /tmp/ifup.hold"}).status,
                      0);
        const auto heldInIfup = [&](const std::string &unit) {
            ASSERT_TRUE(waitFor([&] { return fileExists(unit, "/tmp/ifup.held"); }, kStepSeconds))
                << unit << "\n" << unitFile(unit, "/tmp/discoveryd.log");
        };
        ASSERT_EQ(setReq("rx1", address), 0);
        ASSERT_NO_FATAL_FAILURE(heldInIfup("rx1"));
        ASSERT_EQ(setReq("rx2", address), 0);
        ASSERT_NO_FATAL_FAILURE(heldInIfup("rx2"));
        for (const std::string unit : {"rx1", "rx2"}) {
            SCOPED_TRACE(unit);
            ASSERT_EQ(lan->exec(unit, {"rm", "/tmp/ifup.hold"}).status, 0);
            ASSERT_TRUE(waitFor([&] { return ended(unit, was[unit], address); }, kStepSeconds))
                << unitFile(unit, "/tmp/discoveryd.log");
        }
        EXPECT_TRUE(holds("rx1", address)) << eth0("rx1");
        EXPECT_EQ(refusals("rx1"), was["rx1"].refusals);
        EXPECT_TRUE(waitFor([&] { return announced(address, "rx1"); }, 10)) << unitFile("tx1", "/tmp/arp.log");
        keptItsOwn("rx2", was["rx2"]);
        EXPECT_FALSE(announced(address, "rx2")) << unitFile("tx1", "/tmp/arp.log");
    }

    // tx1 takes the address once rx1 has probed and begun its restart,
    // before eth0 comes up with it.
    const std::string address = "198.18.0.230";
    const Before was = before("rx1");
    ASSERT_EQ(lan->exec("rx1", {"touch", "/tmp/ifup.hold"}).status, 0);
    ASSERT_EQ(setReq("rx1", address, {}), 0);
    ASSERT_TRUE(waitFor([&] { return unitFile("rx1", "/usr/local/interfaces").find("\taddress " + address + "\n") !=
                                     std::string::npos; },
                        20))
        << unitFile("rx1", "/tmp/discoveryd.log");
    ASSERT_EQ(lan->exec("tx1", {"ip", "addr", "add", address + "/24", "dev", "eth0"}).status, 0);
    ASSERT_EQ(lan->exec("rx1", {"rm", "/tmp/ifup.hold"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return refusals("rx1") > was.refusals; }, kStepSeconds))
        << unitFile("rx1", "/tmp/discoveryd.log");
    keptItsOwn("rx1", was);
    EXPECT_FALSE(announced(address, "rx1")) << unitFile("tx1", "/tmp/arp.log");
}

// A unit whose network restart fails, or that cannot write its interfaces
// file, answers nothing and goes back to its old address, interfaces file
// and state, with the refusal line. When the restart that puts its old
// settings back fails too, it restarts again, and at last puts the address
// on eth0 itself; its log says which brought the address back. An address
// lost later is put back the same way.
TEST_F(DiscoveryLan, AReaddressWhoseRestartFailsLeavesTheUnitAtItsOldAddress)
{
    bringUp("disc_fail");
    command("discover");
    ASSERT_TRUE(waitFor([&] { return allDiscovered(); }, 15)) << managerLog();
    ASSERT_NO_FATAL_FAILURE(hookProgram("rx1", "ifup"));
    const struct {
        const char *what;
        const char *ifupFails;    // calls of ifup that fail
        bool interfacesLocked;    // the new interfaces file cannot be written
        const char *line;         // says why, then what brought the address back
        const char *brought;
    } cases[] = {
        {"ifup fails", "1", false, "Discovery:: ifup eth0 failed, status 1.\n", " back on eth0 by network restart 1.\n"},
        {"the restore's ifup fails once", "2", false, "Discovery:: ifup eth0 failed, status 1.\n",
         " back on eth0 by network restart 2.\n"},
        {"no interfaces file", "0", true, "Discovery:: Interfaces file not written.\n",
         " back on eth0 by network restart 1.\n"},
        // Last: by hand, the LAN's extra routes that ifup's hook adds stay away.
        {"ifup always fails", "99", false, "Discovery:: ifup eth0 failed, status 1.\n", " put back on eth0 by ip.\n"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Before was = before("rx1");
        const int reasons = lines("rx1", c.line);
        const int brought = lines("rx1", was.ip + c.brought);
        ASSERT_EQ(lan->exec("rx1", {"sh", "-c", std::string("echo ") + c.ifupFails + " > /tmp/ifup.fail" +
                                                    (c.interfacesLocked ? " && mkdir /usr/local/interfaces.tmp" : "")})
                      .status,
                  0);
        ASSERT_EQ(setReq("rx1", "198.18.0." + std::to_string(240 + round++)), 0);
        ASSERT_TRUE(waitFor([&] { return refusals("rx1") > was.refusals; }, kStepSeconds))
            << unitFile("rx1", "/tmp/discoveryd.log");
        keptItsOwn("rx1", was);
        EXPECT_GT(lines("rx1", c.line), reasons) << unitFile("rx1", "/tmp/discoveryd.log");
        EXPECT_EQ(lines("rx1", was.ip + c.brought), brought + 1) << unitFile("rx1", "/tmp/discoveryd.log");
        EXPECT_FALSE(fileExists("rx1", "/usr/local/discovery.undo"));
        ASSERT_EQ(lan->exec("rx1", {"rm", "-fr", "/tmp/ifup.fail", "/usr/local/interfaces.tmp"}).status, 0);
    }
    // eth0 loses its address: the unit's check of it, at the latest when
    // its receive times out (30 s), puts it back.
    const std::string restored = lan->ip("rx1") + " back on eth0 by network restart 1.\n";
    const int restoredBefore = lines("rx1", restored);
    ASSERT_EQ(lan->exec("rx1", {"ip", "addr", "flush", "dev", "eth0"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return lines("rx1", restored) > restoredBefore; }, 30 + kStepSeconds))
        << unitFile("rx1", "/tmp/discoveryd.log");
    EXPECT_TRUE(holds("rx1", lan->ip("rx1"))) << eth0("rx1");
    // It still answers the manager, at its old address.
    command("discover");
    ASSERT_TRUE(waitFor([&] { return applianceRow("rx1").state == 1 && applianceRow("rx1").ip == lan->ip("rx1"); },
                        15))
        << managerLog();
}

// The daemon is stopped in the middle of a Set_Req, as a reboot or a power
// cut stops it: before its interfaces file is written (about 1 s in), while
// ifup runs (about 2 s in), and once eth0 holds the new address and only the
// answer is left (3-6 s in). eth0 comes up from the interfaces file, as at
// boot, and the daemon starts again: it ends the request it was cut off in,
// Configured at the new address when eth0 holds it, else back as before,
// and carries out the next one. Back as before holds with an undo file that
// a damaged medium cut inside its interfaces text, or before it: the
// interfaces file is made from the undo's addressing, not the fragment.
TEST_F(DiscoveryLan, AReaddressCutShortByARestartIsSettledAndTheNextOneCarriedOut)
{
    bringUp("disc_cut");
    command("discover");
    // rx1 has answered the cycle's three requests: no answer of its (with
    // its ping and, should that fail, a route) comes amid the rounds.
    ASSERT_TRUE(waitFor([&] { return lines("rx1", "PingGateway:: gateway ") >= 3; }, 20))
        << unitFile("rx1", "/tmp/discoveryd.log");
    for (const char *program : {"route", "ifup", "ping"})
        ASSERT_NO_FATAL_FAILURE(hookProgram("rx1", program));
    const std::string configured = "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Configured\nDEBUG=OFF\n";
    const struct {
        const char *heldIn;  // the program rx1 is in when it is stopped
        bool taken;
        int undoTextKept;    // bytes of the undo's interfaces text left; -1: all
    } cases[] = {{"route", false, -1}, {"route", false, 60}, {"route", false, 0}, {"ifup", true, -1},
                 {"ping", true, -1}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("stopped in ") + c.heldIn + ", undo text kept " + std::to_string(c.undoTextKept));
        const Before was = before("rx1");
        const std::string address = "198.18.0." + std::to_string(230 + round++);
        const std::string hold = std::string("/tmp/") + c.heldIn + ".hold";
        const std::string held = std::string("/tmp/") + c.heldIn + ".held";
        ASSERT_EQ(lan->exec("rx1", {"touch", hold}).status, 0);
        ASSERT_EQ(setReq("rx1", address), 0);
        ASSERT_TRUE(waitFor([&] { return fileExists("rx1", held); }, kStepSeconds))
            << unitFile("rx1", "/tmp/discoveryd.log");
        EXPECT_NE(unitFile("rx1", "/usr/local/discovery").find("STaTE=Configuring"), std::string::npos);
        lan->stop("rx1", "discoveryd");
        // The interfaces file the unit goes back to: the undo's text, or,
        // with that cut short, one made from its addressing.
        std::string goneBackTo = was.interfaces;
        if (c.undoTextKept >= 0) {
            // Three lines, then the interfaces text.
            const std::string undo = unitFile("rx1", "/usr/local/discovery.undo");
            std::size_t text = 0;
            for (int line = 0; line < 3 && text != std::string::npos; ++line)
                text = undo.find('\n', text) + 1;
            ASSERT_LT(text + c.undoTextKept, undo.size()) << undo;
            std::istringstream addressing(undo.substr(undo.find("\nADDRESS=") + 9));
            std::string address, netmask, broadcast, gateway;
            addressing >> address >> netmask >> broadcast >> gateway;
            EXPECT_EQ(address, was.ip) << undo;
            goneBackTo = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n\taddress " + address +
                         "\n\tnetmask " + netmask + "\n\tbroadcast " + broadcast + "\n\tgateway " + gateway + "\n";
            ASSERT_EQ(lan->exec("rx1", {"truncate", "-s", std::to_string(text + c.undoTextKept),
                                        "/usr/local/discovery.undo"})
                          .status,
                      0);
        }
        ASSERT_EQ(lan->exec("rx1", {"rm", "-f", hold, held}).status, 0);
        ASSERT_EQ(lan->exec("rx1", {"/usr/lib/vostsim/eth0_up"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(startDaemon("rx1"));

        const std::string now = c.taken ? address : was.ip;
        EXPECT_EQ(unitFile("rx1", "/usr/local/discovery"), c.taken ? configured : was.state);
        EXPECT_NE(unitFile("rx1", "/usr/local/interfaces").find("\taddress " + now + "\n"), std::string::npos);
        if (!c.taken) {
            EXPECT_EQ(unitFile("rx1", "/usr/local/interfaces"), goneBackTo);
        }
        // The daemon's log starts again with it.
        EXPECT_EQ(lines("rx1", "Discovery:: The undo file's interfaces text does not give " + was.ip + ", made"),
                  c.undoTextKept >= 0 ? 1 : 0)
            << unitFile("rx1", "/tmp/discoveryd.log");
        EXPECT_TRUE(holds("rx1", now)) << eth0("rx1");
        EXPECT_FALSE(fileExists("rx1", "/usr/local/discovery.undo"));
        EXPECT_EQ(lan->exec("mgr", {"ping", "-c1", "-W2", now}).status, 0);
    }
    const Before was = before("rx1");
    const std::string address = "198.18.0.239";
    ASSERT_EQ(setReq("rx1", address), 0);
    ASSERT_TRUE(waitFor([&] { return ended("rx1", was, address); }, kStepSeconds))
        << unitFile("rx1", "/tmp/discoveryd.log");
    EXPECT_EQ(refusals("rx1"), was.refusals) << unitFile("rx1", "/tmp/discoveryd.log");
    EXPECT_TRUE(holds("rx1", address)) << eth0("rx1");
    EXPECT_EQ(lan->exec("mgr", {"ping", "-c1", "-W2", address}).status, 0);
}

// A stranger answers 300 audits nobody asked for, again and again, in the
// name of units that do not exist. A new unit is still discovered and
// managed: answers that name another manager take no entry, answers that
// name this one take only entries a manage request may take back, and the
// table-full line is printed once per made-up unit.
TEST_F(DiscoveryLan, ThreeHundredUnsolicitedAuditAnswersLeaveRoomForANewUnitToBeManaged)
{
    bringUp("disc_flood");
    lan->addUnit({"rogue", "manager", 2, "", {"--no-sshd"}});
    const std::string rogueMac = trimmed(lan->exec("rogue", {"cat", "/sys/class/net/eth0/address"}).out);
    const auto auditRows = [&] { return tables().audits.size(); };
    const auto flood = [&](const std::string &claimedManager, int count, int rounds) {
        return lan->exec("rogue", {E2E_FORGE, "audit-resp", lan->ip("mgr"), std::to_string(count), claimedManager,
                                   std::to_string(rounds)},
                         60);
    };

    // In the name of the stranger's own MAC; one answer naming this manager
    // after them shows when the manager has read them all.
    ASSERT_EQ(flood(rogueMac, 300, 1).status, 0);
    ASSERT_EQ(flood(mac["mgr"], 1, 1).status, 0);
    ASSERT_TRUE(waitFor([&] { return auditRows() >= 1; }, 20)) << managerLog();
    EXPECT_EQ(auditRows(), 1u);

    // In this manager's name: the table fills.
    ASSERT_EQ(flood(mac["mgr"], 300, 3).status, 0);
    ASSERT_TRUE(waitFor([&] { return auditRows() == 250; }, 30)) << auditRows() << "\n" << managerLog();
    // Read to the last of them: the line of a unit left out comes once.
    const std::string full = "discovery:: Unable to allocation record for device ";
    ASSERT_TRUE(waitFor([&] { return occurrences(managerLog(), full) >= 40; }, 20)) << managerLog();
    ASSERT_EQ(flood(mac["mgr"], 300, 1).status, 0);
    ASSERT_EQ(lan->exec("rogue", {E2E_FORGE, "audit-resp", lan->ip("mgr"), "1", mac["mgr"], "1"}).status, 0);
    const ino_t before = tablesFile();
    ASSERT_TRUE(waitFor([&] { return tablesFile() != before; }, 10));
    EXPECT_LE(occurrences(managerLog(), full), 50) << managerLog();

    // A unit that answers now is discovered and managed.
    command("discover");
    ASSERT_TRUE(waitFor([&] { return applianceRow("rx2").state == 1; }, 15)) << managerLog();
    command("manage " + lan->ip("rx2") + " " + mac["rx2"]);
    ASSERT_TRUE(waitFor(
        [&] {
            const Tables t = tables();
            return t.audits.count(mac["rx2"]) && t.audits.at(mac["rx2"]).auditState == 1;
        },
        25))
        << managerLog();
    EXPECT_EQ(unitFile("rx2", "/usr/local/discovery"),
              "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Managed\nDEBUG=OFF\n");
    EXPECT_EQ(auditRows(), 250u);
}

// A stranger floods the manager with Set_Resp of units it never addressed
// and with Audit_Resp of managed units in another state: each line is
// printed once per unit each discovery cycle, however often the unit
// answers, and again in the next cycle.
TEST_F(DiscoveryLan, FloodsOfUnknownSetAnswersAndAuditAnswersOfAnotherStatePrintEachUnitOnceACycle)
{
    bringUp("disc_lines");
    lan->addUnit({"rogue", "manager", 2, "", {"--no-sshd"}});
    const auto forge = [&](const char *kind, int count, int rounds, const std::string &state = "") {
        std::vector<std::string> argv{E2E_FORGE, kind, lan->ip("mgr"), std::to_string(count), mac["mgr"],
                                      std::to_string(rounds)};
        if (!state.empty())
            argv.push_back(state);
        return lan->exec("rogue", argv, 60).status;
    };
    const std::string unknownUnit = "discovery:: Unable to find record for device ";
    const std::string otherState = "Discovery::Audit state error, Db 5, Device 3.\n";
    const auto printed = [&](const std::string &line) { return occurrences(managerLog(), line); };
    // The manager reads the datagrams in the order they came: once the line
    // of a last, new unit is out, every answer before it has been taken.
    const auto readTo = [&](const std::string &line, int count) {
        return waitFor([&] { return printed(line) >= count; }, 30);
    };

    // 250 managed entries, as answers in this manager's name make them.
    ASSERT_EQ(forge("audit-resp", 250, 1), 0);
    ASSERT_TRUE(waitFor([&] { return tables().audits.size() == 250u; }, 30)) << managerLog();

    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(forge("set-resp", 300, 3), 0);
        ASSERT_EQ(forge("audit-resp", 250, 3, "3"), 0);
        // Unit 301 answers last.
        ASSERT_EQ(forge("set-resp", 301, 1), 0);
        ASSERT_TRUE(readTo(unknownUnit, 301 * cycle)) << managerLog();
        EXPECT_EQ(printed(unknownUnit), 301 * cycle);
        EXPECT_EQ(printed(otherState), 250 * cycle);
        if (cycle == 1) {
            command("discover");
            ASSERT_TRUE(waitFor([&] { return allDiscovered(); }, 15)) << managerLog();
        }
    }
}

TEST_F(DiscoveryLan, ManagedAppliancesAreAuditedAndASilentOneGoesOffLineUntilItsDaemonReturns)
{
    bringUp("disc_audit");
    for (const std::string &unit : kAppliances)
        command("manage " + lan->ip(unit) + " " + mac[unit]);

    auto auditState = [&](const std::string &unit) {
        const Tables t = tables();
        return t.audits.count(mac[unit]) ? t.audits.at(mac[unit]).auditState : -1;
    };
    // The first audit goes out at the tick after the manage request.
    ASSERT_TRUE(waitFor([&] {
        for (const std::string &unit : kAppliances) {
            if (auditState(unit) != 1)
                return false;
        }
        return true;
    }, 25)) << managerLog();
    for (const std::string &unit : kAppliances) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(unitFile(unit, "/usr/local/discovery"),
                  "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Managed\nDEBUG=OFF\n");
    }

    // Four unanswered audits, 10 s apart, mark the unit OffLine.
    lan->stop("rx1", "discoveryd");
    const auto stopped = Clock::now();
    ASSERT_TRUE(waitFor([&] { return auditState("rx1") == 0; }, 60)) << managerLog();
    EXPECT_GE(Clock::now() - stopped, std::chrono::seconds(29));
    EXPECT_EQ(auditState("rx2"), 1);
    EXPECT_EQ(auditState("tx1"), 1);

    // A restarted daemon knows its manager from the state file alone: it
    // answers the next audit and learns the manager's address from it.
    ASSERT_EQ(lan->exec("rx1", {"rm", "/usr/local/mgr_ip"}).status, 0);
    startDaemon("rx1");
    ASSERT_TRUE(waitFor([&] { return auditState("rx1") == 1; }, 25)) << unitFile("rx1", "/tmp/discoveryd.log");
    EXPECT_EQ(unitFile("rx1", "/usr/local/mgr_ip"), "MGR_IP=" + lan->ip("mgr") + "\n");
    EXPECT_EQ(unitFile("rx1", "/usr/local/discovery"),
              "MGR=" + stateFileMac(mac["mgr"]) + "\nSTaTE=Managed\nDEBUG=OFF\n");
}

} // namespace
