// A GUI resolution change on a simulated receiver's screen: vostgui, driven
// by xdotool, applies another mode, rewrites "/usr/local/directfbrc" and
// ends; started again as the unit's start script does (with the last
// session's exit code), it comes back on a screen of the new size with the
// user logged on and shows no exit message.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string file(sim::Lan &lan, const std::string &path)
{
    std::ifstream in(lan.root("rx") + path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void photograph(sim::Lan &lan, const std::string &name)
{
    std::filesystem::create_directories(SCREENSHOT_DIR);
    EXPECT_EQ(sim::simctl({"screenshot", lan.name() + "/rx", std::string(SCREENSHOT_DIR) + "/" + name}).status, 0);
}

TEST(GuiResolutionInUnit, TheFrontEndRestartsInTheNewModeWithTheUserAndNoExitMessage)
{
    sim::Lan lan("guires");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd", "--screen", "800x600"}});
    // A unit with a screen carries the GUI resolution of that screen.
    ASSERT_EQ(file(lan, "/usr/local/directfbrc"), "system=x11\nmode=800x600\n");

    // The window sits at 100,75 (once the entry has placed it: the start-up
    // log-on shows it at the form's size first): the Control tab, its
    // Resolution button, the GUI resolution list and its second entry (the
    // monitor's preferred size), Apply; Return closes the message box.
    const std::string script =
        std::string("export QT_FONT_DPI=72; ") + VOSTGUI +
        " & pid=$!; until xdotool search --onlyvisible --class vostgui getwindowgeometry --shell 2>/dev/null | "
        "tr '\\n' ' ' | grep -q 'X=100 Y=75 WIDTH=600 HEIGHT=450'; do sleep 0.2; done; sleep 1; "
        "xdotool mousemove 245 127 click 1; sleep 0.7; xdotool mousemove 595 283 click 1; sleep 0.7; "
        "xdotool mousemove 470 362 click 1; sleep 0.7; xdotool mousemove 465 344 click 1; sleep 0.7; "
        "touch /tmp/mode-chosen; sleep 1; "
        "xdotool mousemove 470 396 click 1; sleep 1; touch /tmp/box-shown; sleep 1; "
        "xdotool key Return; wait $pid";
    std::thread shot([&lan] {
        if (vosttest::waitFor([&lan] { return std::filesystem::exists(lan.root("rx") + "/tmp/box-shown"); }, 40))
            photograph(lan, "gui-resolution-box.png");
    });
    sim::ExecResult first = lan.exec("rx", {"sh", "-c", script}, 90);
    shot.join();
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(file(lan, "/usr/local/directfbrc"), "system=x11\nmode=1920x1080\n");
    EXPECT_TRUE(std::filesystem::exists(lan.root("rx") + "/tmp/noErrorCode.txt"));
    EXPECT_NE(file(lan, "/tmp/logAfterConnect.xml").find("User_Name=\"admin\""), std::string::npos);
    EXPECT_NE(file(lan, "/var/log/messages").find("User Message: GUI Resolution has changed"), std::string::npos);

    // Started again by the start script, with the last session's exit code,
    // in the new mode: the screen takes its size first.
    const std::string lines = file(lan, "/var/log/messages");
    lan.start("rx", "vostgui",
              {"/opt/vostrane/screen_mode.sh", "env", "QT_FONT_DPI=72", VOSTGUI, "session", "session", "session",
               "-f131"});
    ASSERT_TRUE(vosttest::waitFor(
        [&lan] {
            return lan.exec("rx", {"sh", "-c", "xdotool search --onlyvisible --class vostgui"}, 10).status == 0;
        },
        30));
    EXPECT_NE(lan.exec("rx", {"xrandr"}).out.find(" current 1920 x 1080,"), std::string::npos);
    EXPECT_TRUE(vosttest::waitFor(
        [&lan] { return !std::filesystem::exists(lan.root("rx") + "/tmp/noErrorCode.txt"); }, 30));
    // A message or a log-on box comes as the front end starts: watched for a
    // while, neither may appear. The user of the hand-over file is back.
    std::string after;
    EXPECT_FALSE(vosttest::waitFor(
        [&] {
            after = file(lan, "/var/log/messages").substr(lines.size());
            return after.find("User Message") != std::string::npos ||
                   after.find("LoginDialog Constructor") != std::string::npos;
        },
        10))
        << after;
    photograph(lan, "gui-resolution-after-restart.png");
    lan.stop("rx", "vostgui");
}

} // namespace
