// Simulated units load their kernel modules into the module host: programs
// of the unit reach the ring at /dev/evring, and the session identifier,
// the statistics and the frame number at their usual paths.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelModulesInUnits, EachKindServesItsModulesFiles)
{
    sim::Lan lan("kmods");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd"}});
    lan.addUnit({"tx", "transmitter", 1, "", {"--no-sshd"}});

    // The receiver's ring, through the unit's own shell tools.
    sim::ExecResult r = lan.exec("rx", {"sh", "-c",
        "cat /sys/class/evring/Information/session_id; cat /proc/evring | head -n 1;"
        " printf 99 > /dev/evring; cat /proc/evring | head -n 1;"
        " echo 'gpio 1 1' > /run/platform/kernel/control && echo control"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "12345678\nirqs=0 overflows=0 masked_int_recv=0\n"
                     "irqs=0 overflows=0 masked_int_recv=0\ncontrol\n");
    // The frame number (0 on a controller that never ran): every read gives
    // the whole value and the file never ends.
    r = lan.exec("rx", {"sh", "-c", "head -c 11 /run/platform/sys/kernel/debug/urbchan"});
    EXPECT_EQ(r.out, "0\n0\n0\n0\n0\n0");

    // The transmitter's ring: one opener at a time.
    r = lan.exec("tx", {"sh", "-c",
        "cat /sys/class/evring/Information/session_id; exec 3</dev/evring;"
        " (exec 4</dev/evring) 2>/dev/null || echo busy; cat /proc/evring | grep -c History"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "12345678\nbusy\n2\n");
}

} // namespace
