// A simulated first-generation receiver: the decoder's interrupt, raised
// over the unit's memory image, reaches rdm_daemon through the ring module,
// and sessionarea_print shows what the daemon made of it.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr off_t kRegisters = 0x43C00000;

void poke(const std::string &memory, uint32_t offset, uint32_t value)
{
    const int fd = ::open(memory.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, sizeof value, kRegisters + offset), static_cast<ssize_t>(sizeof value));
    ::close(fd);
}

TEST(RdmDaemonInUnit, DecodedFramesAndEngineMessagesReachTheArea)
{
    sim::Lan lan("rdmd1");
    lan.addUnit({"rx", "receiver", 1, "", {"--no-sshd"}});
    const std::string memory = lan.root("rx") + "/dev/mem";
    poke(memory, 0x8000, 0x1000);   // head 0 decode enabled
    poke(memory, 0x8004, 0x1000);   // and pending
    poke(memory, 0x88B0, 1 << 5);   // frame number 1, as expected
    poke(memory, 0x82C0, 2);        // two frames decoded on head 0

    const std::string print = SESSIONAREA_PRINT_PATH;
    const std::string waitFor =
        "for i in $(seq 100); do " + print + " | grep -q \"$1\" && exit 0; sleep 0.05; done; exit 1";
    const sim::ExecResult r = lan.exec("rx", {"sh", "-c",
        "mkdir -p /run/platform/sys/class/gpio/gpio159 && : > /run/platform/sys/class/gpio/gpio159/value"
        " && echo 'irq 61' > /run/platform/kernel/control && printf 03 > /dev/evring"
        " && sh -c '" + waitFor + "' - 'decoded_frames_av:2(D)'"
        " && cat /run/platform/sys/class/gpio/gpio159/value && echo"
        " && printf 99 > /dev/evring && sh -c '" + waitFor + "' - 'decoded_frames_av:0(D)'"
        " && " + print});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, 2), "1\n") << "the first decoded frame lit the heartbeat";
    EXPECT_NE(r.out.find("pd:\t max_sessions:80\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SHARED dispNumMonitors:57005\n"), std::string::npos) << r.out;
}

} // namespace
