// The FPGA block dump tools against a seeded /dev/mem image: each report is
// compared byte for byte with its reviewed golden file
// (tests/golden/<name>.txt; VOST_UPDATE_GOLDEN=1 rewrites them), and the
// widths, decodings and checks that matter are asserted on their own.
#include "physmem_image.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs each register dump tool as a separate program against a memory image whose registers were
// seeded beforehand. Each entry of kReports names a tool, its seeds, the exit status it must
// return and a check on its output. The one parameterised test seeds the image, runs the tool,
// applies that check and then compares standard output with the golden text. A separate test
// shortens the image to see how the tools end when their window cannot be mapped. Seed addresses
// are a chip's base plus the register offset that the tool prints.
constexpr uint64_t kKestal = 0x40000000, kFennic = 0x30000000;

std::string golden(const std::string &name, const std::string &out)
{
    const std::string path = std::string(GOLDEN_DIR) + "/" + name + ".txt";
    // In update mode the fresh output is both written and returned, so the golden comparison
    // passes by construction. The status and the case's own check still apply.
    if (std::getenv("VOST_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << out;
        return out;
    }
    return vosttest::readFile(path);
}

// One 32-bit write to the image at an absolute address. Narrower registers are seeded through the
// word that holds them, low bytes at the lower addresses.
struct Seed {
    uint64_t address;
    uint32_t value;
};

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

// Counts occurrences that do not overlap, since the search resumes after the whole match. The text
// must not be empty, or the position would never advance.
size_t count(const std::string &out, const std::string &text)
{
    size_t n = 0;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size())
        n++;
    return n;
}

// The host interface's FIFOs empty, as the start-up check wants them.
const std::vector<Seed> kIdleFifos = {{kFennic + 0x81B0, 0x40}, {kFennic + 0x81B8, 0x40}};

// The first list is taken by value, so appending the case's seeds leaves the shared kIdleFifos
// unchanged.
std::vector<Seed> with(std::vector<Seed> a, const std::vector<Seed> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Report {
    const char *name;  // the case, and its golden file
    // Separate from the case name so that several cases can run one tool with different seeds, as
    // the busy FIFO and failed calibration cases do.
    const char *tool;
    std::vector<Seed> seeds;
    int status;
    // Also receives the image, so that a case can read back registers the tool itself wrote.
    std::function<void(const std::string &out, const std::string &err, vosttest::PhysMemImage &mem)> check;
};

// Built at start-up from kIdleFifos and with, so kIdleFifos has to stay defined above this table
// in the same source file.
const Report kReports[] = {
    {"txcodec_view", "txcodec_view",
     {{kKestal + 0xDF20, 0x00020003}, {kKestal + 0x8000, 0xDEADBEEF}, {kKestal + 0x8020, 0x12345678},
      {kKestal + 0x8430, 0xAAAA5555}, {kKestal + 0x920C, 0x77}, {kKestal + 0x9E94, 0x1}},
     0,
     [](const std::string &out, const std::string &, vosttest::PhysMemImage &) {
         EXPECT_EQ(out.rfind("Kestal Encoder Registers dump \r\n\n Chip ID\n Chip Revision", 0), 0u);
         EXPECT_TRUE(has(out, "\n ITMR                                           0x8000:deadbeef"));
         // The word 0x12345678 at 0x8020 is stored low byte first, which puts 0x34 at 0x8022.
         EXPECT_TRUE(has(out, "0x8022:      34")) << "the quantiser bytes are 8-bit";
         EXPECT_TRUE(has(out, "0x8430:    5555")) << "capture base addresses are 16-bit";
         EXPECT_TRUE(has(out, "\n\n TCL BRAM Head 0 - Only displaying non-zero values\n\n"));
         // Head 0, frame 1 starts at 0x9200. Offset 0x0C into it is the fourth word, and two words
         // per tile row make that row 1.
         EXPECT_TRUE(has(out, "\n Head 0 Frm 1 Tile row  1                       0x920c:      77\n"));
         // The last word that is looked at for the last head and frame: 0x9E00 + 4 * 37 = 0x9E94,
         // row 18.
         EXPECT_TRUE(has(out, "\n Head 1 Frm 3 Tile row 18                       0x9e94:       1\n"));
         EXPECT_TRUE(has(out, "\n\n TCL BRAM Head 1 - Only displaying non-zero values\n\n\n\n"))
             << "frames without a non-zero word still end with a line feed";
         // Only the two seeded words may appear, which shows that zero words are skipped.
         EXPECT_EQ(count(out, "Tile row"), 2u);
         // Each register row and each tile row prints one colon, so taking away the tile rows
         // leaves the register rows. A row added to or removed from the tool changes this number.
         EXPECT_EQ(count(out, ":") - count(out, "Tile row"), 304u) << "register rows";
     }},
    {"rxcodec1_view", "rxcodec1_view",
     {{kFennic + 0x82C0, 12345}, {kFennic + 0x82D4, 7}, {kFennic + 0x88B0, 0xE5}, {kFennic + 0x8180, 0x20},
      {kFennic + 0x8A70, 0x04030201}},
     0,
     [](const std::string &out, const std::string &, vosttest::PhysMemImage &) {
         EXPECT_EQ(out.rfind("fennic dump decoder regs \r\n\n Chip ID", 0), 0u);
         EXPECT_TRUE(has(out, "0x82c0:   12345(D)"));
         EXPECT_TRUE(has(out, "0x82d4:       7(D)"));
         // 0xE5 is 1110 0101 in binary: the top bit gives 1, the next two bits give 3 and the low
         // bits give 5.
         EXPECT_TRUE(has(out, "0x88b0:      e5"
                              "\n            :                        frame done int :       1"
                              "\n            :                        frame number   :       3"
                              "\n            :                        frame count    :       5"));
         EXPECT_TRUE(has(out, "\n HIF Registers\n control"));
         // The highest byte of the word seeded at 0x8A70, found at the fourth byte address.
         EXPECT_TRUE(has(out, "0x8a73:       4"));
         for (const char *h : {"\n Memory Registers", "\n Cursor 1 Registers", "\n Display 1 Registers",
                               "\n Quantizer Registers", "\n RLGR Registers", "\n CT2D Registers", "\n CT2D FIFO"})
             EXPECT_TRUE(has(out, h)) << h;
     }},
    {"rxdisplay1_view", "rxdisplay1_view", with(kIdleFifos, {{kFennic + 0xDF18, 0x1234}, {kFennic + 0x830C, 0xABCD0000}}), 0,
     [](const std::string &out, const std::string &, vosttest::PhysMemImage &) {
         EXPECT_EQ(out.rfind("fennic dump disp regs \r\n", 0), 0u);
         EXPECT_TRUE(has(out, "\n DCM Multiplier 0 \t\t\t\t0xdf18:34"));
         // The seed is at 0x830C, so its upper half 0xABCD is the 16-bit register at 0x830E. The
         // second 0 after the label is the head.
         EXPECT_TRUE(has(out, "\n Horizontal Timing 0 0 \t\t\t\t0x830e:abcd"));
         EXPECT_EQ(count(out, "\n -----------------"), 2u);
     }},
    {"rxdisplay1_view_busy_fifo", "rxdisplay1_view", {{kFennic + 0x81B8, 0x3F}, {kFennic + 0x81C0, 0x9}}, 255,
     [](const std::string &out, const std::string &, vosttest::PhysMemImage &) {
         // Comparing the whole output shows that the tool stopped at the start-up check, before
         // its own heading.
         EXPECT_EQ(out, "FATAL ERROR:fpga_init_reg: HOST_INTERFACE_ADDRESS_LEVEL_ADDR reads:0x3f ADDR_HOST_HIFDBGST:9\n");
     }},
    {"cursor1_view", "cursor1_view", with(kIdleFifos, {{kFennic + 0x8230, 0x5A}, {kFennic + 0x8204, 0x00200010}}), 0,
     [](const std::string &out, const std::string &, vosttest::PhysMemImage &) {
         // One seeded word at 0x8204 gives both positions: the low half is X, 10 in hex, and the
         // high half is Y, 20.
         EXPECT_EQ(out.rfind("fennic dump cursor regs \r\n CURSOR_OUTPUT_CONTROL_0_ADDR\t:0\n"
                             " CURSOR_POSITION_X_0_ADDR\t:10\n CURSOR_POSITION_Y_0_ADDR\t:20\n",
                             0),
                   0u);
         EXPECT_TRUE(has(out, " CURSOR_OUTPUT_CONTROL_1_ADDR\t:5a\n"));
     }},
    {"blit1_view", "blit1_view", {{kFennic + 0xCF00, 0x00030001}, {kFennic + 0xC044, 0x11112222}}, 0,
     [](const std::string &out, const std::string &, vosttest::PhysMemImage &) {
         EXPECT_EQ(out.rfind("----------------------------------\r\nfennic dump 2D regs - cmd mode\r\n", 0), 0u);
         EXPECT_TRUE(has(out, "0xc044:    2222")) << "the destination stride is 16-bit";
         EXPECT_TRUE(has(out, "\n----------------------------------\r\n\nfennic dump 2D regs - FIFO mode\r\n"));
         EXPECT_EQ(count(out, "0xcf00:       1"), 2u) << "mask and status come twice";
         EXPECT_EQ(count(out, "0xcf04:       0"), 2u);
     }},
    {"cursor1_ddrcal_view", "cursor1_ddrcal_view", {{kFennic + 0xDF04, 3}}, 0,
     [](const std::string &out, const std::string &err, vosttest::PhysMemImage &mem) {
         EXPECT_EQ(out, "fennic dump cursor regs \r\n");
         EXPECT_EQ(err, "");
         // These registers were not seeded, so the values read here come from the tool's own
         // writes.
         EXPECT_EQ(mem.read8(kFennic + 0xDF10), 6);
         EXPECT_EQ(mem.read8(kFennic + 0xDF14), 6);
         EXPECT_EQ(mem.read8(kFennic + 0xDF00), 1);
     }},
    {"cursor1_ddrcal_view_failed", "cursor1_ddrcal_view", {{kFennic + 0xDF04, 2}}, 1,
     [](const std::string &out, const std::string &err, vosttest::PhysMemImage &) {
         EXPECT_EQ(out, "fennic dump cursor regs \r\n");
         EXPECT_EQ(err, "DDR calibration appears to have failed status:2\n");
     }},
    {"txtiming_view", "txtiming_view", {{kKestal + 0xDF70, 0x80000438}, {kKestal + 0x8514, 0x04380780}}, 0,
     [](const std::string &out, const std::string &, vosttest::PhysMemImage &) {
         EXPECT_EQ(out.rfind("\n Chip ID\n Chip Revision", 0), 0u);
         EXPECT_EQ(count(out, "\n Iteration "), 20u);
         EXPECT_TRUE(has(out, "\n Iteration 20\n"));
         EXPECT_EQ(count(out, "0xdf70:80000438"), 20u);
         EXPECT_EQ(count(out, "0x8514:     780"), 20u);
         // The word 0x04380780 at 0x8514 splits into width 0x780 and, two bytes up, length 0x438.
         // Each must show once per iteration.
         EXPECT_EQ(count(out, "0x8516:     438"), 20u);
     }},
};

class RegDump : public testing::TestWithParam<Report> {};

TEST_P(RegDump, PrintsItsReportFromTheSeededRegisters)
{
    const Report &report = GetParam();
    vosttest::PhysMemImage mem;
    // All seeds go in before the tool starts. The image lives until the end of the test, because
    // check may still read from it.
    for (const Seed &s : report.seeds)
        mem.write32(s.address, s.value);
    const auto r = vosttest::runProgram({std::string(TOOLS_DIR) + "/" + report.tool});
    EXPECT_EQ(r.status, report.status) << r.err;
    report.check(r.out, r.err, mem);
    EXPECT_EQ(r.out, golden(report.name, r.out));
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Tools, RegDump, testing::ValuesIn(kReports),
                         [](const testing::TestParamInfo<Report> &info) { return std::string(info.param.name); });

TEST(RegDumpFailures, AWindowThatCannotBeMappedEndsWithStatus255)
{
    vosttest::PhysMemImage mem;
    // Cuts the image off exactly where the 0x30000000 window begins, so not one byte of that
    // window is left to map.
    if (::truncate(mem.path().c_str(), 0x30000000) != 0)
        FAIL() << "truncate";
    for (const char *tool : {"rxcodec1_view", "blit1_view"}) {
        const auto r = vosttest::runProgram({std::string(TOOLS_DIR) + "/" + tool});
        EXPECT_EQ(r.status, 255) << tool;
        EXPECT_EQ(r.err, "Failed to map FPGA space 0x30000000:0x00010000 (No such device or address)\n") << tool;
        // Nothing on standard output means that the tools print their headings only after mapping
        // has succeeded.
        EXPECT_EQ(r.out, "") << tool;
    }
}

} // namespace
