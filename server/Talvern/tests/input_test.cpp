// RDP input to HID reports, on the simulated gadget nodes: the reports of
// each key and pointer event, the control between connections and what
// passes with it.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <poll.h>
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
    void key(Connection &c, UINT16 flags, UINT16 code) { c.input.KeyboardEvent(&c.input, flags, code); }
    void pointer(Connection &c, UINT16 flags, UINT16 x, UINT16 y) { c.input.MouseEvent(&c.input, flags, x, y); }
};

using Reports = std::vector<std::string>;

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

TEST_F(TalvernInput, PointerEventsBecomeMouseReportsWithMovementsClamped)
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
    pointer(first, PTR_FLAGS_MOVE, 65535, 0);  // beyond the report's range
    EXPECT_EQ(reports(mouseTap), (Reports{"00 00 00 00 00 00", "01 00 00 00 00 00", "00 00 00 00 00 00",
                                          "00 00 0a 00 05 00", "02 00 00 00 00 00", "06 00 00 00 00 00",
                                          "06 ff 00 00 00 00", "06 01 00 00 00 00", "06 00 00 00 00 00",
                                          "06 00 02 00 00 00",
                                          "06 00 ff 7f fb ff"}));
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

    // The host reads again: the next report comes through whole.
    char buf[4096];
    while (read(host, buf, sizeof buf) > 0) {
    }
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
        const char *node = c.mouse ? "/dev/hidg0" : "/dev/hidg1";
        const size_t size = c.mouse ? TV_MOUSE_REPORT_SIZE : TV_KEYBOARD_REPORT_SIZE;
        ASSERT_EQ(unlink(node), 0);
        ASSERT_EQ(mkfifo(node, 0600), 0);
        ASSERT_EQ(tv_input_reopen(), 0);
        int host = open(node, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(host, 0);
        ASSERT_EQ(fcntl(host, F_SETPIPE_SZ, 4096), 4096);
        int filler = open(node, O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler, 0);
        const std::string block(4096 - size, 'x');
        ASSERT_EQ(write(filler, block.data(), block.size()), (ssize_t)block.size());
        close(filler);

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
        EXPECT_EQ(hidg_hex((const unsigned char *)taken.data() + block.size(), size),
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

} // namespace
