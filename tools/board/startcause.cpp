// startcause: prints and logs the cause of the last reset, then clears it.
#include "board_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {

constexpr uintptr_t SystemControl = 0xF8000000;
constexpr size_t SystemControlSize = 0x10000;
constexpr uintptr_t RebootStatus = SystemControl + 0x258;
constexpr uint32_t CauseBits = 0x007F0000;

struct Cause {
    const char *printed;
    const char *logged;
};

// Bits 16 to 22, lowest first.
constexpr Cause Causes[] = {
    {"Reset cause: SWDT \n", "Reset cause:SWDT\n"},   {"Reset cause: AWDT0\n", "Reset cause: AWDT0\n"},
    {"Reset cause: AWDT1\n", "Reset cause: AWDT1\n"}, {"Reset cause: SLC\n", "Reset cause: SLC\n"},
    {"Reset cause: DBG\n", "Reset cause: DBG\n"},     {"Reset cause: PS_SRST_B\n", "Reset cause: PS_SRST_B\n"},
    {"Reset cause: POR\n", "Reset cause: POR\n"},
};
constexpr Cause NoCause = {"No reset cause found...\n", "No reset cause found...\n"};

} // namespace

int main()
{
    physmem_window slcr;
    int mapped = physmem_map(&slcr, SystemControl, SystemControlSize);
    if (mapped == PHYSMEM_OPEN_FAILED) {
        std::fprintf(stderr, "Failed to open /dev/mem (%s)\n", std::strerror(errno));
        return -1;
    }
    if (mapped != PHYSMEM_OK) {
        std::fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", static_cast<unsigned>(SystemControl),
                     static_cast<unsigned>(SystemControlSize), std::strerror(errno));
        return -1;
    }
    uint32_t status = board_read32(slcr, RebootStatus);
    const Cause *cause = &NoCause;
    for (int bit = 0; bit < 7; ++bit)
        if (status & (1u << (16 + bit))) {
            cause = &Causes[bit];
            break;
        }
    std::printf("%s", cause->printed);
    syslog(LOG_ERR, "%s", cause->logged);
    board_write32(slcr, RebootStatus, board_read32(slcr, RebootStatus) & ~CauseBits);
    physmem_unmap(&slcr);
    return 0;
}
