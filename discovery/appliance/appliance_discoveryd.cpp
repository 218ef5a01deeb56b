// appliance-discoveryd: answers the management unit's discovery, address and
// audit requests on every encoder and decoder. Takes no arguments and runs
// until it is killed.
#include "discovery_appl.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr unsigned SOCKET_RETRY_SECONDS = 60;

} // namespace

int main()
{
    using namespace discovery_appl;
    // Lines reach a log file as they are printed, not when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    discovery_ds_init_applianceData();
    // Before any request: a Set_Req the last run left half done ends first.
    discovery_appl_settleSetRequest();
    discovery_appl_getApplianceInfo();
    discovery_ds_print_applianceData();

    discovery_group_set(&ubMulticastGroup, DISCOVERY_GROUP_INTERNETWORK);
    // Without the cipher every request would be dropped unread: a unit that
    // cannot answer says so and stops, so that whatever starts it sees why.
    if (discovery_appl_init_aes() != 1) {
        std::fprintf(stderr, "appliance-discoveryd: cannot set up the discovery cipher (AES-128-CBC)\n");
        return 1;
    }

    while (discovery_appl_initSocket() != 0)
        ::sleep(SOCKET_RETRY_SECONDS);
    displayBanner();

    for (;;)
        discovery_appl_recvLoop();
}
