// The register and memory tools against a test's own /dev/mem: exact
// output, exit status and what each run changed in memory.
#include "physmem_image.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using vosttest::runProgram;

// Builds the full argument vector with the program path in front, so the argc a tool reports is
// one more than the number of args passed here.
std::vector<std::string> tool(const std::string &name, std::vector<std::string> args)
{
    args.insert(args.begin(), std::string(TOOLS_DIR) + "/" + name);
    return args;
}

const std::string kUsage = "\n fpga reg space RW test: <test> R 0xaddress 32|8\n"
                           "\n fpga reg space RW test: <test> W 0xaddress 0xvalue 32|8\n";

// Runs tools built for different windows and checks that the same kind of request lands at the
// right physical address. The expected text also shows which tools print the physical address and
// which the bare offset.
TEST(RegisterTools, ReadAndWriteOneRegisterOfTheirWindow)
{
    vosttest::PhysMemImage mem;
    mem.write32(0xE000B000, 0x11223344);
    mem.write32(0x10000000, 0x55667788);
    // The value sits in the low byte, which a little-endian machine stores at the word's own
    // address, so the 8-bit read at offset 4 finds 0xc3.
    mem.write32(0xE000A004, 0x000000C3);
    // A background of 0xAA bytes shows which bytes of the word the later 8-bit write changes.
    mem.write32(0x10000010, 0xAAAAAAAA);
    mem.write32(0xF8000100, 0x01020304);
    // The arguments also vary the accepted spellings: lower-case operation letters, offsets with
    // and without 0x, upper-case digits and a surplus argument after a read.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"mac_poke", {"R", "0", "32"}, "\n Read(32) 0x11223344 from 0xe000b000\n"},
        {"plwin_poke", {"r", "0x0", "32"}, "\n Read(32) 0x55667788 from 0x00000000\n"},
        {"pinbank_poke", {"R", "4", "8"}, "\n Read(8) 0xc3 from 0xe000a004\n"},
        {"plwin_poke", {"W", "0x10", "0x1234", "8"}, "\n Wrote(8) 0x1234 to 0x00000010\n"},
        {"pl_poke", {"w", "8", "DEADBEEF", "32"}, "\n Wrote(32) 0xdeadbeef to 0x00000008\n"},
        {"syscfg_poke", {"R", "0x100", "32", "extra"}, "\n Read(32) 0x01020304 from 0xf8000100\n"},
        {"gadgetctl_poke", {"W", "0xffc", "7", "32"}, "\n Wrote(32) 0x00000007 to 0x80000ffc\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runProgram(tool(c.name, c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // Of 0x1234 just 0x34 reaches memory, while the three 0xAA bytes above it stay.
    EXPECT_EQ(mem.read32(0x10000010), 0xAAAAAA34u) << "an 8-bit write stores the low byte alone";
    EXPECT_EQ(mem.read32(0x40000008), 0xDEADBEEFu);
    EXPECT_EQ(mem.read32(0x80000FFC), 7u);

    const auto mapped = runProgram(tool("mac_poke", {"R", "0", "32"}));
    // The address after the prefix depends on where the mapping landed, so the text is compared
    // only up to "0x".
    EXPECT_EQ(mapped.err.rfind("GEM Registers mapped to: 0x", 0), 0u) << mapped.err;
    EXPECT_EQ(runProgram(tool("dram_poke", {"R", "0", "32"})).err.rfind("DDR Ctrlr Registers mapped to: 0x", 0), 0u);
    EXPECT_EQ(runProgram(tool("plwin_poke", {"R", "0", "32"})).err, "") << "the FPGA tools report no mapping";
}

// Writes and then reads in separate processes, so the value must have gone through the memory
// image and not through state kept by the tool.
TEST(RegisterTools, WritesReadBackAtBothWidths)
{
    vosttest::PhysMemImage mem;
    for (const char *width : {"32", "8"}) {
        SCOPED_TRACE(width);
        ASSERT_EQ(runProgram(tool("busport_poke", {"W", "0x3ffc", "0x5a", width})).status, 0);
        const auto r = runProgram(tool("busport_poke", {"R", "0x3ffc", width}));
        // The width sets the number of digits, eight or two. The printed address is the window
        // base 0xf8008000 plus 0x3ffc.
        EXPECT_EQ(r.out, std::string("\n Read(") + width + ") " + (width[0] == '3' ? "0x0000005a" : "0x5a") +
                             " from 0xf800bffc\n");
    }
}

// Bad requests must end with status 255, the exact message on the expected stream, and unchanged
// memory. Usage, operation and width errors go to standard output, the other refusals to standard
// error.
TEST(RegisterTools, RefuseBadRequestsWithoutTouchingMemory)
{
    vosttest::PhysMemImage mem;
    mem.write32(0xE000B000, 0x11111111);
    // Some rows depend on the order of checks in the tool: 0xffd is both misaligned and out of
    // range for 32 bits and must be reported as out of range, while 2 fits the window and fails on
    // alignment alone.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;  // a refusal says its own reason, and only that
    } cases[] = {
        {{"R", "0"}, kUsage + "\n there must be 3 or 4 args. argc=3!!!\n", ""},
        {{"X", "0", "32"}, "\nargv[1] must be W|R", ""},
        {{"R", "0", "16"}, "\nargv[4] must be 8|32\n", ""},
        {{"W", "0", "5", "9"}, "\nargv[4] must be 8|32\n", ""},
        {{"W", "0", "32"}, "", "a write needs a value and a width: W\n"},
        {{"R", "zz", "32"}, "", "offset is not a hexadecimal number: zz\n"},
        {{"W", "0", "0x1g", "32"}, "", "value is not a hexadecimal number: 0x1g\n"},
        {{"W", "0", "-1", "32"}, "", "value is not a hexadecimal number: -1\n"},
        {{"W", "0x1000", "1", "8"}, "", "offset is outside the register window: 0x1000\n"},
        {{"W", "0xffd", "1", "32"}, "", "offset is outside the register window: 0xffd\n"},
        {{"W", "2", "1", "32"}, "", "a 32-bit offset must be a multiple of 4: 2\n"},
        {{"R", "100000000", "32"}, "", "offset is not a hexadecimal number: 100000000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = runProgram(tool("mac_poke", c.args));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(mem.read32(0xE000B000), 0x11111111u);
    // The 4096 bytes are the page that the setup write above allocated; a stray write to another
    // page would raise the count.
    EXPECT_EQ(mem.allocatedBytes(), 4096u) << "no other page was written";
}

// Covers both ways a dump ends: the size is rounded up to full rows, but a row is cut where the
// window ends.
TEST(HexView, PrintsWholeRowsAndStopsAtTheWindowsEnd)
{
    vosttest::PhysMemImage mem;
    for (int i = 0; i < 32; i++)
        mem.write8(0x10000100 + i, uint8_t(i));
    // Fills the first four of the window's last eight bytes; the remaining four are left unwritten
    // and are expected to read as zero.
    mem.write32(0x1FFFFFF8, 0x44332211);
    // A size of 20 starts rows at 0 and 16, so 32 bytes are shown.
    auto r = runProgram(tool("vidin_hexview", {"0x100", "20"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n00000100 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
                     "\n00000110 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f \n\n");
    // Offset 0xffffff8 has 8 bytes left before 0x10000000, so 64 requested bytes produce one half
    // row and still status 0. The word 0x44332211 appears low byte first.
    r = runProgram(tool("vidin_hexview", {"ffffff8", "64"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n0ffffff8 11 22 33 44 00 00 00 00 \n\n");

    // Both tools share memtools_parse_offset_size, hence the same text. argc is 2 because it
    // counts the program name.
    const std::string usage = "\n dump memory test: <test> 0xaddress size\n\n there must be 3 args. argc=2!!!\n";
    for (const char *name : {"vidin_hexview", "hifwin_hexview"}) {
        r = runProgram(tool(name, {"0x100"}));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage);
    }
}

// Every refusal of the FPGA memory tools says its own reason on the error
// stream, changes nothing and ends with 255.
TEST(FpgaMemoryTools, EachRefusalSaysItsOwnReason)
{
    // The two marked words lie where the refused requests point: at offset 0x100 and in the last
    // word of the window.
    vosttest::PhysMemImage mem;
    mem.write32(0x10000100, 0x12345678);
    mem.write32(0x1FFFFFFC, 0x9ABCDEF0);
    // The dump's range message says 0x0 bytes because vidin_hexview checks its offset with length
    // 0; its size can never cause a refusal for range. The two writing tools pass the rounded
    // length, so 8 bytes at 0xffffffc are refused with 4 left.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"vidin_hexview", {"0x10000000", "16"}, "0x0 bytes at 0x10000000 run outside the FPGA memory window"},
        {"vidin_hexview", {"0x100", "0x10"}, "size is not a decimal number: 0x10\n"},
        {"vidin_hexview", {"1x", "16"}, "offset is not a hexadecimal number: 1x\n"},
        {"hifwin_hexview", {"0x102", "4"}, "offset must be a multiple of 4: 0x102\n"},
        {"hifwin_hexview", {"0xFFFFFFC", "8"}, "0x8 bytes at 0xffffffc run outside the FPGA memory window"},
        {"hifwin_hexview", {"0x100", "-4"}, "size is not a decimal number: -4\n"},
        {"txbuf_wipe", {"0x102", "1", "4"}, "offset must be a multiple of 4: 0x102\n"},
        {"txbuf_wipe", {"0xFFFFFFC", "1", "8"}, "0x8 bytes at 0xffffffc run outside the FPGA memory window"},
        {"txbuf_wipe", {"0x100", "zz", "4"}, "value is not a hexadecimal number: zz\n"},
        {"txbuf_wipe", {"0x100", "1", "four"}, "byte count is not a hexadecimal number: four\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(c.args));
        const auto r = runProgram(tool(c.name, c.args));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        // Compared as a prefix, since the range message goes on with the window size.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        // Exactly one newline means that one reason was given and no second check added its own.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(mem.read32(0x10000100), 0x12345678u);
    EXPECT_EQ(mem.read32(0x1FFFFFFC), 0x9ABCDEF0u);
}

// Checks the edges of a fill: the first and last words inside must change, and the words directly
// before and after must not.
TEST(Fill, WordsFromOffsetUpToTheCountRoundedToAWord)
{
    vosttest::PhysMemImage mem;
    const uint64_t buffer = 0x10000000 + 0x3240000;
    // Marks the word before the buffer, its first, its last and the one after it.
    for (uint64_t at : {buffer - 4, buffer, buffer + 0x3C0000 - 4, buffer + 0x3C0000})
        mem.write32(at, 0x5A5A5A5A);
    auto r = runProgram(tool("txbuf_wipe", {"0x3240000", "0", "0x3C0000"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(mem.read32(buffer - 4), 0x5A5A5A5Au);
    EXPECT_EQ(mem.read32(buffer), 0u);
    EXPECT_EQ(mem.read32(buffer + 0x3C0000 - 4), 0u);
    EXPECT_EQ(mem.read32(buffer + 0x3C0000), 0x5A5A5A5Au);

    // 6 rounds up to 8 for the range check, and the loop runs for i = 0 and 4, so the words at
    // 0x100 and 0x104 are written and 0x108 stays zero.
    ASSERT_EQ(runProgram(tool("txbuf_wipe", {"0x100", "0xCAFEF00D", "6"})).status, 0);
    EXPECT_EQ(mem.read32(0x10000104), 0xCAFEF00Du);
    EXPECT_EQ(mem.read32(0x10000108), 0u) << "a count of 6 writes two words";

    // One argument short, so argc is 3 where the tool wants 4.
    r = runProgram(tool("txbuf_wipe", {"0x100", "0"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "\n FPGA Clear test: <test> 0xstart_address 0xvalue 0xbytecount \n"
                     "\n there must be 3 args. argc=3!!!\n");
    EXPECT_EQ(mem.read32(0x10000100), 0xCAFEF00Du) << "a refused run leaves memory alone";
}

// Despite the byte count, clearing works in whole words: 10 bytes from 0x204 take the words at
// 0x204, 0x208 and 0x20c.
TEST(Clear, ZeroesSizeBytesFromOffset)
{
    vosttest::PhysMemImage mem;
    for (uint64_t at = 0x10000200; at < 0x10000220; at += 4)
        mem.write32(at, 0xFFFFFFFF);
    const auto r = runProgram(tool("hifwin_hexview", {"0x204", "10"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Words 0x200 to 0x210; the first and last are the untouched neighbours.
    const uint32_t expected[] = {0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(mem.read32(0x10000200 + 4 * i), expected[i]) << i;
}

} // namespace
