// The simulated capture FPGA behind the capture calls: frames of the picture
// a test puts at /dev/tvcapture (a tmpfs /dev of the test's own).
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "isolation.h"
#include "talvern_capture.h"

#include <freerdp/codec/color.h>
#include <freerdp/codec/region.h>

namespace {

using namespace std::chrono_literals;

struct Picture {
    int width, height;
    std::vector<uint8_t> rgb;
    Picture(int w, int h) : width(w), height(h), rgb((size_t)w * h * 3)
    {
        for (size_t i = 0; i < rgb.size(); i++)
            rgb[i] = (uint8_t)(i * 13 + 1);
    }
    void set(int x, int y, uint8_t value, int bytes = 3)
    {
        for (int i = 0; i < bytes; i++)
            rgb[((size_t)y * width + x) * 3 + i] = value;
    }
    std::string ppm() const
    {
        return "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n" +
               std::string(rgb.begin(), rgb.end());
    }
};

struct TalvernCaptureSim : testing::Test {
    TV_RFX_CONTEXT *context = nullptr;

    void SetUp() override
    {
        vosttest::mountTmpfs("/dev");
        mkdir(TV_CAPTURE_NODE, 0755);
        context = tv_rfx_context_new();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { tv_rfx_context_free(context); }

    void show(const Picture &picture)
    {
        // Written aside and renamed, as the capture must never see half a file.
        vosttest::writeFile(TV_CAPTURE_NODE "/picture.new", picture.ppm());
        rename(TV_CAPTURE_NODE "/picture.new", TV_CAPTURE_NODE "/picture");
    }

    // The next two-digit code of the driver stream, or "" when none comes
    // within `timeoutMs` (which only a fault uses up).
    std::string code(int timeoutMs = 20000)
    {
        struct pollfd p = {context->capture.driver_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return "";
        char text[3] = {0};
        return read(context->capture.driver_fd, text, 2) == 2 ? std::string(text) : "";
    }

    // Waits until `holds` or 20 s have passed; whether it holds.
    static bool waitUntil(const std::function<bool()> &holds)
    {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!holds() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return holds();
    }

    // The code written by the next capture period to begin, "" when it wrote
    // none. The period is counted under the lock it captures under, so the
    // one counted next began after this call, and after what the test did
    // before it.
    std::string codeOfTheNextPeriod()
    {
        const int next = tv_capture_sim_periods(context) + 1;
        if (!waitUntil([&] { return tv_capture_sim_periods(context) >= next; })) {
            ADD_FAILURE() << "no capture period ended within 20 s";
            return "(no period)";
        }
        return code(0);
    }

    // (x, y) of every header of `frame` in [first, end).
    std::vector<std::pair<int, int>> headers(int frame, int first, int end)
    {
        wStream *s = Stream_New(nullptr, 64);
        int n = fpga_read_n_tile_headers(context, frame, s, first, end);
        std::vector<std::pair<int, int>> tiles;
        Stream_SetPosition(s, 0);
        for (int i = 0; i < n; i++) {
            UINT16 y, x;
            UINT32 buffer, place;
            Stream_Read_UINT16(s, y);
            Stream_Read_UINT16(s, x);
            Stream_Read_UINT32(s, buffer);
            Stream_Read_UINT32(s, place);
            EXPECT_EQ((int)buffer, frame);
            EXPECT_EQ((int)place, first + i);
            Stream_Seek(s, TV_TILE_HEADER_SIZE - 12);
            tiles.emplace_back(x, y);
        }
        Stream_Free(s, TRUE);
        return tiles;
    }
};

TEST_F(TalvernCaptureSim, CapturesThePictureAndListsOnlyTheTilesThatChanged)
{
    Picture picture(200, 130);  // 4 x 3 tiles, the last column and row partial
    show(picture);
    ASSERT_EQ(hif_initialise(context), 0);
    EXPECT_EQ(context->width, 200u);
    EXPECT_EQ(context->height, 130u);
    EXPECT_GE(context->capture.audio_fd, 0);
    EXPECT_EQ(fpga_detected_no_resolution(context), 0);
    EXPECT_EQ(codeOfTheNextPeriod(), "") << "nothing is captured before capture is enabled";

    fpga_enable_capture_and_encode(context);
    ASSERT_EQ(code(), "10");
    ASSERT_EQ(fpga_get_changed_tile_count(context, 0), 12);
    auto all = headers(0, 0, 12);
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all.front(), std::make_pair(0, 0));
    EXPECT_EQ(all.back(), std::make_pair(3, 2));
    EXPECT_EQ(headers(0, 5, 8), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(headers(0, 10, 40).size(), 2u) << "a range past the list stops at its end";
    fpga_clear_changed_tile_count(context, 0);
    EXPECT_EQ(fpga_get_changed_tile_count(context, 0), 0);
    fpga_signal_frame_processed(context, 0);
    EXPECT_EQ(codeOfTheNextPeriod(), "") << "an unchanged picture makes no frame";

    // Below the detection threshold a change goes unseen; above it, only
    // its tile is listed, in the next frame buffer.
    fpga_set_tile_change_detection_threshold(context, 5);
    EXPECT_EQ(tv_capture_sim_threshold(context), 5);
    picture.set(150, 70, 0, 1);
    show(picture);
    EXPECT_EQ(codeOfTheNextPeriod(), "");
    picture.set(140, 80, 0);
    picture.set(141, 80, 0);
    show(picture);
    ASSERT_EQ(code(), "11");
    EXPECT_EQ(headers(1, 0, fpga_get_changed_tile_count(context, 1)),
              (std::vector<std::pair<int, int>>{{2, 1}}));
}

TEST_F(TalvernCaptureSim, AllTilesModeSendsEveryTileAndBusyBuffersDropFrames)
{
    show(Picture(128, 64));
    ASSERT_EQ(hif_initialise(context), 0);
    fpga_set_all_tiles_mode(context);
    EXPECT_EQ(fpga_is_all_tiles_mode_set(context), 1);
    fpga_enable_capture_and_encode(context);
    // Nobody processes the frames: four buffers fill, then captures drop.
    for (const char *expected : {"10", "11", "12", "13"}) {
        ASSERT_EQ(code(), expected);
    }
    for (int frame = 0; frame < 4; frame++)
        EXPECT_EQ(fpga_get_changed_tile_count(context, frame), 2);
    // The first shows the picture; the others show it again, unchanged.
    EXPECT_EQ(fpga_frame_repeats_picture(context, 0), 0);
    for (int frame = 1; frame < 4; frame++)
        EXPECT_EQ(fpga_frame_repeats_picture(context, frame), 1) << "frame " << frame;
    ASSERT_TRUE(waitUntil([&] { return fpga_get_dropped_frame_count(context) > 0; }))
        << "waited for a capture to find its buffer taken";
    EXPECT_EQ(code(0), "") << "a dropped capture writes no code";
    fpga_clear_dropped_frame_count(context);
    // A change while the buffers are taken goes into the next frame of all
    // tiles, which is then no repeat.
    Picture changed(128, 64);
    changed.set(70, 10, 0);
    show(changed);
    fpga_clear_changed_tile_count(context, 0);
    fpga_signal_frame_processed(context, 0);
    ASSERT_EQ(code(), "10");
    EXPECT_EQ(fpga_get_changed_tile_count(context, 0), 2);
    EXPECT_EQ(fpga_frame_repeats_picture(context, 0), 0);
    fpga_unset_all_tiles_mode(context);
    EXPECT_EQ(fpga_is_all_tiles_mode_set(context), 0);
    fpga_clear_changed_tile_count(context, 1);
    fpga_signal_frame_processed(context, 1);
    EXPECT_EQ(codeOfTheNextPeriod(), "") << "without all-tiles mode an unchanged picture makes no frame";
}

TEST_F(TalvernCaptureSim, PictureOfAnotherSizeIsAResolutionChange)
{
    show(Picture(128, 128));
    ASSERT_EQ(hif_initialise(context), 0);
    fpga_enable_capture_and_encode(context);
    ASSERT_EQ(code(), "10");
    show(Picture(64, 64));
    EXPECT_EQ(code(), "20");
    EXPECT_EQ(codeOfTheNextPeriod(), "") << "the capture waits to be initialised again";
    ASSERT_EQ(hif_initialise(context), 0);
    EXPECT_EQ(context->width, 64u);
    EXPECT_EQ(context->height, 64u);
}

TEST_F(TalvernCaptureSim, StatesTheDirectorySets)
{
    EXPECT_EQ(rmdir(TV_CAPTURE_NODE), 0);
    EXPECT_EQ(hif_initialise(context), -1) << "no capture at all";
    EXPECT_EQ(context->capture.driver_fd, -1);
    EXPECT_EQ(fpga_detected_no_resolution(context), 1);

    mkdir(TV_CAPTURE_NODE, 0755);
    vosttest::writeFile(TV_CAPTURE_NODE "/no-input", "");
    ASSERT_EQ(hif_initialise(context), 0);
    EXPECT_EQ(fpga_detected_no_resolution(context), 1);
    EXPECT_EQ(context->width, 0u);
    EXPECT_EQ(fpga_check_for_failed_reset(context), 0);
    vosttest::writeFile(TV_CAPTURE_NODE "/failed-reset", "");
    EXPECT_NE(fpga_check_for_failed_reset(context), 0);

    unlink(TV_CAPTURE_NODE "/no-input");
    ASSERT_EQ(hif_initialise(context), 0);
    EXPECT_EQ(context->width, 1280u) << "without a picture: the moving test picture";
    EXPECT_EQ(context->height, 1024u);
    fpga_enable_capture_and_encode(context);
    EXPECT_EQ(code(), "10");
    fpga_signal_frame_processed(context, 0);
    EXPECT_EQ(code(), "11") << "the test picture moves";
}

// The bench tells the capture's CPU time from the server's by this name.
bool captureThreadRuns()
{
    DIR *tasks = opendir("/proc/self/task");
    bool found = false;
    while (struct dirent *task = tasks ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        found = found || (std::getline(comm, name) && name == TV_CAPTURE_SIM_THREAD);
    }
    if (tasks)
        closedir(tasks);
    return found;
}

TEST_F(TalvernCaptureSim, TheMovingPictureSendsOnlyTheTilesItsSquareCrossedAsCaptured)
{
    ASSERT_EQ(hif_initialise(context), 0);  // 1280x1024: the square spans rows 448-575
    EXPECT_TRUE(captureThreadRuns());
    tv_rfx_context_reset(context);
    rfx_context_set_pixel_format(context->rfx, PIXEL_FORMAT_RGB24);  // the capture's pixels, as the server says
    fpga_enable_capture_and_encode(context);
    ASSERT_EQ(code(), "10");
    fpga_clear_changed_tile_count(context, 0);
    fpga_signal_frame_processed(context, 0);

    // The square moved from x 16-143 to 32-159: the columns it left and
    // entered change, in both of its tile rows, and nothing else.
    ASSERT_EQ(code(), "11");
    int count = fpga_get_changed_tile_count(context, 1);
    wStream *headers = Stream_New(nullptr, 64);
    wStream *out = Stream_New(nullptr, 65536);
    wStream *work = Stream_New(nullptr, 64);
    ASSERT_EQ(fpga_read_n_tile_headers(context, 1, headers, 0, count), 4);
    Stream_SetPosition(headers, 0);
    std::vector<std::pair<int, int>> tiles;
    for (int i = 0; i < 4; i++) {
        UINT16 y, x;
        Stream_Read_UINT16(headers, y);
        Stream_Read_UINT16(headers, x);
        Stream_Seek(headers, TV_TILE_HEADER_SIZE - 4);
        tiles.emplace_back(x, y);
    }
    EXPECT_EQ(tiles, (std::vector<std::pair<int, int>>{{0, 7}, {2, 7}, {0, 8}, {2, 8}}));

    // The message carries those tiles as the frame captured them, even once
    // the capture has moved on.
    fpga_clear_changed_tile_count(context, 1);
    fpga_signal_frame_processed(context, 1);
    ASSERT_EQ(code(), "12");
    RFX_RECT desktop = {0, 0, 1280, 1024};
    ASSERT_EQ(rfx_compose_message_rdvh_from_list(context, out, &desktop, 1, 4, 1, headers, work), 0);
    RFX_CONTEXT *decoder = rfx_context_new(FALSE);
    ASSERT_NE(decoder, nullptr);
    std::vector<BYTE> screen((size_t)1280 * 1024 * 4, 0);
    REGION16 region;
    region16_init(&region);
    ASSERT_TRUE(rfx_process_message(decoder, Stream_Buffer(out), (UINT32)Stream_GetPosition(out), 0, 0,
                                    screen.data(), PIXEL_FORMAT_BGRX32, 1280 * 4, 1024, &region));
    const RECTANGLE_16 *extents = region16_extents(&region);
    EXPECT_EQ(extents->left, 0);
    EXPECT_EQ(extents->top, 448);
    EXPECT_EQ(extents->right, 192);
    EXPECT_EQ(extents->bottom, 576);
    auto red = [&](int x, int y) { return (int)screen[((size_t)y * 1280 + x) * 4 + 2]; };
    EXPECT_NEAR(red(20, 500), 255, 8) << "the white bar where the square was";
    EXPECT_NEAR(red(150, 500), 0xF0, 8) << "the square where it went";
    EXPECT_EQ(red(100, 500), 0) << "an unchanged tile is not sent";
    region16_uninit(&region);
    rfx_context_free(decoder);
    Stream_Free(headers, TRUE);
    Stream_Free(out, TRUE);
    Stream_Free(work, TRUE);
}

// A frame of noise at 1920x1080 (about 3.6 MB) is composed as several
// messages, each within the limit it was given (xfreerdp's largest update,
// less room for its header): the first brings the codec's header blocks,
// and a client's decoder that takes them in order paints the whole picture.
TEST_F(TalvernCaptureSim, AFrameLargerThanItsLimitIsComposedAsMessagesWithinIt)
{
    Picture noise(1920, 1080);
    unsigned seed = 1;
    for (uint8_t &byte : noise.rgb)
        byte = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
    show(noise);
    ASSERT_EQ(hif_initialise(context), 0);
    tv_rfx_context_reset(context);
    rfx_context_set_pixel_format(context->rfx, PIXEL_FORMAT_RGB24);
    fpga_set_all_tiles_mode(context);
    fpga_enable_capture_and_encode(context);
    ASSERT_EQ(code(), "10");
    const int count = fpga_get_changed_tile_count(context, 0);
    ASSERT_EQ(count, 30 * 17);
    wStream *headers = Stream_New(nullptr, 64);
    wStream *out = Stream_New(nullptr, 65536);
    wStream *work = Stream_New(nullptr, 64);
    ASSERT_EQ(fpga_read_n_tile_headers(context, 0, headers, 0, count), count);
    const size_t limit = 2146304 - 1024;
    context->message_limit = limit;
    RFX_RECT desktop = {0, 0, 1920, 1080};
    ASSERT_EQ(rfx_compose_message_rdvh_from_list(context, out, &desktop, 1, count, 0, headers, work), 0);
    EXPECT_GT(Stream_GetPosition(out), limit) << "noise this size takes more than one message";
    ASSERT_GE(context->messages, 2u);
    ASSERT_EQ(context->message_ends[context->messages - 1], Stream_GetPosition(out));

    RFX_CONTEXT *decoder = rfx_context_new(FALSE);
    ASSERT_NE(decoder, nullptr);
    std::vector<BYTE> screen((size_t)1920 * 1080 * 4, 0);
    REGION16 painted;
    region16_init(&painted);
    for (size_t m = 0, start = 0; m < context->messages; start = context->message_ends[m++]) {
        SCOPED_TRACE("message " + std::to_string(m));
        const BYTE *message = Stream_Buffer(out) + start;
        const size_t size = context->message_ends[m] - start;
        EXPECT_LE(size, limit);
        EXPECT_EQ(message[0] == 0xC0 && message[1] == 0xCC, m == 0) << "the header blocks, in the first only";
        REGION16 region;
        region16_init(&region);
        ASSERT_TRUE(rfx_process_message(decoder, message, (UINT32)size, 0, 0, screen.data(), PIXEL_FORMAT_BGRX32,
                                        1920 * 4, 1080, &region));
        UINT32 n = 0;
        const RECTANGLE_16 *rects = region16_rects(&region, &n);
        for (UINT32 i = 0; i < n; i++)
            region16_union_rect(&painted, &painted, &rects[i]);
        region16_uninit(&region);
    }
    const RECTANGLE_16 *extents = region16_extents(&painted);
    EXPECT_EQ(region16_n_rects(&painted), 1);
    EXPECT_EQ(extents->left, 0);
    EXPECT_EQ(extents->top, 0);
    EXPECT_EQ(extents->right, 1920);
    EXPECT_EQ(extents->bottom, 1080);
    region16_uninit(&painted);
    rfx_context_free(decoder);
    Stream_Free(headers, TRUE);
    Stream_Free(out, TRUE);
    Stream_Free(work, TRUE);
}

} // namespace
