// powerkey_watch: in DESKTOP power mode, a 3-second press of the power button
// shuts the unit down (once per press).
#include "board_run.h"
#include "board_regs.h"
#include "powermode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr uintptr_t GpioController = 0xE000A000;
constexpr size_t GpioSize = 4096;
constexpr uintptr_t Bank2Input = GpioController + 0x68;
constexpr uintptr_t Bank0Direction = GpioController + 0x204;
constexpr uintptr_t Bank0OutputEnable = GpioController + 0x208;
constexpr uintptr_t Bank0Output = GpioController + 0x40;
constexpr uint32_t ButtonReleased = 1u << 26;
constexpr int PressSeconds = 3;

void shutDown(const physmem_window &gpio)
{
    std::printf("\n\n3 Second power button press detected......\n");
    std::fflush(stdout);
    board_write32(gpio, Bank0Direction, 0x8000);
    board_write32(gpio, Bank0OutputEnable, 0x8000);
    board_run({"/etc/init.d/rcK"});
    board_write32(gpio, Bank0Output, 0);
}

} // namespace

int main()
{
    physmem_window gpio;
    int mapped = physmem_map(&gpio, GpioController, GpioSize);
    if (mapped == PHYSMEM_OPEN_FAILED) {
        std::fprintf(stderr, "Failed to open /dev/mem (%s)\n", std::strerror(errno));
        return -1;
    }
    if (mapped != PHYSMEM_OK) {
        std::fprintf(stderr, "Failed to map 0x%08x:0x%08x (%s)\n", static_cast<unsigned>(GpioController),
                     static_cast<unsigned>(GpioSize), std::strerror(errno));
        return -1;
    }
    int pressed = 0;
    for (;;) {
        // Without the controller's bus the mode cannot be known: the button
        // keeps working, as in DESKTOP mode.
        bool busOpened = false;
        const PowerMode mode = checkPowerMode(&busOpened);
        if (!busOpened || mode == PowerModeDesktop) {
            if (board_read32(gpio, Bank2Input) & ButtonReleased)
                pressed = 0;
            else if (++pressed == PressSeconds)
                shutDown(gpio);
        }
        sleep(1);
    }
}
