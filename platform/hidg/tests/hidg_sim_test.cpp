// The simulated HID gadget nodes: report boundaries, the decoded record,
// the taps both ways, the links and a host that suspends, resumes or
// disconnects.
#include "hidg_report.h"
#include "hidg_sim_process.h"
#include "isolation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct DecodeCase {
    int gadget; // 0 mouse, 1 keyboard, 2 LED
    Bytes report;
    const char *text;
};

const DecodeCase decodeCases[] = {
    {1, {0, 0, 0x04, 0, 0, 0, 0, 0}, "a"},
    {1, {0x02, 0, 0x04, 0, 0, 0, 0, 0}, "LeftShift a"},
    {1, {0x11, 0, 0x27, 0x28, 0x3A, 0x58, 0, 0}, "LeftCtrl RightCtrl 0 Enter F1 KPEnter"},
    {1, {0, 0, 0, 0, 0, 0, 0, 0}, "none"},
    {1, {0, 0, 0x9A, 0, 0, 0, 0, 0}, "0x9a"},
    {1, {0, 0, 0x04}, "bad size 3, 8 expected"},
    {0, {0x01, 0, 0, 0, 0, 0}, "buttons=left wheel=0 x=0 y=0"},
    {0, {0x06, 0xFF, 0x05, 0x00, 0xFB, 0xFF}, "buttons=right|middle wheel=-1 x=5 y=-5"},
    {0, {0, 0x01, 0x00, 0x80, 0xFF, 0x7F}, "buttons=none wheel=1 x=-32768 y=32767"},
    {2, {0x03}, "NumLock CapsLock"},
    {2, {0x00}, "none"},
};

TEST(HidgReport, DecodesEveryLayoutIntoOneLine)
{
    for (const DecodeCase &c : decodeCases) {
        std::string text = c.gadget == 0   ? hidg_describe_mouse(c.report.data(), c.report.size())
                           : c.gadget == 1 ? hidg_describe_keyboard(c.report.data(), c.report.size())
                                           : hidg_describe_led(c.report.data(), c.report.size());
        EXPECT_EQ(text, c.text) << hidg_hex(c.report.data(), c.report.size());
    }
}

Bytes nextReport(int tap)
{
    unsigned char buf[64];
    int n = hidg_tap_next(tap, buf, sizeof buf, 2000);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

TEST(HidgSim, EveryWriteIsOneReportOnTheTapAndOneDecodedLine)
{
    vosttest::TempDir dir;
    hidgtest::HidgSim sim(dir.path() + "/hidg");
    int mouseTap = hidg_tap_connect(sim.tap(0).c_str());
    int keyboardTap = hidg_tap_connect(sim.tap(1).c_str());
    ASSERT_GE(mouseTap, 0);
    ASSERT_GE(keyboardTap, 0);

    int mouse = open(sim.node(0).c_str(), O_RDWR);
    int keyboard = open(sim.node(1).c_str(), O_RDWR);
    ASSERT_GE(mouse, 0);
    ASSERT_GE(keyboard, 0);
    const Bytes shiftA = {0x02, 0, 0x04, 0, 0, 0, 0, 0};
    const Bytes shift = {0x02, 0, 0, 0, 0, 0, 0, 0};
    const Bytes click = {0x01, 0, 0xFE, 0xFF, 0x03, 0x00};
    const Bytes twoClicks = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Back to back, with no reader in between: still one report each.
    ASSERT_EQ(write(keyboard, shiftA.data(), shiftA.size()), 8);
    ASSERT_EQ(write(keyboard, shift.data(), shift.size()), 8);
    ASSERT_EQ(write(mouse, click.data(), click.size()), 6);
    ASSERT_EQ(write(mouse, twoClicks.data(), twoClicks.size()), 12);
    close(mouse);
    close(keyboard);

    EXPECT_EQ(nextReport(keyboardTap), shiftA);
    EXPECT_EQ(nextReport(keyboardTap), shift);
    EXPECT_EQ(nextReport(mouseTap), click);
    EXPECT_EQ(nextReport(mouseTap), twoClicks);
    EXPECT_EQ(sim.log(), "hidg1 keyboard 02 00 04 00 00 00 00 00 | LeftShift a\n"
                         "hidg1 keyboard 02 00 00 00 00 00 00 00 | LeftShift\n"
                         "hidg0 mouse 01 00 fe ff 03 00 | buttons=left wheel=0 x=-2 y=3\n"
                         "hidg0 mouse 01 00 00 00 00 00 00 00 00 00 00 00 | bad size 12, 6 expected\n");
    close(mouseTap);
    close(keyboardTap);
}

bool readable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(HidgSim, LedReportsFromTheTapAreReadOnePerReadAndWakeSelect)
{
    vosttest::TempDir dir;
    hidgtest::HidgSim sim(dir.path() + "/hidg");
    int tap = hidg_tap_connect(sim.tap(1).c_str());
    ASSERT_GE(tap, 0);
    int keyboard = open(sim.node(1).c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(keyboard, 0);
    unsigned char buf[8];
    EXPECT_FALSE(readable(keyboard, 0));
    errno = 0;
    EXPECT_EQ(read(keyboard, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    const unsigned char caps = HIDG_LED_CAPS_LOCK, num = HIDG_LED_NUM_LOCK;
    ASSERT_EQ(hidg_tap_send(tap, &caps, 1), 0);
    ASSERT_EQ(hidg_tap_send(tap, &num, 1), 0);
    EXPECT_TRUE(readable(keyboard, 2000));
    ASSERT_EQ(read(keyboard, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], caps);
    EXPECT_TRUE(readable(keyboard, 2000));
    ASSERT_EQ(read(keyboard, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], num);
    close(keyboard);

    // A blocking reader waits for the next one.
    keyboard = open(sim.node(1).c_str(), O_RDWR);
    ASSERT_GE(keyboard, 0);
    ssize_t got = 0;
    unsigned char blocked = 0;
    std::atomic<pid_t> readerThread{0};
    std::thread reader([&] {
        readerThread = static_cast<pid_t>(syscall(SYS_gettid));
        got = read(keyboard, &blocked, 1);
    });
    // The report is sent once the reader sits in read(2), as the kernel
    // shows for a thread blocked in a system call.
    const std::string inRead = std::to_string(SYS_read) + " ";
    EXPECT_TRUE(vosttest::waitFor(
        [&] {
            return readerThread != 0 &&
                   vosttest::readFile("/proc/self/task/" + std::to_string(readerThread) + "/syscall").rfind(inRead, 0) == 0;
        },
        10))
        << "waited for the reader to block";
    const unsigned char scroll = HIDG_LED_SCROLL_LOCK;
    ASSERT_EQ(hidg_tap_send(tap, &scroll, 1), 0);
    reader.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(blocked, scroll);
    close(keyboard);

    // The mouse has no output report: nothing is queued for its reader.
    int mouseTap = hidg_tap_connect(sim.tap(0).c_str());
    ASSERT_GE(mouseTap, 0);
    ASSERT_EQ(hidg_tap_send(mouseTap, &caps, 1), 0);
    int mouse = open(sim.node(0).c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(mouse, 0);
    EXPECT_TRUE(vosttest::waitFor([&] { return sim.log().find("hidg0 output 02") != std::string::npos; }, 5));
    EXPECT_EQ(read(mouse, buf, sizeof buf), -1);
    close(mouse);
    close(mouseTap);
    close(tap);
    EXPECT_EQ(sim.log(), "hidg1 led 02 | CapsLock\nhidg1 led 01 | NumLock\nhidg1 led 04 | ScrollLock\n"
                         "hidg0 output 02 | ignored: the mouse has no output report\n");
}

TEST(HidgSim, LinksLeadToTheNodesAndGoAwayWithTheStandIn)
{
    vosttest::TempDir dir;
    std::string link = dir.path() + "/hidg1";
    {
        hidgtest::HidgSim sim(dir.path() + "/hidg", {{"hidg1", link}});
        int tap = hidg_tap_connect(sim.tap(1).c_str());
        int keyboard = open(link.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(keyboard, 0);
        const unsigned char release[8] = {};
        EXPECT_EQ(write(keyboard, release, 8), 8);
        EXPECT_EQ(nextReport(tap), Bytes(8, 0));
        close(keyboard);
        close(tap);
    }
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_NE(access((dir.path() + "/hidg/hidg1.tap").c_str(), F_OK), 0);
}

// A suspended host takes no report: a non-blocking write is refused, a
// blocking one waits, poll shows no room. Once it disconnects, every write
// fails with ESHUTDOWN, the waiting one too, and a poll waiting for room
// wakes to see it. Nothing reaches the record but the host's two steps.
TEST(HidgSim, AHostThatSuspendsTakesNoReportAndOneGoneFailsTheWrites)
{
    vosttest::TempDir dir;
    hidgtest::HidgSim sim(dir.path() + "/hidg");
    int waiting = open(sim.node(1).c_str(), O_WRONLY);
    int refused = open(sim.node(1).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(waiting, 0);
    ASSERT_GE(refused, 0);
    const unsigned char report[8] = {0, 0, 0x04};
    sim.suspendHost();
    EXPECT_EQ(write(refused, report, sizeof report), -1);
    EXPECT_EQ(errno, EAGAIN);
    struct pollfd room = {refused, POLLOUT, 0};
    EXPECT_EQ(poll(&room, 1, 0), 0);
    auto blocked = std::async(std::launch::async, [&] {
        ssize_t n = write(waiting, report, sizeof report);
        return n < 0 ? -errno : (int)n;
    });
    auto polled = std::async(std::launch::async, [&] {
        struct pollfd p = {refused, POLLOUT, 0};
        return poll(&p, 1, 10000) == 1 ? (int)p.revents : 0;
    });

    sim.disconnectHost();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), -ESHUTDOWN);
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(polled.get() & POLLOUT);
    EXPECT_EQ(write(refused, report, sizeof report), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    EXPECT_EQ(sim.log(), "host suspended\nhost disconnected\n");
    close(waiting);
    close(refused);
}

// A suspended host that resumes takes the write that waited for it, wakes
// a poll waiting for room, and takes every report after it as before; it
// can suspend again. (The kernel lets one write of a FUSE node wait at a
// time: the others wait behind it, the non-blocking ones too.)
TEST(HidgSim, AHostThatResumesTakesTheWaitingReportThenEveryReport)
{
    vosttest::TempDir dir;
    hidgtest::HidgSim sim(dir.path() + "/hidg");
    int tap = hidg_tap_connect(sim.tap(1).c_str());
    int waiting = open(sim.node(1).c_str(), O_WRONLY);
    int refused = open(sim.node(1).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(tap, 0);
    ASSERT_GE(waiting, 0);
    ASSERT_GE(refused, 0);
    const Bytes a = {0, 0, 0x04, 0, 0, 0, 0, 0}, none(8, 0);
    sim.suspendHost();
    EXPECT_EQ(write(refused, none.data(), none.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    std::atomic<pid_t> writerThread{0};
    auto written = std::async(std::launch::async, [&] {
        writerThread = static_cast<pid_t>(syscall(SYS_gettid));
        ssize_t n = write(waiting, a.data(), a.size());
        return n < 0 ? -errno : (int)n;
    });
    auto polled = std::async(std::launch::async, [&] {
        struct pollfd p = {refused, POLLOUT, 0};
        return poll(&p, 1, 10000) == 1 ? (int)p.revents : 0;
    });
    // Resumed once the writer sits in write(2), as the kernel shows for a
    // thread blocked in a system call.
    const std::string inWrite = std::to_string(SYS_write) + " ";
    EXPECT_TRUE(vosttest::waitFor(
        [&] {
            return writerThread != 0 &&
                   vosttest::readFile("/proc/self/task/" + std::to_string(writerThread) + "/syscall").rfind(inWrite, 0) == 0;
        },
        10))
        << "waited for the writer to block";

    sim.resumeHost();
    ASSERT_EQ(written.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(written.get(), 8);
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(polled.get() & POLLOUT);
    EXPECT_EQ(write(refused, none.data(), none.size()), 8);
    EXPECT_EQ(nextReport(tap), a);
    EXPECT_EQ(nextReport(tap), none);

    sim.suspendHost();
    EXPECT_EQ(write(refused, none.data(), none.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sim.log(), "host suspended\nhost resumed\n"
                         "hidg1 keyboard 00 00 04 00 00 00 00 00 | a\n"
                         "hidg1 keyboard 00 00 00 00 00 00 00 00 | none\n"
                         "host suspended\n");
    close(waiting);
    close(refused);
    close(tap);
}

} // namespace
