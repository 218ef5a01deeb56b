// A simulated unit's /dev/mem is one memory for every program of the unit
// and for the host, and stays sparse.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(PhysMemInUnit, ProgramsAndTheHostShareTheUnitsMemory)
{
    sim::Lan lan("physmem");
    lan.addUnit({"tx", "transmitter", 2, "", {"--no-sshd"}});
    const std::string image = lan.root("tx") + "/dev/mem";

    // Host seeds, a program in the unit reads.
    const int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint32_t seeded = 0xCAFE0001;
    ASSERT_EQ(::pwrite(fd, &seeded, 4, 0x83C00200), 4);
    sim::ExecResult r = lan.exec("tx", {PHYSMEM_PROBE, "83C00200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cafe0001\n");

    // One program writes, another reads it, and so does the host.
    r = lan.exec("tx", {"sh", "-c", std::string(PHYSMEM_PROBE) + " F8006FFE 0BADF00D && " + PHYSMEM_PROBE + " F8006FFE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0badf00d\n");
    uint32_t word = 0;
    ASSERT_EQ(::pread(fd, &word, 4, 0xF8006FFE), 4);
    EXPECT_EQ(word, 0x0BADF00Du);

    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, int64_t(1) << 32);
    EXPECT_LT(st.st_blocks * 512, int64_t(1) << 20) << "sparse";
    ::close(fd);
}

} // namespace
