// The display memory and DMA test driver under the kernel stand-in: its
// device and attributes, the FPGA memory mapping, the timed read and the DMA
// copy tests through the stand-in's memcpy engine, with its faults.
#include "kernel_world.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

using ktest::KernelWorld;
using ktest::KFile;

namespace {

constexpr unsigned int kTimedRead = 0x40045B02, kDmaTest = 0x40045B03;
// Physical bases of the two windows. Each test maps the one it looks at, and its register offsets
// then count from that base.
constexpr unsigned long kFpgaMemory = 0x10000000, kFpgaRegs = 0x40000000;
const std::string kNode = "dev/char/91:0";
const std::string kAttrs = "sys/class/kestaldisplay/kestaldisplay/";

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t count(const std::string &text, const std::string &part)
{
    // Counts matches that do not overlap, since the search resumes behind each hit: "aa" occurs
    // twice in "aaaa". The part must not be empty, or the position would stop advancing.
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

class KestalDisplay : public testing::Test {
protected:
    void TearDown() override
    {
        // Runs before the world is destroyed. A test that unloaded by itself, or whose load left
        // no module, is skipped here.
        if (world.loaded())
            world.unload();
        EXPECT_EQ(KernelWorld::registered(), "") << "nothing left behind";
        // The engine's settings and copy count are not part of the world and outlast it. Resetting
        // them here keeps a test that stopped halfway from passing its fault on to the next one.
        kstandin_dma_engine(1, KSTANDIN_DMA_OK);
        kstandin_dma_copies_take();
    }
    std::string runDmaTest(unsigned long arg)
    {
        // An open of its own for each run, because the module takes the verification length at
        // open.
        KFile f(kNode, O_RDWR);
        EXPECT_EQ(f.openResult(), 0);
        // Clears the lines of the load and the open, so the result holds only what the ioctl
        // logged. The file closes after the result has been taken, which leaves the closing line
        // for a later log() call.
        world.log();
        EXPECT_EQ(kstandin_ioctl(f.get(), kDmaTest, arg), 0);
        return world.log();
    }
    KernelWorld world;
};

TEST_F(KestalDisplay, LoadPublishesTheDeviceAndItsAttributes)
{
    ASSERT_EQ(world.load("kestaldisplay"), 0);
    const std::string log = world.log();
    EXPECT_TRUE(has(log, "<7>kestaldisplay_init initialising kestaldisplay \n"));
    EXPECT_TRUE(has(log, "<6>kestaldisplay: device class registered correctly\n"));
    EXPECT_TRUE(has(log, "<6>kestaldisplay: kestaldisplay: device class created correctly\n"));
    kstandin_node_info info;
    ASSERT_EQ(kstandin_node_lookup(kNode.c_str(), &info), 0);
    // The same info is filled again by each lookup, so the mode has to be checked before the next
    // one.
    ASSERT_EQ(kstandin_node_lookup((kAttrs + "information").c_str(), &info), 0);
    EXPECT_EQ(info.mode, 0444u);
    ASSERT_EQ(kstandin_node_lookup((kAttrs + "reset").c_str(), &info), 0);
    EXPECT_EQ(info.mode, 0200u);
    // No open has happened yet, so the session id still reads 0.
    EXPECT_EQ(ktest::readAll(kAttrs + "information"), "debug status is 0, session id is 0\n");
    // The result 3 is the length of "now": the attribute accepts the whole write.
    EXPECT_EQ(ktest::writeOnce(kAttrs + "reset", "now"), 3);
    EXPECT_EQ(world.log(), "") << "without debug the reset is silent";

    struct Param {
        const char *name, *description;
    } params[] = {
        {"use_fpga_mem", "enable use_fpga_mem  (default: false)"},
        {"buffer_size", "Size of the DMA transfer buffer (default: 1024)"},
        {"verify", "Verify the operations success (default: true)"},
        {"debug", "enable debug info (default: false)"},
    };
    for (const Param &p : params) {
        unsigned int perm = 0;
        const char *description = nullptr;
        ASSERT_EQ(kstandin_module_param(world.module(), p.name, &perm, &description), 0) << p.name;
        EXPECT_EQ(perm, 0644u) << p.name;
        EXPECT_STREQ(description, p.description);
    }
    world.unload();
    EXPECT_EQ(world.log(), "<6>kestaldisplay_exit Finished de-initialising kestaldisplay \n");
}

TEST_F(KestalDisplay, EachOpenDrawsASessionIdentifierAndCounts)
{
    ASSERT_EQ(world.load("kestaldisplay", "debug=1"), 0);
    world.log();
    std::string first, second;
    {
        // The inner scope closes both files before the log is read, so the line for closing with
        // count 0 is already there. The first id must be read before the second open replaces it.
        KFile a(kNode, O_RDWR);
        ASSERT_EQ(a.openResult(), 0);
        first = ktest::readAll(kAttrs + "information");
        KFile b(kNode, O_RDWR);
        second = ktest::readAll(kAttrs + "information");
        EXPECT_EQ(a.read(16), "") << "read transfers nothing";
        EXPECT_EQ(a.write("xyz"), 0);
    }
    // rfind from position 0 can match only at the start, which makes this a prefix test; the id
    // behind it varies.
    EXPECT_EQ(first.rfind("debug status is 1, session id is ", 0), 0u) << first;
    EXPECT_NE(first, second) << "a new identifier for every open";
    const std::string log = world.log();
    EXPECT_TRUE(has(log, "<6>kestaldisplay: kestaldisplay_open: Opening with count 1\n"));
    EXPECT_TRUE(has(log, "<6>kestaldisplay: kestaldisplay_open: Opening with count 2\n"));
    EXPECT_TRUE(has(log, "<6>kestaldisplay: kestaldisplay_read: kestaldisplay_read \n"));
    EXPECT_TRUE(has(log, "<6>kestaldisplay: kestaldisplay_release: Closing with count 0\n"));
    EXPECT_EQ(ktest::writeOnce(kAttrs + "reset", "now"), 3);
    EXPECT_EQ(world.log(), "<6>kestaldisplay: sys_reset: Someone tried to reset me, rude with 3 now!\n");
}

TEST_F(KestalDisplay, MmapShowsTheFpgaMemoryAtTheCallersOffsetAndNoFurther)
{
    world.mapWindow(kFpgaMemory, 0x10000000);
    ASSERT_EQ(world.load("kestaldisplay"), 0);
    KFile f(kNode, O_RDWR);
    void *area = nullptr;
    int writeCombining = 0;
    // The length comes first, then the offset: 0x2000 bytes starting 0x1000 into the window. The
    // first word written through the mapping must therefore show up at offset 0x1000 of the test's
    // own view.
    ASSERT_EQ(kstandin_mmap(f.get(), 0x2000, 0x1000, &area, &writeCombining), 0);
    EXPECT_TRUE(writeCombining);
    // volatile keeps the compiler from dropping or delaying the store, which is read back through
    // another mapping.
    static_cast<volatile uint32_t *>(area)[0] = 0xFEEDC0DE;
    EXPECT_EQ(world.reg32(0x1000), 0xFEEDC0DEu);
    kstandin_munmap(area);

    // The limit is offset plus length: 0x0FFFF000 + 0x1000 = 0x10000000 just fits the window. With
    // length 0x2000 the sum is 0x10001000, one page too many.
    ASSERT_EQ(kstandin_mmap(f.get(), 0x1000, 0x0FFFF000, &area, nullptr), 0) << "the last page";
    kstandin_munmap(area);
    EXPECT_EQ(kstandin_mmap(f.get(), 0x2000, 0x0FFFF000, &area, nullptr), -EINVAL) << "runs past the window";
    // Starts exactly at the end of the window, so even one page is refused. The next call starts
    // at 0 and is refused for its length alone.
    EXPECT_EQ(kstandin_mmap(f.get(), 0x1000, 0x10000000, &area, nullptr), -EINVAL);
    EXPECT_EQ(kstandin_mmap(f.get(), 0x10001000, 0, &area, nullptr), -EINVAL);
}

TEST_F(KestalDisplay, TimedReadRunsTheFpgaTimerAroundTenReads)
{
    world.mapWindow(kFpgaRegs, 0x10000);
    // The image is plain memory and does not count by itself, so the elapsed time is fixed: with
    // 100 here the log must report 600 nanoseconds.
    world.setReg32(0xDF94, 100);
    // Any value but 0 would do: it makes the zero found after the ioctl proof that the module
    // wrote this register.
    world.setReg32(0xDF90, 0x77);
    ASSERT_EQ(world.load("kestaldisplay", "debug=1"), 0);
    KFile f(kNode, O_RDWR);
    world.log();
    EXPECT_EQ(kstandin_ioctl(f.get(), kTimedRead, 0), 0);
    EXPECT_EQ(world.log(), "<6>kestaldisplay: kestaldisplay_evaluate_mapping: mode =0\n"
                           "<6>kestaldisplay: kestaldisplay_evaluate_mapping: Starting Timer in mode 0 \n"
                           "<6>kestaldisplay: kestaldisplay_evaluate_mapping: Stoped Timer \n"
                           "<6>kestaldisplay: kestaldisplay_evaluate_mapping: Time Elasped mmac = 600 nano seconds \n");
    EXPECT_EQ(world.reg32(0xDF90), 0u) << "the timer is stopped";
    // The ioctl argument is the mode, as the log line shows.
    EXPECT_EQ(kstandin_ioctl(f.get(), kTimedRead, 7), 0);
    EXPECT_TRUE(has(world.log(), "Starting Timer in mode 7"));
    EXPECT_EQ(kstandin_ioctl(f.get(), 0x40045B09, 0), 0) << "other codes do nothing";
    EXPECT_EQ(world.log(), "");
}

TEST_F(KestalDisplay, CopyTestsVerifyWhatTheEngineCopied)
{
    world.mapWindow(kFpgaMemory, 0x2000);
    // A marker just behind the pattern, which fills bytes 0 to 254. Byte 255 is the top byte of
    // the little-endian word at 252, so that word must read 0x11A5A5A5; a fill of 256 bytes would
    // turn it into 0xA5A5A5A5.
    world.setReg8(255, 0x11);
    ASSERT_EQ(world.load("kestaldisplay", "debug=1"), 0);
    // The argument is wider than a byte to show that only its low part, 0xA5, becomes the pattern.
    const std::string log = runDmaTest(0x1A5);
    EXPECT_EQ(world.reg32(0), 0xA5A5A5A5u) << "the pattern: the argument's low byte";
    EXPECT_EQ(world.reg32(252), 0x11A5A5A5u) << "255 bytes of it";
    // One copy from each of the two test functions, which is also why the completion and
    // verification lines are counted twice below.
    EXPECT_EQ(kstandin_dma_copies_take(), 2);
    EXPECT_TRUE(has(log, "kestaldisplay: kestaldisplay_dma_test: Got DMA Channel: ID=0 device ID=0\n"));
    EXPECT_TRUE(has(log, "kestaldisplay: kestaldisplay_test2_channel: Testing using memory to memory\n"));
    EXPECT_TRUE(has(log, "kestaldisplay: kestaldisplay_test_channel: Verifying the copy alignment\n"));
    EXPECT_EQ(count(log, "We completed the DMA, yohu\n"), 2u);
    EXPECT_EQ(count(log, "<6>kestaldisplay: Verified 1024 loacations as passed\n"), 2u);
    EXPECT_FALSE(has(log, "Error in data transfer"));
}

TEST_F(KestalDisplay, CopyToFpgaMemoryUsesItsBusAddress)
{
    world.mapWindow(kFpgaMemory, 0x2000);
    ASSERT_EQ(world.load("kestaldisplay", "debug=1 use_fpga_mem=1 buffer_size=4096"), 0);
    const std::string log = runDmaTest(0x33);
    EXPECT_TRUE(has(log, "Testing using IO memory\n"));
    EXPECT_TRUE(has(log, "<6>kestaldisplay: Verified 4096 loacations as passed\n"));
    EXPECT_EQ(world.reg32(0), 0xAAAAAAAAu) << "the copy replaced the pattern";
    // Offset 4092 holds the last word of the 4096 copied bytes. The word behind it must still be
    // 0, as the sparse image reads where nothing was written.
    EXPECT_EQ(world.reg32(4092), 0xAAAAAAAAu);
    EXPECT_EQ(world.reg32(4096), 0u);
    // With use_fpga_mem set there is a single copy, where the memory to memory run above makes
    // two.
    EXPECT_EQ(kstandin_dma_copies_take(), 1);
}

TEST_F(KestalDisplay, EngineFaultsAreReportedAndLeaveNothingBehind)
{
    // One engine setting with the log lines it must produce. An empty list asks only that no
    // verification is reported as passed, which is checked for each case.
    struct Case {
        enum kstandin_dma_fault fault;
        int channels;
        const char *params;
        std::vector<std::string> lines;
    } cases[] = {
        {KSTANDIN_DMA_CORRUPT, 1, "debug=1",
         {"<3>kestaldisplay: 0: Error in data transfer, got f0, expected aa\n"}},
        {KSTANDIN_DMA_ERROR, 1, "debug=1",
         {"kestaldisplay_test2_channel: We have not completed the DMA:3\n",
          "kestaldisplay_test_channel: We have not completed the DMA:3\n"}},
        {KSTANDIN_DMA_REFUSE_SUBMIT, 1, "debug=1", {}},
        {KSTANDIN_DMA_OK, 0, "debug=1", {"<6>kestaldisplay: kestaldisplay_dma_test: Failed to get DMA Channel\n"}},
        // A channel that cannot copy memory is never taken for a copy test.
        {KSTANDIN_DMA_NO_MEMCPY, 1, "debug=1", {"<6>kestaldisplay: kestaldisplay_dma_test: Failed to get DMA Channel\n"}},
        // The timed-out copy is stopped before its buffer is freed, and its
        // pages are unmapped though the engine dropped the copy.
        {KSTANDIN_DMA_STALL, 1, "debug=1 use_fpga_mem=1", {"<3>Timeout has occured...\n"}},
        {KSTANDIN_DMA_STALL, 1, "", {"<3>Timeout has occured...\n"}},
    };
    world.mapWindow(kFpgaMemory, 0x1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Set before the load and the ioctl, so the fault is in place by the time the module asks
        // for a channel.
        kstandin_dma_engine(c.channels, c.fault);
        ASSERT_EQ(world.load("kestaldisplay", c.params), 0);
        const std::string log = runDmaTest(0);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has(log, line)) << line << log;
        EXPECT_FALSE(has(log, "loacations as passed")) << log;
        // The world is shared by the cases, so the module has to go before the next one loads it
        // with other parameters. Checking the registrations here ties a leftover to the case that
        // caused it.
        world.unload();
        EXPECT_EQ(KernelWorld::registered(), "");
        kstandin_dma_engine(1, KSTANDIN_DMA_OK);
        world.log();
    }
}

// A second test while one runs waits for it: both get the one channel in
// turn, and it is free again afterwards.
TEST_F(KestalDisplay, TestsAtOnceTakeTheChannelInTurn)
{
    world.mapWindow(kFpgaMemory, 0x1000);
    ASSERT_EQ(world.load("kestaldisplay", "debug=1"), 0);
    // The stalled engine holds the first copy open, which gives the second caller time to run into
    // the lock. The switch must come before the first thread starts.
    kstandin_dma_engine(1, KSTANDIN_DMA_STALL);
    // Declared before the threads that use them by reference, so on an early return the threads
    // are joined before the files close.
    KFile first(kNode, O_RDWR), second(kNode, O_RDWR);
    world.log();
    ktest::CallerThread running([&] { kstandin_ioctl(first.get(), kDmaTest, 0); });
    // Starting the second caller only after this point fixes the order: the first one already has
    // the channel and sleeps on its copy.
    ASSERT_EQ(running.waitUntilWaiting(), "completion") << "the first test's copy, held by the stalled engine";
    std::string log = world.log();
    ASSERT_TRUE(has(log, "Got DMA Channel")) << log;
    ktest::CallerThread waiting([&] { kstandin_ioctl(second.get(), kDmaTest, 0); });
    EXPECT_EQ(waiting.waitUntilWaiting(), "mutex") << "the second test waits for the first";
    // Ends the stall, so the first test can finish and let the second one in. Joining before this
    // would wait on a copy the engine is holding.
    kstandin_dma_engine(1, KSTANDIN_DMA_OK);
    running.join();
    waiting.join();
    log += world.log();
    EXPECT_FALSE(has(log, "Failed to get DMA Channel")) << log;
    // Two tests with two copies each make four verified lines; a test that was turned away would
    // leave fewer.
    EXPECT_EQ(count(log, "<6>kestaldisplay: Verified 1024 loacations as passed\n"), 4u) << log;
    // One more run on the same load shows that the channel was given back.
    EXPECT_EQ(count(runDmaTest(0), "<6>kestaldisplay: Verified 1024 loacations as passed\n"), 2u);
}

TEST_F(KestalDisplay, VerificationComparesWhatBothSidesHold)
{
    world.mapWindow(kFpgaMemory, 0x1000);
    ASSERT_EQ(world.load("kestaldisplay", "buffer_size=0"), 0);
    std::string log = runDmaTest(0);
    // With nothing to compare, both copies still report success, for 0 locations.
    EXPECT_EQ(count(log, "<6>kestaldisplay: Verified 0 loacations as passed\n"), 2u) << log;

    // The verification length is taken at open; a larger buffer_size set
    // afterwards copies more than it compares, a smaller one compares only
    // what was copied.
    ASSERT_EQ(kstandin_module_param_set(world.module(), "buffer_size", "512"), 0);
    KFile f(kNode, O_RDWR);
    // The file was opened at 512 and the size is now 2048, so each copy moves 2048 bytes but
    // compares the smaller number, 512.
    ASSERT_EQ(kstandin_module_param_set(world.module(), "buffer_size", "2048"), 0);
    world.log();
    ASSERT_EQ(kstandin_ioctl(f.get(), kDmaTest, 0), 0);
    log = world.log();
    EXPECT_EQ(count(log, "<6>kestaldisplay: Verified 512 loacations as passed\n"), 2u) << log;
    f.close();

    ASSERT_EQ(kstandin_module_param_set(world.module(), "use_fpga_mem", "1"), 0);
    // One byte more than the window: 0x10000000 is 268435456. The size matters only with
    // use_fpga_mem set, as the message speaks of the bytes mapped.
    ASSERT_EQ(kstandin_module_param_set(world.module(), "buffer_size", "268435457"), 0);
    // Resets the count left by the runs above, so that the 0 below speaks for this run alone.
    kstandin_dma_copies_take();
    log = runDmaTest(0);
    EXPECT_TRUE(has(log, "buffer_size 268435457 is more than the 268435456 bytes mapped")) << log;
    EXPECT_EQ(kstandin_dma_copies_take(), 0) << "refused before any copy";
}

} // namespace
