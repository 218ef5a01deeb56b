// discovery-console: drives the discovery manager by single keys read from
// standard input, for testing discovery by hand on a management unit.
#include "discovery_console_menu.h"

#include <cstdio>

int main()
{
    discovery_mgr::DiscoveryManager *manager = discovery_mgr::discovery_manager_new();
    if (manager == nullptr) {
        std::fprintf(stderr, "discovery-console: cannot create the discovery manager\n");
        return 1;
    }
    displayBanner();
    int key;
    while ((key = std::getchar()) != EOF) {
        const discovery_console_next next = discovery_console_handle_key(manager, key);
        if (next == DISCOVERY_CONSOLE_QUIT)
            break;
        if (next == DISCOVERY_CONSOLE_MENU)
            displayBanner();
    }
    // Stops and joins the manager's threads before anything they use is freed.
    discovery_mgr::discovery_manager_free(manager);
    return 0;
}
