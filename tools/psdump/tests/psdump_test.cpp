// The processing-system dump tools against a seeded /dev/mem image: each
// report is compared byte for byte with its reviewed golden file
// (tests/golden/<tool>.txt; VOST_UPDATE_GOLDEN=1 rewrites them), and the
// decodings that matter are checked on their own.
#include "physmem_image.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// Returns the text the report must equal. With VOST_UPDATE_GOLDEN set it stores the output just
// produced and returns that same text, so the golden comparison passes in that run and only the
// other checks can fail.
std::string golden(const std::string &tool, const std::string &out)
{
    const std::string path = std::string(GOLDEN_DIR) + "/" + tool + ".txt";
    if (std::getenv("VOST_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << out;
        return out;
    }
    return vosttest::readFile(path);
}

// One 32-bit word placed in the memory image, at its physical address, before the tool runs.
struct Seed {
    uint64_t address;
    uint32_t value;
};

// One tool's case. The tool name picks both the program under TOOLS_DIR and the golden file, and
// check receives the image as the run left it, so it can look at what the tool wrote as well as at
// what it printed.
struct Report {
    const char *tool;
    std::vector<Seed> seeds;
    std::function<void(const std::string &out, vosttest::PhysMemImage &mem)> check;
};

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

const std::string kSeparator71 = std::string(71, '-') + "\n";
const std::string kSeparator55 = std::string(55, '-') + "\n";

const Report kReports[] = {
    {"phy1_view",
     {{0xFFFBC034, 0xABCD1234}},
     [](const std::string &out, vosttest::PhysMemImage &mem) {
         // rfind with position 0 can match only at the very start, so a result of 0 means the
         // output begins with this text.
         EXPECT_EQ(out.rfind(kSeparator71 + "PHY Maintainence Register: 0xFFFBC034 :abcd1234\n" + kSeparator71, 0), 0u);
         // The image is plain memory with no PHY behind it, so each read returns the command just
         // written. Its low 16 bits are zero for every register number, hence 0000.
         EXPECT_TRUE(has(out, "PHY Register  0: 0000\nPHY Register  1: 0000\n"));
         EXPECT_TRUE(has(out, "PHY Register 31: 0000\n" + kSeparator71));
         EXPECT_EQ(mem.read32(0xFFFBC034), 0x60020000u + (31u << 18)) << "the last read command";
     }},
    {"dram_view",
     {{0xF8006000, 0x1234}, {0xF8006008, (0xFu << 22) | (0x7FFu << 11) | 0x001}, {0xF8006010, (0x3FFu << 15) | (5u << 11) | 2},
      {0xF8006054, 0x77}, {0xF8006208, (1u << 18) | 0x3FF}, {0xF8006218, (1u << 19) | (1u << 17) | 0x12}},
     [](const std::string &out, vosttest::PhysMemImage &) {
         EXPECT_EQ(out.rfind("\n DDR CTRLR BASE: 0xf8006000----------------------------------------------------"
                             "\n DDRC register                              0xf8006000:      1234",
                             0),
                   0u);
         // One seed carries three fields: 0xF from bit 22, 0x7FF from bit 11 and 1 at the bottom.
         // Distinct values show a mix-up between the fields.
         EXPECT_TRUE(has(out, " # of transactions done when HPR queue goes critical  :         f\n"
                              " x32 clocks HPR queue starved before critical         :       7ff\n"
                              " x32 clocks HPR queue is non critical                 :         1\n"));
         EXPECT_TRUE(has(out, " # of transactions done when WR queue goes critical   :         5\n"));
         EXPECT_TRUE(has(out, "0xf8006054:        77"));
         // The seed (1u << 18) | 0x3FF is 0x403ff: the whole word is printed first, and its low
         // bits appear again as the priority.
         EXPECT_TRUE(has(out, ":     403ff page match disabled, urgent enabled, aging enabled\n write port priority 3ff\n\n"));
         EXPECT_TRUE(has(out, " HPR rd enabled,  page match enabled, urgent disabled, aging enabled\n read port priority  12\n\n"));
     }},
    {"linkchip_view",
     {},
     [](const std::string &out, vosttest::PhysMemImage &mem) {
         // The label is 38 characters long, so four tabs bring the value to column 64.
         EXPECT_EQ(out.rfind("\n" + kSeparator71 + "Page 0, Reg 1: Copper Status Register:\t\t\t\t0000\n", 0), 0u);
         EXPECT_TRUE(has(out, "Page 2, Reg 21: "));
         EXPECT_EQ(mem.read32(0xE000B034), 0x505A0000u) << "page 0 selected again at the end";
     }},
    {"pinbank_view",
     {{0xE000A004, 0xDEADBEEF}, {0xE000A2E4, 0x1}},
     [](const std::string &out, vosttest::PhysMemImage &) {
         EXPECT_EQ(out.rfind("\nGPIO BASE: 0xe000a000-----------------------------\n"
                             "Offset 0x0         register contents:00000000\n"
                             "Offset 0x4         register contents:deadbeef\n",
                             0),
                   0u);
         // The last register shown is 0x2C4 + 0x20, the end of the last bank, so the seed there
         // proves that the bank loop includes its upper bound.
         EXPECT_TRUE(has(out, "Offset 0x2e4       register contents:00000001\n\n" + kSeparator71));
         size_t lines = 0;
         for (size_t at = 0; (at = out.find("register contents:", at)) != std::string::npos; at++)
             lines++;
         // 8 registers from 0x0 to 0x1C, 4 from 0x40, 4 from 0x60, and 4 banks of 7 words: 8 + 4 +
         // 4 + 28 = 44.
         EXPECT_EQ(lines, 44u);
     }},
    {"busport_view",
     {{0xF8008004, 0x77}, {0xF8008018, 0x77}, {0xF8008010, 0x1F}, {0xF8009014, 0xF37}, {0xF800B024, 0x3}},
     [](const std::string &out, vosttest::PhysMemImage &) {
         EXPECT_TRUE(has(out, "      Read Cap 0: 7  Read Cap 1: 7\n"));
         EXPECT_TRUE(has(out, "      Write Cap 0: 8  Write Cap 1: 8\n"));
         EXPECT_TRUE(has(out, "    Rd Fifo Overflow, Read Cmds in flight: 15\n\n"));
         EXPECT_TRUE(has(out, "      32-bit, fabric QoS, fabric cmd outstanding, Write Cmd Rel Mode: 3, Write Cmd Data Tresh: 15\n"));
         EXPECT_TRUE(has(out, "Wr Fifo Overflow, Write Cmds in flight: 1\n\n"));
         EXPECT_EQ(out.rfind("\nAXI HP0 BASE: 0xf8008000\n" + std::string(50, '-') + "\n"
                             "0x00: Read Channel Control   register contents: 0x00000000\n      64-bit, APB QoS, APB cmd outstanding\n",
                             0),
                   0u);
         EXPECT_TRUE(has(out, "\nAXI HP3 BASE: 0xf800b000\n"));
     }},
    {"gadgetctl_view",
     {{0x80000004, 0x5A}, {0x80000074, 0x99}, {0x80000104, 0xA5}},
     [](const std::string &out, vosttest::PhysMemImage &mem) {
         EXPECT_EQ(out.rfind(kSeparator55 + "\nUSB DC Chip 0: 0x80000000------------------------------\n"
                                            "Offset 0x00  REGADDRPTR      register contents:00000000\n"
                                            "Offset 0x01  REGDATA         register contents:0000005a\n",
                             0),
                   0u);
         EXPECT_TRUE(has(out, "Offset 0x1d  SCRATCH         register contents:00000099\n"));
         // REGDATA in the image does not follow REGADDRPTR, so every indirect register of a chip
         // reads back that chip's seed: 5a for chip 0, a5 for chip 1.
         EXPECT_TRUE(has(out, "Offset 0x25  CHIPREV_2272    register contents:0000005a\n" + kSeparator55 +
                                  "\nUSB DC Chip 1: 0x80000100------------------------------\n"));
         EXPECT_TRUE(has(out, "Offset 0x25  CHIPREV_2272    register contents:000000a5\n" + kSeparator55));
         EXPECT_EQ(mem.read32(0x80000000), 0x25u) << "REGADDRPTR left at the last indirect register";
         EXPECT_EQ(mem.read32(0x80000100), 0x25u);
     }},
    {"mac_view",
     {{0xE000B034, 0x1234}},
     [](const std::string &out, vosttest::PhysMemImage &) {
         EXPECT_TRUE(has(out, "Offset 0x34        register contents:00001234\n\n" + kSeparator71));
     }},
    {"socsense",
     {{0x83C00200, 2500u << 4}, {0x83C00204, 1365u << 4}, {0x83C00208, 2458u << 4}, {0x83C00218, 0xFFFF}, {0x83C00234, 0},
      {0x83C0023C, 2048u << 4}},
     [](const std::string &out, vosttest::PhysMemImage &) {
         const std::string pluses = std::string(63, '+');
         // The codes cover the range: 4095 (0xFFFF with its low four bits dropped) gives 2.999, 0
         // gives 0.000, and 2458 gives 1.8003, printed as 1.800. The other seeds are shifted left
         // by 4 to where the tool looks for the code.
         EXPECT_EQ(out, "\n" + pluses + "\n"
                        "\n Zynq Temperature ( < 85C )= 34.315C\n"
                        "\n Zynq VCCINT Voltage (1.0V +/- 3%) = 1.000V\n"
                        "\n Zynq VCCPINT Voltage (1.0V +/- 3%) = 0.000V\n"
                        "\n Zynq VCCBRAM Voltage (1.0V +/- 3%) = 2.999V\n"
                        "\n Zynq VCCAUX Voltage (1.8V +/- 5%) = 1.800V\n"
                        "\n Zynq VCCDDR Voltage (1.5V +/- 5%) = 1.500V\n"
                        "\n" + pluses + "\n");
     }},
};

class PsDump : public testing::TestWithParam<Report> {};

TEST_P(PsDump, PrintsItsReportFromTheSeededBlock)
{
    const Report &report = GetParam();
    vosttest::PhysMemImage mem;
    for (const Seed &s : report.seeds)
        mem.write32(s.address, s.value);
    const auto r = vosttest::runProgram({std::string(TOOLS_DIR) + "/" + report.tool});
    // Stops here on a nonzero status, so a failed run does not reach golden and cannot overwrite
    // its file in update mode.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    report.check(r.out, mem);
    EXPECT_EQ(r.out, golden(report.tool, r.out));
}

// The tool name becomes the test name's suffix. GoogleTest needs these to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tools, PsDump, testing::ValuesIn(kReports),
                         [](const testing::TestParamInfo<Report> &info) { return std::string(info.param.tool); });

TEST(PsDumpFailures, NoMemoryDeviceEndsWithStatus255)
{
    // Without an image the host's /dev/mem is hidden by an empty overlay
    // file of size 0: every range lies past its end.
    vosttest::PhysMemImage mem;
    ::truncate(mem.path().c_str(), 0);
    const auto r = vosttest::runProgram({std::string(TOOLS_DIR) + "/linkchip_view"});
    EXPECT_EQ(r.status, 255);
    // The text is that of ENXIO. %04x sets only a minimum width, so the full address and the size
    // 4096, as 0x1000, are printed.
    EXPECT_EQ(r.err, "Failed to map 0xe000b000:0x1000 (No such device or address)\n");
    // The tool maps before its first printf, so a failed mapping leaves standard output empty.
    EXPECT_EQ(r.out, "");
}

} // namespace
