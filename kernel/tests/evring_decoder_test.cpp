// The receiver's display message ring, loaded into the kernel stand-in:
// interrupts raised over simulated decoder registers, the ring read and
// written through the module's own file operations.
#include "kernel_occupy.h"
#include "kernel_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <vector>

using ktest::KernelWorld;
using ktest::KFile;

namespace {

constexpr unsigned long kBase = 0x43C00000;
constexpr size_t kWindow = 0x10000;
constexpr const char *kCompatible = "xlnx,ps7-evring-1.00.a";
constexpr const char *kDevice = "dev/char/99:0";
constexpr const char *kProc = "proc/evring";

enum : uint32_t {
    kMask = 0x8000,
    kStatus = 0x8004,
    kFifo = 0x800C,
    kHead0 = 0x82C0,
    kHead1 = 0x82D0,
    kFrame = 0x88B0,
    kTiles0 = 0x88C0,
    kHeader = 0x88C8,
    k2dMask = 0xCF00,
    k2dStatus = 0xCF04,
};

std::string procText(uint32_t irqs, uint32_t overflows, uint32_t total, uint32_t good,
                     uint32_t head0, uint32_t head1, uint32_t single, uint32_t bltTtl,
                     uint32_t bltDone, uint32_t bltFill, const std::string &history)
{
    char text[1024];
    std::snprintf(text, sizeof text,
                  "irqs=%u overflows=%u masked_int_recv=0\n"
                  "codecTotalIntrs=%u codecGoodIntrs=%u codecBadIntrs=0 codecHdrErrors=0 codecTilesErrors=0\n"
                  "head0DecodeFrameCounter=%u head1DecodeFrameCounter=%u \n"
                  "zeroFrameIntrs=0 singleFrameIntrs=%u dualFrameIntrs=0 tripleFrameIntrs=0\n"
                  "blt_ttl=%u blt_no_blt_status=0 blt_done=%u blt_fillFifo=%u blt_drainFifo=0 blt_breakPoint=0\n"
                  "vsync=0\nhif_err=0 hif_no_hif_status=0\nin_isr=0\nFrame History\n%s\n",
                  irqs, overflows, total, good, head0, head1, single, bltTtl, bltDone, bltFill,
                  history.c_str());
    return text;
}

const std::string kEmptyHistory = "frame 0\nframe 0\nframe 0\nframe 0\nframe 0\nframe 0\n";

class EvringDecoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.mapWindow(kBase, kWindow);
        world.addDevice(kCompatible, kBase, kWindow);
        ASSERT_EQ(world.load("evring_decoder"), 0);
    }

    void TearDown() override
    {
        if (world.loaded())
            world.unload();
        EXPECT_EQ(KernelWorld::registered(), "");
    }

    // One decoder interrupt: frame number `frame`, hardware head counts.
    void decode(uint32_t frame, uint32_t head0, uint32_t head1, uint32_t status = 0x1000)
    {
        world.setReg32(kMask, 0xF111);
        world.setReg32(kStatus, status);
        world.setReg8(kFrame, static_cast<uint8_t>(frame << 5));
        world.setReg32(kHead0, head0);
        world.setReg32(kHead1, head1);
        ASSERT_EQ(kstandin_irq_raise(61), 1);
    }

    void blt(uint32_t bits)
    {
        world.setReg32(kMask, 0x0100);
        world.setReg32(kStatus, 0x0100);
        world.setReg32(k2dMask, 0xF);
        world.setReg32(k2dStatus, bits);
        ASSERT_EQ(kstandin_irq_raise(61), 1);
    }

    KernelWorld world;
};

TEST_F(EvringDecoder, LoadPublishesTheSessionIdentifierAndEmptyStatistics)
{
    const std::string log = world.log();
    EXPECT_NE(log.find("<5>evring_init - Magic number 987654321\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<5>evring_init - session_id:12345678, size:4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<7>evring loaded\n"), std::string::npos) << log;

    EXPECT_EQ(ktest::readAll("sys/class/evring/Information/session_id"), "12345678\n");
    EXPECT_EQ(ktest::writeOnce("sys/class/evring/Information/set_session_id", "abc"), 3);
    EXPECT_EQ(ktest::readAll("sys/class/evring/Information/session_id"), "abc\n");
    EXPECT_EQ(ktest::readAll(kProc), procText(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kEmptyHistory));
}

TEST_F(EvringDecoder, FramesDecodedSinceTheLastInterruptQueueOneMessageEach)
{
    KFile ring(kDevice, O_RDWR);
    ASSERT_EQ(ring.openResult(), 0);
    decode(1, 3, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ring.read(2), "10");
    decode(2, 3, 1, 0x3000); // head 0 did not advance, head 1 did
    EXPECT_EQ(ring.read(2), "11");
    EXPECT_NE(world.log().find("DISP0: No Framed decoded"), std::string::npos);
    EXPECT_EQ(ktest::readAll(kProc),
              procText(2, 0, 2, 2, 3, 1, 2, 0, 0, 0,
                       "frame 0\nframe 0\nframe 0\nframe 0\nframe 1\nframe 2\n"));
}

TEST_F(EvringDecoder, TwoDEngineBitsQueueOneDoneMessageEach)
{
    KFile ring(kDevice, O_RDWR);
    blt(0x3);
    EXPECT_EQ(ring.read(2), "00");
    EXPECT_EQ(ring.read(2), "00");
    EXPECT_EQ(world.reg32(k2dStatus), 0x3u) << "the serviced bits are written back";
    EXPECT_EQ(ktest::readAll(kProc), procText(1, 0, 0, 0, 0, 0, 0, 1, 1, 1, kEmptyHistory));
}

// A client's write resets the statistics shown, but the next interrupt
// reports only the frames decoded since the one before, not every frame
// the hardware ever counted.
TEST_F(EvringDecoder, ClientWriteResetsCountersWithoutAFloodOfFrameMessages)
{
    KFile ring(kDevice, O_RDWR);
    decode(1, 5000000, 0);
    EXPECT_EQ(ring.read(2), "10");
    EXPECT_EQ(ring.read(2), "10");
    EXPECT_EQ(ring.read(2), "10");
    EXPECT_EQ(ring.read(2), "10");
    EXPECT_NE(world.log().find("DISP0: frame count jumped by 5000000, 4 frames reported"),
              std::string::npos);

    EXPECT_EQ(ring.write("99"), 2);
    EXPECT_NE(world.log().find("<7>Re-initialising counters in evring write"), std::string::npos);
    EXPECT_EQ(ktest::readAll(kProc), procText(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kEmptyHistory));
    decode(1, 5000001, 0);
    EXPECT_EQ(ring.read(2), "99");
    EXPECT_EQ(ring.read(2), "10");
    EXPECT_EQ(ktest::readAll(kProc),
              procText(1, 0, 1, 1, 1, 0, 1, 0, 0, 0, kEmptyHistory.substr(8) + "frame 1\n"));
}

// A decoder reset sets its count back: nothing is reported for it, and
// frames are counted again from the new value.
TEST_F(EvringDecoder, AHardwareCountThatGoesBackIsFollowed)
{
    KFile ring(kDevice, O_RDWR);
    decode(1, 10, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ring.read(2), "10");
    world.log();
    decode(2, 5, 0);
    EXPECT_NE(world.log().find("DISP0: WTF??"), std::string::npos);
    decode(3, 6, 0);
    EXPECT_EQ(ring.read(2), "10") << "one frame since the reset, not the ones before it";
    EXPECT_NE(ktest::readAll(kProc).find("head0DecodeFrameCounter=5 "), std::string::npos);
}

TEST_F(EvringDecoder, AFullRingDropsAndCountsFurtherMessages)
{
    KFile ring(kDevice, O_RDWR | O_NONBLOCK);
    for (int i = 0; i < 512; i++)
        blt(0x3); // 1024 messages; room for 1023
    EXPECT_NE(ktest::readAll(kProc).find("irqs=512 overflows=1 "), std::string::npos);
    // A client's message is taken whole or not at all.
    EXPECT_EQ(ring.write("99"), -EAGAIN);
    EXPECT_EQ(ring.read(2), "00");
    EXPECT_EQ(ring.write("99"), 2);
    std::string rest;
    for (int i = 0; i < 1023; i++)
        rest += ring.read(2);
    EXPECT_EQ(rest, std::string(2044, '0') + "99");
}

// A client's write takes the room it found: an interrupt that comes while
// it checks (taken as its critical section ends) finds the ring full and
// drops its message, instead of the write running over the unread ones.
TEST_F(EvringDecoder, AnInterruptDuringAClientWriteCannotTakeItsRoom)
{
    KFile ring(kDevice, O_RDWR);
    for (int i = 0; i < 511; i++)
        blt(0x3); // 1022 messages: room for one more
    world.setReg32(k2dStatus, 0x1);
    world.setReg32(kStatus, 0x0100);
    kstandin_irq_pend(61);
    EXPECT_EQ(ring.write("99"), 2);
    ASSERT_NE(ktest::readAll(kProc).find("irqs=1 overflows=1 "), std::string::npos)
        << "the interrupt came after the write, which had reset the counters";
    std::string all;
    for (int i = 0; i < 1023; i++)
        all += ring.read(2);
    EXPECT_EQ(all, std::string(2044, '0') + "99");
}

// A one-byte client write leaves the ring at an odd position; the messages
// after it wrap at the buffer's end byte by byte, and every two-byte read
// still gives one whole message, in the order they came.
TEST_F(EvringDecoder, MessagesWrapAtTheEndEvenAfterAnOddWrite)
{
    KFile ring(kDevice, O_RDWR);
    EXPECT_EQ(ring.write("9"), 1);
    EXPECT_EQ(ring.read(2), "9");
    uint32_t head0 = 0, head1 = 0;
    std::vector<std::string> expected, got;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 400; i++) {
            switch ((round * 400 + i) % 3) {
            case 0:
                blt(0x1);
                expected.push_back("00");
                break;
            case 1:
                decode(1, ++head0, head1);
                expected.push_back("10");
                break;
            default:
                decode(1, head0, ++head1, 0x2000);
                expected.push_back("11");
                break;
            }
        }
        while (got.size() < expected.size())
            got.push_back(ring.read(2));
    }
    EXPECT_EQ(got, expected);
}

TEST_F(EvringDecoder, ABlockedReaderWakesForTheInterruptOrAnInterruption)
{
    KFile ring(kDevice, O_RDWR);
    std::string got;
    ktest::CallerThread reader([&] { got = ring.read(2); });
    ASSERT_EQ(reader.waitUntilWaiting(), "wait queue");
    blt(0x1);
    reader.join();
    EXPECT_EQ(got, "00");

    ktest::CallerThread interrupted([&] { got = ring.read(2); });
    ASSERT_EQ(interrupted.waitUntilWaiting(), "wait queue");
    kstandin_task_interrupt(interrupted.task());
    interrupted.join();
    EXPECT_EQ(got, "-512") << "-ERESTARTSYS, as for a signal";
}

TEST_F(EvringDecoder, ACopyFailureLeavesTheMessageInTheRing)
{
    KFile ring(kDevice, O_RDWR);
    blt(0x1);
    EXPECT_EQ(kstandin_read(ring.get(), reinterpret_cast<void *>(16), 2), -EFAULT);
    EXPECT_EQ(kstandin_write(ring.get(), reinterpret_cast<void *>(16), 2), -EFAULT);
    EXPECT_EQ(ring.read(2), "00");
}

TEST_F(EvringDecoder, NoInterruptIsTakenBeforeTheRegistersAreMapped)
{
    world.unload();
    kstandin_platform_devices_clear();
    ASSERT_EQ(world.load("evring_decoder"), 0);
    EXPECT_EQ(kstandin_irq_raise(61), -1) << "no handler without the mapped registers";
    world.addDevice(kCompatible, kBase, kWindow);
    blt(0x1);
    KFile ring(kDevice, O_RDWR);
    EXPECT_EQ(ring.read(2), "00");
}

// Unload goes in the receiver's order: the report, then the interrupt, and
// the register window after the device region.
TEST_F(EvringDecoder, UnloadRemovesTheReportBeforeTheInterrupt)
{
    std::string atReportRemoval = "not removed";
    kstandin_node_watch(
        [](const char *path, int added, void *arg) {
            if (!added && std::string(path) == "proc/evring")
                *static_cast<std::string *>(arg) = KernelWorld::registered();
        },
        &atReportRemoval);
    world.unload();
    kstandin_node_watch(nullptr, nullptr);
    EXPECT_NE(atReportRemoval.find("irq 61: evring\n"), std::string::npos) << atReportRemoval;
    EXPECT_NE(atReportRemoval.find("mapping: 65536 bytes\n"), std::string::npos) << atReportRemoval;
    EXPECT_NE(world.log().find("<5>evring_exit\n"), std::string::npos);
}

// Interrupt 61 held by another driver when probe asks for it: the load
// fails with request_irq's error and takes back what it made.
TEST(EvringDecoderLoad, WithoutItsInterruptTheLoadFails)
{
    KernelWorld world;
    world.mapWindow(kBase, kWindow);
    world.addDevice(kCompatible, kBase, kWindow);
    ASSERT_EQ(ktest_occupy(KTEST_IRQ_61), 0);
    const std::string before = KernelWorld::registered();
    EXPECT_EQ(world.load("evring_decoder"), -EBUSY);
    EXPECT_NE(world.log().find("<3>evring_init: Failed to register interrupt handler. ret=-16\n"),
              std::string::npos);
    EXPECT_EQ(KernelWorld::registered(), before);
    ktest_release(KTEST_IRQ_61);
    EXPECT_EQ(KernelWorld::registered(), "");
}

// Every failed load takes back what it registered: another holder of the
// class, the major number or the procfs entry makes the load fail.
TEST(EvringDecoderLoad, AFailedLoadLeavesNothingRegistered)
{
    for (ktest_occupied what : {KTEST_CLASS_EVRING, KTEST_MAJOR_99, KTEST_PROC_EVRING}) {
        SCOPED_TRACE(what);
        KernelWorld world;
        world.mapWindow(kBase, kWindow);
        world.addDevice(kCompatible, kBase, kWindow);
        ASSERT_EQ(ktest_occupy(what), 0);
        const std::string before = KernelWorld::registered();
        EXPECT_NE(world.load("evring_decoder"), 0);
        EXPECT_EQ(KernelWorld::registered(), before);
        ktest_release(what);
        EXPECT_EQ(KernelWorld::registered(), "");
    }
}

} // namespace
