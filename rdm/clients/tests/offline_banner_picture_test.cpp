// The network-lost screen drawn on DirectFB's dummy system and dumped: the
// picture at (100, 100) and the white retry line 50 pixels below its height.
// The screenshot is left as offline_banner.png in this test's build folder.
#include "offline_banner_screen.h"
#include "ppm_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

TEST(OfflineBannerPicture, PictureAndRetryLineWhereTheyBelong)
{
    char dir[] = "/tmp/offline_banner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::setenv("DFBARGS", "system=dummy,quiet,no-cursor,mode=800x600,pixelformat=RGB32", 1);
    int argc = 1;
    char name[] = "offline_banner_picture_test";
    char *args[] = {name, nullptr};
    char **argv = args;
    ASSERT_EQ(DirectFBInit(&argc, &argv), DFB_OK);
    IDirectFB *dfb = nullptr;
    ASSERT_EQ(DirectFBCreate(&dfb), DFB_OK);

    offline_banner_screen screen;
    offline_banner_show(dfb, "3", RDM_CLIENT_DATA "/network-offline.png", DEJAVU_SANS, &screen);
    EXPECT_EQ(screen.width, 800);
    EXPECT_EQ(screen.height, 600);
    ASSERT_EQ(screen.window_surface->Dump(screen.window_surface, dir, "banner"), DFB_OK);
    const std::string ppm = dfbtest::unpackDump(dir, "banner");
    dfbtest::PpmImage shot;
    ASSERT_TRUE(shot.load(ppm));
    EXPECT_TRUE(dfbtest::toPng(ppm, SCREENSHOT_DIR "/offline_banner.png"));

    // The picture (240x160): its background and the plug's blue.
    EXPECT_EQ(shot.at(100 + 5, 100 + 5), (dfbtest::Rgb{0x20, 0x2a, 0x36}));
    EXPECT_EQ(shot.at(100 + 70, 100 + 80), (dfbtest::Rgb{0x3c, 0x8d, 0xd8}));
    // The line: white, within the 30-pixel band that ends 50 pixels below
    // the picture's height, starting at the picture's left edge.
    const int bottom = 100 + screen.image_height + 50;
    int whiteInBand = 0, whiteBelow = 0, firstX = 800, lastX = 0;
    for (int y = 100 + screen.image_height; y < 100 + screen.image_height + 100; y++) {
        for (int x = 100; x < 800; x++) {
            if (!(shot.at(x, y) == dfbtest::Rgb{255, 255, 255}))
                continue;
            if (y >= bottom - 32 && y < bottom + 2) { // the font's 30 pixels, rounded
                whiteInBand++;
                firstX = std::min(firstX, x);
                lastX = std::max(lastX, x);
            } else {
                whiteBelow++;
            }
        }
    }
    EXPECT_GT(whiteInBand, 500);
    EXPECT_EQ(whiteBelow, 0);
    EXPECT_LT(firstX, 100 + 8);
    EXPECT_GT(lastX, 100 + 450) << "the whole line, \"...Retry Attempt:3\"";

    offline_banner_release(&screen);
    dfb->Release(dfb);
    ::unlink(ppm.c_str());
    ::unlink((std::string(dir) + "/banner.pgm").c_str());
    ::unlink((std::string(dir) + "/banner_0000.ppm.gz").c_str());
    ::unlink((std::string(dir) + "/banner_0000.pgm.gz").c_str());
    ::rmdir(dir);
}

} // namespace
