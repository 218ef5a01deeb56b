/*
 * Turns single key presses into calls on the discovery manager and prints the menu that lists
 * them. The key handler keeps no state of its own: it acts on the manager passed in, which the
 * caller creates and frees, and its return value tells the caller whether to show the menu, read
 * on or quit. The multicast keys change the shared group, which the banner and the confirmation
 * messages then read back. The other requests go to fixed test appliances or to the manager as a
 * whole.
 */
#include "discovery_console_menu.h"

#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_group.h"
#include "discovery_manager_send.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>

using namespace discovery_mgr;

namespace {

// The console's three test appliances (locally administered unicast MACs).
constexpr uint8_t MAC_1[DISCOVERY_MAC_SIZE] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
constexpr uint8_t MAC_2[DISCOVERY_MAC_SIZE] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
constexpr uint8_t MAC_3[DISCOVERY_MAC_SIZE] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x03};
// Key 8 pairs each of these addresses with the MAC of the same number.
constexpr const char *MAC_1_ADDRESS = "10.10.10.32";
constexpr const char *MAC_2_ADDRESS = "10.10.10.34";
constexpr const char *MAC_3_ADDRESS = "10.10.10.31";
constexpr const char *CONFIGURE_ADDRESS = "10.10.10.31";
constexpr const char *CONFIGURE_NETMASK = "255.255.255.0";

// Display text only. The switch in discovery_console_handle_key decides what a key does, so a new
// key needs a change in both places.
const char *const MENU_LINES[] = {
    "1 : Start Discovery Manager", "2 : Send Discover Request",     "3 : Set Local Multicast",
    "4 : Set Internetwork Multicast", "5 : Set AdHoc Multicast",    "6 : Configure Devices",
    "7 : Reconfigure Devices",       "8 : Send Managed Request",    "9 : Stop Discovery Manager",
    "c : Clear Queue Events",        "d : Display Queue Info",      "p : Print Data Stores",
    "u : Set Upgrade State",         "e : Set End Upgrade State",   "r : Refresh",
    "q : Quit",
};

const char *const DASH_LINE = "-----------------------------------";

// Gives the address in network byte order. inet_addr reports a malformed string as INADDR_NONE,
// which is not checked here, so pass only well-formed constants.
uint32_t address(const char *dotted)
{
    return inet_addr(dotted);
}

// The format must hold exactly one %s, which receives the group. Call it after the group has been
// set, since it prints whatever is current at that moment.
void printGroupEnabled(const char *format)
{
    discovery_group_text group;
    discovery_group_get(&ubMulticastGroup, group);
    std::printf(format, group);
}

} // namespace

void displayBanner()
{
    // Read again on every call, so the menu shows a change made with keys 3 to 5.
    discovery_group_text group;
    discovery_group_get(&ubMulticastGroup, group);
    std::printf("%s\n  Discovery Manager Menu System\n\nGroup: %s    Port: %d\n\n\n%s\n", DASH_LINE, group,
                DISCOVERY_PORT, DASH_LINE);
    for (const char *line : MENU_LINES)
        std::printf("%s\n", line);
    std::printf("\nEnter Command: ");
    // The prompt ends without a newline, so a line-buffered stdout would hold it back while the
    // program waits for a key.
    std::fflush(stdout);
}

discovery_console_next discovery_console_handle_key(DiscoveryManager *manager, int key)
{
    switch (key) {
    // A terminal in line mode delivers the Enter after each key as a key of its own. Reading on
    // without the menu keeps it from being shown twice per command.
    case '\n':
        return DISCOVERY_CONSOLE_READ_ON;
    case '1':
        std::printf("Starting Discovery Manager\n");
        discovery_manager_run(manager);
        break;
    case '2':
        std::printf("Send Discover Request\n");
        discovery_manager_send_discover_event(manager);
        break;
    case '3':
        discovery_manager_setLocalMulticast();
        printGroupEnabled("Local Multicast Group %s enabled.\n");
        break;
    case '4':
        discovery_manager_setInternetworkMulticast();
        printGroupEnabled("Internetwork Multicast %s enabled\n");
        break;
    case '5':
        discovery_manager_setAdhocMulticast();
        printGroupEnabled("ADHOC Multicast %s enabled\n");
        break;
    case '6':
        std::printf("Send Configure Request\n");
        discovery_manager_send_configure_event(manager, address(CONFIGURE_ADDRESS), MAC_1,
                                               address(CONFIGURE_NETMASK), 0);
        break;
    case '7':
        std::printf("Send reconfigure Request\n");
        discovery_manager_send_reconfigure_event(manager);
        break;
    case '8':
        std::printf("Send Managed Request\n");
        // Sends one event per appliance, each carrying both its address and its MAC.
        discovery_manager_send_manage_event(manager, address(MAC_1_ADDRESS), MAC_1);
        discovery_manager_send_manage_event(manager, address(MAC_2_ADDRESS), MAC_2);
        discovery_manager_send_manage_event(manager, address(MAC_3_ADDRESS), MAC_3);
        break;
    case '9':
        std::printf("Stopping Discovery Manager\n");
        discovery_manager_send_stop_events(manager);
        break;
    case 'c':
        std::printf("Clearing Events\n");
        discovery_manager_clear_events(manager);
        break;
    case 'd':
        discovery_manager_display_queue_info(manager);
        break;
    case 'p':
        // Prints two separate stores: the discovery table, then the audit table.
        discovery_ds_printApplianceData();
        discovery_audit_ds_printApplianceData();
        break;
    case 'u':
        // Upgrade start goes to MAC_1 and MAC_3 and leaves MAC_2 alone; key 'e' completes it for
        // the same two.
        discovery_manager_send_upgrade_start_event(manager, MAC_1);
        discovery_manager_send_upgrade_start_event(manager, MAC_3);
        break;
    case 'e':
        discovery_manager_send_upgrade_complete_event(manager, MAC_1);
        discovery_manager_send_upgrade_complete_event(manager, MAC_3);
        break;
    case 'x':
        std::printf("UnManage MAC_1\n");
        discovery_manager_send_unmanage_event(manager, MAC_1);
        break;
    case 'y':
        std::printf("UnManage MAC_2\n");
        discovery_manager_send_unmanage_event(manager, MAC_2);
        break;
    case 'z':
        std::printf("UnManage MAC_3\n");
        discovery_manager_send_unmanage_event(manager, MAC_3);
        break;
    case 'r':
        displayBanner();
        break;
    case 'q':
        std::printf("Quit\n");
        // Only reports the wish to quit. The manager is left untouched for the caller to free.
        return DISCOVERY_CONSOLE_QUIT;
    default:
        // Keys that are not visible characters show as a dot: a space prints as 32 (0x20) ('.').
        // isgraph needs an unsigned char value or EOF, which is what getchar returns.
        std::printf("Unexpected input %d (0x%.2X) ('%c')\n", key, static_cast<unsigned>(key),
                    std::isgraph(key) ? key : '.');
        break;
    }
    return DISCOVERY_CONSOLE_MENU;
}
