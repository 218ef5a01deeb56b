// In a simulated transmitter the sample application's "2" reaches the
// session device: the ring module runs its allocation test.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MapBenchInUnit, EachLineAsksTheSessionDeviceForItsAllocationTest)
{
    sim::Lan lan("mapbench");
    lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    const sim::ExecResult r = lan.exec("tx", {"timeout", "2", MAPBENCH});
    EXPECT_EQ(r.status, 124) << "still running after its first line: " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Sample Application\nTotal Ram: ", 0), 0u) << r.out;
    const sim::ExecResult log = lan.exec("tx", {"cat", "/tmp/kernel.log"});
    EXPECT_NE(log.out.find("evring_write () total_allocated 2000000"), std::string::npos) << log.out;
}

} // namespace
