// The test image drawn on DirectFB's dummy system as pattern_display draws
// each frame, and dumped; the screenshot is left as pattern_display.png in
// this test's build folder.
#include "pattern_display.h"
#include "ppm_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

TEST(PatternDisplayPicture, TheImageFillsTheScreenFromItsCorner)
{
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char dir[] = "/tmp/pattern_display-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::setenv("DFBARGS", "system=dummy,quiet,no-cursor,mode=1280x1024,pixelformat=RGB32", 1);
    int argc = 1;
    char name[] = "pattern_display_picture_test";
    char *args[] = {name, nullptr};
    char **argv = args;
    // DFBARGS is read during this call, so the variable must be set before it. The dummy system
    // needs no display, and the fixed mode gives the 1280x1024 that the sample points below are
    // measured in.
    ASSERT_EQ(DirectFBInit(&argc, &argv), DFB_OK);
    IDirectFB *dfb = nullptr;
    ASSERT_EQ(DirectFBCreate(&dfb), DFB_OK);
    DFBSurfaceDescription desc;
    std::memset(&desc, 0, sizeof desc);
    desc.flags = DSDESC_CAPS;
    desc.caps = static_cast<DFBSurfaceCapabilities>(DSCAPS_PRIMARY | DSCAPS_FLIPPING);
    IDirectFBSurface *primary = nullptr;
    ASSERT_EQ(dfb->CreateSurface(dfb, &desc, &primary), DFB_OK);
    int width = 0, height = 0;
    primary->GetSize(primary, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 1024);

    IDirectFBSurface *image = pattern_display_load(dfb, RDM_CLIENT_DATA "/test.png");
    pattern_display_frame(primary, image, width, height);
    ASSERT_EQ(primary->Dump(primary, dir, "frame"), DFB_OK);
    const std::string ppm = dfbtest::unpackDump(dir, "frame");
    dfbtest::PpmImage shot;
    ASSERT_TRUE(shot.load(ppm));
    EXPECT_TRUE(dfbtest::toPng(ppm, SCREENSHOT_DIR "/pattern_display.png"));
    // The samples lie about 1280 / 7 = 183 pixels apart, so each falls near the middle of one
    // seventh of the width; the fourth, 640, is the exact centre. A picture drawn at an offset or
    // at the wrong scale puts other colours under these points.
    const struct {
        int x, y;
        dfbtest::Rgb colour;
    } bars[] = {{90, 300, {255, 255, 255}}, {270, 300, {255, 255, 0}}, {450, 300, {0, 255, 255}},
                {640, 300, {0, 255, 0}},    {820, 300, {255, 0, 255}},  {1000, 300, {255, 0, 0}},
                {1190, 300, {0, 0, 255}}};
    for (const auto &bar : bars)
        EXPECT_EQ(shot.at(bar.x, bar.y), bar.colour) << bar.x;
    // The ramp is checked near both ends with bounds instead of exact values, so rounding while
    // the image is scaled does not matter.
    EXPECT_LT(shot.at(20, 900).r, 40) << "the ramp starts dark";
    EXPECT_GT(shot.at(1260, 900).r, 215) << "and ends light";

    // The surfaces go before the interface that created them.
    image->Release(image);
    primary->Release(primary);
    dfb->Release(dfb);
    ::unlink(ppm.c_str());
    ::unlink((std::string(dir) + "/frame_0000.ppm.gz").c_str());
    ::unlink((std::string(dir) + "/frame_0000.pgm.gz").c_str());
    ::rmdir(dir);
}

} // namespace
