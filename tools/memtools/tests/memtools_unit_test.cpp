// The production agents clear one capture buffer with txbuf_wipe in a
// simulated transmitter; vidin_hexview there shows it cleared and its
// neighbours as they were.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string kTools = TOOLS_DIR;

// Writes patterns into the unit's memory from outside, runs the tools inside the unit, and judges
// the result by the dump tool's output alone.
TEST(MemToolsInUnit, AgentsLineClearsOneBufferAndNothingElse)
{
    sim::Lan lan("memtools");
    lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    // The unit's /dev/mem is reached through its root directory, and physical addresses serve
    // directly as file offsets.
    const int fd = ::open((lan.root("tx") + "/dev/mem").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t buffer = 0x10000000 + 0x3240000;
    const uint8_t pattern[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Marks 16 bytes before the buffer, at its start, at its middle, at its end and just after it,
    // so an early stop or an overrun shows.
    for (off_t at : {buffer - 16, buffer, buffer + 0x1E0000, buffer + 0x3C0000 - 16, buffer + 0x3C0000})
        ASSERT_EQ(::pwrite(fd, pattern, sizeof pattern, at), 16);
    ::close(fd);

    sim::ExecResult r = lan.exec("tx", {kTools + "/txbuf_wipe", "0x3240000", "0", "0x3C0000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string row = "de ad be ef 01 02 03 04 05 06 07 08 09 0a 0b 0c ";
    const std::string zero = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
    // Each look is two rows. The first and last straddle a buffer edge, with the pattern kept
    // outside and zeros inside; the middle one starts at 0x3240000 + 0x1E0000 = 0x3420000.
    struct Look {
        const char *offset;
        std::string out;
    } looks[] = {
        {"0x323fff0", "\n0323fff0 " + row + "\n03240000 " + zero + "\n\n"},
        {"0x3420000", "\n03420000 " + zero + "\n03420010 " + zero + "\n\n"},
        {"0x35ffff0", "\n035ffff0 " + zero + "\n03600000 " + row + "\n\n"},
    };
    for (const Look &l : looks) {
        r = lan.exec("tx", {kTools + "/vidin_hexview", l.offset, "32"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, l.out);
    }
}

} // namespace
