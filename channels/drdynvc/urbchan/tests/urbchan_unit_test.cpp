// The plug-in's device layer inside a simulated receiver, against the frame
// number that the unit's frame-number module publishes.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

namespace {

TEST(PluginInUnit, FrameNumberIsReadFromTheModuleOnEveryQueryOfOneDescriptor)
{
    sim::Lan lan("usbframe");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    // The controller never runs in a unit: its frame number stays 0.
    sim::ExecResult r = lan.exec("rx", {URBCHAN_FRAME_PROBE});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frame 0 status 0\nframe 0 status 0\ncounted 2\n");
}

} // namespace
