// The access library's registers and block transfers, against the host
// interface model whose FPGA memory is this test's /dev/mem image.
#include "fpga_util.h"
#include "hif_model.h"
#include "physmem_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using Command = HifModel::Command;

// `size` bytes that end right before an inaccessible page: one byte read or
// written past them faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : size_(size)
    {
        page_ = size_t(::sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one for the guard. With 4096-byte pages, size
        // 1 gives 4096 + 4096 = 8192.
        span_ = (size + page_ - 1) / page_ * page_ + page_;
        base_ = static_cast<uint8_t *>(::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base_ + span_ - page_, page_, PROT_NONE);
    }
    ~GuardedBuffer() { ::munmap(base_, span_); }
    // Places the data against the guard page: for size 1 and 4096-byte pages this is base_ + 4095.
    // The pointer is therefore generally not aligned.
    uint8_t *data() { return base_ + span_ - page_ - size_; }

private:
    size_t size_, page_, span_;
    uint8_t *base_;
};

class FpgaUtil : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fpga_init_reg(), 0);
        ASSERT_EQ(fpga_init_fifo(), 0);
    }
    // Runs before mem is destroyed, so the library's mappings are gone before the image is.
    void TearDown() override { fpga_deinit(); }

    vosttest::PhysMemImage mem;
};

TEST_F(FpgaUtil, RegistersAreOneAccessOfTheirWidthZeroExtended)
{
    mem.write32(0x40001000, 0xFFFFFFFF);
    EXPECT_EQ(R32reg(0x1000), 0xFFFFFFFFu);
    EXPECT_EQ(int(R16reg(0x1000)), 65535);
    EXPECT_EQ(int(R8reg(0x1000)), 255);
    // Only the low 8 and 16 bits of the values land: bytes FF 34 78 56 in memory read back as
    // 0x567834FF on a little-endian host.
    W8reg(0x1001, 0x1234);
    W16reg(0x1002, 0xABCD5678);
    EXPECT_EQ(mem.read32(0x40001000), 0x567834FFu);
    // 0xFFFC is the last 32-bit register of the 0x10000-byte window.
    W32reg(0xFFFC, 0x01020304);
    EXPECT_EQ(mem.read32(0x4000FFFC), 0x01020304u);
}

TEST_F(FpgaUtil, SecondInitMapsNothingNew)
{
    volatile uint8_t *reg = fpga_mmap_reg;
    volatile uint32_t *fifo = fpga_mmap_fifo;
    EXPECT_EQ(fpga_init_reg(), 0);
    EXPECT_EQ(fpga_init_fifo(), 0);
    EXPECT_EQ(fpga_mmap_reg, reg);
    EXPECT_EQ(fpga_mmap_fifo, fifo);
    // TearDown calls fpga_deinit again after this, which relies on it accepting pointers that are
    // already null.
    fpga_deinit();
    EXPECT_EQ(fpga_mmap_reg, nullptr);
    EXPECT_EQ(fpga_mmap_fifo, nullptr);
}

TEST_F(FpgaUtil, CountZeroOnlyWaitsForEmptyFifos)
{
    HifModel hif;
    uint8_t byte = 0;
    fpga_memory_write(0x100, &byte, 0);
    fpga_memory_read(&byte, 0x100, 0);
    EXPECT_TRUE(hif.commands.empty());
    // Each of the two calls makes its opening waits and no more: one address-level read and one
    // write-level read apiece.
    EXPECT_EQ(hif.alevelReads, 2);
    EXPECT_EQ(hif.wlevelReads, 2);
    EXPECT_EQ(hif.pushedWords, 0u);
}

TEST_F(FpgaUtil, CountOneMovesSixteenBytesButTouchesOnlyTheCallersByte)
{
    HifModel hif;
    // A nonzero word in the last quarter of the entry shows that the padding really is written,
    // not just left out.
    mem.write32(HifModel::kMemoryBase + 0x200 + 12, 0x77777777);
    // One byte before the guard page: an entry copied whole from the buffer would fault.
    GuardedBuffer out(1);
    out.data()[0] = 0xA7;
    fpga_memory_write(0x200, out.data(), 1);
    ASSERT_EQ(hif.commands.size(), 1u);
    EXPECT_EQ(hif.commands[0], (Command{0x10, 0, 0x200, 16}));
    EXPECT_EQ(hif.pushedWords, 4u);
    EXPECT_EQ(mem.read32(HifModel::kMemoryBase + 0x200), 0xA7u);
    EXPECT_EQ(mem.read32(HifModel::kMemoryBase + 0x200 + 12), 0u) << "the entry's tail is zeros";

    mem.write32(HifModel::kMemoryBase + 0x300, 0x44332211);
    // With room for 3 bytes, storing even the fourth byte of the popped entry would fault.
    GuardedBuffer in(3);
    fpga_memory_read(in.data(), 0x300, 3);
    EXPECT_EQ(hif.commands.back(), (Command{0x20, 0, 0x300, 16}));
    EXPECT_EQ(in.data()[0], 0x11);
    EXPECT_EQ(in.data()[2], 0x33);
}

TEST_F(FpgaUtil, LongTransfersSplitIntoBurstsOfAtMost0x8000)
{
    HifModel hif;
    std::vector<uint8_t> data(0x8001);
    // The pattern wraps every 256 bytes, so the byte at offset 0x8000, the only one in the second
    // burst, is 1 and not 0.
    std::iota(data.begin(), data.end(), uint8_t(1));
    // 0x8001 rounds up to 0x8010, which splits into 0x8000 bytes at 0x1000 and 16 bytes at 0x9000.
    fpga_memory_write(0x1000, data.data(), 0x8001);
    ASSERT_EQ(hif.commands.size(), 2u);
    EXPECT_EQ(hif.commands[0], (Command{0x10, 0, 0x1000, 0x8000}));
    EXPECT_EQ(hif.commands[1], (Command{0x10, 0, 0x9000, 16}));

    std::vector<uint8_t> back(0x8001);
    fpga_memory_read(back.data(), 0x1000, 0x8001);
    EXPECT_EQ(back, data);
    EXPECT_EQ(hif.commands[2], (Command{0x20, 0, 0x1000, 0x8000}));
    EXPECT_EQ(hif.commands[3], (Command{0x20, 0, 0x9000, 16}));
}

TEST_F(FpgaUtil, ReadOf1040BytesIsOneBurstOfTwoChunks)
{
    HifModel hif;
    for (uint32_t i = 0; i < 1040; i += 4)
        mem.write32(HifModel::kMemoryBase + 0x4000 + i, i);
    std::vector<uint8_t> in(1040);
    fpga_memory_read(in.data(), 0x4000, 1040);
    // The model closes a group of pops at the next read-level access, and none follows the last
    // chunk, so the test closes it by hand.
    hif.flushChunk();
    ASSERT_EQ(hif.commands.size(), 1u);
    EXPECT_EQ(hif.commands[0].count, 1040u);
    // The groups count words: 1024 bytes are 256 pops, and the remaining 16 bytes are 4.
    EXPECT_EQ(hif.readChunks, (std::vector<uint32_t>{256, 4}));
    uint32_t last;
    std::memcpy(&last, &in[1036], 4);
    EXPECT_EQ(last, 1036u);
}

TEST_F(FpgaUtil, WriteWaitsUpTo500RetriesForRoomInTheFifo)
{
    HifModel hif;
    hif.noRoomReads = 500;  // the burst's first read and 499 retries; the 500th retry finds room
    const uint8_t data[16] = {9, 8, 7};
    fpga_memory_write(0x40, data, 16);
    // One read before the burst, 501 inside it (500 without room, then one with room), and one in
    // the wait after it.
    EXPECT_EQ(hif.wlevelReads, 1 + 501 + 1);
    EXPECT_EQ(mem.read8(HifModel::kMemoryBase + 0x42), 7);
}

TEST_F(FpgaUtil, MemsetFillsWholeEntriesOneWriteEach)
{
    HifModel hif;
    mem.write32(HifModel::kMemoryBase + 0x530, 0x99999999);
    // 40 rounds up to 48, giving writes at 0x500, 0x510 and 0x520. The word at 0x52C lies past the
    // requested length but is filled, while 0x530 keeps its value.
    fpga_memset(0x500, 0xC3, 40);
    ASSERT_EQ(hif.commands.size(), 3u);
    EXPECT_EQ(hif.commands[2], (Command{0x10, 0, 0x520, 16}));
    EXPECT_EQ(mem.read32(HifModel::kMemoryBase + 0x500), 0xC3C3C3C3u);
    EXPECT_EQ(mem.read32(HifModel::kMemoryBase + 0x52C), 0xC3C3C3C3u);
    EXPECT_EQ(mem.read32(HifModel::kMemoryBase + 0x530), 0x99999999u);
}

// The library ends the process on these; its message is on standard output.
void onStderr() { ::dup2(2, 1); }

// Each model is created inside the death-test statement, so its settings exist only in the child
// process. The cases follow a transfer's stages: address level, write level, room during a write,
// data during a read.
TEST_F(FpgaUtil, FifosThatNeverGetReadyEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t buffer[32] = {};
    EXPECT_EXIT(
        {
            onStderr();
            HifModel hif;
            hif.stuckAlevel = 0x3F;
            fpga_memory_write(0, buffer, 16);
        },
        testing::ExitedWithCode(1), "^\\(ALEVEL\\)fifo not empty before start of operation, expected 0x40 and got 0x3f\n$");
    // The address level reads as empty here, so the transfer gets as far as the write-level wait.
    // The 501 trials are the first read and 500 polls.
    EXPECT_EXIT(
        {
            onStderr();
            HifModel hif;
            hif.stuckWlevel = 0x20;
            fpga_memory_read(buffer, 0, 16);
        },
        testing::ExitedWithCode(1),
        "^\\(WLEVEL\\)fifo not empty before start of operation, expected 0x40 and got 0x20 after 501 trials\n$");
    // One more refusal than the 500 that WriteWaitsUpTo500RetriesForRoomInTheFifo survives, which
    // pins the limit from both sides.
    EXPECT_EXIT(
        {
            onStderr();
            HifModel hif;
            hif.noRoomReads = 501;  // the burst's first read and all 500 retries
            fpga_memory_write(0, buffer, 32);
        },
        testing::ExitedWithCode(1), "^memory_write timeout\n$");
    EXPECT_EXIT(
        {
            onStderr();
            HifModel hif;
            hif.readNeverFills = true;
            fpga_memory_read(buffer, 0, 32);
        },
        testing::ExitedWithCode(1), "^memory_read timeout\n$");
}

} // namespace
