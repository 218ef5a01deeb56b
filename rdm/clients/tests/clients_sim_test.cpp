// The drawing clients as programs in simulated receivers, on DirectFB's
// dummy system, with their display sessions from the unit's daemon: the
// first generation's rdm_daemon for offline_banner, the second's for
// pattern_display.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

const char *const kDummy = "DFBARGS=system=dummy,quiet,no-cursor";

TEST(DisplayClientsInUnits, OfflineBannerShowsForSixSecondsThenEndsWith23)
{
    sim::Lan lan("banner");
    lan.addUnit({"rx", "receiver", 1, "",
                 {"--no-sshd", "--file", RDM_CLIENT_DATA "/network-offline.png=/opt/vostrane/network-offline.png",
                  "--file", DEJAVU_SANS "=/usr/lib/fonts/DejaVuSans.ttf"}});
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
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd", "--file", RDM_CLIENT_DATA "/test.png=/usr/local/test.png"}});
    const sim::ExecResult r = lan.exec("rx", {"sh", "-c",
        std::string("env ") + kDummy + " timeout 3 " + PATTERN_DISPLAY_PATH + "; echo status $?"});
    EXPECT_EQ(r.out, "status 124\n") << "still showing when stopped: " << r.err;
    EXPECT_EQ(r.err.rfind("RDM version number is ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Client starting on "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rdm init: 99 to evring"), std::string::npos) << r.err;
}

} // namespace
