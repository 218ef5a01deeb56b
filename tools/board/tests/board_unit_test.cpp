// The board tools and services inside simulated units: the tools at the
// paths the front end and the agents start them by, the services over the
// unit's physical memory file, its watchdog, its eth0 and its input device.
#include "sim/testing/simlan.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using vosttest::readFile;
using vosttest::waitFor;

std::string tool(const char *name)
{
    return std::string(BOARD_TOOLS_DIR) + "/" + name;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Waits until `program`, a watcher in the unit that sleeps between passes,
// has made `passes` whole passes that began after this call: each is seen as
// the program back in its sleep after having woken since it was last seen
// there. False when they do not come within 30 s.
bool watcherPasses(sim::Lan &lan, const std::string &unit, const std::string &program, int passes)
{
    const std::string script =
        "p=$(pgrep -xo " + program + ") || exit 2; n=0; seen=; end=$(($(date +%s) + 30)); "
        "while [ $n -lt " + std::to_string(passes) + " ]; do "
        "[ $(date +%s) -lt $end ] || exit 1; "
        "set -- $(cat /proc/$p/syscall 2>/dev/null); "
        "if [ \"$1\" = " + std::to_string(SYS_clock_nanosleep) + " ]; then "
        "now=$(grep '^voluntary_ctxt_switches' /proc/$p/status); "
        "[ -n \"$seen\" ] && [ \"$now\" != \"$seen\" ] && n=$((n + 1)); seen=$now; "
        "fi; sleep 0.05; done";
    return lan.exec(unit, {"sh", "-c", script}, 40).status == 0;
}

// Bytes written to the pipe `fd` that its reader has not read yet.
int unread(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The unit's physical memory, as its /dev/mem file in the unit's layer.
class UnitMemory {
public:
    explicit UnitMemory(const std::string &root) : fd_(open((root + "/dev/mem").c_str(), O_RDWR | O_CLOEXEC)) {}
    ~UnitMemory()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    void write32(uint64_t address, uint32_t value)
    {
        unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        ASSERT_EQ(pwrite(fd_, bytes, 4, static_cast<off_t>(address)), 4);
    }
    uint32_t read32(uint64_t address)
    {
        unsigned char bytes[4] = {};
        EXPECT_EQ(pread(fd_, bytes, 4, static_cast<off_t>(address)), 4);
        return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    }

private:
    int fd_;
};

TEST(BoardUnit, ToolsRunWhereTheFrontEndAndTheAgentsStartThem)
{
    sim::Lan lan("btools");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});

    sim::ExecResult r = lan.exec("rx", {"/usr/bin/dutyprofile_read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\nPower Mode is set to DESKTOP\n");
    r = lan.exec("rx", {"/usr/bin/dutyprofile_write", "SIGNAGE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lan.exec("rx", {"/usr/bin/dutyprofile_read"}).out, "\n\nPower Mode is set to SIGNAGE\n");
    EXPECT_EQ(lan.exec("rx", {"/usr/bin/dutyprofile_write", "DESKTOP"}).status, 0);
    EXPECT_EQ(lan.exec("rx", {"/usr/bin/dutyprofile_read"}).status, 1);

    const std::string factory = "/opt/vostrane/hw_scripts/factory/";
    EXPECT_EQ(lan.exec("rx", {factory + "boardid_write", "740-013-001", "ABCD15A00042"}).status, 0);
    r = lan.exec("rx", {tool("boardid_show")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\nSerial Number:\t\t\t\t ABCD15A00042\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nUnit Type:\t\t\t\t Receiver\n"));
    EXPECT_EQ(lan.exec("rx", {factory + "boardid_jobno_write", "W-000123"}).status, 0);
    r = lan.exec("rx", {tool("boardid_show")});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.out, "Character number 0 of the Program String does not match P"));
    EXPECT_EQ(readFile(lan.root("rx") + "/run/platform/i2c/identity-eeprom").substr(0x40, 8), "W-000123");

    r = lan.exec("rx", {factory + "bootvar_set", "serial", "X123"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = lan.exec("rx", {SHELL_ENV_PRINT, "serial"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "X123\n");
    EXPECT_EQ(lan.exec("rx", {SHELL_ENV_PRINT, "model"}).out, "740-013\n");
}

constexpr uint64_t GpioBank2Input = 0xE000A068;
constexpr uint32_t PowerButtonReleased = 1u << 26;

TEST(BoardUnit, ServicesOverTheUnitsMemoryWatchdogAndLink)
{
    sim::Lan lan("bserv");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    const std::string root = lan.root("rx");
    UnitMemory mem(root);
    const std::string standins = root + "/var/log/standins.log";

    // The reset cause: lowest bit first, then cleared.
    mem.write32(0xF8000258, 0x00410003);
    sim::ExecResult r = lan.exec("rx", {tool("startcause")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Reset cause: SWDT \n");
    EXPECT_EQ(mem.read32(0xF8000258), 0x00000003u);
    r = lan.exec("rx", {tool("startcause")});
    EXPECT_EQ(r.out, "No reset cause found...\n");
    mem.write32(0xF8000258, 0x00200000);
    EXPECT_EQ(lan.exec("rx", {tool("startcause")}).out, "Reset cause: PS_SRST_B\n");
    EXPECT_TRUE(waitFor([&] { return contains(readFile(root + "/var/log/messages"), "Reset cause: PS_SRST_B"); }, 10));

    // The watchdog's keep-alive every second.
    vosttest::writeFile(root + "/dev/watchdog", "");
    lan.start("rx", "ticker", {tool("keepalive_ticker")});
    EXPECT_TRUE(waitFor([&] { return count(readFile(root + "/dev/watchdog"), "keepalive ") >= 3; }, 10));
    lan.stop("rx", "ticker");
    unlink((root + "/dev/watchdog").c_str());
    r = lan.exec("rx", {tool("keepalive_ticker")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "wdt_fd != -1"));

    // The power button: held in DESKTOP mode, one shut-down however long it
    // is held.
    mem.write32(GpioBank2Input, PowerButtonReleased);
    lan.start("rx", "powerkey", {tool("powerkey_watch")});
    ASSERT_TRUE(watcherPasses(lan, "rx", "powerkey_watch", 1)) << "waited for the watcher to see the button up";
    mem.write32(GpioBank2Input, 0);
    EXPECT_TRUE(waitFor([&] { return contains(readFile(standins), "/etc/init.d/rcK"); }, 10));
    ASSERT_TRUE(watcherPasses(lan, "rx", "powerkey_watch", 2)) << "waited for two passes with the button still held";
    mem.write32(GpioBank2Input, PowerButtonReleased);
    EXPECT_EQ(count(readFile(standins), "/etc/init.d/rcK"), 1u);
    EXPECT_EQ(mem.read32(0xE000A204), 0x8000u);
    EXPECT_EQ(mem.read32(0xE000A208), 0x8000u);
    EXPECT_TRUE(contains(readFile(root + "/tmp/powerkey.log"), "\n\n3 Second power button press detected......\n"));
    // In SIGNAGE mode a long press does nothing: a pass past the three that
    // would shut the unit down in DESKTOP mode.
    ASSERT_EQ(lan.exec("rx", {"/usr/bin/dutyprofile_write", "SIGNAGE"}).status, 0);
    mem.write32(GpioBank2Input, 0);
    ASSERT_TRUE(watcherPasses(lan, "rx", "powerkey_watch", 4)) << "waited for four passes with the button held";
    mem.write32(GpioBank2Input, PowerButtonReleased);
    EXPECT_EQ(count(readFile(standins), "/etc/init.d/rcK"), 1u);
    lan.stop("rx", "powerkey");

    // The link: one PHY reset per loss, none while it stays down.
    const std::string reset = "/opt/vostrane/hw_scripts/ethernet/put_eth_phy_in_reset.sh";
    const std::string outOfReset = "/opt/vostrane/hw_scripts/ethernet/take_eth_phy_out_of_reset.sh";
    lan.start("rx", "carrier", {tool("carrierwatch")});
    ASSERT_TRUE(watcherPasses(lan, "rx", "carrierwatch", 1)) << "waited for the watcher's first pass";
    EXPECT_EQ(count(readFile(standins), reset), 0u);
    ASSERT_EQ(lan.exec("rx", {"ip", "link", "set", "eth0", "down"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return count(readFile(standins), reset) == 1; }, 10));
    EXPECT_TRUE(waitFor([&] { return contains(readFile(standins), outOfReset); }, 10));
    ASSERT_TRUE(watcherPasses(lan, "rx", "carrierwatch", 2)) << "waited for two passes with the link still down";
    EXPECT_EQ(count(readFile(standins), reset), 1u);
    ASSERT_EQ(lan.exec("rx", {"ip", "link", "set", "eth0", "up"}).status, 0);
    ASSERT_TRUE(watcherPasses(lan, "rx", "carrierwatch", 1)) << "waited for the watcher to see the link up";
    ASSERT_EQ(lan.exec("rx", {"ip", "link", "set", "eth0", "down"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return count(readFile(standins), reset) == 2; }, 10));
    lan.stop("rx", "carrier");
    ASSERT_EQ(lan.exec("rx", {"ip", "link", "set", "eth0", "up"}).status, 0);
}

// A receiver whose power-mode controller's bus is gone: its "/dev/i2c-0"
// moved aside for the test and put back in teardown.
class BoardWithoutPowerModeBus : public testing::Test {
protected:
    void SetUp() override
    {
        lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
        root = lan.root("rx");
        ASSERT_EQ(lan.exec("rx", {"mv", "/dev/i2c-0", "/dev/i2c-0.away"}).status, 0);
        moved = true;
    }
    void TearDown() override
    {
        if (moved) {
            EXPECT_EQ(lan.exec("rx", {"mv", "/dev/i2c-0.away", "/dev/i2c-0"}).status, 0);
        }
    }

    sim::Lan lan{"bnobus"};
    std::string root;
    bool moved = false;
};

// Without the bus the mode is unknown: the button works as in DESKTOP mode,
// and the watcher's log says why from its first pass.
TEST_F(BoardWithoutPowerModeBus, PowerButtonStillShutsTheUnitDown)
{
    UnitMemory mem(root);
    const std::string standins = root + "/var/log/standins.log";
    const std::string log = root + "/tmp/powerkey.log";
    mem.write32(GpioBank2Input, PowerButtonReleased);
    lan.start("rx", "powerkey", {tool("powerkey_watch")});
    ASSERT_TRUE(waitFor([&] { return contains(readFile(log), "FATAL: cannot open i2c device\n"); }, 10))
        << "waited for the watcher's first pass\n" << readFile(log);
    mem.write32(GpioBank2Input, 0);
    EXPECT_TRUE(waitFor([&] { return count(readFile(standins), "/etc/init.d/rcK") == 1; }, 10)) << readFile(log);
    mem.write32(GpioBank2Input, PowerButtonReleased);
    EXPECT_TRUE(contains(readFile(log), "\n\n3 Second power button press detected......\n")) << readFile(log);
    lan.stop("rx", "powerkey");
}

TEST(BoardUnit, FirstGenerationRegistersAndTheHotplugNotice)
{
    sim::Lan lan("bgen1");
    lan.addUnit({"tx", "transmitter", 1, "", {"--no-sshd"}});
    UnitMemory mem(lan.root("tx"));
    mem.write32(0xFFFFEE40, 0x019803A0);
    mem.write32(0xFFFFFD60, 0x11);
    mem.write32(0xFFFFFD6C, 0x22);
    sim::ExecResult r = lan.exec("tx", {tool("bootenv1_tool")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "DGBU. chip ID register:0x19803a0  \nSYS_GPBR0:0x11  \nSYS_GPBR1:0x0  \nSYS_GPBR2:0x0  \n"
                     "SYS_GPBR3:0x22  \nSYS_GPBR3:0xb0010000  \n");
    EXPECT_EQ(lan.exec("tx", {tool("coldrestart1")}).status, 0);
    EXPECT_EQ(mem.read32(0xFFFFFD6C), 0xB0010001u);
    EXPECT_EQ(mem.read32(0xFFFFFD00), 0xA500000Du);

    // The notice reaches a listener on DirectFB's abstract socket whole.
    const char listener[] =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
        "s.bind(b'\\0/org/kernel/udev/monitor')\n"
        "open('/tmp/listening','w').close()\n"
        "d=s.recv(1024)\n"
        "print(len(d), d.rstrip(b'\\0').decode(), d[len(d.rstrip(b'\\0')):]==bytes(150-len(d.rstrip(b'\\0'))), flush=True)\n";
    lan.start("tx", "listener", {"python3", "-c", listener});
    ASSERT_TRUE(waitFor([&] { return access((lan.root("tx") + "/tmp/listening").c_str(), F_OK) == 0; }, 10));
    r = lan.exec("tx", {tool("inputattach_notify"), "add", "/dev/input/event1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "inputattach_notify: - Sending (add@/dev/input/event1) to DirectFB Socket \n");
    EXPECT_TRUE(waitFor([&] { return contains(readFile(lan.root("tx") + "/tmp/listener.log"),
                                              "150 add@/dev/input/event1 True"); }, 10))
        << readFile(lan.root("tx") + "/tmp/listener.log");
    r = lan.exec("tx", {tool("inputattach_notify"), "add", std::string(146, 'x')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lan.exec("tx", {tool("inputattach_notify"), "add"}).status, 1);
}

// One 16-byte event of the 32-bit board.
std::string inputEvent(uint16_t type, uint16_t code, uint32_t value)
{
    std::string e(16, '\0');
    e[8] = static_cast<char>(type);
    e[9] = static_cast<char>(type >> 8);
    e[10] = static_cast<char>(code);
    e[11] = static_cast<char>(code >> 8);
    for (int i = 0; i < 4; ++i)
        e[12 + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return e;
}

TEST(BoardUnit, PowerKeyPowersOffOnlyItsOwnUnit)
{
    sim::Lan lan("bpkey");
    lan.addUnit({"off", "transmitter", 1, "", {"--no-sshd"}});
    lan.addUnit({"stays", "transmitter", 1, "", {"--no-sshd"}});
    const std::string root = lan.root("off");
    ASSERT_EQ(mkdir((root + "/dev/input").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((root + "/dev/input/event0").c_str(), 0600), 0);
    UnitMemory mem(root);
    mem.write32(0xFFFFF63C, 1u << 9);  // the supply stays: nothing happens

    lan.start("off", "powerkey1", {tool("powerkey1_watch")});
    int fifo = open((root + "/dev/input/event0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    const std::string key = inputEvent(22, 116, 1);
    std::string other = inputEvent(1, 116, 1);
    ASSERT_EQ(write(fifo, other.data(), other.size()), 16);
    // The key event split across two writes (and reads) still counts.
    ASSERT_EQ(write(fifo, key.data(), 7), 7);
    ASSERT_TRUE(waitFor([&] { return unread(fifo) == 0; }, 10)) << "waited for the watcher to read the first part";
    ASSERT_EQ(write(fifo, key.data() + 7, 9), 9);
    const std::string log = root + "/tmp/powerkey1.log";
    EXPECT_TRUE(waitFor([&] { return contains(readFile(log), ": power off keypress detected\n"); }, 10));
    // The watcher reads the next event once it has decided to go on.
    ASSERT_EQ(write(fifo, other.data(), other.size()), 16);
    ASSERT_TRUE(waitFor([&] { return unread(fifo) == 0; }, 20)) << "waited for the watcher to watch again";
    EXPECT_FALSE(contains(readFile(log), "###Stop Logging"));

    mem.write32(0xFFFFF63C, 0);
    ASSERT_EQ(write(fifo, key.data(), key.size()), 16);
    EXPECT_TRUE(waitFor([&] { return contains(readFile(root + "/var/log/standins.log"),
                                              "/opt/vostrane/indicatePowerOff.sh"); }, 15));
    // The power-off ends the unit's PID namespace: its processes are gone.
    EXPECT_TRUE(waitFor([&] { return lan.exec("off", {"true"}, 10).status != 0; }, 15));
    close(fifo);
    EXPECT_TRUE(contains(readFile(root + "/var/log/standins.log"), "/etc/init.d/S01logging stop"));
    EXPECT_EQ(lan.exec("stays", {"true"}).status, 0);
}

} // namespace
