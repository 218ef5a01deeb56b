// GPIO lines, EDID EEPROMs and hot-plug state against simulated buses and a
// plain-file GPIO tree.
#include "hal.h"
#include "hal_board.h"
#include "syslog_sink.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using vosttest::readFile;
using vosttest::writeFile;

// Digits must come in complete pairs, with spaces only between pairs: p moves on by two characters
// at a time and the loop ends only on the terminator. "5A92" gives the bytes 0x5A and 0x92.
std::string fromHex(const char *hex)
{
    std::string bytes;
    for (const char *p = hex; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // "00" is appended as a real zero byte and does not end the string, so images with zeros
        // in them keep their full length.
        bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return bytes;
}

// The built-in images field by field; byte 127 computed by edidBlock.
std::string builtInImage(const char *serial)
{
    // The pieces must add up to 127 bytes so that the checksum lands on byte 127: 54 before the
    // first descriptor, three descriptors of 18, then 19 for the name descriptor and the zero in
    // byte 126. That zero is appended by itself because the name literal loses its terminator. The
    // serial fills bytes 12 to 15, so it must be four bytes long.
    return edidBlock(fromHex("00FFFFFFFFFFFF00"
                             "5A92"
                             "0400") +
                     fromHex(serial) +
                     fromHex("1718"
                             "0103"
                             "80"
                             "3420"
                             "78"
                             "2A"
                             "EE91A3544C99260F5054"
                             "210800"
                             "A940 8180 8140 8100 9500 B300 9040 81C0"
                             "023A801871382D40582C4500E00E1100001E"
                             "283C80A070B0234030203600064421 00001A"
                             "000000FD00323F1E5111000A202020202020"
                             "000000FC00") +
                     "VostNode-DH1\n" + std::string(1, '\0'));
}

std::string image(const unsigned char *bytes)
{
    // The length is passed because the image starts with a zero byte, where a plain C string would
    // already end.
    return std::string(reinterpret_cast<const char *>(bytes), HAL_EDID_EEPROM_SIZE);
}

class hal_gpio : public HalBoard {};

TEST_F(hal_gpio, FirstUseExportsTheLineAsAnOutput)
{
    EXPECT_EQ(set_gpio_1(63), 0);
    EXPECT_EQ(readFile("/run/platform/sys/class/gpio/export"), "63\n");
    EXPECT_EQ(line(63, "direction"), "out");
    EXPECT_EQ(line(63), "1");
    EXPECT_EQ(set_gpio_0(63), 0);
    EXPECT_EQ(line(63), "0");
}

// Creating the gpio63 files by hand stands for a line exported earlier. The empty export file and
// the untouched "in" direction show that the layer then writes nothing but the value.
TEST_F(hal_gpio, ExportedLineOnlyGetsItsValue)
{
    writeFile("/run/platform/sys/class/gpio/gpio63/direction", "in\n");
    writeFile("/run/platform/sys/class/gpio/gpio63/value", "0\n");
    EXPECT_EQ(set_gpio_1(63), 0);
    EXPECT_EQ(readFile("/run/platform/sys/class/gpio/export"), "");
    EXPECT_EQ(line(63, "direction"), "in");
    EXPECT_EQ(line(63), "1");
}

// The tree stays in place without its export file, so nothing can reach the
// host's own GPIO lines.
void removeGpioInterface()
{
    // A fatal failure here returns from this helper only; the calling test still runs on.
    ASSERT_EQ(unlink("/run/platform/sys/class/gpio/export"), 0);
}

TEST_F(hal_gpio, MissingGpioInterfaceIsAFailure)
{
    removeGpioInterface();
    EXPECT_NE(set_gpio_1(63), 0);
    EXPECT_NE(set_gpio(63, 1), 0);
}

// Only constants are read, so no board is needed. The serials differ by one in their first byte,
// which moves the checksum in byte 127 by one the other way.
TEST(hal_edid_images, BuiltInImagesAreTheBoardsEdid)
{
    EXPECT_EQ(image(dvi_0), builtInImage("D2029649"));
    EXPECT_EQ(image(dvi_1), builtInImage("D3029649"));
}

// The parameter is the DVI port. Tests declared with TEST_F on this fixture have no parameter and
// must not call GetParam().
class hal_eeprom : public HalBoard, public testing::WithParamInterface<int> {};

// The steps build on each other: the checks after the flash need the built-in image in the EEPROM,
// and those after the erase need it gone.
TEST_P(hal_eeprom, FlashDumpEraseDump)
{
    const int port = GetParam();
    const std::string name = std::to_string(port);
    const std::string builtIn = image(port ? dvi_1 : dvi_0);
    // The 0x5a fill matches neither the built-in image nor an erased chip, so a flash or erase
    // that writes nothing cannot pass.
    startBus(port, std::string(128, '\x5a'));
    auto flash = port ? hal_flash_dvi_1_edid : hal_flash_dvi_0_edid;
    auto erase = port ? hal_erase_dvi_1_edid : hal_erase_dvi_0_edid;
    auto checksum = port ? hal_get_edid1_checksum : hal_get_edid0_checksum;
    auto dump = port ? hal_dump_dvi_1_edid_decoder : hal_dump_dvi_0_edid_decoder;
    auto check = port ? hal_is_edid_1_checksum_correct_decoder : hal_is_edid_0_checksum_correct_decoder;

    testing::internal::CaptureStdout();
    ASSERT_EQ(flash(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Flashed EDID " + name);
    EXPECT_EQ(eeprom(port), builtIn);
    // Both control lines rest at 1; a 0 here would mean the EEPROM was left open for writing or
    // still selected.
    EXPECT_EQ(line(Wiring[port].writeEnable), "1");
    EXPECT_EQ(line(Wiring[port].readSelect), "1");

    EXPECT_EQ(checksum(), static_cast<unsigned char>(builtIn[127]));
    EXPECT_EQ(hal_edid_dump_decoder(port, 0), 1);
    // The table goes to stderr, while the flash, erase and checksum messages go to stdout, hence
    // the different captures.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dump(), 1);
    std::string dumped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dumped.substr(0, 78), "\n\n     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n00: ");
    EXPECT_NE(dumped.find("00 ff ff ff ff ff ff 00 5a 92 04 00 "), std::string::npos);
    // The text column shows 0x00 and 0xFF as dots and other unprintable bytes as question marks.
    // The serial bytes D2 and D3 both print as '?', so one string fits both ports.
    EXPECT_NE(dumped.find("   ........Z??.???I\n10: "), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("\n70: "), std::string::npos);
    EXPECT_NE(dumped.find("VostNode-DH1?.?\n\nThis looks like a valid EDID Table.\n"
                          "The checksum calculated is the same as the checksum flashed.\n"),
              std::string::npos)
        << dumped;
    EXPECT_EQ(verbosity, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nChecksum is Correct!\n");

    testing::internal::CaptureStdout();
    ASSERT_EQ(erase(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Erased EDID " + name);
    EXPECT_EQ(eeprom(port), std::string(128, '\xff'));
    EXPECT_EQ(line(Wiring[port].writeEnable), "1");
    // 127 bytes of 0xFF sum to 0x81 modulo 256.
    EXPECT_EQ(checksum(), 0x7F);
    testing::internal::CaptureStderr();
    // The erased byte 127 holds 0xFF where 0x7F is calculated, and the 00 FF header is gone too,
    // so both verdicts turn negative.
    EXPECT_EQ(dump(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "This does not look like a valid EDID Table.\n"
                  "The checksum calculated is not the same as the checksum flashed.\n"),
              std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nChecksum is Incorrect!\n");
}

INSTANTIATE_TEST_SUITE_P(hal, hal_eeprom, testing::Values(0, 1));

// 0x80 + 0x80 is 0x100, which is 0 modulo 256. The checksum must then be 0 and not 256 - 0. The
// block has no EDID header, so the result 1 rests on the checksum alone.
TEST_F(hal_eeprom, BlockSummingToZeroIsValidWithAZeroChecksum)
{
    std::string block(128, '\0');
    block[0] = '\x80';
    block[1] = '\x80';
    startBus(0, block);
    EXPECT_EQ(hal_get_edid0_checksum(), 0);
    EXPECT_EQ(hal_edid_dump_decoder(0, 0), 1);
}

TEST_F(hal_eeprom, DeviceThatStopsAnsweringMidWriteFailsTheFlash)
{
    startBus(0, std::string(128, '\0'), {"--eeprom-stops-after", "40"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_flash_dvi_0_edid(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Flashed"), std::string::npos);
    // Bytes count from 0: 40 writes succeed as bytes 0 to 39, and byte 40 is the first to fail.
    EXPECT_NE(out.find("Writing byte 40 of the EDID EEPROM of DVI port 0 failed"), std::string::npos) << out;
    EXPECT_EQ(line(64), "1") << "write enable released";
    EXPECT_EQ(eeprom(0).substr(0, 40), image(dvi_0).substr(0, 40));
    // Reads fail too now: no checksum is made up from them.
    EXPECT_EQ(hal_get_edid0_checksum(), -1);
    EXPECT_EQ(hal_edid_dump_decoder(0, 0), -1);
}

TEST_F(hal_eeprom, WriteThatDoesNotLandIsCaughtByReadingBack)
{
    // The EEPROM's write-protect is tied to a line the layer never drives.
    startBus(0, std::string(128, '\0'), {}, {"--eeprom", "0x50:99:" + eepromFile(0)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_flash_dvi_0_edid(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Flashed"), std::string::npos);
    // Byte 0 of the image is 0x00, the same as the initial fill, so the first difference a
    // read-back can see is the 0xff at byte 1.
    EXPECT_NE(out.find("holds 0x00 at byte 1 instead of 0xff"), std::string::npos) << out;
    EXPECT_EQ(line(64), "1");
    EXPECT_EQ(line(65), "1");
}

// No bus is started, so opening the device fails. Both control lines of port 1 must still end at
// 1.
TEST_F(hal_eeprom, MissingBusFailsWithoutLeavingWriteEnabled)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_erase_dvi_1_edid(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file: No such file or directory\n");
    EXPECT_EQ(line(72), "1");
    EXPECT_EQ(line(73), "1");
    EXPECT_EQ(hal_get_edid1_checksum(), -1);
}

TEST_F(hal_eeprom, MissingGpioInterfaceLeavesTheEepromAlone)
{
    // Port 0 gets the image of port 1, so either an erase or a flash of its own image would show
    // in the final comparison.
    startBus(0, image(dvi_1));
    removeGpioInterface();
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_erase_dvi_0_edid(), -1);
    // The text is not checked, but the capture has to end before another one can start.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(eeprom(0), image(dvi_1));
}

TEST_F(hal_eeprom, RegisterReadsPickTheBus)
{
    std::string zero(128, '\0'), one(128, '\0');
    zero[5] = '\x11';
    one[5] = '\x22';
    startBus(0, zero);
    startBus(1, one);
    struct Case {
        int bus;
        // Bus 1 reads the second EEPROM; the other numbers tried, 2 and -1 included, fall back to
        // bus 0.
        int value;
    } cases[] = {{0, 0x11}, {1, 0x22}, {2, 0x11}, {-1, 0x11}};
    for (const Case &c : cases)
        EXPECT_EQ(hal_get_register(c.bus, 0x50, 5), c.value) << "bus " << c.bus;
    EXPECT_EQ(hal_get_register(0, 0x50, 0x105), 0x11) << "low 8 bits of the register";
    EXPECT_EQ(hal_get_register(0, 0x51, 5), -1);
}

TEST_F(hal_eeprom, RetrieveReadsAtMost128Bytes)
{
    startBus(0, image(dvi_0));
    startBus(1, image(dvi_1));
    unsigned char buffer[256];
    // The 0xAA fill marks bytes the call must not touch. With length 256 byte 128 keeps it, and
    // with length 8 byte 8 does.
    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_EQ(hal_dvi_retrieve_edid(1, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 128), image(dvi_1));
    EXPECT_EQ(buffer[128], 0xAA);

    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_EQ(hal_dvi_retrieve_edid(0, buffer, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 9), image(dvi_0).substr(0, 8) + '\xaa');
    ASSERT_EQ(hal_get_edid(buffer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 128), image(dvi_0));
}

TEST(hal_edid_log, RetrieveFailuresAreLogged)
{
    rdmtest::SyslogSink sink; // its own tmpfs on /dev
    unsigned char buffer[128];
    EXPECT_EQ(hal_dvi_retrieve_edid(0, buffer, 128), -1);
    auto trace = sink.waitFor("In dvi_retrieve_edid(int port, unsigned char *buffer, unsigned int length):\n");
    ASSERT_TRUE(trace);
    // The low three bits of a syslog priority are the severity: 6 is informational, 3 is an error.
    EXPECT_EQ(trace->priority & 7, 6);
    auto open = sink.waitFor("ERROR: Failed to open i2c device\n");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->priority & 7, 3);

    // A character device that is no I2C adapter: the kernel refuses i2c-dev requests.
    ASSERT_EQ(mknod("/dev/i2c-1", S_IFCHR | 0600, makedev(1, 3)), 0);
    // Device 1:3 is the null device on Linux. It opens, so the failure moves on from the open to
    // the functionality query.
    EXPECT_EQ(hal_dvi_retrieve_edid(1, buffer, 128), -1);
    EXPECT_TRUE(sink.waitFor("Failed to read functionality from the monitor: Inappropriate ioctl for device\n"));

    // A bus without the EEPROM.
    i2ctest::I2cBusSim bus("/dev/i2c-0", {"--hotplug", "0x3b:63"});
    EXPECT_EQ(hal_dvi_retrieve_edid(0, buffer, 128), -1);
    EXPECT_TRUE(sink.waitFor("Failed to read EDID from the monitor on port: 0: No such device or address\n"));

    // The same read without the entry trace: the failure is the next line.
    EXPECT_EQ(hal_dvi_read_edid(0, buffer, 128), -1);
    auto next = sink.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message, "Failed to read EDID from the monitor on port: 0: No such device or address\n");
}

class hal_hotplug : public HalBoard {};

// The state is read back over the bus, not from the GPIO file. The raw value printed is 3 for an
// asserted port and 1 for a negated one. Driving the ports in opposite directions and then
// swapping them would expose a mix-up of the two.
TEST_F(hal_hotplug, StateFollowsTheHotplugLine)
{
    startBus(0, image(dvi_0));
    startBus(1, image(dvi_1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_assert_dvi_0_hotplug(), 0);
    EXPECT_EQ(hal_negate_dvi_1_hotplug(), 0);
    EXPECT_EQ(hal_get_hotplug_state(0), 1);
    EXPECT_EQ(hal_get_hotplug_state(1), 0);
    EXPECT_EQ(hal_negate_dvi_0_hotplug(), 0);
    EXPECT_EQ(hal_assert_dvi_1_hotplug(), 0);
    EXPECT_EQ(hal_get_hotplug_state(0), 0);
    EXPECT_EQ(hal_get_hotplug_state(1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Res 0 - 3\nRes 1 - 1\nRes 0 - 1\nRes 1 - 3\n");
    EXPECT_EQ(line(63), "0");
    EXPECT_EQ(line(71), "1");
}

// Bus 0 answers but has no hot-plug device, and bus 1 does not exist. Both give -1, which is
// nonzero, so callers must compare with 1 and not test for truth.
TEST_F(hal_hotplug, UnreadableStateIsAFailureNotAsserted)
{
    startBus(0, image(dvi_0), {}, {"--eeprom", "0x50:64"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_get_hotplug_state(0), -1);
    EXPECT_EQ(hal_get_hotplug_state(1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Reading the hot-plug state of DVI port 0 failed\nError opening file: No such file or directory\n");
}

} // namespace
