// startcause: prints and logs the cause of the last reset, then clears it.
#include "board_regs.h"

#include <cstdio>
#include <syslog.h>

namespace {

constexpr uintptr_t SystemControl = 0xF8000000;
constexpr size_t SystemControlSize = 0x10000;
constexpr uintptr_t RebootStatus = SystemControl + 0x258;
// Seven bits, 16 to 22, one for each entry of Causes.
constexpr uint32_t CauseBits = 0x007F0000;

// Two texts, because the first cause is spelled differently on the console and in the log.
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
    return board_with_window(SystemControl, SystemControlSize, [](const physmem_window &slcr) {
        uint32_t status = board_read32(slcr, RebootStatus);
        const Cause *cause = &NoCause;
        // The lowest set bit wins: with bits 21 and 22 both set, bit 21 is reported as PS_SRST_B
        // and POR is not mentioned.
        for (int bit = 0; bit < 7; ++bit)
            if (status & (1u << (16 + bit))) {
                cause = &Causes[bit];
                break;
            }
        std::printf("%s", cause->printed);
        syslog(LOG_ERR, "%s", cause->logged);
        // Cleared only after the cause has been reported. The register is read again and the bits
        // outside the mask are written back as they were.
        board_write32(slcr, RebootStatus, board_read32(slcr, RebootStatus) & ~CauseBits);
    });
}
