// The transmitter's display message ring, loaded into the kernel stand-in:
// frame, resolution-change and sync-detect interrupts raised over simulated
// capture registers and GPIO lines, read by the ring's one opener.
#include "kernel_occupy.h"
#include "kernel_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using ktest::KernelWorld;
using ktest::KFile;

namespace {

constexpr unsigned long kBase = 0x43C00000;
constexpr size_t kWindow = 0x10000;
constexpr const char *kDevice = "dev/char/99:0";
constexpr unsigned kSyncH1 = 78;
constexpr unsigned kSyncH2 = 79;

enum : uint32_t {
    kMask = 0x8000,
    kStatus = 0x8004,
    kFramesH1 = 0x8408,
    kFramesH2 = 0x8508,
};

// Messages in the ring are two characters. For a frame, the first gives its kind ('1' head 1, '6'
// head 2, '5' stale) and the second its buffer index, so "13" is head 1's buffer 3. "22" and "77"
// report a resolution change on head 1 and head 2, and "40" the loss of head 1's sync.
class Evring : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.mapWindow(kBase, kWindow);
        world.addDevice("xlnx,ps7-evring-1.00.a", kBase, kWindow);
        // High means sync is present. Both lines start high, so a test causes a loss by setting
        // one to 0 while the ring is open.
        kstandin_gpio_set(kSyncH1, 1);
        kstandin_gpio_set(kSyncH2, 1);
        ASSERT_EQ(world.load("evring"), 0);
        world.setReg32(kMask, 0xFFF001);
    }

    void TearDown() override
    {
        // A test's KFile is a local of the test body, so it has been closed by now and the
        // interrupts it held are given back before the unload.
        if (world.loaded())
            world.unload();
        EXPECT_EQ(KernelWorld::registered(), "");
    }

    // Needs an open ring: the module holds its interrupts only between open and release, and the
    // raise must find one handler. The counts are written before the raise because the handler
    // works out new frames from how far the low two bits moved since the last count.
    void interrupt(uint32_t status, uint16_t framesH1 = 0, uint16_t framesH2 = 0)
    {
        world.setReg16(kFramesH1, framesH1);
        world.setReg16(kFramesH2, framesH2);
        world.setReg32(kStatus, status);
        ASSERT_EQ(kstandin_irq_raise(61), 1);
    }

    // Everything waiting, without blocking.
    static std::string waiting(KFile &ring)
    {
        // Only for a ring opened with O_NONBLOCK, as the read that finds it empty would otherwise
        // block. A failed read comes back as the error number in text, so "-11" ends the loop by
        // its minus sign.
        std::string all;
        for (;;) {
            std::string part = ring.read(6);
            if (part.empty() || part[0] == '-')
                return all;
            all += part;
        }
    }

    KernelWorld world;
};

TEST_F(Evring, OneOpenerAtATimeAndAFreshRingForTheNext)
{
    KFile first(kDevice, O_RDWR | O_NONBLOCK);
    ASSERT_EQ(first.openResult(), 0);
    // Reading the log also empties it, so the exact comparison below sees only what the second
    // open printed.
    world.log();
    KFile second(kDevice, O_RDWR);
    EXPECT_EQ(second.openResult(), -EINVAL);
    EXPECT_EQ(world.log(), "<4>evring_open() ........already open dev_opened = 1. \n");
    // This message is left unread on purpose: the next opener must find an empty ring, not the
    // "11" queued here.
    interrupt(0x1000, 1);
    EXPECT_EQ(first.close(), 0);
    EXPECT_EQ(KernelWorld::registered().find("irq"), std::string::npos)
        << "release gives the interrupts back";

    KFile again(kDevice, O_RDWR | O_NONBLOCK);
    ASSERT_EQ(again.openResult(), 0);
    EXPECT_EQ(again.read(6), "-11") << "empty ring: -EAGAIN for a non-blocking reader";
}

TEST_F(Evring, FramesAreQueuedOldestFirstAndReadsGiveAtMostSixBytes)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    interrupt(0x1000, 1);      // buffer 1
    // 0x10 has index 0 in its low two bits. From index 1 that is (0 - 1) & 3 = 3 steps, so three
    // frames are queued although the count itself rose by 15.
    interrupt(0x1000, 0x10);   // index 0: buffers 2, 3, 0
    interrupt(0x2000, 0, 2);   // head 2: buffers 1, 2
    // Six bytes are three messages, so the first read stops after "13" although six more bytes are
    // waiting; the second read picks up at "10".
    EXPECT_EQ(ring.read(100), "111213");
    EXPECT_EQ(ring.read(100), "106162");
}

// The frame bit whose index did not move is skipped; the other events of
// the same interrupt are still handled.
TEST_F(Evring, AnUnchangedFrameIndexSkipsOnlyItsOwnBit)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    interrupt(0x1000, 1);
    world.log();
    // Head 1's count is still 1, so its bit yields nothing. Head 2 goes from 0 to 3 and queues
    // "61", "62", "63"; its resolution change, handled after the frames, turns them into "51",
    // "52", "53" and adds "77". Head 1's unread "11" is left alone.
    interrupt(0x1000 | 0x2000 | 0x8000, 1, 3);
    EXPECT_NE(world.log().find("current_frame_count =last_frame_count = 0x1"), std::string::npos);
    EXPECT_EQ(waiting(ring), "11" "515253" "77") << "head 2's frames, then marked stale by its change";
}

TEST_F(Evring, SyncLossMarksTheHeadsMessagesStaleAndWithholdsItsFrames)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    interrupt(0x1000, 0x1);    // "11"
    interrupt(0x1000, 0x4);    // index 0: "12" "13" "10"
    interrupt(0x4000);         // head 1 resolution change: frames stale, "22"
    interrupt(0x2000, 0, 1);   // head 2 frame "61"
    // The loss rewrites head 1's unread messages in place: the first character becomes '5' and the
    // second stays, so even the waiting "22" turns into "52". Head 2's "61" keeps its code, and
    // "40" is added at the end.
    kstandin_gpio_set(kSyncH1, 0);
    EXPECT_EQ(waiting(ring), "51525350" "52" "61" "40");
    // The whole mask is set again so that head 1's frame bit is enabled for the next interrupt,
    // whatever the loss did to it.
    world.setReg32(kMask, 0xFFF001);
    interrupt(0x1000, 0x5);    // withheld while head 1 has no sync
    EXPECT_EQ(waiting(ring), "");
    kstandin_gpio_set(kSyncH1, 1);
    EXPECT_EQ(waiting(ring), "22");
    // 0xFFF001 without 0xF5000 is 0xF0A001: head 1's bits 0x1000 and 0x4000 are off, while head
    // 2's 0x2000 and 0x8000 stay on.
    EXPECT_EQ(world.reg32(kMask), 0xFFF001u & ~0xF5000u) << "head 1's input group stays masked";
    const std::string proc = ktest::readAll("proc/evring");
    // The withheld frame still counts: 1 + 3 + 1 makes 5, and it is the last history entry. The
    // "22" sent when sync returned is not counted as a resolution change, so that total stays at
    // 1.
    EXPECT_NE(proc.find("codecTotalFullFrames_h1=5 \ncodecTotalPartialFrames_h1=0 \n"
                        "totalSyncLossDetects_h1=1 \ntotalSyncRestoreDetects_h1=1 \n"
                        "totalResolutionChanges_h1=1 \nFrame History head 1\n"
                        "frame 0, type: 0\nframe 1, type: 1\nframe 2, type: 1\n"
                        "frame 3, type: 1\nframe 0, type: 1\nframe 1, type: 1\n"),
              std::string::npos)
        << proc;
}

TEST_F(Evring, AResolutionChangeOnHeadTwoMarksOnlyItsFrames)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    kstandin_gpio_set(kSyncH1, 0);    // "40"
    interrupt(0x8000);                // "77"
    world.setReg32(kMask, 0xFFF001);
    interrupt(0x2000, 0, 1);          // "61"
    // Only the "61" is rewritten, to "51". Head 1's "40" and the earlier "77" are also still
    // unread and must come out unchanged.
    interrupt(0x8000);                // "61" stale, "77"
    EXPECT_EQ(waiting(ring), "40" "77" "51" "77");
}

// Three frames queued together at a ring position where they run past the
// buffer's end wrap byte by byte: the reader gets exactly what was queued.
TEST_F(Evring, BatchesOfFramesWrapAtTheEndOfTheRing)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    std::string expected, got;
    uint16_t count = 0;
    for (int round = 0; round < 500; round++) {
        // Three is the largest step two index bits can show, so each round queues a full batch of
        // six bytes. The first round, at count 3, gives "111213"; the second, at count 6, gives
        // "101112".
        count = static_cast<uint16_t>(count + 3);
        interrupt(0x1000, count);
        for (int i = 2; i >= 0; i--)
            expected += std::string("1") + static_cast<char>('0' + ((count - i) & 3));
        // Draining in every round keeps the ring almost empty, so the 3000 bytes test the wrap and
        // not the handling of a full ring.
        got += waiting(ring);
    }
    EXPECT_EQ(got.size(), 3000u);
    EXPECT_EQ(got, expected);
}

TEST_F(Evring, WritesAreCommandsAndTheStatisticsReadAsTheRecord)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    interrupt(0x1000 | 0x2000, 1, 1);
    world.log();
    // Only the first byte is looked at, yet the write reports its full length. '7' is no command
    // here and is merely logged.
    EXPECT_EQ(ring.write("7x"), 2);
    EXPECT_EQ(world.log(), "<4>evring_write ?????????????????????????? *buf= 7\n");
    // '9' only sets a flag; the reset happens in the next interrupt. That is why another one is
    // raised before the statistics are read.
    EXPECT_EQ(ring.write("9"), 1);
    EXPECT_EQ(world.log(), "<4>evring_write ()setting session_started\n");
    world.setReg32(kMask, 0);
    // With the mask at 0 the interrupt is counted as masked. The reset clears head 1's counters
    // and history only: irqs goes on to 2, and head 2 keeps its one frame.
    interrupt(0x1);    // nothing serviced, but head 1 is reset first
    EXPECT_EQ(ktest::readAll("proc/evring"),
              "irqs=2 overflows=0 masked_int_recv=1\n"
              "codecTotalFullFrames_h1=0 \ncodecTotalPartialFrames_h1=0 \n"
              "totalSyncLossDetects_h1=0 \ntotalSyncRestoreDetects_h1=0 \n"
              "totalResolutionChanges_h1=0 \nFrame History head 1\n"
              "frame 0, type: 0\nframe 0, type: 0\nframe 0, type: 0\n"
              "frame 0, type: 0\nframe 0, type: 0\nframe 0, type: 0\n"
              "codecTotalFullFrames_h2=1 \ncodecTotalPartialFrames_h2=0 \n"
              "totalSyncLossDetects_h2=0 \ntotalSyncRestoreDetects_h2=0 \n"
              "totalResolutionChanges_h2=0 \nFrame History head 2\n"
              "frame 0, type: 0\nframe 0, type: 0\nframe 0, type: 0\n"
              "frame 0, type: 0\nframe 0, type: 0\nframe 1, type: 6\n"
              "hif_err=0 hif_no_hif_status=0\nin_isr=0\nCurrent interrupt mask = 0\n");
}

TEST_F(Evring, TheAllocationTestKeepsItsMemoryUntilUnload)
{
    KFile ring(kDevice, O_RDWR);
    world.log();
    EXPECT_EQ(ring.write("2"), 1);
    // The bytes after the '2' make no difference: this allocates as much as the plain "2" did, and
    // the total goes from 2000000 to 4000000.
    EXPECT_EQ(ring.write("2xyz"), 4);
    EXPECT_EQ(world.log(), "<4>evring_write () total_allocated 2000000\n"
                           "<4>evring_write () total_allocated 4000000\n");
    EXPECT_NE(KernelWorld::registered().find("memory: 4 blocks allocated"), std::string::npos);
    // TearDown checks that unloading gave it all back.
}

TEST_F(Evring, PollReportsTheRingAndWakesAWaiter)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    int woken = 0;
    auto wake = [](void *arg) { ++*static_cast<int *>(arg); };
    // 0x104 is POLLOUT with POLLWRNORM. A queued message adds POLLIN and POLLRDNORM, 0x41, which
    // gives the 0x145 below. This first poll also registers the callback that the interrupt must
    // run exactly once.
    EXPECT_EQ(kstandin_poll(ring.get(), wake, &woken), 0x104) << "writable, nothing to read";
    interrupt(0x1000, 1);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(kstandin_poll(ring.get(), nullptr, nullptr), 0x145);
}

// Release gives back only what open obtained: a sync line that another
// driver holds stays with it.
TEST_F(Evring, ReleaseFreesOnlyWhatOpenObtained)
{
    // Taken after the load, because the module asks for its sync lines at open. The open still
    // succeeds without this one.
    ASSERT_EQ(ktest_occupy(KTEST_GPIO_79), 0);
    {
        // The inner block closes the file, so the registrations checked after it are those left by
        // release.
        KFile ring(kDevice, O_RDWR);
        ASSERT_EQ(ring.openResult(), 0);
        EXPECT_NE(world.log().find(" evring_init() - gpio_request(GPIO_SYNC_DETECT_H2) FAILS \n"),
                  std::string::npos);
    }
    const std::string left = KernelWorld::registered();
    EXPECT_NE(left.find("gpio 79: other\n"), std::string::npos) << left;
    EXPECT_EQ(left.find("gpio 78"), std::string::npos) << left;
    EXPECT_EQ(left.find("irq "), std::string::npos) << left;
    EXPECT_EQ(world.log().find("was not requested"), std::string::npos);
    // The other holder has to let go before TearDown, which expects nothing to be registered.
    ktest_release(KTEST_GPIO_79);
}

// "/proc/evring" reads the interrupt mask: at unload it goes after the
// platform driver but while the registers are still mapped, so no reader is
// left with an unmapped window.
TEST_F(Evring, TheReportGoesBeforeTheRegistersAreUnmapped)
{
    std::string mappedAtRemoval = "not removed";
    // The callback runs at the moment the entry is removed, so the snapshot shows what was still
    // registered then. The watch is cleared after the unload because it points at a local string.
    kstandin_node_watch(
        [](const char *path, int added, void *arg) {
            if (!added && std::string(path) == "proc/evring")
                *static_cast<std::string *>(arg) = KernelWorld::registered();
        },
        &mappedAtRemoval);
    world.unload();
    kstandin_node_watch(nullptr, nullptr);
    EXPECT_NE(mappedAtRemoval.find("mapping: 65536 bytes\n"), std::string::npos) << mappedAtRemoval;
    EXPECT_EQ(mappedAtRemoval.find("platform driver: evringps\n"), std::string::npos) << mappedAtRemoval;
    const std::string log = world.log();
    EXPECT_NE(log.find("<5>evring_exit delete dev\n<5>evring_exit unregister\n"), std::string::npos) << log;
}

TEST(EvringLoad, LoadMessagesAndSessionIdentifier)
{
    KernelWorld world;
    // Major 0 makes the module ask for a free number, here 254, so the device path changes with
    // it. No platform device is added, and both the load and the open must still succeed.
    ASSERT_EQ(world.load("evring", "evring_major=0"), 0);
    const std::string log = world.log();
    EXPECT_NE(log.find("<5>evring_init () ...................................V1.4\n"), std::string::npos);
    EXPECT_NE(log.find("<7>KERN_DEBUG: alloc_chrdev_region\n"), std::string::npos);
    EXPECT_NE(log.find("evring_major = 254....\n"), std::string::npos) << log;
    EXPECT_EQ(ktest::readAll("sys/class/evring/Information/session_id"), "12345678\n");
    KFile ring("dev/char/254:0", O_RDWR);
    EXPECT_EQ(ring.openResult(), 0);
    // The file is still in scope, so it is closed by hand before the module is unloaded.
    EXPECT_EQ(ring.close(), 0);
    world.unload();
    EXPECT_EQ(KernelWorld::registered(), "");
}

// A failed load takes back every step it took, in reverse, whichever step
// another holder of the class, the major number or the procfs entry made
// fail.
TEST(EvringLoad, AFailedLoadLeavesNothingRegistered)
{
    const struct {
        ktest_occupied what;
        const char *line;
    } cases[] = {
        {KTEST_CLASS_EVRING, "<3>kestal_evring: device class NOT registered correctly\n"},
        {KTEST_MAJOR_99, "<4>evring: can't get major 99\n"},
        {KTEST_PROC_EVRING, "<7>evring_setup_dev() ..................devno = 103809024, evring_major = 99....\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KernelWorld world;
        world.mapWindow(kBase, kWindow);
        world.addDevice("xlnx,ps7-evring-1.00.a", kBase, kWindow);
        ASSERT_EQ(ktest_occupy(c.what), 0);
        // Taken once the other holder is in place, so an equal list after the failed load means
        // the module left nothing behind and did not remove the holder's entry either.
        const std::string before = KernelWorld::registered();
        EXPECT_NE(world.load("evring"), 0);
        const std::string log = world.log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(KernelWorld::registered(), before);
        ktest_release(c.what);
        EXPECT_EQ(KernelWorld::registered(), "");
    }
}

} // namespace
