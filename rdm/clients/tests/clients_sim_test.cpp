// The drawing clients as programs in simulated receivers, with their display
// sessions from the unit's daemon (the first generation's rdm_daemon for
// offline_banner, the second's for pattern_display): on DirectFB's dummy
// system, and on the screens of units as the demo makes them.
#include "isolation.h"
#include "ppm_image.h"
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

const char *const kDummy = "DFBARGS=system=dummy,quiet,no-cursor";

TEST(DisplayClientsInUnits, OfflineBannerShowsForSixSecondsThenEndsWith23)
{
    sim::Lan lan("banner");
    // The unit carries the picture and the font, as an appliance does.
    lan.addUnit({"rx", "receiver", 1, "", {"--no-sshd"}});
    const auto start = std::chrono::steady_clock::now();
    sim::ExecResult r = lan.exec("rx", {"env", kDummy, OFFLINE_BANNER_PATH, "3"});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_GE(seconds.count(), 6);
    EXPECT_EQ(r.out.rfind("BUILT: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nrdm_register(). context:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nrdm_session_request(). session_id:0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nrdm_find_session(). session:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rdm_session_request FAILED"), std::string::npos) << r.out;

    // Without the retry attempt it explains itself and fails.
    r = lan.exec("rx", {OFFLINE_BANNER_PATH});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: offline_banner <retry attempt> [DirectFB options]\n");
}

TEST(DisplayClientsInUnits, PatternDisplayTakesItsSessionAndKeepsShowing)
{
    sim::Lan lan("pattern");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    const sim::ExecResult r = lan.exec("rx", {"sh", "-c",
        std::string("env ") + kDummy + " timeout 3 " + PATTERN_DISPLAY_PATH + "; echo status $?"});
    EXPECT_EQ(r.out, "status 124\n") << "still showing when stopped: " << r.err;
    EXPECT_EQ(r.err.rfind("RDM version number is ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Client starting on "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rdm init: 99 to evring"), std::string::npos) << r.err;
}

// What the unit's screen shows, as an X screenshot of its root window.
dfbtest::PpmImage screenOf(sim::Lan &lan, const std::string &unit)
{
    dfbtest::PpmImage image;
    if (lan.exec(unit, {"import", "-window", "root", "-depth", "8", "ppm:/tmp/screen.ppm"}).status != 0 ||
        !image.load(lan.root(unit) + "/tmp/screen.ppm"))
        return {};
    return image;
}

bool near(dfbtest::Rgb pixel, dfbtest::Rgb want)
{
    return std::abs(pixel.r - want.r) < 40 && std::abs(pixel.g - want.g) < 40 && std::abs(pixel.b - want.b) < 40;
}

// On units made as the demo makes them (with a screen and no DirectFB
// options), both pictures are seen on the unit's screen.
TEST(DisplayClientsInUnits, BothPicturesShowOnTheUnitsScreen)
{
    sim::Lan lan("dfbscreen");
    lan.addUnit({"rx1", "receiver", 1, "", {"--no-sshd", "--screen"}});
    lan.addUnit({"rx2", "receiver", 2, "", {"--no-sshd", "--screen"}});
    // The pictures are looked for until the test's own deadline, well inside
    // its CTest limit: the programs' start in a loaded unit is no window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    const auto secondsLeft = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count());
    };
    lan.start("rx1", "banner", {OFFLINE_BANNER_PATH, "3"});
    lan.start("rx2", "pattern", {PATTERN_DISPLAY_PATH});
    struct Seen {
        const char *unit;
        int x, y;
        dfbtest::Rgb colour;
    } seen[] = {
        {"rx1", 170, 180, {0x3d, 0x8d, 0xdb}}, // the picture's blue plug, drawn at (100, 100)
        {"rx1", 700, 500, {0, 0, 0}},
        {"rx2", 90, 300, {255, 255, 255}},     // the test image's first two bars
        {"rx2", 270, 300, {255, 255, 0}},
    };
    for (const Seen &s : seen) {
        SCOPED_TRACE(std::string(s.unit) + " " + std::to_string(s.x) + "," + std::to_string(s.y));
        dfbtest::Rgb pixel{};
        EXPECT_TRUE(vosttest::waitFor([&] {
            const dfbtest::PpmImage image = screenOf(lan, s.unit);
            if (image.width <= s.x || image.height <= s.y)
                return false;
            pixel = image.at(s.x, s.y);
            return near(pixel, s.colour);
        }, secondsLeft())) << int(pixel.r) << " " << int(pixel.g) << " " << int(pixel.b) << "\n"
               << lan.exec(s.unit, {"cat", "/tmp/banner.log", "/tmp/pattern.log"}).out;
    }
    lan.stop("rx2", "pattern");
}

} // namespace
