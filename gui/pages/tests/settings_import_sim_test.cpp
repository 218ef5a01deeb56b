// The System page's Import inside simulated units with their USB sticks: a
// configuration exported on one receiver imported on a management unit and on
// another receiver (each keeps its own address, a receiver no device lists),
// a management unit's network left as it was, and crafted files refused
// before anything is written.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

bool has(const std::string &output, const std::string &line)
{
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

class ImportInUnits : public testing::Test {
protected:
    void SetUp() override
    {
        // One LAN a test, so the tests may run side by side.
        lan = std::make_unique<sim::Lan>(std::string("setimp") +
                                         testing::UnitTest::GetInstance()->current_test_info()->name()[0]);
        // Units as unit-up makes them: eth0 comes up from the appliance's own
        // "/usr/local/interfaces", and the stick's mount point is there.
        for (const sim::UnitSpec &unit : {sim::UnitSpec{"rx1", "receiver", 2, "198.18.0.71", {}},
                                          sim::UnitSpec{"rx2", "receiver", 2, "198.18.0.72", {}},
                                          sim::UnitSpec{"mgr", "manager", 2, "198.18.0.70", {}}}) {
            lan->addUnit(unit);
            ASSERT_EQ(sim::simctl({"stick-insert", lan->name() + "/" + unit.name}).status, 0);
        }
    }

    sim::ExecResult probe(const std::string &unit, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{IMPORT_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return lan->exec(unit, argv, 120);
    }

    // The stick of `from` moves to `to` with what it holds.
    void moveStick(const std::string &from, const std::string &to)
    {
        vosttest::TempDir dir;
        ASSERT_EQ(sim::simctl({"stick-remove", lan->name() + "/" + from, "--save", dir / "stick.img"}).status, 0);
        ASSERT_EQ(sim::simctl({"stick-remove", lan->name() + "/" + to}).status, 0);
        ASSERT_EQ(sim::simctl({"stick-insert", lan->name() + "/" + to, "--image", dir / "stick.img"}).status, 0);
    }

    std::string fileOn(const std::string &unit, const std::string &path)
    {
        return lan->exec(unit, {"cat", path}).out;
    }

    std::unique_ptr<sim::Lan> lan;
};

TEST_F(ImportInUnits, AnExportedConfigurationBecomesAnotherUnitsWithItsOwnAddressKept)
{
    // rx1's database, with devices and an address of its own, exported to
    // its stick; the other units have addresses of their own.
    ASSERT_EQ(probe("rx1", {"seed", "10.1.1.71"}).status, 0);
    ASSERT_EQ(probe("rx2", {"seed", "10.1.1.72"}).status, 0);
    sim::ExecResult exported = probe("rx1", {"export", "site"});
    ASSERT_TRUE(has(exported.out, "BOX Information|Export successfully completed.")) << exported.out << exported.err;

    moveStick("rx1", "rx2");
    sim::ExecResult rx = probe("rx2", {"import", "site.vcfg"});
    EXPECT_TRUE(has(rx.out, "BOX Information|Import successfully completed. The system will reboot now.")) << rx.out;
    EXPECT_TRUE(has(rx.out, "REBOOTED yes")) << rx.out;
    EXPECT_TRUE(has(rx.out, "DEVICES 0 0")) << rx.out;
    EXPECT_TRUE(has(rx.out, "STATIC 10.1.1.72 255.255.255.0 192.168.1.1 false")) << rx.out;
    EXPECT_TRUE(has(rx.out, "DECIPHERED none")) << rx.out;
    EXPECT_TRUE(has(rx.out, "HELD as copy A")) << rx.out;
    EXPECT_FALSE(lan->exec("rx2", {"grep", "-q", " /mnt/usb ", "/proc/mounts"}).status == 0);

    moveStick("rx2", "mgr");
    sim::ExecResult mgr = probe("mgr", {"import", "site.vcfg"});
    EXPECT_TRUE(has(mgr.out, "BOX Information|Import successfully completed. The system will reboot now.")) << mgr.out;
    // The management unit keeps its own static and management addresses.
    EXPECT_TRUE(has(mgr.out, "STATIC 192.168.1.23 255.255.255.0 192.168.1.1 false")) << mgr.out;
    EXPECT_TRUE(has(mgr.out, "MGMT 192.168.1.23")) << mgr.out;
    EXPECT_TRUE(has(mgr.out, "DEVICES 1 1")) << mgr.out;
}

TEST_F(ImportInUnits, CraftedFilesAreRefusedAndNothingIsWrittenOrRebooted)
{
    const struct {
        const char *kind, *file, *box;
    } cases[] = {
        {"empty", "empty.vcfg", "BOX Error|Bad File Error."},
        // A line feed is no empty file: it deciphers to nothing usable.
        {"blank", "blank.vcfg", "BOX Error|File Structure is Corrupted. Import Aborted."},
        {"wrongkey", "other.vcfg", "BOX Error|File Structure is Corrupted. Import Aborted."},
        {"order", "order.vcfg", "BOX Error|File Structure is Corrupted. Import Aborted."},
        {"deep", "deep.vcfg", "BOX Error|File Structure is Corrupted. Import Aborted."},
        // Read within a copy's bounds, it would be saved beyond them and the
        // next start would refuse both copies.
        {"swells", "swells.vcfg", "BOX Error|File Structure is Corrupted. Import Aborted."},
        // Wider than any element a save lists in time.
        {"wide", "wide.vcfg", "BOX Error|File Structure is Corrupted. Import Aborted."},
        {"widest", "widest.vcfg", "BOX Error|File Structure is Corrupted. Import Aborted."},
        {"data", "upper.VCFG", "BOX Error|Specified File type is not compatible."},
    };
    ASSERT_EQ(probe("rx1", {"seed", "10.1.1.71"}).status, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(probe("rx1", {"craft", c.kind, c.file}).status, 0);
        sim::ExecResult refused = probe("rx1", {"import", c.file});
        EXPECT_TRUE(has(refused.out, c.box)) << refused.out << refused.err;
        EXPECT_TRUE(has(refused.out, "REBOOTED no")) << refused.out;
        EXPECT_TRUE(has(refused.out, "DECIPHERED none")) << refused.out;
        EXPECT_TRUE(has(refused.out, "STATIC 10.1.1.71 255.255.255.0 192.168.1.1 false")) << refused.out;
        EXPECT_TRUE(has(refused.out, "DEVICES 1 1")) << refused.out;
        // The database let go while the file was read is back.
        EXPECT_TRUE(has(refused.out, "HELD as copy A")) << refused.out;
        EXPECT_FALSE(lan->exec("rx1", {"grep", "-q", " /mnt/usb ", "/proc/mounts"}).status == 0);
    }
    // No to the overwrite question changes nothing.
    ASSERT_EQ(probe("rx1", {"export", "mine"}).status, 0);
    sim::ExecResult declined = probe("rx1", {"import", "mine.vcfg", "no"});
    EXPECT_TRUE(has(declined.out, "REBOOTED no")) << declined.out;
    EXPECT_TRUE(has(declined.out, "DEVICES 1 1")) << declined.out;
}

TEST_F(ImportInUnits, ManagementUnitKeepsItsNetworkWhateverTheExportedReceiverUsed)
{
    // Exports of a receiver on DHCP and of one with a static address.
    ASSERT_EQ(probe("rx1", {"seed", "10.1.1.71", "dhcp"}).status, 0);
    ASSERT_EQ(probe("rx1", {"export", "dhcp"}).status, 0);
    ASSERT_EQ(probe("rx1", {"seed", "10.1.1.71"}).status, 0);
    ASSERT_EQ(probe("rx1", {"export", "static"}).status, 0);
    moveStick("rx1", "mgr");

    // The manager's own addressing, as its Network page wrote it.
    const std::string interfaces = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                                   "\taddress 198.18.0.70\n\tnetmask 255.255.255.0\n\tbroadcast 198.18.0.255\n"
                                   "\tgateway 198.18.0.1\n";
    const std::string resolver = "nameserver 198.18.0.1\nnameserver 0.0.0.0\n";
    ASSERT_EQ(lan->exec("mgr", {"sh", "-c", "cat > /usr/local/interfaces"}, 10, interfaces).status, 0);
    ASSERT_EQ(lan->exec("mgr", {"sh", "-c", "cat > /usr/local/resolv.conf"}, 10, resolver).status, 0);

    for (const char *file : {"dhcp.vcfg", "static.vcfg"}) {
        SCOPED_TRACE(file);
        sim::ExecResult mgr = probe("mgr", {"import", file});
        EXPECT_TRUE(has(mgr.out, "BOX Information|Import successfully completed. The system will reboot now."))
            << mgr.out;
        EXPECT_TRUE(has(mgr.out, "REBOOTED yes")) << mgr.out;
        EXPECT_TRUE(has(mgr.out, "MGMT 192.168.1.23")) << mgr.out;
        EXPECT_EQ(fileOn("mgr", "/usr/local/interfaces"), interfaces);
        EXPECT_EQ(fileOn("mgr", "/usr/local/resolv.conf"), resolver);

        // Started again, the manager's eth0 comes up where its receivers
        // look for it.
        sim::ExecResult up =
            lan->exec("mgr", {"sh", "-c", "ip addr flush dev eth0; ifup --force eth0; ip -4 -o addr show dev eth0"}, 60);
        EXPECT_NE(up.out.find(" 198.18.0.70/24 "), std::string::npos) << up.out << up.err;
    }
}

TEST_F(ImportInUnits, UsersWithoutAdministratorAreRefusedWhereTheUnitTakesItsUsers)
{
    ASSERT_EQ(probe("rx1", {"seed", "10.1.1.71"}).status, 0);
    ASSERT_EQ(probe("rx1", {"craft", "noadmin", "noadmin.vcfg"}).status, 0);

    sim::ExecResult receiver = probe("rx1", {"import", "noadmin.vcfg"});
    EXPECT_TRUE(has(receiver.out, "BOX Error|File Structure is Corrupted. Import Aborted.")) << receiver.out;
    EXPECT_TRUE(has(receiver.out, "REBOOTED no")) << receiver.out;
    EXPECT_TRUE(has(receiver.out, "USERS admin")) << receiver.out;
    EXPECT_TRUE(has(receiver.out, "DEVICES 1 1")) << receiver.out;
    EXPECT_FALSE(lan->exec("rx1", {"grep", "-q", " /mnt/usb ", "/proc/mounts"}).status == 0);

    // A managed receiver keeps its own users and takes the file.
    sim::ExecResult managed = probe("rx1", {"import", "noadmin.vcfg", "managed"});
    EXPECT_TRUE(has(managed.out, "BOX Information|Import successfully completed. The system will reboot now."))
        << managed.out;
    EXPECT_TRUE(has(managed.out, "USERS admin")) << managed.out;
    EXPECT_TRUE(has(managed.out, "HELD as copy A")) << managed.out;

    moveStick("rx1", "mgr");
    sim::ExecResult mgr = probe("mgr", {"import", "noadmin.vcfg"});
    EXPECT_TRUE(has(mgr.out, "BOX Error|File Structure is Corrupted. Import Aborted.")) << mgr.out;
    EXPECT_TRUE(has(mgr.out, "REBOOTED no")) << mgr.out;
    EXPECT_TRUE(has(mgr.out, "USERS admin")) << mgr.out;
}

// The file's length is bounded before it is read: the longest file an
// export can make is imported, one byte more is refused.
TEST_F(ImportInUnits, FileIsTakenUpToTheLongestExportAndRefusedBeyond)
{
    ASSERT_EQ(sim::simctl({"stick-remove", lan->name() + "/rx1"}).status, 0);
    ASSERT_EQ(sim::simctl({"stick-insert", lan->name() + "/rx1", "--size-mb", "100"}).status, 0);
    ASSERT_EQ(probe("rx1", {"seed", "10.1.1.71"}).status, 0);
    ASSERT_EQ(probe("rx1", {"craft", "overlong", "overlong.vcfg"}).status, 0);
    ASSERT_EQ(probe("rx1", {"craft", "longest", "longest.vcfg"}).status, 0);

    sim::ExecResult refused = probe("rx1", {"import", "overlong.vcfg"});
    EXPECT_TRUE(has(refused.out, "BOX Error|File Structure is Corrupted. Import Aborted.")) << refused.out;
    EXPECT_TRUE(has(refused.out, "REBOOTED no")) << refused.out;
    EXPECT_TRUE(has(refused.out, "DEVICES 1 1")) << refused.out;

    sim::ExecResult taken = probe("rx1", {"import", "longest.vcfg"});
    EXPECT_TRUE(has(taken.out, "BOX Information|Import successfully completed. The system will reboot now."))
        << taken.out;
    EXPECT_TRUE(has(taken.out, "REBOOTED yes")) << taken.out;
    EXPECT_TRUE(has(taken.out, "DEVICES 0 0")) << taken.out;
}

TEST_F(ImportInUnits, LargestDatabaseIsImportedOnAManagementUnit)
{
    // Every list full, every text at its longest and widest (largest_database.h).
    ASSERT_EQ(probe("mgr", {"craft", "largest", "largest.vcfg"}).status, 0);
    sim::ExecResult mgr = probe("mgr", {"import", "largest.vcfg"});
    EXPECT_TRUE(has(mgr.out, "BOX Information|Import successfully completed. The system will reboot now."))
        << mgr.out.substr(0, 2000);
    EXPECT_TRUE(has(mgr.out, "REBOOTED yes")) << mgr.out.substr(0, 2000);
    EXPECT_TRUE(has(mgr.out, "DEVICES 250 0")) << mgr.out.substr(0, 2000);
    const size_t users = mgr.out.find("\nUSERS admin ");
    ASSERT_NE(users, std::string::npos) << mgr.out.substr(0, 2000);
    const std::string names = mgr.out.substr(users + 1, mgr.out.find('\n', users + 1) - users - 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), ' '), 250);
}

} // namespace
