// Simulated units carry a flash environment that the module reads from
// inside the unit, through the unit's own partition table and device.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

namespace {

TEST(shell_env_sim, UnitsReadTheirModelFromTheFlashEnvironment)
{
    sim::Lan lan("shellenv");
    lan.addUnit({"rx", "receiver", 2, "", {"--model", "740-023", "--no-sshd"}});
    lan.addUnit({"tx", "transmitter", 1, "", {"--model", "740-005", "--no-sshd"}});

    sim::ExecResult rx = lan.exec("rx", {SHELL_ENV_PRINT, "model"});
    EXPECT_EQ(rx.status, 0) << rx.err;
    EXPECT_EQ(rx.out, "740-023\n");

    sim::ExecResult tx = lan.exec("tx", {SHELL_ENV_PRINT, "model"});
    EXPECT_EQ(tx.status, 0) << tx.err;
    EXPECT_EQ(tx.out, "740-005\n");

    sim::ExecResult missing = lan.exec("rx", {SHELL_ENV_PRINT, "nosuchvariable"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "env_get(nosuchvariable) -: NOT AVAILABLE.\n");
}

} // namespace
