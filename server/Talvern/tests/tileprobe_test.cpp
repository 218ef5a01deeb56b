// tileprobe's modes on a physical memory of the test's own: each mode's
// console output as a golden text, and what it left in tile memory.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "physmem_image.h"
#include "run_program.h"
#include "talvern_tiles.h"

namespace {

// main prints these lines before it parses any option, so even a run that ends in the usage text
// starts with them.
const std::string kBanner = "x= 111213\nversion 1.0.1\n";

// Rebuilds what tileprobe_settings_show prints, so a golden text needs only the settings its test
// passes. The delay is fixed at 0, which holds as long as no test passes -d.
std::string settingsShown(int tile, int frame, const std::string &file, int mode, int x = 0, int y = 0)
{
    return "Tile Number: " + std::to_string(tile) + "\nFrame Number: " + std::to_string(frame) +
           "\nFilename: " + file + "\nMode: " + std::to_string(mode) + "\nx: " + std::to_string(x) +
           "\ny: " + std::to_string(y) + "\ndelay: 0\n";
}

// Memory and working directory last for a whole test, not for one run. A later run therefore sees
// the tiles, counts and files that an earlier run left, and several tests here build on that.
struct Tileprobe : testing::Test {
    vosttest::PhysMemImage mem;
    vosttest::TempDir dir;

    // Runs tileprobe once through the shell. The && keeps the program from starting when the cd
    // fails, and the status returned is otherwise the program's own.
    vosttest::ProgramResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), TILEPROBE_PROGRAM);
        std::string line;
        // Each argument is wrapped in single quotes, so an argument must not contain one itself.
        // The arguments -m8 and -n5 become '-m8' '-n5' after the program's path.
        for (const std::string &a : args)
            line += " '" + a + "'";
        // Tile files are read and written in the working directory.
        return vosttest::runProgram({"/bin/sh", "-c", "cd '" + dir.path() + "' &&" + line});
    }
};

TEST_F(Tileprobe, AFrameOutsideTheFourBuffersOrAnUnknownModeGetsTheUsage)
{
    // The frame is checked while options are still being parsed, so -p4 ends the run before -m6 is
    // reached. That is why the status is 0, no settings are shown and the memory stays untouched.
    vosttest::ProgramResult r = run({"-p4", "-m6"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test that
    // leaves the rest of the usage text open.
    EXPECT_EQ(r.out.rfind(kBanner + "Usage: tileprobe options\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("./tileprobe -m12 , Capture Reset\n"), std::string::npos);
    EXPECT_EQ(mem.read32(0x4000000), 0u) << "no memory touched";

    // An unknown mode gets through option parsing and is caught only in run_mode. The settings are
    // therefore shown first, and the usage then goes to stderr with status 1.
    r = run({"-m13"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + settingsShown(0, 0, "temp.bin", 13));
    EXPECT_EQ(r.err.rfind("Usage: tileprobe options\n", 0), 0u);
}

TEST_F(Tileprobe, HifWriteWritesReadsBackAndHifReadShowsWhatIsThere)
{
    vosttest::ProgramResult r = run({"-m6"});
    EXPECT_EQ(r.status, 0);
    // The three header words 0x0a, 0x09 and 0x0f are the sizes of the three passes below: 10, 9
    // and 15 bytes. Each dump after "Clearing" comes from tile memory, because the buffer was
    // zeroed in between.
    EXPECT_EQ(r.out, kBanner + settingsShown(0, 0, "temp.bin", 6) +
                         "Tile header:\n  y index: 0\n  x index: 0\n  word 0: 0x0000000a\n  word 1: 0x00000009\n"
                         "  word 2: 0x0000000f\n"
                         "00 01 02 03 04 05 06 07 08 09 \n"
                         "Dumping the 10 bytes of data before hif write at address 4000000\n"
                         "04000000: 00 01 02 03 04 05 06 07 08 09\n"
                         "Clearing\n00 00 00 00 00 00 00 00 00 00 \n"
                         "Dumping the 10 bytes of data after hif write at address 4000000\n"
                         "04000000: 00 01 02 03 04 05 06 07 08 09\n"
                         "Reloading\n0a 0b 0c 0d 0e 0f 10 11 12 \n"
                         "Dumping the 9 bytes of data before hif write at address 4000d80\n"
                         "04000d80: 0a 0b 0c 0d 0e 0f 10 11 12\n"
                         "Clearing\n00 00 00 00 00 00 00 00 00 \n"
                         "Dumping the 9 bytes of data after hif write at address 4000d80\n"
                         "04000d80: 0a 0b 0c 0d 0e 0f 10 11 12\n"
                         "Reloading\n14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 \n"
                         "Dumping the 15 bytes of data before hif write at address 4001b00\n"
                         "04001b00: 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22\n"
                         "Clearing\n00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
                         "Dumping the 15 bytes of data after hif write at address 4001b00\n"
                         "04001b00: 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22\n");
    // The two 16-bit indexes fill the first four bytes of a header, so word 0 of frame 0's first
    // header is at offset 4.
    EXPECT_EQ(mem.read32(TV_TILE_HEADER_BASE + 4), 10u);

    // Changes the last byte of the third range, 0x4001b00 + 14, between the two runs. The ee in
    // the dump below proves that HIF_READ shows memory and not the pattern HIF_WRITE would have
    // put there.
    mem.write8(0x4001b0e, 0xEE);
    r = run({"-m7"});
    EXPECT_EQ(r.out, kBanner + settingsShown(0, 0, "temp.bin", 7) +
                         "Dumping the 10 bytes of data after hif read at address 4000000\n"
                         "04000000: 00 01 02 03 04 05 06 07 08 09\npData is:\n00 01 02 03 04 05 06 07 08 09 \n"
                         "Dumping the 9 bytes of data after hif read at address 4000d80\n"
                         "04000d80: 0a 0b 0c 0d 0e 0f 10 11 12\npData is:\n00 01 02 03 04 05 06 07 08 \n"
                         "Dumping the 15 bytes of data after hif read at address 4001b00\n"
                         "04001b00: 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 ee\n"
                         "pData is:\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e \n");
}

TEST_F(Tileprobe, HeaderModesWriteDumpAndShowTheFramesHeaderMemory)
{
    vosttest::ProgramResult r = run({"-m2", "-x11", "-y11", "-p2", "-t1"});
    // The golden values follow from both indexes being 11, or 0x0b. 0xAA00 | 0x0b gives 0xaa0b,
    // and the reference is 11 + 11 * 64 = 715, which 20 divides into 35 with remainder 15.
    EXPECT_EQ(r.out, kBanner + settingsShown(1, 2, "temp.bin", 2, 11, 11) +
                         "Start----------------------------------------\n"
                         "y=11 x=11 0x0000aa0b 0x0000bb0b 0x0000cc00\n"
                         "tile_reference=715 absolute_x=15 absolute_y=35\n"
                         "End----------------------------------------\n");
    const uint64_t frame2 = TV_TILE_HEADER_BASE + 2 * TV_TILE_HEADER_AREA;
    // Pins the absolute address, since the dump further down spells it out in its left column.
    EXPECT_EQ(frame2, 0x2A20000u);
    // Tile 1's header starts 32 bytes into the frame's area. Read as one little-endian word, its
    // low half is the y index and its high half the x index, both 0x000B.
    EXPECT_EQ(mem.read32(frame2 + 32), 0x000B000Bu);
    EXPECT_EQ(mem.read32(frame2 + 36), 0xAA0Bu);

    // 160 bytes from 0x2A20000 for five tiles of frame 2.
    mem.write32(frame2 + 156, 0x44332211);
    // Five headers of 32 bytes make 160, so the word written at offset 156 is the last one dumped.
    // Its bytes appear lowest first, as 11 22 33 44.
    r = run({"-m8", "-n5", "-p2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + settingsShown(0, 2, "temp.bin", 8) + "Dumped Header is :\n"
                         "02a20000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20010: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20020: 0b 00 0b 00 0b aa 00 00 0b bb 00 00 00 cc 00 00\n"
                         "02a20030: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20040: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20050: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20060: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20070: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20080: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                         "02a20090: 00 00 00 00 00 00 00 00 00 00 00 00 11 22 33 44\n");

    // The same memory seen through the decoder: tile 0 was never written and shows zeros, tile 1
    // shows the header from the first run.
    r = run({"-m9", "-n2", "-p2"});
    EXPECT_EQ(r.out, kBanner + settingsShown(0, 2, "temp.bin", 9) +
                         "y=0 x=0 0x00000000 0x00000000 0x00000000\ny=11 x=11 0x0000aa0b 0x0000bb0b 0x0000cc00\n");
}

TEST_F(Tileprobe, TileListIsLoadedAndATileSavedBackAsItWasLoaded)
{
    // Nothing changed yet: saving does nothing after its line.
    vosttest::ProgramResult r = run({"-m1", "-p1", "-t1", "-fout.bin"});
    EXPECT_EQ(r.out, kBanner + settingsShown(1, 1, "out.bin", 1) + "SAVE_TILE mode\n");
    // No output file may appear when the frame has no changed tiles.
    EXPECT_NE(access((dir.path() + "/out.bin").c_str(), F_OK), 0);

    // One tile of raw pixels, three bytes each. The values differ from one another, so a swap of
    // colour bytes on the way in or out would show in the comparison below.
    std::string red;
    for (int i = 0; i < TV_TILE_SIZE * TV_TILE_SIZE; i++)
        red += std::string("\xff\x10\x20", 3);
    vosttest::writeFile(dir.path() + "/red.bin", red);
    // With -n2 the list fills slots 0 and 1, and each slot's number becomes its X index.
    r = run({"-m4", "-n2", "-fred.bin", "-p1", "-t7"});
    EXPECT_EQ(r.out, kBanner + settingsShown(7, 1, "red.bin", 4) +
                         "Not random\nWriting Tile 7 to Frame 1, X=0,Y=0,tile=red.bin\n"
                         "Not random\nWriting Tile 7 to Frame 1, X=1,Y=0,tile=red.bin\n");
    // Frame 1's count is the second 32-bit entry. The save that follows depends on it being above
    // zero, because SAVE_TILE goes on only when the frame reports headers.
    EXPECT_EQ(mem.read32(TV_TILE_COUNT_BASE + 4), 2u);

    r = run({"-m1", "-p1", "-t1", "-fout.bin"});
    // Slot 1 carries X index 1 from the list load, and its three words are zero because
    // LOAD_TILE_LIST sets them so.
    EXPECT_EQ(r.out, kBanner + settingsShown(1, 1, "out.bin", 1) + "SAVE_TILE mode\nTile header:\n  y index: 0\n"
                         "  x index: 1\n  word 0: 0x00000000\n  word 1: 0x00000000\n  word 2: 0x00000000\n");
    EXPECT_EQ(vosttest::readFile(dir.path() + "/out.bin"), red);

    r = run({"-m3", "-p1", "-t0"});
    EXPECT_NE(r.out.find("  x index: 0\n"), std::string::npos) << r.out;
    // Frame 3 was never written in this test, so it has no changed tiles to report.
    r = run({"-m3", "-p3"});
    EXPECT_EQ(r.out, kBanner + settingsShown(0, 3, "temp.bin", 3) + "No Changed tiles detected\n");
}

TEST_F(Tileprobe, CountsBeyondTheBuffersAreRefused)
{
    // Each count lies just outside its mode's range. The dump buffer holds 37792 / 32 = 1181
    // headers, so 1182 is refused, while modes 4 and 9 are bound by the headers of a frame. The
    // count is checked before a tile file is opened, so red.bin need not exist here.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-m8", "-n1182"}, {"-m8", "-n-1"}, {"-m9", "-n2049"}, {"-m4", "-n2049", "-fred.bin"}}) {
        vosttest::ProgramResult r = run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find("what the buffer holds"), std::string::npos) << r.err;
    }
    // The largest count that still fits must pass, which pins the limit from the other side.
    EXPECT_EQ(run({"-m8", "-n1181"}).status, 0);
}

} // namespace
