// The Devices tab of a simulated management unit against real appliances:
// receivers and a transmitter that run the discovery daemon and OpenSSH on a
// simulated LAN. The window runs in the manager (devices_probe) with real
// multicast discovery, real address changes on an appliance's eth0 and real
// SSH sessions for the identity query and the database push.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vosttest::waitFor;
using vosttest::trimmed;



bool has(const std::string &output, const std::string &line)
{
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

class DevicesInUnits : public testing::Test {
protected:
    // A LAN of the test's own: a manager, and appliances that run the
    // discovery daemon, seeded as the units' network configuration expects.
    void bringUp(const std::string &name, const std::vector<sim::UnitSpec> &appliances)
    {
        lan = std::make_unique<sim::Lan>(name);
        lan->addUnit({"mgr", "manager", 2, "", {}});
        const std::vector<std::string> seed{
            "--file", std::string(VOST_SOURCE_DIR) + "/sim/unit/network/interfaces=/etc/network/interfaces",
            "--file", std::string(VOST_SOURCE_DIR) + "/tests/e2e/data/resolv.conf=/usr/local/resolv.conf"};
        for (sim::UnitSpec unit : appliances) {
            unit.extra.insert(unit.extra.end(), seed.begin(), seed.end());
            lan->addUnit(unit);
            mac[unit.name] = trimmed(lan->exec(unit.name, {"cat", "/sys/class/net/eth0/address"}).out);
            lan->start(unit.name, "discoveryd", {APPLIANCE_DISCOVERYD});
            ASSERT_TRUE(waitFor([&] { return file(unit.name, "/tmp/discoveryd.log").find("Enter Command: ") !=
                                             std::string::npos; },
                                20));
        }
    }

    std::string file(const std::string &unit, const std::string &path)
    {
        std::ifstream in(lan->root(unit) + path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    sim::ExecResult probe(const std::vector<std::string> &args, int timeout = 150)
    {
        std::vector<std::string> argv{DEVICES_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return lan->exec("mgr", argv, timeout);
    }

    std::string eth0Address(const std::string &unit)
    {
        return lan->exec(unit, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).out;
    }

    std::unique_ptr<sim::Lan> lan;
    std::map<std::string, std::string> mac;
};

TEST_F(DevicesInUnits, DiscoveryListsTheLansAppliancesFiltersThemAndReaddressesOne)
{
    bringUp("devdisc", {{"rx1", "receiver", 2, "198.18.0.21", {}},
                        {"rx2", "receiver", 2, "198.18.0.22", {}},
                        {"tx1", "transmitter", 2, "198.18.0.23", {}}});

    sim::ExecResult listed = probe({"discover"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    for (const auto &[unit, ip] : std::map<std::string, std::string>{
             {"rx1", "198.18.0.21"}, {"rx2", "198.18.0.22"}, {"tx1", "198.18.0.23"}}) {
        SCOPED_TRACE(unit);
        // Listed while unmanaged appliances are shown, hidden once they are not.
        const std::string row = "ROW " + mac[unit] + " " + ip + " Unmanaged ";
        const size_t filterAt = listed.out.find("FILTER unmanaged off");
        ASSERT_NE(filterAt, std::string::npos) << listed.out;
        EXPECT_TRUE(has(listed.out.substr(0, filterAt), row + "shown")) << listed.out;
        EXPECT_TRUE(has(listed.out.substr(filterAt), row + "hidden")) << listed.out;
    }

    // rx2 gets a new address through the discovery protocol; its eth0 moves.
    sim::ExecResult configured = probe({"configure", mac["rx2"], "198.18.0.122", "255.255.255.0", "198.18.0.1"});
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    EXPECT_TRUE(has(configured.out, "BOX Appliance configuration|Appliance configured successfully."))
        << configured.out;
    EXPECT_TRUE(has(configured.out, "ROW " + mac["rx2"] + " 198.18.0.122 Unmanaged shown")) << configured.out;
    EXPECT_TRUE(waitFor([&] { return eth0Address("rx2").find(" 198.18.0.122/") != std::string::npos; }, 20))
        << eth0Address("rx2");
    EXPECT_NE(eth0Address("rx1").find(" 198.18.0.21/"), std::string::npos);
}

TEST_F(DevicesInUnits, ReceiversAddedByAddressAndFromDiscoveryGetTheDatabaseAndShowOnline)
{
    bringUp("devadd", {{"rx1", "receiver", 2, "198.18.0.31", {}},
                       {"rx2", "receiver", 2, "198.18.0.32", {}},
                       {"tx1", "transmitter", 2, "198.18.0.33", {}}});

    sim::ExecResult typed = probe({"add-typed", "198.18.0.31", "desk-1"});
    ASSERT_EQ(typed.status, 0) << typed.out << typed.err;
    EXPECT_TRUE(has(typed.out, "KIND Receiver")) << typed.out;
    EXPECT_TRUE(has(typed.out, "BOX Manage Device|Device management successful.")) << typed.out;
    EXPECT_TRUE(has(typed.out, "STATUS desk-1 Online")) << typed.out;
    // The receiver holds the manager's live copy and its checksum.
    const std::string managerCopy = file("mgr", "/mnt/perm/VostDataA.xml");
    EXPECT_NE(managerCopy.find("Name=\"desk-1\""), std::string::npos) << managerCopy;
    EXPECT_EQ(file("rx1", "/mnt/perm/VostDataA.xml"), managerCopy);
    EXPECT_EQ(file("rx1", "/mnt/perm/checksumA"), file("mgr", "/mnt/perm/checksumA"));

    sim::ExecResult discovered = probe({"add-discovered", mac["rx2"], "desk-2"});
    ASSERT_EQ(discovered.status, 0) << discovered.out << discovered.err;
    EXPECT_TRUE(has(discovered.out, "PAGE 2")) << discovered.out;
    EXPECT_TRUE(has(discovered.out, "BOX Manage Device|Device management successful.")) << discovered.out;
    EXPECT_TRUE(has(discovered.out, "HIDDEN yes")) << discovered.out;
    EXPECT_TRUE(has(discovered.out, "STATUS desk-2 Online")) << discovered.out;
    const std::string both = file("mgr", "/mnt/perm/VostDataA.xml");
    EXPECT_NE(both.find("Name=\"desk-1\""), std::string::npos);
    EXPECT_NE(both.find("Name=\"desk-2\""), std::string::npos);
    EXPECT_EQ(file("rx2", "/mnt/perm/VostDataA.xml"), both);

    // Any unit's facts are read with the manager's permission.
    sim::ExecResult facts = probe({"read-any", "198.18.0.33"});
    EXPECT_TRUE(has(facts.out, "RESULT 0")) << facts.out;
    EXPECT_TRUE(has(facts.out, "MODEL 740-015")) << facts.out;

    // A name that is taken is refused before anything is stored or pushed.
    sim::ExecResult again = probe({"add-discovered", mac["tx1"], "desk-1"});
    EXPECT_TRUE(has(again.out, "BOX Information|Device name already exists.")) << again.out;
    EXPECT_EQ(file("mgr", "/mnt/perm/VostDataA.xml"), both);
}

TEST_F(DevicesInUnits, AddingAReceiverWhoseSshServerStoppedFailsCleanly)
{
    bringUp("devnossh", {{"rx1", "receiver", 2, "198.18.0.41", {}}});
    // The receiver answers discovery and ping, but its SSH server is gone.
    sim::ExecResult stopped = lan->exec("rx1", {"sh", "-c", "kill $(cat /run/sshd.pid)"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_TRUE(waitFor([&] { return lan->exec("mgr", {"sh", "-c", "exec 3<>/dev/tcp/198.18.0.41/22"}).status != 0; },
                        10));

    // By address: the identity query fails and says so; nothing is stored.
    sim::ExecResult typed = probe({"add-typed", "198.18.0.41", "desk-9"});
    ASSERT_EQ(typed.status, 0) << typed.out << typed.err;
    EXPECT_TRUE(has(typed.out, "PAGE 3")) << typed.out;
    EXPECT_NE(typed.out.find("\nERROR Error "), std::string::npos) << typed.out;
    EXPECT_NE(typed.out.find(" getting device discovery information.\n"), std::string::npos) << typed.out;
    EXPECT_EQ(typed.out.find("BOX Manage Device"), std::string::npos) << typed.out;

    // From discovery: the record is stored, the push fails, the record goes
    // again and the error is shown with its code.
    sim::ExecResult discovered = probe({"add-discovered", mac["rx1"], "desk-9"});
    ASSERT_EQ(discovered.status, 0) << discovered.out << discovered.err;
    EXPECT_NE(discovered.out.find("\nBOX Error|Error "), std::string::npos) << discovered.out;
    EXPECT_NE(discovered.out.find(". Device management failed.\n"), std::string::npos) << discovered.out;
    EXPECT_EQ(discovered.out.find("Device management successful."), std::string::npos) << discovered.out;
    EXPECT_TRUE(has(discovered.out, "STATUS desk-9 <not listed>")) << discovered.out;
    EXPECT_EQ(file("mgr", "/mnt/perm/VostDataA.xml").find("desk-9"), std::string::npos);
    EXPECT_EQ(file("rx1", "/mnt/perm/VostDataA.xml"), "");
    sim::ExecResult facts = probe({"read-any", "198.18.0.41"});
    EXPECT_FALSE(has(facts.out, "RESULT 0")) << facts.out;
}

} // namespace
