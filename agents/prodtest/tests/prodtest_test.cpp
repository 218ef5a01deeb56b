// The production agents' shared commands on this host, in private
// namespaces: the factory programs they run by path.
#include "prodtest.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const std::string Factory = "/opt/vostrane/hw_scripts/factory";

// An identity command is a success only when its program ran.
TEST(ProductionCommands, AnIdentityProgramThatCannotStartIsNoSuccess)
{
    vosttest::mountTmpfs("/opt/vostrane");
    EXPECT_FALSE(prodtest::setMac("02:56:53:aa:bb:cc"));
    EXPECT_FALSE(prodtest::writeWorkOrder("W-123456"));

    vosttest::writeFile(Factory + "/bootvar_set.elf", "#!/bin/sh\necho \"$@\" > /opt/vostrane/ran\n");
    ASSERT_EQ(chmod((Factory + "/bootvar_set.elf").c_str(), 0755), 0);
    EXPECT_TRUE(prodtest::setMac("02:56:53:aa:bb:cc"));
    EXPECT_EQ(vosttest::readFile("/opt/vostrane/ran"), "ethaddr 02:56:53:aa:bb:cc\n");
    EXPECT_FALSE(prodtest::setMac("02:56:53:aa:bb")) << "a refused argument runs nothing";
}

} // namespace
