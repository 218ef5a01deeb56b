// pattern_display without a registration stops before it touches the
// screen (here: the process is registered already, so a second
// registration is refused).
#include "pattern_display.h"
#include "session_world.h"

#include <gtest/gtest.h>

namespace {

TEST(PatternDisplaySession, AFailedRegistrationEndsTheProgram)
{
    rdmtest::SessionWorld world;
    rdm_handle *first = rdm_register();
    ASSERT_NE(first, nullptr);
    int argc = 1;
    char name[] = "pattern_display";
    char *args[] = {name, nullptr};
    char **argv = args;
    testing::internal::CaptureStderr();
    EXPECT_EQ(test_image(&argc, &argv), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rdm_register() FAILED\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Client starting"), std::string::npos) << err;
    rdm_unregister(first);
}

} // namespace
