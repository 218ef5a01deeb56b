// The unit facts, the USB stick helpers and the LED script inside simulated
// units: their flash environment, eth0, files, an EDID EEPROM on a simulated
// I2C bus, and mounts and GPIO files of their own.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

std::map<std::string, std::string> fields(const std::string &out)
{
    std::map<std::string, std::string> result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The units come up once for every test of this program (CTest fixture
// shell_helpers_units in CMakeLists.txt); each test has units of its own.
class ShellHelpersInUnits : public ::testing::Test
{
protected:
    static std::string target(const std::string &unit) { return std::string(SHELL_HELPERS_LAN) + "/" + unit; }
    static sim::ExecResult exec(const std::string &unit, const std::vector<std::string> &argv)
    {
        std::vector<std::string> args = {"exec", target(unit), "--"};
        args.insert(args.end(), argv.begin(), argv.end());
        return sim::simctl(args, 90);
    }
    static sim::ExecResult probe(const std::string &unit, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {SHELL_HELPERS_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return exec(unit, argv);
    }
    static sim::ExecResult sh(const std::string &unit, const std::string &script)
    {
        return exec(unit, {"sh", "-c", script});
    }
    static std::string root(const std::string &unit)
    {
        std::string out = sim::simctl({"root", target(unit)}).out;
        return out.substr(0, out.find('\n'));
    }
};

TEST_F(ShellHelpersInUnits, FactsComeFromTheUnitsEnvironmentInterfaceFilesAndMonitor)
{
    sim::ExecResult r = probe("rx", {"facts"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = fields(r.out);
    EXPECT_EQ(f["mac"], "02:AB:CD:00:00:01");
    EXPECT_EQ(f["model"], "740-013");
    EXPECT_EQ(f["leaked"], "0");
    EXPECT_EQ(f["serial"], "SN-4711");
    EXPECT_EQ(f["version"], "V2.3.0_r4120");
    EXPECT_EQ(f["compatibility"], "0x23");
    // The monitor on DVI port 0: the EDID EEPROM the unit's I2C bus serves.
    std::string edid = readFile(root("rx") + "/run/platform/i2c/eeprom-0");
    ASSERT_EQ(edid.size(), 128u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "0 00ffffffffffff00 %02x", static_cast<unsigned char>(edid[127]));
    EXPECT_EQ(edid.substr(0, 8), std::string("\0\xff\xff\xff\xff\xff\xff\0", 8));
    EXPECT_EQ(f["edid"], expected);

    // The part number's device type names the brand of a management unit.
    auto vo = fields(probe("vo", {"manager"}).out);
    EXPECT_EQ(vo["manager"], "1");
    EXPECT_EQ(vo["welcome"], "kerrowNet Manager:");
    auto tw = fields(probe("tw", {"manager"}).out);
    EXPECT_EQ(tw["manager"], "1");
    EXPECT_EQ(tw["welcome"], "Quenvale Manager:");
    auto rx = fields(probe("rx", {"manager"}).out);
    EXPECT_EQ(rx["manager"], "0");
    // A receiver's window says whether the unit is managed instead.
    EXPECT_EQ(rx["welcome"], "Unmanaged:");

    // The receiver is managed when its eth0 address is an RX record's MAC,
    // whatever the case and line feeds of the stored text.
    EXPECT_EQ(fields(probe("rx", {"in-rx-devices", "02:ab:cd:00:00:01\n"}).out)["listed"], "1");
    EXPECT_EQ(fields(probe("rx", {"in-rx-devices", "02:ab:cd:00:00:02"}).out)["listed"], "0");
    EXPECT_EQ(fields(probe("rx", {"in-rx-devices", ""}).out)["listed"], "0");

    // Values longer than the 256-byte buffer are cut to 255 characters.
    EXPECT_EQ(fields(probe("long", {"facts"}).out)["model"], std::string(255, 'M'));
}

TEST_F(ShellHelpersInUnits, UnreadableFactsGiveNullOrEmptyAndAnEmptyFirstLineStaysEmpty)
{
    // No monitor: the unit's bus for DVI port 0 goes away.
    ASSERT_EQ(sim::simctl({"stop", target("bare"), "i2c-0"}).status, 0);
    ASSERT_EQ(sh("bare", "rm /dev/mtd8 /VERSION && printf '\\nsecond\\n' > /COMPATIBILITY && "
                         "ip link set eth0 down && ip link set eth0 name eth9").status,
              0);
    sim::ExecResult r = probe("bare", {"facts"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = fields(r.out);
    EXPECT_EQ(f["mac"], "");
    EXPECT_EQ(f["model"], "Null");
    EXPECT_EQ(f["serial"], "Null");
    EXPECT_EQ(f["version"], "Null");
    EXPECT_EQ(f["compatibility"], "");
    EXPECT_EQ(f["edid"].substr(0, 2), "-1");
    auto m = fields(probe("bare", {"manager"}).out);
    EXPECT_EQ(m["manager"], "0");
    // Without eth0 the unit is not the RX record that has no MAC.
    EXPECT_EQ(fields(probe("bare", {"in-rx-devices", ""}).out)["listed"], "0");
}

TEST_F(ShellHelpersInUnits, WithoutAStickMountingFailsAfterUnmountingWhatWasAtTheMountPoint)
{
    // Something already at /mnt/usb, and a mount point that merely begins with it.
    ASSERT_EQ(sh("stick", "mkdir -p /mnt/usb /mnt/usb2 && mount -t tmpfs old /mnt/usb && "
                          "mount -t tmpfs other /mnt/usb2").status,
              0);
    sim::ExecResult r = probe("stick", {"mount"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = fields(r.out);
    EXPECT_EQ(f["result"], "26");
    EXPECT_EQ(f["progress"], "Memory stick not mounted.");
    std::string mounts = sh("stick", "cat /proc/mounts").out;
    EXPECT_EQ(mounts.find(" /mnt/usb "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /mnt/usb2 "), std::string::npos) << mounts;
    sh("stick", "umount /mnt/usb2");
}

TEST_F(ShellHelpersInUnits, TheStickIsMountedAtMntUsbAndUnmountedAfterUse)
{
    ASSERT_EQ(sim::simctl({"stick-insert", target("usb")}).status, 0);
    // Something else at /mnt/usb gives way to the stick.
    ASSERT_EQ(sh("usb", "mkdir -p /mnt/usb && mount -t tmpfs old /mnt/usb && touch /mnt/usb/old").status, 0);
    sim::ExecResult r = probe("usb", {"mount"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fields(r.out)["result"], "0");
    EXPECT_NE(sh("usb", "cat /proc/mounts").out.find("/dev/sda1 /mnt/usb "), std::string::npos);
    EXPECT_NE(sh("usb", "test -e /mnt/usb/old").status, 0);
    ASSERT_EQ(sh("usb", "echo kept > /mnt/usb/settings.vcfg").status, 0);

    ASSERT_EQ(probe("usb", {"umount"}).status, 0);
    EXPECT_EQ(sh("usb", "cat /proc/mounts").out.find(" /mnt/usb "), std::string::npos);

    // Mounted again, the stick holds what was written on it.
    EXPECT_EQ(fields(probe("usb", {"mount"}).out)["result"], "0");
    EXPECT_EQ(sh("usb", "cat /mnt/usb/settings.vcfg").out, "kept\n");
    probe("usb", {"umount"});
    EXPECT_EQ(sim::simctl({"stick-remove", target("usb")}).status, 0);
}

TEST_F(ShellHelpersInUnits, LedFlashesUntilStoppedThenStaysOnWithTheLineReleased)
{
    // The unit's GPIO class is plain files, so the script's writes can be read back.
    ASSERT_EQ(sh("led", "test -f /sys/class/gpio/gpio1/value && test -x /bin/ash").status, 0);
    const std::string script = root("led") + "/usr/local/Flash_LED.sh";

    ASSERT_EQ(probe("led", {"led-start", "/tmp/led.result"}).status, 0);
    EXPECT_EQ(sh("led", "cat /tmp/led.result").out, "130\n");
    struct stat st {};
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(readFile(script).size(), 218u);
    // Off for a second, on for a second.
    std::string seen = sh("led", "for i in $(seq 25); do cat /sys/class/gpio/gpio1/value; sleep 0.1; done").out;
    EXPECT_NE(seen.find("0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("1\n"), std::string::npos) << seen;
    EXPECT_EQ(sh("led", "cat /sys/class/gpio/export /sys/class/gpio/gpio1/direction").out, "1\nout\n");

    ASSERT_EQ(probe("led", {"led-stop", "/tmp/led.result"}).status, 0);
    EXPECT_EQ(sh("led", "cat /tmp/led.result").out, "130\n");
    EXPECT_NE(sh("led", "pgrep -f '[F]lash_LED.sh'").status, 0) << "the flashing script still runs";
    sh("led", "sleep 1.5");
    EXPECT_EQ(sh("led", "cat /sys/class/gpio/gpio1/value /sys/class/gpio/unexport").out, "1\n1\n");
    EXPECT_NE(access(script.c_str(), F_OK), 0);

    // Stopping again without a running flash still leaves the LED on.
    sh("led", "echo 0 > /sys/class/gpio/gpio1/value");
    ASSERT_EQ(probe("led", {"led-stop", "/tmp/led.result"}).status, 0);
    EXPECT_EQ(sh("led", "cat /tmp/led.result /sys/class/gpio/gpio1/value").out, "130\n1\n");
    EXPECT_NE(access(script.c_str(), F_OK), 0);
}

} // namespace
