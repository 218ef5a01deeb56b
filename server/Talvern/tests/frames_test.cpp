// The primary's frame sending and the capture monitor's handling of the
// driver's codes, on a fake peer whose updates are recorded and the
// simulated capture at /dev/tvcapture (a /dev of the test's own).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "isolation.h"
#include "tv_monitor.h"
#include "tv_peer.h"

namespace {

using namespace std::chrono_literals;

struct Sent {
    UINT16 codec;
    UINT32 length;
    bool headers; // starts with a sync block: the codec's header blocks
};
std::vector<Sent> sent;

std::vector<std::string> commands;
BOOL recordSurfaceCommand(rdpContext *, wStream *s)
{
    commands.emplace_back((const char *)Stream_Buffer(s), Stream_Length(s));
    return TRUE;
}

BOOL recordSurfaceBits(rdpContext *, const SURFACE_BITS_COMMAND *command)
{
    const BYTE *data = command->bmp.bitmapData;
    sent.push_back({command->bmp.codecID, command->bmp.bitmapDataLength,
                    data && command->bmp.bitmapDataLength >= 2 && data[0] == 0xC0 && data[1] == 0xCC});
    return TRUE;
}

// A client reporting ready (asking for an all-tiles frame) while the frame
// is on its way to the clients already there.
tv_peer_context *readyDuringSend;
BOOL readyWhileSending(rdpContext *context, const SURFACE_BITS_COMMAND *command)
{
    recordSurfaceBits(context, command);
    if (readyDuringSend) {
        fpga_set_all_tiles_mode(readyDuringSend->rfx_context);
        __atomic_add_fetch(&readyDuringSend->all_tiles_requests, 1, __ATOMIC_SEQ_CST);
        readyDuringSend = nullptr;
    }
    return TRUE;
}

std::vector<UINT32> markers;
BOOL recordFrameMarker(rdpContext *, const SURFACE_FRAME_MARKER *marker)
{
    markers.push_back(marker->frameAction);
    return TRUE;
}

std::vector<std::string> resizes;
BOOL recordDesktopResize(rdpContext *context)
{
    resizes.push_back(std::to_string(context->peer->settings->DesktopWidth) + "x" +
                      std::to_string(context->peer->settings->DesktopHeight));
    return TRUE;
}

UINT64 fakeMs;
UINT64 fakeClock()
{
    return fakeMs;
}

std::string bars(int width, int height)
{
    std::string data = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    for (int i = 0; i < width * height; i++)
        data += std::string(i % width < width / 2 ? "\xff\x00\x00" : "\x00\x00\xff", 3);
    return data;
}

struct TalvernFrames : testing::Test {
    freerdp_peer peer{};
    rdpUpdate update{};
    tv_peer_context context{};
    tv_settings *settings = nullptr;

    void SetUp() override
    {
        vosttest::mountTmpfs("/dev");
        vosttest::mountTmpfs("/tmp");
        vosttest::mountTmpfs("/usr/local");
        sent.clear();
        settings = tv_settings_new();
        context.settings = settings;
        context.event_queue = tv_event_queue_new();
        context.rfx_context = tv_rfx_context_new();
        context.s = Stream_New(nullptr, TV_OUTPUT_STREAM_SIZE);
        context.header_stream = Stream_New(nullptr, TV_HEADER_STREAM_SIZE);
        context.work_stream = Stream_New(nullptr, TV_WORK_STREAM_SIZE);
        context.activated = 1;
        context.activations = 1;
        context.client_ready = 1;
        context.expected_repeat_frame = -1;
        pthread_mutex_init(&context.resize_lock, nullptr);
        peer.context = &context._p;
        peer.settings = freerdp_settings_new(0);
        peer.settings->RemoteFxCodecId = 3;
        peer.update = &update;
        peer.activated = TRUE;
        update.SurfaceBits = recordSurfaceBits;
        update.SurfaceCommand = recordSurfaceCommand;
        commands.clear();
        tv_peer_stats_clock = fakeClock;
        fakeMs = 1000000;
    }
    void TearDown() override
    {
        tv_clear_event_queue(context.event_queue);
        tv_event_queue_free(context.event_queue);
        free(context.event_queue);
        tv_rfx_context_free(context.rfx_context);
        Stream_Free(context.s, TRUE);
        Stream_Free(context.header_stream, TRUE);
        Stream_Free(context.work_stream, TRUE);
        freerdp_settings_free(peer.settings);
        tv_settings_free(settings);
        pthread_mutex_destroy(&context.resize_lock);
    }

    // A capture of the picture (bars, or the PPM `picture` of that size),
    // every frame buffer filled with all its tiles.
    void capture(int width, int height, const std::string &picture = "")
    {
        mkdir(TV_CAPTURE_NODE, 0755);
        vosttest::writeFile(TV_CAPTURE_NODE "/picture", picture.empty() ? bars(width, height) : picture);
        ASSERT_EQ(hif_initialise(context.rfx_context), 0);
        tv_rfx_context_reset(context.rfx_context);
        fpga_set_all_tiles_mode(context.rfx_context);
        fpga_enable_capture_and_encode(context.rfx_context);
        int expected = ((width + 63) / 64) * ((height + 63) / 64);
        auto end = std::chrono::steady_clock::now() + 20s;
        while (fpga_get_changed_tile_count(context.rfx_context, 3) != expected && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(fpga_get_changed_tile_count(context.rfx_context, 3), expected);
    }

    // What handling every queued event printed.
    std::string handleAll()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        while (tv_event_queue_length(context.event_queue) > 0)
            tv_peer_check_fds(&peer);
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }

    std::string codes(const std::string &text)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tv_monitor_handle_codes(&context, text.data(), (int)text.size());
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }

    // The queued FPGA interrupts as "frame first count type" and other
    // events by type, popped.
    std::vector<std::string> queued()
    {
        std::vector<std::string> events;
        while (tv_event *event = tv_event_pop(context.event_queue)) {
            if (event->type == TV_EVENT_FPGA_IRQ) {
                auto *irq = (tv_event_fpga_irq *)event;
                events.push_back(std::to_string(irq->frame) + " " + std::to_string(irq->first_tile) + " " +
                                 std::to_string(irq->tile_count) + " " + tv_frame_type_name(irq->frame_type));
            } else {
                events.push_back("type " + std::to_string(event->type));
            }
            tv_event_free(event);
        }
        return events;
    }
};

using Lines = std::vector<std::string>;

TEST_F(TalvernFrames, DriverCodesBecomeFrameEventsWithPartialFramesCutThrough)
{
    capture(320, 256);  // 20 tiles a frame
    codes("1112");
    EXPECT_EQ(queued(), (Lines{"1 0 20 Full", "2 0 20 Full"}));

    // Frame 3 comes in parts: all but the last 10 tiles, then the rest.
    codes("33");
    codes("13");
    EXPECT_EQ(queued(), (Lines{"3 0 10 Partial_Start", "3 10 20 Partial_End"}));

    std::string out = codes("3515");
    EXPECT_NE(out.find("Received unexpected partial frame 5, expecting 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Received invalid frame number from the Kernel (5)"), std::string::npos) << out;
    EXPECT_EQ(queued(), Lines{});

    // A resolution change drops the rest of its read and no-ops queued frames.
    codes("10");
    out = codes("2011");
    EXPECT_EQ(queued(), (Lines{"type 12", "type 9"}));
    EXPECT_EQ(context.resize_pending, 1);
    context.resize_pending = 0;

    // Sync loss empties the queue.
    codes("11");
    codes("40");
    EXPECT_EQ(queued(), Lines{"type 10"});
    out = codes("97");
    EXPECT_NE(out.find("tv_encode:Got interrupt of type (9), which I cannot understand, second byte was 7"),
              std::string::npos);
}

TEST_F(TalvernFrames, ResolutionAndSyncChangesResizeTheClientButNeverToNothing)
{
    update.DesktopResize = recordDesktopResize;
    context._p.peer = &peer;
    resizes.clear();
    peer.settings->DesktopWidth = 640;
    peer.settings->DesktopHeight = 480;

    // No capture input: no resolution. The client keeps its desktop.
    tv_event_push(context.event_queue, tv_event_resolution_change_irq_new(0));
    handleAll();
    // Sync lost: the same, and the sound context starts streaming again.
    tv_event_push(context.event_queue, tv_event_vsync_change_irq_new(0));
    handleAll();
    EXPECT_EQ(context.sound_state, TV_SOUND_STATE_STREAMING);
    // Sync back: nothing more.
    tv_event_push(context.event_queue, tv_event_vsync_change_irq_new(1));
    handleAll();
    EXPECT_EQ(resizes, (Lines{"640x480", "640x480"}));

    // A captured picture: the client's desktop takes its size.
    capture(320, 256);
    tv_event_push(context.event_queue, tv_event_resolution_change_irq_new(0));
    handleAll();
    EXPECT_EQ(resizes, (Lines{"640x480", "640x480", "320x256"}));
}

TEST_F(TalvernFrames, AFrameOfExactlyTheHeldBackTilesCutsNothing)
{
    capture(320, 128);  // 10 tiles
    std::string out = codes("30");
    EXPECT_NE(out.find("Got negative tile change 0 or negative starting_tile (0) for frame 0, tcc=0"),
              std::string::npos)
        << out;
    EXPECT_EQ(queued(), Lines{});
}

TEST_F(TalvernFrames, FramesCarryTheClientsRemoteFxCodecAndAreSentOnceTheClientIsReadyOrAfterAHundred)
{
    capture(320, 256);
    codes("10");
    EXPECT_EQ(handleAll().find("Error"), std::string::npos);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].codec, 3) << "the number the client gave RemoteFX";
    EXPECT_GT(sent[0].length, 100u);

    // A frame number beyond the four buffers: an empty frame, and the
    // capture is not asked about it.
    sent.clear();
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 7, TV_FRAME_FULL));
    EXPECT_NE(handleAll().find("Got event for frame 4 but 7 tile changes were indicated"), std::string::npos);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].length, 0u);

    // A client that never says it is ready gets video after 100 frames.
    sent.clear();
    context.client_ready = 0;
    for (int i = 0; i < 100; i++)
        tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, TV_FRAME_FULL));
    std::string out = handleAll();
    EXPECT_EQ(sent.size(), 0u);
    EXPECT_EQ(out.find("Timed out"), std::string::npos);
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, TV_FRAME_FULL));
    EXPECT_NE(handleAll().find("[] [] [] Timed out Waiting for client ready [] [] []\n"), std::string::npos);
    EXPECT_EQ(sent.size(), 1u);
    // A later pause waits its own 100 frames.
    sent.clear();
    context.client_ready = 0;
    for (int i = 0; i < 100; i++)
        tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, TV_FRAME_FULL));
    EXPECT_EQ(handleAll().find("Timed out"), std::string::npos);
    EXPECT_EQ(sent.size(), 0u);
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, TV_FRAME_FULL));
    EXPECT_NE(handleAll().find("Timed out"), std::string::npos);
    EXPECT_EQ(sent.size(), 1u);

    // Full-frame mode: frame events are only freed.
    sent.clear();
    settings->frame_mode = 0;
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(0, 0, 20, TV_FRAME_FULL));
    handleAll();
    EXPECT_EQ(sent.size(), 0u);
}

// The all-tiles frame a client asked for is sent once, and the mode ends
// with it; a client that asks while that frame is being sent did not get it
// and gets the next one whole.
TEST_F(TalvernFrames, AnAllTilesRequestMadeWhileAFrameIsSentIsKept)
{
    capture(320, 256);
    codes("10");
    handleAll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fpga_is_all_tiles_mode_set(context.rfx_context), 0) << "served by the frame sent";

    update.SurfaceBits = readyWhileSending;
    fpga_set_all_tiles_mode(context.rfx_context);
    readyDuringSend = &context;
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(1, 0, 20, TV_FRAME_FULL));
    handleAll();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(fpga_is_all_tiles_mode_set(context.rfx_context), 1) << "the request made during the send was lost";

    tv_event_push(context.event_queue, tv_event_fpga_irq_new(2, 0, 20, TV_FRAME_FULL));
    handleAll();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(fpga_is_all_tiles_mode_set(context.rfx_context), 0);
}

// The codec's header blocks mark the whole picture a client waits for: a
// frame captured before all tiles were asked for lists only the tiles that
// changed, brings none and leaves the request standing; the next, of every
// tile, brings them and ends it.
TEST_F(TalvernFrames, OnlyAFrameOfEveryTileBringsTheHeaderBlocksAndEndsAnAllTilesRequest)
{
    capture(320, 256);
    codes("10");
    handleAll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].headers) << "the first frame, of all 20 tiles";

    fpga_set_all_tiles_mode(context.rfx_context);
    __atomic_add_fetch(&context.all_tiles_requests, 1, __ATOMIC_SEQ_CST);
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(1, 0, 5, TV_FRAME_FULL));
    handleAll();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].headers) << "5 changed tiles passed for a whole picture";
    EXPECT_EQ(fpga_is_all_tiles_mode_set(context.rfx_context), 1) << "the request was taken as served";

    tv_event_push(context.event_queue, tv_event_fpga_irq_new(2, 0, 20, TV_FRAME_FULL));
    handleAll();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[2].headers);
    EXPECT_EQ(fpga_is_all_tiles_mode_set(context.rfx_context), 0);
}

// A client that takes smaller updates than a frame: the server has the
// frame composed in several messages, each within what the client takes
// (as the peer layer knows it once the client activated), sent between a
// begin and an end marker, the first bringing the codec's header blocks.
TEST_F(TalvernFrames, AFrameLargerThanTheClientTakesIsSentInMessagesItTakes)
{
    const int width = 512, height = 384;
    std::string noise = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
    unsigned seed = 3;
    for (int i = 0; i < width * height * 3; i++)
        noise.push_back((char)((seed = seed * 1103515245u + 12345u) >> 16));
    capture(width, height, noise);
    codes("10");

    // The peer as the peer layer has it: a primary that activated with a
    // client taking updates of up to `takes` bytes.
    const UINT32 takes = 64 * 1024;
    peer.settings->MultifragMaxRequestSize = takes;
    update.SurfaceFrameMarker = recordFrameMarker;
    markers.clear();
    freerdp_listener listener{};
    freerdp_peer *registered = freerdp_peer_new(-1);
    ASSERT_NE(registered, nullptr);
    registered->context = peer.context;
    registered->settings = peer.settings;
    registered->update = peer.update;
    registered->activated = TRUE;
    ASSERT_EQ(peer_register(&listener, registered), TV_PEER_PRIMARY);
    EXPECT_TRUE(registered->Activate(registered));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    while (tv_event_queue_length(context.event_queue) > 0)
        tv_peer_check_fds(registered);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    registered->context = nullptr;
    registered->settings = nullptr;
    registered->update = nullptr;
    peer_free(registered);

    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    ASSERT_GT(sent.size(), 2u) << "a frame of noise in one message of " << (sent.empty() ? 0 : sent[0].length);
    size_t total = 0;
    for (size_t m = 0; m < sent.size(); m++) {
        EXPECT_LE(sent[m].length + TV_PEER_UPDATE_HEADER, takes) << "message " << m;
        EXPECT_EQ(sent[m].headers, m == 0) << "message " << m;
        total += sent[m].length;
    }
    EXPECT_GT(total, (size_t)3 * takes) << "noise compresses badly";
    EXPECT_EQ(markers, (std::vector<UINT32>{SURFACECMD_FRAMEACTION_BEGIN, SURFACECMD_FRAMEACTION_END}));
}

TEST_F(TalvernFrames, StatisticsGoToTheConsoleAndTheirFileEveryMinuteAndTheFileIsEmptiedAt120Lines)
{
    context.rfx_context->width = context.rfx_context->height = 64;
    auto frames = [&](int n, int type) {
        for (int i = 0; i < n; i++)
            tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, type));
        return handleAll();
    };
    // The counters start at zero, the report time too: the first message
    // reports at once.
    const std::string first = "rfxfps=0.02 fps=0.02 Bps=0.00 avgTPF=0.00 avgTSz=0.00 DF per sec= 0, bad=0\n";
    EXPECT_NE(frames(1, TV_FRAME_FULL).find(first), std::string::npos);
    EXPECT_EQ(vosttest::readFile(TV_FRAME_STATS_FILE), first);
    fakeMs += 30000;
    frames(119, TV_FRAME_PARTIAL);
    EXPECT_EQ(vosttest::readFile(TV_FRAME_STATS_FILE), first) << "within the minute";
    fakeMs += 30001;
    std::string out = frames(1, TV_FRAME_FULL);
    // 120 messages, one of them ending a frame, in the minute.
    const std::string line = "rfxfps=0.02 fps=2.00 Bps=0.00 avgTPF=0.00 avgTSz=0.00 DF per sec= 0, bad=0\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(vosttest::readFile(TV_FRAME_STATS_FILE), first + line);

    std::string full;
    for (int i = 0; i < 120; i++)
        full += "old\n";
    vosttest::writeFile(TV_FRAME_STATS_FILE, full);
    fakeMs += 60001;
    out = frames(1, TV_FRAME_FULL);
    EXPECT_NE(out.find("Line Count = 240 - Deleting /tmp/frame_stats \n"), std::string::npos) << out;
    EXPECT_EQ(vosttest::readFile(TV_FRAME_STATS_FILE),
              "rfxfps=0.02 fps=0.02 Bps=0.00 avgTPF=0.00 avgTSz=0.00 DF per sec= 0, bad=0\n");
}

TEST_F(TalvernFrames, ThePerFrameLogFollowsTheLogEntry)
{
    context.rfx_context->width = context.rfx_context->height = 64;
    free(settings->log_file);
    settings->log_file = strdup("/tmp/frames.log");
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, TV_FRAME_FULL));
    handleAll();
    EXPECT_EQ(access("/tmp/frames.log", F_OK), -1);

    mkdir(TV_LOG_SWITCH, 0755);
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, TV_FRAME_PARTIAL));
    EXPECT_NE(handleAll().find("Starting logging to /tmp/frames.log.............................."),
              std::string::npos);
    std::string log = vosttest::readFile("/tmp/frames.log");
    EXPECT_EQ(log.rfind("Frame_Number Encode_Done_Time Dropped_Frame_Count Tiles_Changing HIF_Read_Done_Time "
                        "TCP_Start_Time TCP_End_Time Size Frame_Type\n 4 ",
                        0),
              0u)
        << log;
    EXPECT_NE(log.find(" -1 "), std::string::npos) << "no dropped count for a partial frame: " << log;
    EXPECT_NE(log.find(" 0 Partial\n"), std::string::npos) << log;

    rmdir(TV_LOG_SWITCH);
    tv_event_push(context.event_queue, tv_event_fpga_irq_new(4, 0, 0, TV_FRAME_FULL));
    EXPECT_NE(handleAll().find("Stopping logging to /tmp/frames.log"), std::string::npos);
    EXPECT_EQ(vosttest::readFile("/tmp/frames.log"), log) << "no more lines";
}

TEST_F(TalvernFrames, ARecordingIsReplayedRecordByRecord)
{
    // The capture format: its header, then each record's time stamp and
    // lengths before its bytes (written here, so no recorder is involved).
    auto u32 = [](uint32_t v) { return std::string((const char *)&v, 4); };
    auto u16 = [](uint16_t v) { return std::string((const char *)&v, 2); };
    std::string file = u32(0xA1B2C3D4) + u16(2) + u16(4) + u32(0) + u32(0) + u32(0xFFFF) + u32(1);
    file += u32(100) + u32(900000) + u32(13) + u32(13) + "first command";
    file += u32(101) + u32(100000) + u32(6) + u32(6) + "second";
    vosttest::writeFile("/tmp/replay.pcap", file);
    settings->pcap_realtime = 1;
    tv_pcap_file = (char *)"/tmp/replay.pcap";
    tv_peer_dump_rfx(&peer, &context);
    tv_pcap_file = nullptr;
    EXPECT_EQ(commands, (std::vector<std::string>{"first command", "second"}));
    EXPECT_EQ(update.pcap_rfx, nullptr);
}

} // namespace
