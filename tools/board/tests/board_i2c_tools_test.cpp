// The identity EEPROM, monitor name and power-mode tools against a simulated
// board bus at /dev/i2c-0 (identity EEPROM at 0x57, the DVI 0 EDID EEPROM at
// 0x50, the power-mode controller at 0x4E), in the test's own namespaces.
#include "i2c_bus_sim_process.h"
#include "isolation.h"
#include "board_runner.h"
#include "env.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using boardtest::run;
using vosttest::readFile;
using vosttest::writeFile;

// The tools are run as built programs from the directory the build passes in.
std::string tool(const char *name)
{
    return std::string(BOARD_TOOLS_DIR) + "/" + name;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The power-mode controller's register file: register r's bytes at r * 256.
std::string controllerHolding(uint8_t r1a, uint8_t r1b, uint8_t r4)
{
    // The indexes are the pointer bytes of the tools' writes: {0x04, 0xFF, value} lands at 4 * 256
    // + 255 = 1279.
    std::string registers(256 * 256, '\0');
    registers[1 * 256 + 0] = static_cast<char>(r1a);
    registers[1 * 256 + 1] = static_cast<char>(r1b);
    registers[4 * 256 + 0xFF] = static_cast<char>(r4);
    return registers;
}

// Puts empty file systems over /dev and /run and gives the simulated devices their contents as
// files in a temporary directory. SetUp does not start the bus: a test first writes the files it
// needs and then calls startBus, or leaves it out to see how a tool behaves without a bus.
class BoardBus : public testing::Test {
protected:
    void SetUp() override
    {
        vosttest::mountTmpfs("/dev");
        vosttest::mountTmpfs("/run");
        writeFile("/run/platform/sys/class/gpio/export", "");
        writeFile("/run/platform/sys/class/gpio/gpio64/value", "1\n");  // EDID write enable off
        // Erased state: a byte that is still 0xFF at the end of a test was not programmed.
        writeFile(identityFile(), std::string(128, '\xFF'));
    }

    // `identityLine`: the identity EEPROM's write-enable line (-1: none, as
    // on the board; 64 is held high, so writes are dropped).
    void startBus(int identityLine = -1, const std::vector<std::string> &extra = {})
    {
        // The old simulator has to be gone first. Assigning over it would construct the new one
        // while the old one still held /dev/i2c-0.
        bus_.reset();
        // Each EEPROM is given as address, write-enable line and backing file.
        std::vector<std::string> args = {"--eeprom", "0x57:" + std::to_string(identityLine) + ":" + identityFile(),
                                         "--eeprom", "0x50:64:" + edidFile(), "--powerctl",
                                         "0x4e:" + controllerFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        bus_ = std::make_unique<i2ctest::I2cBusSim>("/dev/i2c-0", args);
    }
    void stopBus() { bus_.reset(); }

    std::string identityFile() const { return dir_ / "identity"; }
    std::string edidFile() const { return dir_ / "edid"; }
    std::string controllerFile() const { return dir_ / "powerctl"; }
    std::string identity() const { return readFile(identityFile()); }

    // Declared before bus_, so that it is destroyed after it: the simulator is gone before the
    // directory with its files is removed.
    vosttest::TempDir dir_;
    std::unique_ptr<i2ctest::I2cBusSim> bus_;
};

const char GoodMpn[] = "740-013-001";

// One run of boardid_write with the exit status it must end with.
struct WriteCase {
    const char *mpn;
    const char *serial;
    int status;
};

TEST_F(BoardBus, BoardidWriteChecksTheMpnThenTheSerialAndTouchesNothingOnAFailure)
{
    startBus();
    // Each row but the last breaks a single rule. The last has both an unknown model (3) and a
    // year that is too low (7) and must give 7: the unknown model is reported only once the serial
    // number has passed.
    const WriteCase cases[] = {
        {"740-013-01", "ABCD15100042", 2},    {"741-013-001", "ABCD15100042", 9},
        {"740x013-001", "ABCD15100042", 1},   {"740-01a-001", "ABCD15100042", 1},
        {"740-010-003", "ABCD15100042", 1},   {"740-010-000", "ABCD15100042", 1},
        {"740-016-001", "ABCD15100042", 3},   {"740-013-001", "ABCD1510004", 5},
        {"740-013-001", "ABcD15100042", 4},   {"740-013-001", "AB1D15100042", 4},
        {"740-013-001", "ABCD13100042", 7},   {"740-013-001", "ABCDx5100042", 7},
        {"740-013-001", "ABCD15D00042", 8},   {"740-013-001", "ABCD15000042", 8},
        {"740-013-001", "ABCD151000000", 5},  {"740-013-001", "ABCD15100000", 6},
        {"740-013-001", "ABCD1510004x", 6},   {"740-016-001", "ABCD13100042", 7},
    };
    for (const WriteCase &c : cases) {
        boardtest::Result r = run({tool("boardid_write"), c.mpn, c.serial});
        EXPECT_EQ(r.status, c.status) << c.mpn << " " << c.serial << "\n" << r.out;
    }
    // Checked once after all the refusals: a single byte written by any of them would show here.
    EXPECT_EQ(identity(), std::string(128, '\xFF'));

    boardtest::Result usage = run({tool("boardid_write"), GoodMpn});
    // An exit status of -1 reaches the parent as its low eight bits, 255.
    EXPECT_EQ(usage.status, 255);
    EXPECT_EQ(usage.out, "\n USAGE: boardid_write.elf <MPN> <Serial Number> \n There must be 2 arguements exactly "
                         "\n Executable was called with 1 number of arguements!!!\n\n");
}

TEST_F(BoardBus, WriteShowWorkOrderShowProgramsThenClearsTheIdentity)
{
    startBus();
    const char serial[] = "ABCD15A00042";
    ASSERT_EQ(run({tool("boardid_write"), "740-025-002", serial}).status, 0);
    std::string eeprom = identity();
    // Model 25 selects 2, 2, 1, 1; the fifth byte is the compatibility version. The sixth, the
    // EEPROM revision, must stay erased.
    EXPECT_EQ(eeprom.substr(0, 6), std::string("\x02\x02\x01\x01\x01\xFF", 6));
    EXPECT_EQ(eeprom.substr(0x50, 12), serial);
    EXPECT_EQ(eeprom.substr(0x60, 11), "740-025-002");
    EXPECT_EQ(eeprom.substr(0x70, 10), "PROGRAMMED");

    boardtest::Result shown = run({tool("boardid_show")});
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(contains(shown.out, "\nThe EEPROM has a valid Programming Signature - it has been Factory Programmed"));
    for (const char *line : {"\nSerial Number:\t\t\t\t ABCD15A00042\n", "\nManufactring Part Number (MPN):\t\t 740-025-002\n",
                             "\nTechnology:\t\t\t\t Kestal\n", "\nUnit Type:\t\t\t\t Transmitter\n",
                             "\nBrand:\t\t\t\t\t Vostrane\n", "\nVideo:\t\t\t\t\t Single-Head\n",
                             "\nSoftware Compatibility Version: \t 0x01\n"})
        EXPECT_TRUE(contains(shown.out, line)) << line << "\n" << shown.out;

    // Seven characters break the length rule; the next two have the right length and fail on the
    // first letter and the last digit.
    EXPECT_EQ(run({tool("boardid_jobno_write"), "W-12345"}).status, 2);
    EXPECT_EQ(run({tool("boardid_jobno_write"), "X-123456"}).status, 1);
    EXPECT_EQ(run({tool("boardid_jobno_write"), "W-12345a"}).status, 1);
    EXPECT_EQ(run({tool("boardid_jobno_write")}).status, 255);
    // The refused work orders must leave the programmed identity in place, since an accepted one
    // clears it.
    EXPECT_EQ(identity().substr(0x70, 10), "PROGRAMMED");

    ASSERT_EQ(run({tool("boardid_jobno_write"), "W-123456"}).status, 0);
    // Only the work order remains: 0x40 erased bytes, 8 characters, and 56 more erased bytes. The
    // signature is gone too.
    EXPECT_EQ(identity(), std::string(0x40, '\xFF') + "W-123456" + std::string(128 - 0x48, '\xFF'));

    shown = run({tool("boardid_show")});
    // The signature now reads as 0xFF bytes, so the comparison stops at character 0 and no board
    // information follows.
    EXPECT_EQ(shown.status, 2);
    EXPECT_TRUE(contains(shown.out, "\nCharacter number 0 of the Program String does not match P\n")) << shown.out;
    EXPECT_FALSE(contains(shown.out, "Board Information"));
}

TEST_F(BoardBus, UnprogrammedIdentityBytesAreNamedUnknownAndTheFieldsEndAtTheirLength)
{
    std::string eeprom(128, '\xFF');
    // Unit type 9 and branding 7 appear in no model's entry. The length is given because the
    // literal contains a zero byte, at which the string would otherwise end.
    eeprom.replace(0, 6, std::string("\x02\x09\x02\x07\x01\x00", 6));
    eeprom.replace(0x40, 8, "W-000777");
    eeprom.replace(0x50, 12, "ABCD15A00042");
    // Fills 0x5C to 0x5F, the gap between the serial number and the MPN.
    eeprom.replace(0x5C, 4, "JUNK");  // no terminator after the serial
    eeprom.replace(0x60, 11, "740-014-001");
    eeprom.replace(0x70, 10, "PROGRAMMED");
    writeFile(identityFile(), eeprom);
    startBus();
    boardtest::Result shown = run({tool("boardid_show")});
    EXPECT_EQ(shown.status, 0);
    // The newline straight after 00042 shows that the printing stopped at 12 characters.
    EXPECT_TRUE(contains(shown.out, "\nSerial Number:\t\t\t\t ABCD15A00042\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "\nPCB Work Order Number:\t\t\t W-000777\n"));
    EXPECT_TRUE(contains(shown.out, "\nType: Check if EEPROM is correctly programmed"));
    EXPECT_TRUE(contains(shown.out, "\nUnit Type:\t\t\t\t Unknown Board Type\n"));
    EXPECT_TRUE(contains(shown.out, "\nBrand: Check if EEPROM is correctly programmed"));
    EXPECT_TRUE(contains(shown.out, "\nVideo:\t\t\t\t\t Dual-Head\n"));
}

TEST_F(BoardBus, AnIdentityWriteThatDoesNotReadBackFails)
{
    startBus(64);
    boardtest::Result r = run({tool("boardid_write"), GoodMpn, "ABCD15A00042"});
    EXPECT_EQ(r.status, 1);
    // This message is printed only after all transfers were accepted, so the failure comes from
    // the comparison and not from the bus.
    EXPECT_TRUE(contains(r.out, "does not read back")) << r.out;
    EXPECT_EQ(run({tool("boardid_jobno_write"), "W-123456"}).status, 1);

    // From here on there is no bus at all.
    stopBus();
    r = run({tool("boardid_write"), GoodMpn, "ABCD15A00042"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "FATAL: cannot open i2c device"));
    r = run({tool("boardid_show")});
    // boardid_show ends with 0 here, so the message is what tells this case apart.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "FATAL: cannot open i2c device"));
}

TEST_F(BoardBus, PowerModeRoundTripsAndRefusals)
{
    startBus();
    boardtest::Result r = run({tool("dutyprofile_read")});
    // The statuses match the PowerMode values: 0 SIGNAGE, 1 DESKTOP, 2 not set. A fresh controller
    // matches neither mode.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n\nPower Mode has not been successfully set\n");

    r = run({tool("dutyprofile_write"), "DESKTOP"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nPower Mode set to DESKTOP as requested\n");
    // Looks at the registers directly, so the writes are checked independently of the tool's own
    // read-back.
    EXPECT_EQ(readFile(controllerFile()), controllerHolding(0xA5, 0xAA, 0x3F));
    r = run({tool("dutyprofile_read")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\nPower Mode is set to DESKTOP\n");

    r = run({tool("dutyprofile_write"), "SIGNAGE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nPower Mode set to SIGNAGE as requested\n");
    r = run({tool("dutyprofile_read")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n\nPower Mode is set to SIGNAGE\n");

    // The names are compared with case. The read at the end of the test shows that neither refusal
    // changed the mode.
    r = run({tool("dutyprofile_write"), "signage"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\nNot a valid Mode Request\nMode must be DESKTOP or SIGNAGE\n");
    r = run({tool("dutyprofile_write")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "\nUsage: dutyprofile_write <mode>\nmode is DESKTOP or SIGNAGE\n");
    EXPECT_EQ(run({tool("dutyprofile_read")}).out, "\n\nPower Mode is set to SIGNAGE\n");
}

TEST_F(BoardBus, PowerModeReadBackOtherThanAskedIsAFailure)
{
    writeFile(controllerFile(), controllerHolding(0xA5, 0xAA, 0x3F));
    // The controller starts in DESKTOP and is locked. The output below has no "FATAL" line, so the
    // writes went through and only the read-back gave the failure away.
    startBus(-1, {"--powerctl-locked"});
    boardtest::Result r = run({tool("dutyprofile_write"), "SIGNAGE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nError: Power Mode not set correctly");

    // The first two bytes belong to SIGNAGE and the third to DESKTOP. A half-set mode must not be
    // taken for either of them.
    writeFile(controllerFile(), controllerHolding(0xA5, 0x55, 0x3F));
    startBus(-1, {"--powerctl-locked"});
    r = run({tool("dutyprofile_read")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n\nPower Mode has not been successfully set\n");
}

TEST_F(BoardBus, PowerModeWithoutTheBusIsNeverReportedAsSet)
{
    // No startBus before this: /dev is an empty file system, so opening the bus fails.
    boardtest::Result r = run({tool("dutyprofile_write"), "DESKTOP"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FATAL: cannot open i2c device\n");
    r = run({tool("dutyprofile_read")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FATAL: cannot open i2c device\n\n\nPower Mode has not been successfully set\n");

    // A bus without the controller: nothing acknowledges 0x4E.
    bus_ = std::make_unique<i2ctest::I2cBusSim>("/dev/i2c-0", std::vector<std::string>{"--hotplug", "0x3b:63"});
    // Here the bus opens and the first write fails. For DESKTOP the number is 0 + 1 - 1 = 0; the
    // same failure for SIGNAGE would print 3.
    r = run({tool("dutyprofile_write"), "DESKTOP"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FATAL0: cannot set register\n");
    r = run({tool("dutyprofile_read")});
    EXPECT_EQ(r.status, 2);
    // Error 6 is ENXIO on Linux: no device answered at the address.
    EXPECT_TRUE(contains(r.out, "\nioctl() I2C_RDWR failed\nerrno: 6\n")) << r.out;
}

// Builds a 128-byte EDID block with `name` in its fourth descriptor. A `delta` of 0 gives the
// right checksum, 1 gives one that is too high by one. The name must have exactly 13 characters,
// or the replacement would change the length of the block.
std::string edidWithChecksum(const std::string &name, int delta)
{
    std::string edid(128, '\0');
    // The fixed EDID header: a zero, six 0xFF bytes, a zero.
    for (int i = 0; i < 8; ++i)
        edid[static_cast<size_t>(i)] = (i == 0 || i == 7) ? '\0' : '\xFF';
    // The descriptor starts at 108 and its tag 0xFC marks a monitor name; the text follows at 113.
    edid.replace(108, 5, std::string("\0\0\0\xFC\0", 5));
    edid.replace(113, 13, name);
    unsigned sum = 0;
    // Without the cast, bytes from 0x80 up could be added as negative numbers.
    for (size_t i = 0; i < 127; ++i)
        sum += static_cast<unsigned char>(edid[i]);
    // The last modulo brings 256 back to 0 when the sum is already a multiple of 256.
    edid[127] = static_cast<char>((256 - sum % 256 + static_cast<unsigned>(delta)) % 256);
    return edid;
}

TEST_F(BoardBus, SinknameVerifyPrintsTheMonitorNameAndChecksTheChecksum)
{
    writeFile(edidFile(), edidWithChecksum("VostNode-DH1\n", 0));
    startBus();
    boardtest::Result r = run({tool("sinkname_verify")});
    EXPECT_EQ(r.status, 0);
    const std::string line(94, '=');
    // Of the three newlines after the name, the first is the thirteenth character of the EDID text
    // and the tool adds the other two. The block needs a full line of 94 signs before it.
    EXPECT_TRUE(contains(r.out, "\n\n" + line + "\n\n\nThe Programmed Monitor name is VostNode-DH1\n\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "equals the Calculated Checksum"));

    // The simulator is started again after each change of the file, so it works from the new
    // contents.
    writeFile(edidFile(), edidWithChecksum("VostNode-DH1\n", 1));
    startBus();
    r = run({tool("sinkname_verify")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, " does not equal the Calculated Checksum of 0x")) << r.out;

    // Bytes 0 to 126 summing to a multiple of 256: checksum 0.
    std::string zero(128, '\0');
    // 0x80 + 0x80 = 0x100, so the sum is not zero but its low byte is. Without the tool's outer
    // modulo it would compare 256 with the stored 0 and fail.
    zero[0] = '\x80';
    zero[1] = '\x80';
    writeFile(edidFile(), zero);
    startBus();
    r = run({tool("sinkname_verify")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "The Programmed Checksum of 0x0 equals the Calculated Checksum of 0x0"));
}

// The flash environment at /dev/mtd8, listed in /proc/mtd's stand-in.
class BootvarSet : public testing::Test {
protected:
    // Gives the tool an environment partition to find by name and an empty /mnt/perm, where it
    // keeps its journal. Each test writes /dev/mtd8 itself.
    void SetUp() override
    {
        vosttest::mountTmpfs("/dev");
        vosttest::mountTmpfs("/run");
        writeFile("/run/platform/proc/mtd",
                  "dev:    size   erasesize  name\nmtd8: 00020000 00020000 \"nand-environment\"\n");
        vosttest::mountTmpfs("/mnt/perm");
    }

    // Builds an environment image: a 4-byte CRC, the texts each ended by a zero, one more zero to
    // end the list, then zeros up to `size`.
    static std::string block(const std::vector<std::string> &texts, size_t size)
    {
        std::string data;
        for (const std::string &t : texts)
            data += t + std::string(1, '\0');
        data += std::string(1, '\0');
        // The CRC takes the other 4 bytes: for 0x20000 the data is 131068 bytes long.
        data.resize(size - 4, '\0');
        // The padding is covered as well, so the same variables in a block of another size have
        // another CRC.
        uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef *>(data.data()),
                                                     static_cast<uInt>(data.size())));
        std::string out(4, '\0');
        // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
        for (int i = 0; i < 4; ++i)
            out[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
        return out + data;
    }
};

TEST_F(BootvarSet, SetsOneVariableLastKeepingTheOthersInOrder)
{
    // "serialx" begins with the name being set. It must survive, which a comparison by prefix
    // would not allow.
    writeFile("/dev/mtd8", block({"model=740-013", "serial=SIM1", "serialx=2", "ethaddr=02:00:00:00:00:01"}, 0x20000));
    boardtest::Result r = run({tool("bootvar_set"), "serial", "X123"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("/dev/mtd8"),
              block({"model=740-013", "serialx=2", "ethaddr=02:00:00:00:00:01", "serial=X123"}, 0x20000));
}

TEST_F(BootvarSet, AMegabyteBlockIsReadAndWrittenBackAs128Kilobytes)
{
    // The old CRC is over the whole megabyte. The one expected below covers only the first 128
    // kilobytes, and only that part is compared.
    writeFile("/dev/mtd8", block({"model=740-013", "serial=SIM1"}, 0x100000));
    ASSERT_EQ(run({tool("bootvar_set"), "model", "740-015"}).status, 0);
    EXPECT_EQ(readFile("/dev/mtd8").substr(0, 0x20000), block({"serial=SIM1", "model=740-015"}, 0x20000));
}

TEST_F(BootvarSet, RefusalsLeaveTheEnvironmentAsItWas)
{
    const std::string original = block({"model=740-013", "serial=SIM1"}, 0x20000);
    writeFile("/dev/mtd8", original);
    boardtest::Result r = run({tool("bootvar_set"), "serial"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Usage is : update <parameter> <value> ");
    EXPECT_EQ(run({tool("bootvar_set"), "serial", std::string(95, 'x')}).status, 255);
    // The first "=" ends a name in the stored text, so a name containing one could not be found
    // again.
    EXPECT_EQ(run({tool("bootvar_set"), "a=b", "c"}).status, 255);
    EXPECT_EQ(readFile("/dev/mtd8"), original);

    std::string damaged = original;
    // Offset 10 is the "7" of "740-013": 4 bytes of CRC, then the 6 characters of "model=". The
    // CRC is left as it was and no longer fits.
    damaged[10] = 'Q';
    writeFile("/dev/mtd8", damaged);
    r = run({tool("bootvar_set"), "serial", "X123"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "CRC in Flash (0x")) << r.err;
    // The damaged block must stay as found, not be replaced by a new one holding just this
    // variable.
    EXPECT_EQ(readFile("/dev/mtd8"), damaged);

    // With no partition listed there is nothing to write to, and the tool must say so in its
    // status.
    writeFile("/run/platform/proc/mtd", "dev:    size   erasesize  name\n");
    EXPECT_EQ(run({tool("bootvar_set"), "serial", "X123"}).status, 255);
}

// Decides which system calls count as cut points. A call that is not listed is passed over, so a
// tool that starts using another one for its files needs it added here.
bool isFileCall(long number)
{
    static const long calls[] = {
        SYS_openat, SYS_read, SYS_pread64, SYS_write, SYS_pwrite64, SYS_close, SYS_ioctl, SYS_fsync,
        SYS_fdatasync, SYS_flock, SYS_ftruncate, SYS_lseek, SYS_fstat, SYS_newfstatat, SYS_faccessat,
        SYS_renameat, SYS_renameat2, SYS_unlinkat,
#ifdef SYS_open
        SYS_open, SYS_access, SYS_rename, SYS_unlink,
#endif
    };
    for (long c : calls)
        if (c == number)
            return true;
    return false;
}

// Runs `argv` traced and kills it (SIGKILL) as soon as its `n`th file call
// has returned. True when it was killed, false when it ended before.
bool runKilledAfterFileCall(const std::vector<std::string> &argv, int n, const std::string &output)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The tool's output goes to a file, which the parent can quote if the run fails. The
        // copies on 1 and 2 stay open across the exec; the original descriptor closes.
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        // Stops here until the parent has set its trace options, so nothing of the program runs
        // untraced.
        raise(SIGSTOP);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when the exec fails; the parent sees the nonzero status and reports it.
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    // TRACESYSGOOD adds 0x80 to the signal of a system-call stop, which tells it from an ordinary
    // SIGTRAP. EXITKILL takes the child down if the test itself dies.
    EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    int calls = 0;
    long number = -1;
    int signal = 0;
    for (;;) {
        // Runs the child to its next system-call entry or exit, handing over the signal held back
        // at the previous stop.
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) {
            ADD_FAILURE() << "ptrace: " << std::strerror(errno);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        // Cleared so that a signal is delivered once and not again at each later stop.
        signal = 0;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) {
            // Ending before the nth call is expected, but only with status 0: a tool that failed
            // on its own would otherwise look like the end of the cuts.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vosttest::readFile(output);
            return false;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // The trap after exec is the tracer's; other signals go on to the program.
            signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
            ADD_FAILURE() << "PTRACE_GET_SYSCALL_INFO: " << std::strerror(errno);
            continue;
        }
        // The number is known only at entry, so it is kept for the matching exit. Calls are
        // counted at exit, and just those isFileCall accepts.
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY)
            number = static_cast<long>(info.entry.nr);
        else if (info.op == PTRACE_SYSCALL_INFO_EXIT && isFileCall(number) && ++calls == n) {
            // The child is held at the exit of the call: its effect is in place and no later
            // instruction has run.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return true;
        }
    }
}

// bootvar_set killed after each of its file calls: the next start (a reader
// of the environment, as the discovery daemon and the front end read it)
// finds the environment from before or after the cut, with the unit's
// identity, and the next bootvar_set succeeds; so does a bootvar_set run
// straight after the cut.
TEST_F(BootvarSet, ACutAtAnyFileCallLeavesTheEnvironmentFromBeforeOrAfterIt)
{
    const std::string before = block({"model=740-013", "serial=SIM1", "ethaddr=02:00:00:00:00:01"}, 0x20000);
    const std::string after = block({"model=740-013", "ethaddr=02:00:00:00:00:01", "serial=X123"}, 0x20000);
    // One result for both starting points: "serial" is moved to the end either way, and the other
    // two keep their order.
    const std::string next = block({"model=740-013", "ethaddr=02:00:00:00:00:01", "serial=X124"}, 0x20000);
    vosttest::TempDir dir;
    // Each cut starts from the same state, without a journal and with the old block, so that call
    // n is the same step of the work in every repeat.
    auto cut = [&](int n) {
        std::filesystem::remove_all("/mnt/perm/nand-environment.journal");
        std::filesystem::remove_all("/mnt/perm/nand-environment.journal.tmp");
        writeFile("/dev/mtd8", before);
        return runKilledAfterFileCall({tool("bootvar_set"), "serial", "X123"}, n, dir / "output");
    };
    env_set_log([](int, const char *) {});
    int cuts = 0;
    int erasedAt = 0;
    // Goes on until the tool finishes before its nth file call. That last run is not cut, and the
    // checks after the loop look at what it left.
    for (int n = 1; cut(n); ++n) {
        SCOPED_TRACE("killed after file call " + std::to_string(n));
        ++cuts;
        std::string left = readFile("/dev/mtd8");
        // Neither block is allowed at this point: the flash may be erased or partly written. The
        // last such cut is remembered.
        if (left != before && left != after)
            erasedAt = n;

        char model[32] = "";
        // Reading the environment is what has to repair the flash; it is therefore read again
        // below and must now be one of the two whole blocks.
        ASSERT_EQ(env_read(), 0);
        EXPECT_EQ(env_get("model", model, sizeof model), 0);
        env_free();
        EXPECT_STREQ(model, "740-013");
        left = readFile("/dev/mtd8");
        EXPECT_TRUE(left == before || left == after) << "the next start found neither";
        boardtest::Result r = run({tool("bootvar_set"), "serial", "X124"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile("/dev/mtd8") == next) << "after the next start";

        // The same cut again, this time without a reader in between, so bootvar_set has to recover
        // by itself.
        ASSERT_TRUE(cut(n));
        r = run({tool("bootvar_set"), "serial", "X124"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile("/dev/mtd8") == next) << "straight after the cut";
        // One broken cut is enough; the following ones would mostly repeat the message.
        if (HasFailure())
            break;
    }
    env_set_log(nullptr);
    // Guards the test itself: if the tracing missed the calls, the loop would end early and prove
    // nothing.
    EXPECT_GT(cuts, 20);
    EXPECT_GT(erasedAt, 0) << "no cut fell between the erase and the write";
    EXPECT_TRUE(readFile("/dev/mtd8") == after) << "the uncut run";
    // A journal left after a complete run could be applied over a later environment.
    EXPECT_FALSE(std::filesystem::exists("/mnt/perm/nand-environment.journal"));
}

} // namespace
