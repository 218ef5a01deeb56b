// RDP input to HID reports, on the simulated gadget nodes: the reports of
// each key and pointer event, the control between connections and what
// passes with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "hidg_report.h"
#include "hidg_sim_process.h"
#include "isolation.h"
#include "tv_input.h"
#include "tv_peer.h"

namespace {

unsigned int fakeNow;
unsigned int fakeClock()
{
    return fakeNow;
}

// A connection as the input callbacks see it: its input interface and
// context with the server settings.
struct Connection {
    tv_peer_context context{};
    rdpInput input{};
    explicit Connection(tv_settings *settings)
    {
        context.settings = settings;
        input.context = &context._p;
    }
};

struct TalvernInput : testing::Test {
    vosttest::TempDir dir;
    std::unique_ptr<hidgtest::HidgSim> hidg;
    tv_settings *settings = tv_settings_new();
    Connection first{settings}, second{settings};
    int mouseTap = -1, keyboardTap = -1;

    void SetUp() override
    {
        // A /dev of the test's own, with FUSE for the gadget nodes.
        vosttest::mountTmpfs("/dev");
        ASSERT_EQ(mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229)), 0);
        hidg = std::make_unique<hidgtest::HidgSim>(dir.path() + "/hidg",
                                                   std::vector<std::pair<std::string, std::string>>{
                                                       {"hidg0", "/dev/hidg0"}, {"hidg1", "/dev/hidg1"}});
        mouseTap = hidg_tap_connect(hidg->tap(0).c_str());
        keyboardTap = hidg_tap_connect(hidg->tap(1).c_str());
        tv_input_clock = fakeClock;
        fakeNow = 100000;
        tv_input_reset();
        tv_input_register_callbacks(&first.input);
        tv_input_register_callbacks(&second.input);
    }
    void TearDown() override
    {
        tv_input_unregister_callbacks(&second.input);
        tv_input_unregister_callbacks(&first.input);
        close(mouseTap);
        close(keyboardTap);
        hidg.reset();
        tv_settings_free(settings);
    }

    static std::vector<std::string> reports(int tap)
    {
        std::vector<std::string> seen;
        unsigned char buf[16];
        int n;
        while ((n = hidg_tap_next(tap, buf, sizeof buf, 150)) > 0)
            seen.push_back(hidg_hex(buf, (size_t)n));
        return seen;
    }
    // Puts a pipe that nobody reads in place of a gadget node, with room for
    // one report of `size` more: a host that stops polling the gadget (the
    // devices then opened anew). Its reading end, for the host to read again.
    static int stalledHost(const char *node, size_t size)
    {
        EXPECT_EQ(unlink(node), 0);
        EXPECT_EQ(mkfifo(node, 0600), 0);
        int host = open(node, O_RDONLY | O_NONBLOCK);
        EXPECT_GE(host, 0);
        EXPECT_EQ(fcntl(host, F_SETPIPE_SZ, 4096), 4096);
        int filler = open(node, O_WRONLY | O_NONBLOCK);
        EXPECT_GE(filler, 0);
        const std::string block(4096 - size, 'x');
        EXPECT_EQ(write(filler, block.data(), block.size()), (ssize_t)block.size());
        close(filler);
        return host;
    }
    // The next `count` reports of `size` bytes that the host reads from a
    // pipe, waiting at most 5 s for them all.
    static std::vector<std::string> hostReads(int host, size_t size, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string bytes;
        while (bytes.size() < size * count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd readable = {host, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, (int)left.count()) != 1)
                break;
            char buf[4096];
            ssize_t n = read(host, buf, std::min(sizeof buf, size * count - bytes.size()));
            if (n <= 0)
                break;
            bytes.append(buf, (size_t)n);
        }
        std::vector<std::string> seen;
        for (size_t at = 0; at + size <= bytes.size(); at += size)
            seen.push_back(hidg_hex((const unsigned char *)bytes.data() + at, size));
        return seen;
    }
    // The next `count` reports on a tap, waiting at most 5 s for them all.
    static std::vector<std::string> tapReports(int tap, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::string> seen;
        unsigned char buf[16];
        while (seen.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int n = left.count() > 0 ? hidg_tap_next(tap, buf, sizeof buf, (int)left.count()) : 0;
            if (n <= 0)
                break;
            seen.push_back(hidg_hex(buf, (size_t)n));
        }
        return seen;
    }
    void key(Connection &c, UINT16 flags, UINT16 code) { c.input.KeyboardEvent(&c.input, flags, code); }
    void pointer(Connection &c, UINT16 flags, UINT16 x, UINT16 y) { c.input.MouseEvent(&c.input, flags, x, y); }
};

using Reports = std::vector<std::string>;

// A host that takes each mouse report's wheel, X and Y clamped to the range
// its report descriptor declares, and adds them up; it counts the reports
// whose fields were beyond that range and those with other buttons than
// `buttons`.
struct ClampingHost {
    int buttons = 0;
    int wheel = 0, x = 0, y = 0;
    int beyond = 0, otherButtons = 0;
    explicit ClampingHost(int heldButtons) : buttons(heldButtons) {}
    void take(const Reports &reports)
    {
        for (const std::string &hex : reports) {
            unsigned int b[TV_MOUSE_REPORT_SIZE] = {};
            ASSERT_EQ(sscanf(hex.c_str(), "%x %x %x %x %x %x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6) << hex;
            const int fields[3] = {(signed char)b[1], (int16_t)(b[2] | b[3] << 8), (int16_t)(b[4] | b[5] << 8)};
            int *sums[3] = {&wheel, &x, &y};
            for (int f = 0; f < 3; f++) {
                beyond += fields[f] < -TV_MOUSE_MOVE_LIMIT || fields[f] > TV_MOUSE_MOVE_LIMIT;
                *sums[f] += std::clamp(fields[f], -TV_MOUSE_MOVE_LIMIT, TV_MOUSE_MOVE_LIMIT);
            }
            otherButtons += (int)b[0] != buttons;
        }
    }
};

TEST_F(TalvernInput, KeysBecomeBootKeyboardReports)
{
    key(first, KBD_FLAGS_DOWN, 0x1E);     // a
    key(first, KBD_FLAGS_RELEASE, 0x1E);
    key(first, KBD_FLAGS_DOWN, 0x2A);     // left Shift
    key(first, KBD_FLAGS_DOWN, 0x1E);
    key(first, KBD_FLAGS_RELEASE, 0x1E);  // Shift stays
    key(first, KBD_FLAGS_DOWN, 0x30);     // b, with Shift
    key(first, KBD_FLAGS_DOWN, 0x2E);     // c: the one key reported
    key(first, KBD_FLAGS_RELEASE, 0x30);  // releasing either key clears it
    key(first, KBD_FLAGS_RELEASE, 0x2A);
    key(first, KBD_FLAGS_DOWN | KBD_FLAGS_EXTENDED, 0x1D);  // right Ctrl
    key(first, KBD_FLAGS_DOWN | KBD_FLAGS_EXTENDED, 0x48);  // Up
    key(first, KBD_FLAGS_RELEASE | KBD_FLAGS_EXTENDED, 0x1D);
    EXPECT_EQ(reports(keyboardTap), (Reports{"00 00 04 00 00 00 00 00", "00 00 00 00 00 00 00 00",
                                             "02 00 00 00 00 00 00 00", "02 00 04 00 00 00 00 00",
                                             "02 00 00 00 00 00 00 00", "02 00 05 00 00 00 00 00",
                                             "02 00 06 00 00 00 00 00", "02 00 00 00 00 00 00 00",
                                             "00 00 00 00 00 00 00 00", "10 00 00 00 00 00 00 00",
                                             "10 00 52 00 00 00 00 00", "00 00 00 00 00 00 00 00"}));

    // An unmapped key leaves the key byte as it was; no flags, no report.
    testing::internal::CaptureStdout();
    key(first, KBD_FLAGS_DOWN, 0x59);
    key(first, 0, 0x1E);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "tv_input_keyboard_event:unmapped RDP scan code:0x59\ntv_input:UNKNOWN flags:0 code:0x1e\n");
    EXPECT_EQ(reports(keyboardTap), Reports{"00 00 00 00 00 00 00 00"});
}

TEST_F(TalvernInput, ScancodeTableGivesTheUsagesAndModifierBits)
{
    struct { int code, usage, modifier; } cases[] = {
        {0x01, 0x29, 0}, {0x02, 0x1E, 0}, {0x0A, 0x26, 0}, {0x0B, 0x27, 0}, {0x10, 0x14, 0}, {0x1C, 0x28, 0},
        {0x2C, 0x1D, 0}, {0x39, 0x2C, 0}, {0x3B, 0x3A, 0}, {0x44, 0x43, 0}, {0x47, 0x5F, 0}, {0x53, 0x63, 0},
        {0x54, 0x9A, 0}, {0x56, 0x64, 0}, {0x58, 0x45, 0}, {0x63, 0x75, 0}, {0x64, 0x68, 0}, {0x6F, 0x73, 0},
        {0x70, 0x8B, 0}, {0x71, 0x8A, 0}, {0x11C, 0x58, 0}, {0x135, 0x54, 0}, {0x137, 0x46, 0}, {0x153, 0x4C, 0},
        {0x15D, 0x65, 0}, {0x55, 0, 0}, {0x62, 0, 0}, {0x101, 0, 0}, {0x1D, 0, 0x01}, {0x2A, 0, 0x02},
        {0x38, 0, 0x04}, {0x15B, 0, 0x08}, {0x11D, 0, 0x10}, {0x36, 0, 0x20}, {0x138, 0, 0x40}, {0x15C, 0, 0x80},
    };
    for (const auto &c : cases) {
        int modifier = -1;
        EXPECT_EQ(tv_input_usage(c.code, &modifier), c.usage) << std::hex << c.code;
        EXPECT_EQ(modifier, c.modifier) << std::hex << c.code;
    }
}

TEST_F(TalvernInput, PointerEventsBecomeMouseReports)
{
    pointer(first, PTR_FLAGS_MOVE, 0, 0);
    pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 0, 0);
    pointer(first, PTR_FLAGS_BUTTON1, 0, 0);
    pointer(first, PTR_FLAGS_MOVE, 10, 5);
    pointer(first, PTR_FLAGS_BUTTON2 | PTR_FLAGS_DOWN, 10, 5);
    pointer(first, PTR_FLAGS_BUTTON3 | PTR_FLAGS_DOWN, 10, 5);
    // Wheel steps come at 0,0 from a stock client: they move nothing, and
    // the next movement counts from where the pointer was.
    pointer(first, 0x0388, 0, 0);  // wheel down
    pointer(first, 0x0278, 0, 0);  // wheel up
    pointer(first, 0x0478, 0, 0);  // horizontal wheel right: no byte in a boot mouse report
    pointer(first, PTR_FLAGS_MOVE, 12, 5);
    EXPECT_EQ(reports(mouseTap), (Reports{"00 00 00 00 00 00", "01 00 00 00 00 00", "00 00 00 00 00 00",
                                          "00 00 0a 00 05 00", "02 00 00 00 00 00", "06 00 00 00 00 00",
                                          "06 ff 00 00 00 00", "06 01 00 00 00 00", "06 00 00 00 00 00",
                                          "06 00 02 00 00 00"}));
}

// A move beyond the range the report descriptor declares (-127..127) is
// written as several reports of the same buttons, each within it, that a
// host clamping to that range adds up to the whole move, along its line.
TEST_F(TalvernInput, AMoveBeyondTheDeclaredRangeReachesAClampingHostWhole)
{
    struct Case {
        const char *what;
        int buttons;
        UINT16 fromX, fromY, toX, toY;
        Reports written;
    };
    const Case cases[] = {
        {"500 pixels right", 0, 12, 5, 512, 5, Reports(4, "00 00 7d 00 00 00")},
        {"500 left and 300 up", 0, 600, 400, 100, 100, Reports(4, "00 00 83 ff b5 ff")},
        {"a 500-pixel drag down, the left button held", 1, 40, 40, 40, 540, Reports(4, "01 00 00 00 7d 00")},
        {"one beyond the range", 0, 0, 0, 128, 0, {"00 00 40 00 00 00", "00 00 40 00 00 00"}},
        {"the range's end, in one report", 0, 0, 0, 0, 127, {"00 00 00 00 7f 00"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tv_input_reset();
        pointer(first, PTR_FLAGS_MOVE, c.fromX, c.fromY);
        if (c.buttons)
            pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, c.fromX, c.fromY);
        reports(mouseTap);
        pointer(first, PTR_FLAGS_MOVE, c.toX, c.toY);
        const Reports written = reports(mouseTap);
        EXPECT_EQ(written, c.written);
        ClampingHost host(c.buttons);
        host.take(written);
        EXPECT_EQ(host.beyond, 0);
        EXPECT_EQ(host.otherButtons, 0);
        EXPECT_EQ(host.x, c.toX - c.fromX);
        EXPECT_EQ(host.y, c.toY - c.fromY);
        if (c.buttons)
            pointer(first, PTR_FLAGS_BUTTON1, c.toX, c.toY);
    }
}

TEST_F(TalvernInput, DisabledInputWritesNothing)
{
    settings->disable_mouse_keyboard = 1;
    key(first, KBD_FLAGS_DOWN, 0x1E);
    key(first, KBD_FLAGS_RELEASE, 0x1E);
    pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 3, 3);
    EXPECT_EQ(reports(keyboardTap), Reports{});
    EXPECT_EQ(reports(mouseTap), Reports{});
}

TEST_F(TalvernInput, OneConnectionControlsForFiveSecondsAndWhatItHeldIsReleasedWhenControlPasses)
{
    key(first, KBD_FLAGS_DOWN, 0x2A);  // the first holds Shift and the left button
    pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 0, 0);
    fakeNow += TV_INPUT_CONTROL_MS;
    key(second, KBD_FLAGS_DOWN, 0x1E);  // within 5000 ms: dropped
    pointer(second, PTR_FLAGS_MOVE, 50, 50);
    EXPECT_EQ(reports(keyboardTap), Reports{"02 00 00 00 00 00 00 00"});
    EXPECT_EQ(reports(mouseTap), Reports{"01 00 00 00 00 00"});

    fakeNow += 1;
    key(second, KBD_FLAGS_DOWN, 0x1E);
    EXPECT_EQ(reports(keyboardTap), (Reports{"00 00 00 00 00 00 00 00", "00 00 04 00 00 00 00 00"}));
    EXPECT_EQ(reports(mouseTap), Reports{"00 00 00 00 00 00"});
    key(first, KBD_FLAGS_RELEASE, 0x2A);
    EXPECT_EQ(reports(keyboardTap), Reports{}) << "the first no longer controls";

    // A connection that leaves lets go of what it held and gives the control
    // up at once; the devices stay open for the others.
    tv_input_unregister_callbacks(&second.input);
    EXPECT_EQ(reports(keyboardTap), Reports{"00 00 00 00 00 00 00 00"});
    key(first, KBD_FLAGS_DOWN, 0x30);
    EXPECT_EQ(reports(keyboardTap), Reports{"00 00 05 00 00 00 00 00"});
    tv_input_register_callbacks(&second.input);

    // A take-over request hands the control to the next event at once, well
    // within the 5000 ms, and is used up by it.
    fakeNow += 10;
    tv_input_request_takeover();
    key(second, KBD_FLAGS_DOWN, 0x1E);
    EXPECT_EQ(reports(keyboardTap), (Reports{"00 00 00 00 00 00 00 00", "00 00 04 00 00 00 00 00"}));
    key(first, KBD_FLAGS_DOWN, 0x30);
    EXPECT_EQ(reports(keyboardTap), Reports{}) << "the request was used up by the second";
}

// A host that stops reading the mouse's reports (the mouse node a pipe
// nobody reads, full): a report waits for it at most
// TV_INPUT_WRITE_TIMEOUT_MS and is dropped with the failure line, the next
// ones are dropped at once and logged again only TV_INPUT_FAILURE_LOG_MS
// later, keys go on, and once the host reads again reports come through.
TEST_F(TalvernInput, AMouseGadgetThatStopsTakingReportsStallsNoInput)
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    ASSERT_EQ(unlink("/dev/hidg0"), 0);
    ASSERT_EQ(mkfifo("/dev/hidg0", 0600), 0);
    ASSERT_EQ(tv_input_reopen(), 0);
    int host = open("/dev/hidg0", O_RDONLY | O_NONBLOCK);
    int filler = open("/dev/hidg0", O_WRONLY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    while (write(filler, block.data(), 1) > 0) {
    }
    close(filler);

    // Each call bounded: a write that blocks is let go by emptying the pipe.
    auto timed = [&](const std::function<void()> &call) {
        const auto start = Clock::now();
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the call waited for the host";
            char buf[4096];
            while (read(host, buf, sizeof buf) > 0) {
            }
        }
        done.get();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    };
    testing::internal::CaptureStderr();
    const auto waited = timed([&] { pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 0, 0); });
    const auto more = timed([&] {
        for (int i = 0; i < 100; i++)
            pointer(first, PTR_FLAGS_MOVE, (UINT16)i, 0);
    });
    key(first, KBD_FLAGS_DOWN, 0x1E);
    key(first, KBD_FLAGS_RELEASE, 0x1E);
    fakeNow += TV_INPUT_FAILURE_LOG_MS - 1;
    pointer(first, PTR_FLAGS_MOVE, 0, 0);
    fakeNow += 1;
    pointer(first, PTR_FLAGS_MOVE, 0, 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, std::chrono::milliseconds(TV_INPUT_WRITE_TIMEOUT_MS) - 10ms);
    EXPECT_LT(waited, 2s);
    EXPECT_LT(more, 1s) << "100 reports dropped, each without a wait";
    EXPECT_EQ(said, "FAILURE: tv_input_mouse_event : write Failed\n"
                    "FAILURE: tv_input_mouse_event : write Failed\n");
    EXPECT_EQ(reports(keyboardTap), (Reports{"00 00 04 00 00 00 00 00", "00 00 00 00 00 00 00 00"}));

    // The host reads again: the report kept for it comes (the button held;
    // the 100 moves and the two back add up to none), then the next one
    // whole.
    std::string taken;
    const std::string kept("\x01\0\0\0\0\0", TV_MOUSE_REPORT_SIZE);
    EXPECT_TRUE(vosttest::waitFor(
        [&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(host, buf, sizeof buf)) > 0)
                taken.append(buf, (size_t)n);
            return taken.size() >= kept.size() && taken.compare(taken.size() - kept.size(), kept.size(), kept) == 0;
        },
        5));
    pointer(first, PTR_FLAGS_BUTTON1, 3, 0);
    unsigned char report[16];
    EXPECT_EQ(read(host, report, sizeof report), TV_MOUSE_REPORT_SIZE);
    EXPECT_EQ(hidg_hex(report, TV_MOUSE_REPORT_SIZE), "00 00 03 00 00 00");
    close(host);
}

// A host that pauses its polling, the node a pipe with room for one report:
// the press goes through, its release is not taken in time and is dropped
// from the input's path, yet once the host reads again the release reaches
// it with no further input, also when it was written for the last
// connection leaving (the devices then close once it is taken).
TEST_F(TalvernInput, AReleaseNotTakenReachesTheHostWhenItReadsAgain)
{
    struct Case {
        const char *what;
        bool mouse, leave;
    };
    const Case cases[] = {{"key released", false, false},
                          {"button released", true, false},
                          {"key held by the last connection to leave", false, true},
                          {"button held by the last connection to leave", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t size = c.mouse ? TV_MOUSE_REPORT_SIZE : TV_KEYBOARD_REPORT_SIZE;
        int host = stalledHost(c.mouse ? "/dev/hidg0" : "/dev/hidg1", size);
        ASSERT_EQ(tv_input_reopen(), 0);

        fakeNow += TV_INPUT_FAILURE_LOG_MS;  // each drop logged
        testing::internal::CaptureStderr();
        if (c.mouse)
            pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 0, 0);
        else
            key(first, KBD_FLAGS_DOWN, 0x1E);
        if (c.leave) {
            tv_input_unregister_callbacks(&second.input);
            tv_input_unregister_callbacks(&first.input);
        } else if (c.mouse) {
            pointer(first, PTR_FLAGS_BUTTON1, 0, 0);
        } else {
            key(first, KBD_FLAGS_RELEASE, 0x1E);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.mouse ? "FAILURE: tv_input_mouse_event : write Failed\n"
                          : "FAILURE: tv_input_keyboard_event : write Failed\n");

        std::string taken(4096, '\0');
        ASSERT_EQ(read(host, taken.data(), taken.size()), 4096);
        EXPECT_EQ(hidg_hex((const unsigned char *)taken.data() + 4096 - size, size),
                  c.mouse ? "01 00 00 00 00 00" : "00 00 04 00 00 00 00 00");
        struct pollfd readable = {host, POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 1000), 1) << "the release came within a second";
        unsigned char report[16];
        ASSERT_EQ(read(host, report, sizeof report), (ssize_t)size);
        EXPECT_EQ(hidg_hex(report, size), c.mouse ? "00 00 00 00 00 00" : "00 00 00 00 00 00 00 00");
        if (c.leave) {
            ASSERT_EQ(poll(&readable, 1, 1000), 1);
            EXPECT_EQ(read(host, report, sizeof report), 0) << "the devices closed once it was taken";
            tv_input_register_callbacks(&first.input);
            tv_input_register_callbacks(&second.input);
        }
        close(host);
    }
}

// How the thread that retries the reports not taken waits, when it waits in
// poll: "no limit", or its timeout; empty while it is not in poll.
std::string retryWait()
{
    DIR *tasks = opendir("/proc/self/task");
    std::string wait;
    for (struct dirent *task; tasks && (task = readdir(tasks));) {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        if (vosttest::trimmed(vosttest::readFile(dir + "/comm")) != "tv-hid-retry")
            continue;
        std::istringstream call(vosttest::readFile(dir + "/syscall"));
        long number = -1;
        std::string arg1, arg2, arg3;
        call >> number >> arg1 >> arg2 >> arg3;
        if (number == 7) { // poll(fds, count, timeout in ms)
            const int timeout = (int)std::stoull(arg3, nullptr, 16);
            wait = timeout < 0 ? "no limit" : std::to_string(timeout) + " ms";
        } else if (number == 271) { // ppoll(fds, count, timeout, mask)
            wait = std::stoull(arg3, nullptr, 16) == 0 ? "no limit" : "a timeout";
        }
    }
    if (tasks)
        closedir(tasks);
    return wait;
}

// A host that stops reading the keyboard after taking a press, and the last
// connection leaving with the key held; returns once the retrying thread
// waits to write the release. The host's end of the keyboard's pipe.
int releaseLeftForAStalledHost(TalvernInput &test)
{
    int host = TalvernInput::stalledHost("/dev/hidg1", TV_KEYBOARD_REPORT_SIZE);
    EXPECT_EQ(tv_input_reopen(), 0);
    test.key(test.first, KBD_FLAGS_DOWN, 0x1E);
    tv_input_unregister_callbacks(&test.second.input);
    tv_input_unregister_callbacks(&test.first.input);
    EXPECT_TRUE(vosttest::waitFor([] { return !retryWait().empty(); }, 5)) << "the retrying thread never waited";
    return host;
}

// A release that the last connection leaves with a host that has stopped
// reading (asleep, its USB suspended) waits for the host however long it
// sleeps: the retrying thread waits in poll with no time limit, the devices
// stay open, and the release reaches the host when it reads again.
TEST_F(TalvernInput, AReleaseLeftByTheLastConnectionWaitsForTheHostWithNoTimeLimit)
{
    int host = releaseLeftForAStalledHost(*this);
    EXPECT_EQ(retryWait(), "no limit");
    EXPECT_GE(tv_input_keyboard_fd(), 0) << "the devices stay open for the release";

    EXPECT_EQ(hostReads(host, 4096 - TV_KEYBOARD_REPORT_SIZE, 1).size(), 1u);
    EXPECT_EQ(hostReads(host, TV_KEYBOARD_REPORT_SIZE, 2),
              (Reports{"00 00 04 00 00 00 00 00", "00 00 00 00 00 00 00 00"}));
    EXPECT_TRUE(vosttest::waitFor([] { return tv_input_keyboard_fd() < 0; }, 5))
        << "the devices closed once the release was taken";
    tv_input_register_callbacks(&first.input);
    tv_input_register_callbacks(&second.input);
    close(host);
}

// A host that stops polling the mouse: the movement and wheel steps of the
// reports it does not take add up only between reports of the same
// buttons; a change of buttons comes after the movement before it and
// ahead of the movement after it, and every report is within the declared
// range (-127..127). What is kept is bounded: a run of one set of buttons
// holds at most what a 16-bit field holds, and beyond TV_MOUSE_KEPT_RUNS
// runs the newest takes the rest, so the host still ends on the client's
// buttons with the whole movement.
TEST_F(TalvernInput, MovementNotTakenAddsUpOnlyBetweenReportsOfTheSameButtons)
{
    auto to = [&](UINT16 x, UINT16 y) { pointer(first, PTR_FLAGS_MOVE, x, y); };
    struct Case {
        const char *what;
        UINT16 start;
        std::function<void()> events;
        size_t count;
        int x, wheel;
        Reports kept; // all of them, when given
    };
    const Case cases[] = {
        {"moves added up, on their line", 0, [&] { to(100, 0); to(200, 10); to(250, 20); }, 2, 250, 0,
         Reports(2, "00 00 7d 00 0a 00")},
        {"a move, a press, a move and the release", 300,
         [&] {
             to(100, 0);
             pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 100, 0);
             to(50, 0);
             pointer(first, PTR_FLAGS_BUTTON1, 50, 0);
         },
         5, -250, 0,
         {"00 00 9c ff 00 00", "00 00 9c ff 00 00", "01 00 00 00 00 00", "01 00 ce ff 00 00",
          "00 00 00 00 00 00"}},
        {"300 wheel steps down", 0,
         [&] {
             for (int i = 0; i < 300; i++)
                 pointer(first, 0x0388, 0, 0);
         },
         3, 0, -300, Reports(3, "00 9c 00 00 00 00")},
        {"the most a run holds, whole", 0, [&] { to(65535, 0); to(65535, 0); }, 259, 32767, 0, {}},
        {"a flood of moves beyond it, held to it", 0,
         [&] {
             for (int i = 0; i < 40000; i++) {
                 to(65535, 0);
                 to(0, 0);
             }
         },
         259, -32767, 0, {}},
        {"more changes of buttons than are kept, ending released", 0,
         [&] {
             for (UINT16 i = 1; i <= 40; i++) { // four runs each
                 to(2 * i - 1, 0);
                 pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 2 * i - 1, 0);
                 to(2 * i, 0);
                 pointer(first, PTR_FLAGS_BUTTON1, 2 * i, 0);
             }
         },
         TV_MOUSE_KEPT_RUNS, 80, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tv_input_reset();
        first.context.last_x = c.start;
        first.context.last_y = 0;
        int host = stalledHost("/dev/hidg0", TV_MOUSE_REPORT_SIZE);
        ASSERT_EQ(tv_input_reopen(), 0);
        to(c.start, 0);  // taken: the pipe is full
        c.events();
        EXPECT_EQ(hostReads(host, 4096 - TV_MOUSE_REPORT_SIZE, 1).size(), 1u);
        EXPECT_EQ(hostReads(host, TV_MOUSE_REPORT_SIZE, 1), Reports{"00 00 00 00 00 00"});
        const Reports kept = hostReads(host, TV_MOUSE_REPORT_SIZE, c.count);
        if (!c.kept.empty()) {
            EXPECT_EQ(kept, c.kept);
        }
        ASSERT_EQ(kept.size(), c.count);
        ClampingHost sums(0);
        sums.take(kept);
        EXPECT_EQ(sums.beyond, 0);
        EXPECT_EQ(sums.x, c.x);
        EXPECT_EQ(sums.wheel, c.wheel);
        EXPECT_EQ(kept.back().substr(0, 2), "00") << "the host ends with the buttons released";
        pointer(first, PTR_FLAGS_BUTTON3 | PTR_FLAGS_DOWN, (UINT16)first.context.last_x,
                (UINT16)first.context.last_y);
        EXPECT_EQ(hostReads(host, TV_MOUSE_REPORT_SIZE, 1), Reports{"04 00 00 00 00 00"}) << "nothing more was kept";
        close(host);
    }
}

// A host that suspends while the pointer moves, a button is pressed, the
// pointer moves on and the button is released, then resumes: it gets the
// movement before the press with no button, the press, the movement after
// it with the button and the release, each report within the declared
// range, with no further input.
TEST_F(TalvernInput, AHostThatResumesGetsTheMovementAroundAPressInOrder)
{
    pointer(first, PTR_FLAGS_MOVE, 300, 0);
    EXPECT_EQ(tapReports(mouseTap, 3), Reports(3, "00 00 64 00 00 00"));
    hidg->suspendHost();
    testing::internal::CaptureStderr();
    pointer(first, PTR_FLAGS_MOVE, 100, 0);
    pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 100, 0);
    pointer(first, PTR_FLAGS_MOVE, 50, 0);
    pointer(first, PTR_FLAGS_BUTTON1, 50, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FAILURE: tv_input_mouse_event : write Failed\n");
    hidg->resumeHost();
    EXPECT_EQ(tapReports(mouseTap, 5), (Reports{"00 00 9c ff 00 00", "00 00 9c ff 00 00", "01 00 00 00 00 00",
                                                "01 00 ce ff 00 00", "00 00 00 00 00 00"}));
    EXPECT_EQ(reports(mouseTap), Reports{}) << "nothing more";
}

// A report kept for a host that stopped polling is let go when the device
// goes away: the host disconnecting (the write failing with ESHUTDOWN), after
// which the devices close with the last connection and no report failing so
// is kept; or a re-enumeration, after which nothing kept before, movement
// included, reaches the host.
TEST_F(TalvernInput, AReportKeptIsLetGoWhenTheDeviceGoesAway)
{
    hidg->suspendHost();
    key(first, KBD_FLAGS_DOWN, 0x1E);
    tv_input_unregister_callbacks(&second.input);
    tv_input_unregister_callbacks(&first.input);
    EXPECT_GE(tv_input_keyboard_fd(), 0) << "kept open for the release";
    hidg->disconnectHost();
    EXPECT_TRUE(vosttest::waitFor([] { return tv_input_keyboard_fd() < 0; }, 5))
        << "the devices closed once the release failed with ESHUTDOWN";
    tv_input_register_callbacks(&first.input);
    tv_input_register_callbacks(&second.input);
    key(first, KBD_FLAGS_DOWN, 0x1E);
    key(first, KBD_FLAGS_RELEASE, 0x1E);
    tv_input_unregister_callbacks(&second.input);
    tv_input_unregister_callbacks(&first.input);
    EXPECT_LT(tv_input_keyboard_fd(), 0) << "nothing kept for a device gone: closed at once";
    tv_input_register_callbacks(&first.input);
    tv_input_register_callbacks(&second.input);

    int host = stalledHost("/dev/hidg0", TV_MOUSE_REPORT_SIZE);
    ASSERT_EQ(tv_input_reopen(), 0);
    pointer(first, PTR_FLAGS_MOVE, 0, 0);  // taken: the pipe is full
    pointer(first, PTR_FLAGS_MOVE, 5, 0);
    pointer(first, PTR_FLAGS_MOVE, 10, 0);
    ASSERT_EQ(tv_input_reopen(), 0);
    EXPECT_EQ(hostReads(host, 4096 - TV_MOUSE_REPORT_SIZE, 1).size(), 1u);
    EXPECT_EQ(hostReads(host, TV_MOUSE_REPORT_SIZE, 1), Reports{"00 00 00 00 00 00"});
    pointer(first, PTR_FLAGS_MOVE, 17, 0);
    EXPECT_EQ(hostReads(host, TV_MOUSE_REPORT_SIZE, 1), Reports{"00 00 07 00 00 00"});
    close(host);
}

// The devices a new connection opens take over a release still kept for a
// host that stopped reading: the retrying thread, waiting on the devices
// closed under it, is woken for the new ones.
TEST_F(TalvernInput, AReleaseKeptGoesToTheDevicesANewConnectionOpens)
{
    int stalled = releaseLeftForAStalledHost(*this);
    ASSERT_EQ(unlink("/dev/hidg1"), 0);
    ASSERT_EQ(mkfifo("/dev/hidg1", 0600), 0);
    int host = open("/dev/hidg1", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    tv_input_register_callbacks(&first.input);
    tv_input_register_callbacks(&second.input);
    EXPECT_EQ(hostReads(host, TV_KEYBOARD_REPORT_SIZE, 1), Reports{"00 00 00 00 00 00 00 00"});
    close(host);
    close(stalled);
}

// A report kept for the keyboard while the retrying thread waits for the
// mouse's host is written as soon as the keyboard's host reads: the thread
// is woken to wait for both.
TEST_F(TalvernInput, AReportKeptForOneDeviceIsNotHeldUpByTheOthersWait)
{
    int mouseHost = stalledHost("/dev/hidg0", TV_MOUSE_REPORT_SIZE);
    int keyboardHost = stalledHost("/dev/hidg1", TV_KEYBOARD_REPORT_SIZE);
    ASSERT_EQ(tv_input_reopen(), 0);
    pointer(first, PTR_FLAGS_BUTTON1 | PTR_FLAGS_DOWN, 0, 0);
    pointer(first, PTR_FLAGS_BUTTON1, 0, 0);
    EXPECT_TRUE(vosttest::waitFor([] { return !retryWait().empty(); }, 5)) << "the retrying thread never waited";
    key(first, KBD_FLAGS_DOWN, 0x1E);
    key(first, KBD_FLAGS_RELEASE, 0x1E);
    EXPECT_EQ(hostReads(keyboardHost, 4096 - TV_KEYBOARD_REPORT_SIZE, 1).size(), 1u);
    EXPECT_EQ(hostReads(keyboardHost, TV_KEYBOARD_REPORT_SIZE, 2),
              (Reports{"00 00 04 00 00 00 00 00", "00 00 00 00 00 00 00 00"}));
    close(keyboardHost);
    close(mouseHost);
}

} // namespace
