// The Devices tab of a simulated management unit against real appliances:
// receivers and a transmitter that run the discovery daemon and OpenSSH on a
// simulated LAN. The window runs in the manager (devices_probe) with real
// multicast discovery, real address changes on an appliance's eth0 and real
// SSH sessions for the identity query and the database push.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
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

// A probe run as a failure message shows it: how it ended, what it printed
// and what it logged.
std::string told(const sim::ExecResult &run)
{
    return "probe status " + std::to_string(run.status) + "\n" + run.out + "\n--- its stderr:\n" + run.err;
}

class DevicesInUnits : public testing::Test {
protected:
    // A LAN of the test's own: a manager, and appliances that run the
    // discovery daemon, made as the demo makes its units.
    void bringUp(const std::string &name, const std::vector<sim::UnitSpec> &appliances)
    {
        lan = std::make_unique<sim::Lan>(name);
        lan->addUnit({"mgr", "manager", 2, "", {}});
        for (const sim::UnitSpec &unit : appliances) {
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
    // The unit answers 6 s after the request, and a second later when its
    // gateway does not answer a ping: the manager stands in as one that
    // answers.
    sim::ExecResult configured =
        probe({"configure", mac["rx2"], "198.18.0.122", "255.255.255.0", lan->ip("mgr")});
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

    // "031" is 31 to the check but 25 to ping: such a typed address is
    // refused with the check's own message, and nothing is stored.
    sim::ExecResult padded = probe({"add-typed", "198.18.0.031", "desk-0"});
    ASSERT_EQ(padded.status, 0) << padded.out << padded.err;
    EXPECT_TRUE(has(padded.out, "BOX IP Address Validation|IP address is out of valid range.")) << padded.out;
    EXPECT_TRUE(has(padded.out, "STATUS desk-0 <not listed>")) << padded.out;
    EXPECT_EQ(file("mgr", "/mnt/perm/VostDataA.xml").find("desk-0"), std::string::npos);

    sim::ExecResult typed = probe({"add-typed", "198.18.0.31", "desk-1"});
    ASSERT_EQ(typed.status, 0) << typed.out << typed.err;
    EXPECT_TRUE(has(typed.out, "KIND Receiver")) << typed.out;
    EXPECT_TRUE(has(typed.out, "BOX Manage Device|Device management successful.")) << typed.out;
    EXPECT_TRUE(has(typed.out, "STATUS desk-1 Online")) << typed.out;
    // The receiver holds the manager's live copy and its checksum.
    const std::string managerCopy = file("mgr", "/mnt/perm/VostDataA.xml");
    EXPECT_NE(managerCopy.find("Name=\"desk-1\""), std::string::npos) << managerCopy;
    // Stored with the addressing the receiver's own network files give.
    const size_t start = managerCopy.rfind('<', managerCopy.find("Name=\"desk-1\""));
    const std::string record = managerCopy.substr(start, managerCopy.find('>', start) - start);
    EXPECT_NE(record.find("Network_Mask=\"255.255.255.0\""), std::string::npos) << record;
    EXPECT_NE(record.find("Default_Gateway=\"198.18.0.254\""), std::string::npos) << record;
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

    // With 250 devices stored, a 251st is refused both ways in, before
    // anything is stored, pushed or audited.
    ASSERT_TRUE(has(probe({"fill", "250"}).out, "DEVICES 250"));
    const std::string full = file("mgr", "/mnt/perm/VostDataA.xml");
    const std::string refusal = "BOX Information|Error: Maximum number of managed devices is limited to 250";
    sim::ExecResult typedBeyond = probe({"add-typed", "198.18.0.33", "cam-251"});
    EXPECT_TRUE(has(typedBeyond.out, refusal)) << typedBeyond.out;
    EXPECT_EQ(typedBeyond.out.find("\nPAGE "), std::string::npos) << typedBeyond.out;
    sim::ExecResult discoveredBeyond = probe({"add-discovered", mac["tx1"], "cam-251"});
    EXPECT_TRUE(has(discoveredBeyond.out, refusal)) << discoveredBeyond.out;
    EXPECT_TRUE(has(discoveredBeyond.out, "HIDDEN no")) << discoveredBeyond.out;
    EXPECT_EQ(discoveredBeyond.out.find("\nPAGE "), std::string::npos) << discoveredBeyond.out;
    EXPECT_EQ(file("mgr", "/mnt/perm/VostDataA.xml"), full);
    EXPECT_EQ(file("rx1", "/mnt/perm/VostDataA.xml"), managerCopy);
    EXPECT_EQ(file("tx1", "/usr/local/discovery").find("STaTE=Managed"), std::string::npos)
        << file("tx1", "/usr/local/discovery");
}

// Two management units on one LAN. A receiver the other manager manages, and
// that this manager's list also names (so the discovery table offers it as
// "Null"), is refused both ways in: it keeps the other manager's database
// and state, and no success is shown. An unmanaged receiver, and one this
// manager manages but no longer lists ("Orphaned"), are taken.
TEST_F(DevicesInUnits, AReceiverAnotherManagerManagesIsRefusedAndUnmanagedAndOwnOnesAreTaken)
{
    bringUp("devtwo", {{"rx1", "receiver", 2, "198.18.0.91", {}}, {"rx2", "receiver", 2, "198.18.0.92", {}}});
    lan->addUnit({"rogue", "manager", 2, "", {}});

    // The other manager takes rx1 first.
    sim::ExecResult theirs = lan->exec("rogue", {DEVICES_PROBE, "add-discovered", mac["rx1"], "their-desk"}, 150);
    ASSERT_TRUE(has(theirs.out, "STATUS their-desk Online")) << told(theirs);
    ASSERT_NE(file("rx1", "/usr/local/discovery").find("STaTE=Managed"), std::string::npos);
    const std::string theirState = file("rx1", "/usr/local/discovery");
    const std::string theirCopy = file("rx1", "/mnt/perm/VostDataA.xml");
    ASSERT_EQ(theirCopy, file("rogue", "/mnt/perm/VostDataA.xml"));
    // Its database files as they lie, and the push's mark for its front end.
    const auto theirFiles = [&] {
        return lan->exec("rx1", {"sh", "-c", "ls -li --time-style=full-iso /mnt/perm; ls /tmp"}).out;
    };
    ASSERT_EQ(lan->exec("rx1", {"rm", "-f", "/tmp/noErrorCode.txt"}).status, 0);
    const std::string filesBefore = theirFiles();

    // By its address: the identity query refuses it.
    sim::ExecResult typed = probe({"add-typed", "198.18.0.91", "desk-1"});
    EXPECT_TRUE(has(typed.out, "ERROR Restricted Action. You do not have permission to reconfigure this device. It "
                               "is part of another domain."))
        << told(typed);
    EXPECT_EQ(typed.out.find("Device management successful."), std::string::npos) << told(typed);

    // This manager's list names rx1 too, so the discovery table offers it.
    sim::ExecResult stored = probe({"store", "old-desk", "198.18.0.91", mac["rx1"]});
    ASSERT_FALSE(has(stored.out, "STATUS old-desk <not listed>")) << told(stored);
    const std::string ownCopy = file("mgr", "/mnt/perm/VostDataA.xml");
    ASSERT_NE(ownCopy.find("old-desk"), std::string::npos);

    sim::ExecResult discovered = probe({"add-discovered", mac["rx1"], "desk-1"});
    ASSERT_EQ(discovered.status, 0) << told(discovered);
    EXPECT_TRUE(has(discovered.out, "ROW " + mac["rx1"] + " 198.18.0.91 Null shown")) << told(discovered);
    EXPECT_TRUE(has(discovered.out, "PAGE 2")) << told(discovered);
    EXPECT_TRUE(has(discovered.out, "BOX Error|Error 27. Device management failed.")) << told(discovered);
    EXPECT_EQ(discovered.out.find("Device management successful."), std::string::npos) << told(discovered);
    EXPECT_TRUE(has(discovered.out, "STATUS desk-1 <not listed>")) << told(discovered);
    EXPECT_EQ(file("mgr", "/mnt/perm/VostDataA.xml").find("desk-1"), std::string::npos);

    EXPECT_EQ(file("rx1", "/usr/local/discovery"), theirState);
    EXPECT_EQ(file("rx1", "/mnt/perm/VostDataA.xml"), theirCopy);
    EXPECT_EQ(theirFiles(), filesBefore);

    // An unmanaged receiver is taken.
    sim::ExecResult unmanaged = probe({"add-discovered", mac["rx2"], "desk-2"});
    EXPECT_TRUE(has(unmanaged.out, "BOX Manage Device|Device management successful.")) << told(unmanaged);
    EXPECT_TRUE(has(unmanaged.out, "STATUS desk-2 Online")) << told(unmanaged);

    // Dropped from the list, it is this manager's still: "Orphaned", and taken
    // again from the discovery table.
    ASSERT_TRUE(has(probe({"forget", "desk-2"}).out, "STATUS desk-2 <not listed>"));
    ASSERT_EQ(file("mgr", "/mnt/perm/VostDataA.xml").find("desk-2"), std::string::npos);
    sim::ExecResult orphaned = probe({"add-discovered", mac["rx2"], "desk-2b"});
    EXPECT_TRUE(has(orphaned.out, "ROW " + mac["rx2"] + " 198.18.0.92 Orphaned shown")) << told(orphaned);
    EXPECT_TRUE(has(orphaned.out, "BOX Manage Device|Device management successful.")) << told(orphaned);
    EXPECT_TRUE(has(orphaned.out, "STATUS desk-2b Online")) << told(orphaned);
    EXPECT_EQ(file("rx2", "/mnt/perm/VostDataA.xml"), file("mgr", "/mnt/perm/VostDataA.xml"));
}

TEST_F(DevicesInUnits, AddingAReceiverWhoseSshServerStoppedFailsCleanly)
{
    bringUp("devnossh", {{"rx1", "receiver", 2, "198.18.0.41", {}}});
    // The receiver answers discovery and ping, but its SSH server is gone.
    sim::ExecResult stopped = lan->exec("rx1", {"sh", "-c", "kill $(cat /run/sshd.pid)"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_TRUE(waitFor([&] { return lan->exec("mgr", {"bash", "-c", "exec 3<>/dev/tcp/198.18.0.41/22"}).status != 0; },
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

// Managed units worked on through the edit device dialog: a reboot and its
// failure, a refused foreign unit, a restore of a reachable receiver and the
// removal of an unreachable transmitter with its connections.
TEST_F(DevicesInUnits, EditDialogRebootsRestoresAndRemovesManagedUnits)
{
    bringUp("devedit", {{"rx1", "receiver", 2, "198.18.0.51", {}},
                        {"rx2", "receiver", 2, "198.18.0.52", {}},
                        {"tx1", "transmitter", 2, "198.18.0.53", {}},
                        {"tx2", "transmitter", 2, "198.18.0.54", {}}});
    for (const auto &[ip, name] : std::map<std::string, std::string>{
             {"198.18.0.51", "desk-1"}, {"198.18.0.52", "desk-2"}, {"198.18.0.53", "cam-1"}, {"198.18.0.54", "cam-2"}}) {
        sim::ExecResult added = probe({"add-typed", ip, name});
        ASSERT_TRUE(has(added.out, "STATUS " + name + " Online"))
            << "probe status " << added.status << "\n" << added.out << added.err;
    }
    // A transmitter is stored under the address it answered at, although its
    // interfaces file names none.
    EXPECT_NE(file("mgr", "/mnt/perm/VostDataA.xml").find("IP_address=\"198.18.0.53\""),
              std::string::npos)
        << file("mgr", "/mnt/perm/VostDataA.xml");

    const auto sshServer = [&] { return lan->exec("rx1", {"cat", "/run/sshd.pid"}).out; };
    const std::string sshServerBefore = sshServer();
    sim::ExecResult rebooted = probe({"edit", "desk-1", "reboot"});
    EXPECT_TRUE(has(rebooted.out, "BOX Device Reboot|Device will reboot now.")) << told(rebooted);
    EXPECT_TRUE(has(rebooted.out, "BOX Device Reboot.|Device rebooted successfully.")) << told(rebooted);
    EXPECT_NE(file("rx1", "/var/log/standins.log").find("reboot"), std::string::npos);
    // The restore below is of a unit that is up: its reboot has brought up
    // eth0 and the SSH server of its boot, which answers.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string server = sshServer();
            return !server.empty() && server != sshServerBefore &&
                   lan->exec("mgr", {"bash", "-c", "exec 3<>/dev/tcp/198.18.0.51/22"}).status == 0;
        },
        60))
        << sshServer();

    // A unit that answers no SSH: the reboot fails with the code of the
    // missing connection.
    ASSERT_EQ(lan->exec("rx2", {"sh", "-c", "kill $(cat /run/sshd.pid)"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return lan->exec("mgr", {"bash", "-c", "exec 3<>/dev/tcp/198.18.0.52/22"}).status != 0; },
                        10));
    sim::ExecResult unreachable = probe({"edit", "desk-2", "reboot"});
    EXPECT_TRUE(has(unreachable.out, "BOX Error|Error 3. Device reboot failed. Unable to connect with Device"))
        << told(unreachable);

    // A unit that another manager has claimed since refuses this one.
    ASSERT_EQ(lan->exec("tx1", {"sh", "-c", "printf 'MGR=2:56:53:0:0:99\\nSTaTE=Managed\\nDEBUG=OFF\\n' > "
                                            "/usr/local/discovery"}).status, 0);
    sim::ExecResult foreign = probe({"edit", "cam-1", "reboot"});
    EXPECT_TRUE(has(foreign.out, "BOX Restricted Action|You do not have permission to reconfigure this device. It "
                                 "is part of another domain"))
        << told(foreign);

    sim::ExecResult restored = probe({"edit", "desk-1", "restore"});
    EXPECT_TRUE(has(restored.out, "BOX Device Restore|Device restored successfully. Device Rebooting.."))
        << told(restored);
    EXPECT_TRUE(has(restored.out, "RECORD desk-1 none")) << told(restored);
    EXPECT_NE(file("rx1", "/var/log/standins.log").find("RX_restore.sh"), std::string::npos);

    // An unreachable transmitter leaves the table, and on Yes its connections go.
    ASSERT_EQ(lan->exec("tx2", {"ip", "link", "set", "eth0", "down"}).status, 0);
    sim::ExecResult removed = probe({"edit", "cam-2", "restore"});
    EXPECT_TRUE(has(removed.out, "BOX Restore|Device unreachable, Remove from device table?")) << told(removed);
    EXPECT_TRUE(has(removed.out, "BOX Restore|Do you want to remove the associated connections for this device? "))
        << told(removed);
    EXPECT_TRUE(has(removed.out, "RECORD cam-2 none")) << told(removed);
    EXPECT_EQ(file("mgr", "/mnt/perm/VostDataA.xml").find("cam-2"), std::string::npos);
}

// A restore pressed while the unit is still rebooting: it answers ping but
// its SSH server is gone. The restore fails with the code of the missing
// connection, the record stays, and the window lives on once the box has
// been answered and the dialog closed. (The answer arriving while the
// progress bar moves is driven tick by tick in the dialogs' own tests.)
TEST_F(DevicesInUnits, RestoreOfAUnitThatIsStillRebootingFailsWithTheErrorAndTheWindowLivesOn)
{
    bringUp("devrestdown", {{"rx1", "receiver", 2, "198.18.0.71", {}}});
    ASSERT_TRUE(has(probe({"add-typed", "198.18.0.71", "desk-1"}).out, "STATUS desk-1 Online"));

    // The unit stays away for longer than the test takes; its link stays up.
    ASSERT_EQ(lan->exec("rx1", {"sh", "-c", "mkdir -p /etc/vostsim && echo 600 > /etc/vostsim/reboot_down_seconds"})
                  .status,
              0);
    ASSERT_EQ(lan->exec("rx1", {"/usr/sbin/reboot"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return lan->exec("mgr", {"bash", "-c", "exec 3<>/dev/tcp/198.18.0.71/22"}).status != 0; },
                        10));

    sim::ExecResult restored = probe({"edit", "desk-1", "restore"});
    EXPECT_EQ(restored.status, 0) << told(restored);
    EXPECT_TRUE(has(restored.out, "BOX Error|Error 3. Device restore failed. Unable to connect with Device"))
        << told(restored);
    // The record as it was stored, without name servers.
    EXPECT_TRUE(has(restored.out, "RECORD desk-1 198.18.0.71 255.255.255.0 198.18.0.254  ")) << told(restored);
}

// The two-step network change of a receiver and a transmitter, and an
// appliance given an address through the appliance network dialog.
TEST_F(DevicesInUnits, NetworkChangesMoveUnitsWithTheirRecordsAuditAndConnections)
{
    bringUp("devnet", {{"rx1", "receiver", 2, "198.18.0.61", {}},
                       {"tx1", "transmitter", 2, "198.18.0.63", {}},
                       {"rx3", "receiver", 2, "198.18.0.65", {}}});
    ASSERT_TRUE(has(probe({"add-typed", "198.18.0.61", "desk-1"}).out, "STATUS desk-1 Online"));
    ASSERT_TRUE(has(probe({"add-typed", "198.18.0.63", "cam-1"}).out, "STATUS cam-1 Online"));

    ASSERT_EQ(probe({"set-dns", "desk-1", "198.18.0.57", "198.18.0.58"}).status, 0);
    const std::string resolverBefore = file("tx1", "/usr/local/resolv.conf");
    // The receiver, then the transmitter, moved by one window, whose audit
    // then watches both for a minute and a half: a unit's daemon may report
    // its old address for a while, and that must not take the audit back
    // there (the unit would go Offline for good).
    sim::ExecResult moved = probe({"move", "90", "desk-1", "198.18.0.161", "255.255.255.0", "198.18.0.1",
                                   "cam-1", "198.18.0.163", "255.255.255.0", "198.18.0.1"},
                                  300);
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    size_t boxes = 0;
    for (size_t at = moved.out.find("\nBOX Device network settings.|Device network settings successfully changed.\n");
         at != std::string::npos;
         at = moved.out.find("\nBOX Device network settings.|Device network settings successfully changed.\n", at + 1))
        ++boxes;
    EXPECT_EQ(boxes, 2u) << moved.out;
    EXPECT_EQ(moved.out.find("\nRELAPSE "), std::string::npos) << moved.out;
    EXPECT_TRUE(has(moved.out, "STATUS desk-1 Online")) << moved.out;
    EXPECT_TRUE(has(moved.out, "STATUS cam-1 Online")) << moved.out;
    // The stored name servers are kept, in the record and on the unit.
    EXPECT_TRUE(has(moved.out, "RECORD desk-1 198.18.0.161 255.255.255.0 198.18.0.1 198.18.0.57 198.18.0.58"))
        << moved.out;
    EXPECT_NE(eth0Address("rx1").find(" 198.18.0.161/"), std::string::npos) << eth0Address("rx1");
    const std::string interfaces = file("rx1", "/usr/local/interfaces");
    EXPECT_NE(interfaces.find("address 198.18.0.161"), std::string::npos) << interfaces;
    EXPECT_NE(interfaces.find("gateway 198.18.0.1"), std::string::npos) << interfaces;
    EXPECT_EQ(file("rx1", "/usr/local/resolv.conf"), "nameserver 198.18.0.57\nnameserver 198.18.0.58\n");
    // The database pushed at the new address is the manager's, with it (and
    // the transmitter not moved yet).
    const std::string pushed = file("rx1", "/mnt/perm/VostDataA.xml");
    EXPECT_NE(pushed.find("IP_address=\"198.18.0.161\""), std::string::npos) << pushed;
    EXPECT_NE(pushed.find("<Connection IP_address=\"198.18.0.63\" Name=\"via-cam-1\"/>"), std::string::npos)
        << pushed;

    EXPECT_TRUE(has(moved.out, "BOX Device network settings.|Device network settings successfully changed.\nDo you "
                               "want to change IP address for existing conections?"))
        << moved.out;
    EXPECT_TRUE(has(moved.out, "CONNECTION via-cam-1 198.18.0.163")) << moved.out;
    EXPECT_NE(eth0Address("tx1").find(" 198.18.0.163/"), std::string::npos) << eth0Address("tx1");
    // No name servers are stored for it: its resolver file stays as it was.
    EXPECT_EQ(file("tx1", "/usr/local/resolv.conf"), resolverBefore);

    // The manager as an answering gateway, as in the discovery test.
    sim::ExecResult configured =
        probe({"configure-dialog", mac["rx3"], "198.18.0.165", "255.255.255.0", lan->ip("mgr")});
    EXPECT_TRUE(has(configured.out, "BOX Appliance configuration|Appliance configured successfully.")) << configured.out;
    EXPECT_TRUE(waitFor([&] { return lan->exec("mgr", {"ping", "-c1", "-W1", "198.18.0.165"}).status == 0; }, 20));
}

// Readdresses through the appliance network dialog of a loaded unit are
// reported as done. First eth0 comes up 9 s late: the unit answers after
// the window's fixed read (which then waits) and after the manager's retry
// (answered without a second restart). Then the unit's daemon shares its
// core with busy loops (VOST_BUSY_LOOPS, 10 by default), twice.
TEST_F(DevicesInUnits, ReaddressesOfALoadedUnitAreReportedAsDone)
{
    bringUp("devbusy", {{"rx1", "receiver", 2, "198.18.0.81", {}}});
    const auto readdress = [&](const std::string &address) {
        SCOPED_TRACE(address);
        // The manager as an answering gateway, as in the discovery test.
        sim::ExecResult configured =
            probe({"configure-dialog", mac["rx1"], address, "255.255.255.0", lan->ip("mgr")});
        EXPECT_TRUE(has(configured.out, "BOX Appliance configuration|Appliance configured successfully."))
            << told(configured) << file("rx1", "/tmp/discoveryd.log");
        EXPECT_NE(eth0Address("rx1").find(" " + address + "/"), std::string::npos) << eth0Address("rx1");
    };

    const char lateIfup[] = "#!/bin/sh\n"
                            "echo \"$@\" >> /tmp/ifup.log\n"
                            "sleep 9\n"
                            "exec /usr/sbin/ifup \"$@\"\n";
    ASSERT_EQ(
        lan->exec("rx1", {"sh", "-c", "cat > /usr/local/bin/ifup && chmod 755 /usr/local/bin/ifup"}, 60, lateIfup).status,
        0);
    readdress("198.18.0.181");
    EXPECT_EQ(file("rx1", "/tmp/ifup.log"), "eth0\n");
    ASSERT_EQ(lan->exec("rx1", {"rm", "/usr/local/bin/ifup"}).status, 0);

    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int core = CPU_SETSIZE - 1;
    while (core > 0 && !CPU_ISSET(core, &allowed))
        --core;
    const char *loopsSetting = std::getenv("VOST_BUSY_LOOPS");
    const int loops = loopsSetting ? std::atoi(loopsSetting) : 10;
    ASSERT_EQ(lan->exec("rx1", {"sh", "-c", "taskset -acp " + std::to_string(core) + " $(pidof appliance-discoveryd)"})
                  .status,
              0);
    lan->start("rx1", "busy",
               {"sh", "-c",
                "for i in $(seq " + std::to_string(loops) + "); do taskset -c " + std::to_string(core) +
                    " sh -c 'while :; do :; done' & done; wait"});
    readdress("198.18.0.182");
    readdress("198.18.0.183");
    lan->stop("rx1", "busy");
}

// The transmitter settings dialog against a simulated transmitter: its
// information, a reboot that takes its SSH server away and back, a restore.
TEST_F(DevicesInUnits, TransmitterSettingsDialogReadsRebootsAndRestoresATransmitter)
{
    bringUp("devtx", {{"tx1", "transmitter", 2, "198.18.0.83", {}}});

    // A lost address, learnt from the transmitter's announcement.
    lan->start("mgr", "discover", {DEVICES_PROBE, "tx", "0.0.0.0", "discover"});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(lan->exec("tx1", {"sh", "-c", "printf 'auto eth0\\niface eth0 inet static\\n\\taddress 198.18.0.83\\n"
                                            "\\tnetmask 255.255.255.0\\n\\tgateway 198.18.0.1\\n' > /usr/local/interfaces"})
                  .status,
              0);
    // The transmitter announces itself until the dialog has heard it.
    EXPECT_TRUE(waitFor(
        [&] {
            lan->exec("tx1", {SENDER, "-c", "1"}, 30);
            return file("mgr", "/tmp/discover.log").find("\nBOX Discover|Transmitter IP address: 198.18.0.83 "
                                                         "discovered.\n") != std::string::npos;
        },
        60))
        << file("mgr", "/tmp/discover.log");
    EXPECT_NE(file("mgr", "/tmp/discover.log").find("Transmitter Network Mask: 255.255.255.0\nTransmitter Gateway: "
                                                    "198.18.0.1"),
              std::string::npos);
    lan->stop("mgr", "discover");

    // Preferences: the quality read, a new one saved and read back; the HID
    // mode changed (the transmitter reboots to take it).
    sim::ExecResult quality = probe({"tx", "198.18.0.83", "prefs", "video", "1"});
    EXPECT_NE(quality.out.find("\nPREF "), std::string::npos) << quality.out;
    EXPECT_TRUE(has(quality.out, "BOX Video Quality|Transmitter Video Quality Set Successfully")) << quality.out;
    sim::ExecResult again = probe({"tx", "198.18.0.83", "prefs", "hid", "Basic"});
    EXPECT_NE(again.out.find("\nPREF 2 "), std::string::npos) << again.out;
    EXPECT_TRUE(has(again.out, "BOX HID Configurations|Transmitter HID configurations set successfully")) << again.out;
    sim::ExecResult hid = probe({"tx", "198.18.0.83", "prefs", "video", "1"});
    EXPECT_NE(hid.out.find(" Basic "), std::string::npos)
        << hid.out << hid.err << "\nthe transmitter's setting: " << file("tx1", "/usr/local/custom_config")
        << "its calls:\n" << file("tx1", "/var/log/standins.log");
    sim::ExecResult info = probe({"tx", "198.18.0.83", "info"});
    EXPECT_TRUE(has(info.out, "BOX Device Information|The device with IP Address 198.18.0.83 is reachable.")) << info.out;
    EXPECT_NE(info.out.find("MPN: 740-015"), std::string::npos) << info.out;

    sim::ExecResult rebooted = probe({"tx", "198.18.0.83", "reboot"});
    EXPECT_TRUE(has(rebooted.out, "BOX Device Reboot.|Device rebooted successfully.")) << rebooted.out;
    EXPECT_NE(file("tx1", "/var/log/standins.log").find("reboot"), std::string::npos);

    sim::ExecResult restored = probe({"tx", "198.18.0.83", "restore"});
    EXPECT_TRUE(has(restored.out, "BOX Transmitter Restore|Transmitter restored successfully. Transmitter Rebooting.."))
        << restored.out;
    EXPECT_NE(file("tx1", "/var/log/standins.log").find("TX_restore.sh"), std::string::npos);

    // A new address with its multicast settings: the unit answers there and
    // holds the settings file the dialog wrote.
    sim::ExecResult moved = probe({"tx", "198.18.0.83", "network", "198.18.0.183", "255.255.255.0", "198.18.0.1"});
    EXPECT_TRUE(has(moved.out, "BOX Transmitter Network|Transmitter Network Settings changed successfully.")) << moved.out;
    EXPECT_TRUE(waitFor([&] { return lan->exec("mgr", {"ping", "-c1", "-W1", "198.18.0.183"}).status == 0; }, 20));
    EXPECT_EQ(file("tx1", "/usr/local/VostDataTx.xml"),
              "<Data>\n <Multicast>\n  <Address Multicast_Addr=\"239.18.0.183\"/>\n"
              "  <Port Multicast_Port=\"6003\"/>\n </Multicast>\n</Data>\n");
}

} // namespace

