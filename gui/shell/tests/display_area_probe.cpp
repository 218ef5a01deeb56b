// Prints what the display session area of the unit it runs in holds:
//   display_area_probe
// "width=800 height=600 bpp=32 ready=1 monitors=1 secondary=0".
#include "rdm.h"

#include <cstdio>

int main()
{
    rdm_handle *handle = rdm_register();
    if (!handle) {
        std::puts("no area");
        return 1;
    }
    const rdm_shared_area *area = handle->s;
    std::printf("width=%d height=%d bpp=%d ready=%u monitors=%u secondary=%u\n", area->pd.session.width,
                area->pd.session.height, area->pd.session.bpp, area->pd.ready, area->dispNumMonitors,
                area->dispUseSecondaryMode);
    rdm_unregister(handle);
    return 0;
}
