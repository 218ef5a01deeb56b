// The discovery console's single-key menu: what each key does to the manager.
#pragma once

#include "discovery_manager.h"

// The menu with the current group, ending in the prompt (no newline).
void displayBanner();

enum discovery_console_next {
    DISCOVERY_CONSOLE_MENU,    // show the menu, then read the next key
    DISCOVERY_CONSOLE_READ_ON, // read the next key without the menu
    DISCOVERY_CONSOLE_QUIT,
};

// Acts on one key read from the user.
discovery_console_next discovery_console_handle_key(discovery_mgr::DiscoveryManager *manager, int key);
