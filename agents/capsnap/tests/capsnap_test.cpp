// capsnap against a test's own physical memory: capture registers and
// planes seeded by address, BMP files checked byte for byte, and both
// compare paths with the real ImageMagick "compare".
#include "physmem_image.h"
#include "run_program.h"


#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vosttest::runProgram;
using vosttest::readFile;

// The physical bases that capture_memory.h maps, repeated here so the test checks the addresses
// independently.
constexpr uint64_t Reg = 0x40000000;
constexpr uint64_t Mem = 0x10000000;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct Frame {
    int fullWidth, width, height;
    std::vector<uint8_t> planes[3];  // fullWidth x height each
};

// Fills the planes with a repeatable pattern modulo 256. Neighbouring bytes differ by 7 and the
// planes by 85, so a shifted row or swapped planes change the expected file.
Frame pattern(int fullWidth, int height, int seed)
{
    Frame f{fullWidth, fullWidth, height, {}};
    for (int p = 0; p < 3; ++p) {
        f.planes[p].resize(static_cast<size_t>(fullWidth * height));
        for (size_t i = 0; i < f.planes[p].size(); ++i)
            f.planes[p][i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(p) * 85 + static_cast<size_t>(seed));
    }
    return f;
}

void putLe(std::string &s, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The BMP capsnap writes for the frame cut to width x height: rows bottom-up,
// each row's first (fullWidth - width) bytes skipped, pixels as plane 3, 2,
// 1, rows padded to 4 bytes.
std::string expectedBmp(const Frame &f, int width, int height)
{
    // Built apart from capsnap's own code, so a mistake in its layout shows up as a difference.
    size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    std::string file(54 + stride * static_cast<size_t>(height), '\0');
    file[0] = 'B';
    file[1] = 'M';
    putLe(file, 2, static_cast<uint32_t>(file.size()), 4);
    putLe(file, 10, 54, 4);
    putLe(file, 14, 40, 4);
    putLe(file, 18, static_cast<uint32_t>(width), 4);
    putLe(file, 22, static_cast<uint32_t>(height), 4);
    putLe(file, 26, 1, 2);
    putLe(file, 28, 24, 2);
    size_t skip = static_cast<size_t>(f.fullWidth - width);
    for (int out = 0; out < height; ++out) {
        // The first row in the file is the last of the frame: with height 3, out = 0 takes row 2.
        size_t row = static_cast<size_t>(height - 1 - out);
        for (int x = 0; x < width; ++x) {
            // Steps by the full width and skips the cut bytes, while the target offset uses the
            // padded stride of the cut width.
            size_t at = row * static_cast<size_t>(f.fullWidth) + skip + static_cast<size_t>(x);
            size_t to = 54 + static_cast<size_t>(out) * stride + static_cast<size_t>(x) * 3;
            file[to] = static_cast<char>(f.planes[2][at]);
            file[to + 1] = static_cast<char>(f.planes[1][at]);
            file[to + 2] = static_cast<char>(f.planes[0][at]);
        }
    }
    return file;
}

// Runs the real program against seeded physical memory. A test seeds a frame first, then starts
// capsnap and checks its status, output and files.
class Capsnap : public testing::Test {
protected:
    void SetUp() override { vosttest::hideFrontEndFiles(); }

    // The frame in head/buffer, and the head's size registers.
    void seed(const Frame &f, int head, int buffer)
    {
        // The size registers belong to the head, not to the buffer, so seeding a second frame on
        // the same head replaces its size.
        mem_.write16(Reg + (head ? 0x8514 : 0x8414), static_cast<uint16_t>(f.fullWidth));
        mem_.write16(Reg + (head ? 0x8516 : 0x8416), static_cast<uint16_t>(f.height));
        // Same layout as in capsnap: head 1 buffer 2 starts at Mem + 0x8F00000, with planes
        // 0x280000 apart.
        uint64_t base = Mem + (head ? 0x8000000 : 0) + static_cast<uint64_t>(buffer) * 0x780000;
        for (int p = 0; p < 3; ++p)
            mem_.writeBytes(base + static_cast<uint64_t>(p) * 0x280000, f.planes[p].data(), f.planes[p].size());
    }
    vosttest::ProgramResult capsnap(std::vector<std::string> args)
    {
        // The program itself has to be the first word; tests pass only the options.
        args.insert(args.begin(), CAPSNAP);
        return runProgram(args, 60);
    }

    // Must exist before capsnap runs, and also lets a test read back the registers the program
    // wrote.
    vosttest::PhysMemImage mem_;
};

TEST_F(Capsnap, GrabWritesTheBufferAsAByteExactBmp)
{
    Frame f = pattern(8, 3, 1);
    seed(f, 0, 1);
    vosttest::ProgramResult r = capsnap({"-d", "1", "-o", "/usr/local/grab.bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without -r the format register holds 0x81; the second run below expects 0x80.
    EXPECT_EQ(mem_.read8(Reg + 0x8401), 0x81);
    EXPECT_EQ(readFile("/usr/local/grab.bmp"), expectedBmp(f, 8, 3));

    // Head 1, buffer from its register (-d above 3), RGB, and a width whose
    // rows need padding.
    Frame g = pattern(6, 2, 9);
    seed(g, 1, 2);
    // Only the low two bits count: 0xFFFE & 3 is 2, the buffer seeded above. The upper bits are
    // set to show they are masked off.
    mem_.write16(Reg + 0x8506, 0xFFFE);
    r = capsnap({"-h", "1", "-d", "7", "-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Head - 1\n"));
    EXPECT_EQ(mem_.read8(Reg + 0x8401), 0x80);
    EXPECT_EQ(readFile("/usr/local/screenshot.bmp"), expectedBmp(g, 6, 2));
}

TEST_F(Capsnap, ScaleCutsTheSizeToMultiplesOf64FromTheRowStarts)
{
    // Both sides are just over 64, so -s drops the first 6 bytes of each row and the 65th row.
    Frame f = pattern(70, 65, 3);
    seed(f, 0, 0);
    // -v is needed because the size line is printed only in verbose mode.
    vosttest::ProgramResult r = capsnap({"-s", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Width - 64\nHeight - 64\n"));
    EXPECT_TRUE(contains(r.err, "Getting new width\n"));
    EXPECT_EQ(readFile("/usr/local/screenshot.bmp"), expectedBmp(f, 64, 64));
}

TEST_F(Capsnap, FuzzyCompareWithImageMagickPassesAndWritesTheResult)
{
    Frame f = pattern(64, 32, 5);
    seed(f, 0, 1);
    // The reference is the exact file the grab should produce, so the count must be 0 even without
    // the 20 percent of tolerance.
    vosttest::writeFile("/usr/local/test.bmp", expectedBmp(f, 64, 32));
    vosttest::ProgramResult r = capsnap({"-c", "-v", "-i", "/usr/local/test.bmp", "-f", "20", "-h", "0", "-d", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Passed - 0\n")) << r.out;
    EXPECT_EQ(readFile("/usr/local/frameResult0.txt"), "Passed\n");
    EXPECT_EQ(readFile("/usr/local/screenshot.bmp"), expectedBmp(f, 64, 32));

    // A missing reference is compare's error, never a pass.
    r = capsnap({"-c", "-i", "/usr/local/missing.bmp", "-f", "20", "-d", "1"});
    // No count is read, so the verdict is a failure and the result file from the passing run above
    // must be replaced.
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Failed\n")) << r.out;
    EXPECT_EQ(readFile("/usr/local/frameResult0.txt"), "Failed\n");
}

TEST_F(Capsnap, FuzzyCompareFailsOnAMillionDifferingPixels)
{
    // compare prints a count this large as 1.04858e+06: read as a number,
    // not as its leading digit.
    Frame f = pattern(1024, 1024, 0);
    seed(f, 1, 1);
    Frame other = pattern(1024, 1024, 0);
    // Adding 128 modulo 256 moves each byte by exactly 128, about half the range and far beyond a
    // fuzz of 20 percent, so all 1024 * 1024 pixels differ.
    for (auto &plane : other.planes)
        for (auto &b : plane)
            b = static_cast<uint8_t>(b + 128);
    vosttest::writeFile("/usr/local/test.bmp", expectedBmp(other, 1024, 1024));
    vosttest::ProgramResult r = capsnap({"-c", "-i", "/usr/local/test.bmp", "-f", "20", "-h", "1", "-d", "1"});
    // The count is capped at 255 for the exit status.
    EXPECT_EQ(r.status, 255);
    // The real count is 1048576. The rounded text 1.04858e+06 reads as 1048580, which is why the
    // expected digits are 104858; reading just the leading 1 would have passed the limit.
    EXPECT_TRUE(contains(r.out, "Failed - 104858")) << r.out;
    EXPECT_EQ(readFile("/usr/local/frameResult1.txt"), "Failed\n");
}

TEST_F(Capsnap, PixelCompareCountsAndDrawsTheDifferences)
{
    Frame f = pattern(8, 2, 2);
    seed(f, 0, 0);
    std::string reference = expectedBmp(f, 8, 2);
    // Offset 54 is the first byte after the header, so one byte of one pixel changes and the other
    // 15 pixels still match.
    reference[54] = static_cast<char>(reference[54] + 10);  // first pixel of the bottom row
    vosttest::writeFile("/usr/local/ref.bmp", reference);
    vosttest::ProgramResult r = capsnap({"-c", "-i", "/usr/local/ref.bmp", "-o", "/usr/local/err.bmp", "-b", "white"});
    // For the pixel compare the status is the number of differing pixels, here 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Resolution - 8 x 2\nPixels Matching - 15\nPixels Not Matching - 1\n")) << r.out;
    std::string error = readFile("/usr/local/err.bmp");
    // Two rows of 8 * 3 = 24 bytes need no padding, which makes 48 bytes after the header.
    ASSERT_EQ(error.size(), 54u + 48u);
    // The changed byte shows its distance of 10, and the two equal bytes show 0.
    EXPECT_EQ(error.substr(54, 3), std::string("\x0A\x00\x00", 3));
    // The next pixel matches and so takes the white background.
    EXPECT_EQ(error.substr(57, 3), "\xFF\xFF\xFF");
    // Only the fuzzy compare writes a result file.
    EXPECT_EQ(readFile("/usr/local/frameResult0.txt"), "");

    // A reference of another size is refused before it is read.
    vosttest::writeFile("/usr/local/ref.bmp", expectedBmp(pattern(4, 2, 0), 4, 2));
    r = capsnap({"-c", "-i", "/usr/local/ref.bmp"});
    EXPECT_EQ(r.status, 1);
}

TEST_F(Capsnap, RefusesSizesAndFuzzOutOfRange)
{
    // Refused while the options are read, before the registers are mapped.
    vosttest::ProgramResult r = capsnap({"-f", "101"});
    EXPECT_EQ(r.status, 1);
    r = capsnap({"-?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\n\nVostrane Systems Frame-Grabber.\n"));
    // 4096 * 4096 is 16777216 bytes, more than the 2621440 of one plane, so main must stop before
    // reading pixels.
    mem_.write16(Reg + 0x8414, 4096);
    mem_.write16(Reg + 0x8416, 4096);
    r = capsnap({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "is not a frame")) << r.err;
}

} // namespace
