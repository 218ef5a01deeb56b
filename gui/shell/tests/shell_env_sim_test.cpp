// Simulated units carry a flash environment that the module reads from
// inside the unit, through the unit's own partition table and device, and a
// permanent partition that holds the journal of a cut write.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

namespace {

TEST(shell_env_sim, UnitsReadTheirModelAndTheDaemonsStartFinishesACutWrite)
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

    // A write cut after its erase: the block is in the journal on the unit's
    // permanent partition, the flash erased. The discovery daemon's start
    // puts it back.
    const std::string block = vosttest::readFile(lan.root("rx") + "/dev/mtd8");
    ASSERT_EQ(block.size(), 0x20000u);
    sim::ExecResult cut = lan.exec("rx", {"sh", "-c", "cp /dev/mtd8 /mnt/perm/nand-environment.journal && "
                                                      "head -c 131072 /dev/zero | tr '\\000' '\\377' > /dev/mtd8"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    ASSERT_EQ(vosttest::readFile(lan.root("rx") + "/dev/mtd8"), std::string(0x20000, '\xff'));
    lan.start("rx", "discoveryd", {APPLIANCE_DISCOVERYD});
    EXPECT_TRUE(vosttest::waitFor(
        [&] {
            return vosttest::readFile(lan.root("rx") + "/tmp/discoveryd.log")
                       .find("\nenv_read() - CRC of /dev/mtd8 is bad; restored the environment kept in "
                             "/mnt/perm/nand-environment.journal \n") != std::string::npos;
        },
        30))
        << vosttest::readFile(lan.root("rx") + "/tmp/discoveryd.log");
    lan.stop("rx", "discoveryd");
    EXPECT_TRUE(vosttest::readFile(lan.root("rx") + "/dev/mtd8") == block);
    EXPECT_EQ(lan.exec("rx", {"test", "-e", "/mnt/perm/nand-environment.journal"}).status, 1);
    EXPECT_EQ(lan.exec("rx", {SHELL_ENV_PRINT, "model"}).out, "740-023\n");
}

} // namespace
