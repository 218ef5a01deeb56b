// The daemon's diagnostic prints: its banner, its record, and the messages it
// receives and sends when its debug level asks for them.
#include "discovery_appl.h"

#include <cstdio>

namespace discovery_appl {

namespace {

// Prints the daemon's state and messages as text on standard output. One path dumps a message, and
// only at debug level DISCOVERY_DEBUG_ON. Another dumps the unit's own record, and only once its
// state has left idle. The menu banner prints unconditionally. The code changes nothing in the
// record: it reads the debug level, the record and the multicast group through their getters, and
// formats into buffers local to each call.
constexpr const char *DASHES_34 = "----------------------------------";
constexpr const char *DASHES_35 = "-----------------------------------";

// Octets print without leading zeros, so 00:1a:0b starts as 0:1a:b. `last` follows the sixth octet
// directly and must bring the line feed.
void print_mac(const uint8_t *mac, const char *last)
{
    std::printf("MAC:              %x:%x:%x:%x:%x:%x%s", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], last);
}

// Pads the label to 20 columns: "DNS-1:" gets 14 spaces. A longer label is not cut, it pushes its
// value to the right.
void print_field(const char *label, const char *value)
{
    std::printf("%-20s%s\n", label, value);
}

void print_address_field(const char *label, uint32_t address)
{
    char text[DISCOVERY_ADDRESS_TEXT_SIZE];
    print_field(label, discovery_address_text(address, text));
}

} // namespace

// Adds nine spaces but does not pad the label, so callers pass labels of nine characters to land
// on column 18, like the other message fields.
void discovery_utils_printNetworkSetting(const char *label, uint32_t address)
{
    char text[DISCOVERY_ADDRESS_TEXT_SIZE];
    std::printf("%s         %s\n", label, discovery_address_text(address, text));
}

void print_data(const char *label, const uint8_t *data, std::size_t length)
{
    discovery_message_print_hex(label, data, length);
}

void discovery_utils_print_discoverydata(const DiscoveryData &record)
{
    if (discovery_ds_getDebug() != DISCOVERY_DEBUG_ON)
        return;
    std::printf("\n%s\n", DASHES_34);
    std::printf("MsgType:          %s.\n", discovery_message_type_name(record.msgType));
    std::printf("Version:          %d.\n", record.version);
    std::printf("MsgStatus:        %s.\n", discovery_message_status_name(record.msgStatus));
    discovery_utils_printNetworkSetting("MgrIP:   ", record.mgrIPAddress);
    std::printf("MAC:              ");
    for (uint8_t byte : record.mgrMAC)
        std::printf("%x:", byte);
    std::printf("\n");
    // These two requests show the manager's fields only; for any other type the device's fields
    // follow.
    if (record.msgType != Discover_Req && record.msgType != Audit_Req) {
        discovery_utils_printNetworkSetting("DeviceIP:", record.deviceIPAddress);
        print_mac(record.deviceMAC, ":\n");
        discovery_utils_printNetworkSetting("Netmask: ", record.netmask);
        discovery_utils_printNetworkSetting("Gateway: ", record.gateway);
        std::printf("State:            %s.\n", discovery_state_name(record.state));
    }
    // An exact match: any other version number, higher ones too, leaves this block out.
    if (record.version == DISCOVERY_VERSION_FACTS) {
        std::printf("Sw Version:       V%d.%d.%d_r%d\n", record.softwareVersion[0], record.softwareVersion[1],
                    record.softwareVersion[2], record.softwareVersion[3]);
        std::printf("Model:            %d-%d-%d\n", record.model[0], record.model[1], record.model[2]);
        discovery_utils_printNetworkSetting("DNS-1:   ", record.dns1);
        discovery_utils_printNetworkSetting("DNS-2:   ", record.dns2);
        // The precision bounds the read, since a serial number that fills the whole field has no
        // terminating zero.
        std::printf("Serial-No:        %.*s\n", static_cast<int>(DISCOVERY_SERIAL_SIZE), record.serialNo);
    }
    std::printf("%s\n", DASHES_34);
}

void discovery_ds_print_applianceData()
{
    // A copy, so all lines below come from one reading of the record.
    const ApplianceData own = discovery_ds_getApplianceData();
    if (own.state == DISCOVERY_STATE_IDLE)
        return;
    // Reused for each formatted field, so every value must be printed before the next one is
    // formatted.
    char text[64];
    std::printf("%s\n", DASHES_35);
    print_field("State:", discovery_state_name(own.state));
    print_address_field("MgrIPAddress:", own.mgrIPAddress);
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", own.mgrMAC[0], own.mgrMAC[1], own.mgrMAC[2], own.mgrMAC[3],
                  own.mgrMAC[4], own.mgrMAC[5]);
    print_field("Mgr MAC:", text);
    print_address_field("LocalIPAddress:", own.ipAddress);
    if (own.state == DISCOVERY_STATE_CONFIGURING) {
        std::snprintf(text, sizeof text, "%x", own.configIPAddress);
        print_field("Config IPAddress:", text);
    }
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", own.mac[0], own.mac[1], own.mac[2], own.mac[3], own.mac[4],
                  own.mac[5]);
    print_field("Local MAC:", text);
    print_address_field("Netmask:", own.netmask);
    print_address_field("Broadcast:", own.broadcast);
    print_address_field("Gateway:", own.gateway);
    std::snprintf(text, sizeof text, "V%d.%d.%d_r%d", own.softwareVersion[0], own.softwareVersion[1],
                  own.softwareVersion[2], own.softwareVersion[3]);
    print_field("Sw Version:", text);
    std::snprintf(text, sizeof text, "%d-%d-%d", own.model[0], own.model[1], own.model[2]);
    print_field("Model:", text);
    print_address_field("DNS-1:", own.dns1);
    print_address_field("DNS-2:", own.dns2);
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(DISCOVERY_SERIAL_SIZE), own.serialNo);
    print_field("Serial-No:", text);
    // A level of 4 or more shows the first name, which keeps the index within the four used here.
    print_field("Debug:", discoveryDebug[own.debug < 4 ? own.debug : 0]);
    std::printf("%s\n", DASHES_35);
}

void displayBanner()
{
    discovery_group_text group;
    // Fetched on each call, so the banner shows the group currently set.
    discovery_group_get(&ubMulticastGroup, group);
    std::printf("%s\n", DASHES_35);
    std::printf("  Appliance Discovery Menu System\n\n");
    std::printf("Group: %s    Port: %d\n", group, DISCOVERY_PORT);
    std::printf("\n%s\n", DASHES_35);
    std::printf("1 : Wait For Discovery\n");
    std::printf("2 : Set Local Multicast\n");
    std::printf("3 : Set Internetwork Multicast\n");
    std::printf("4 : Set AdHoc Multicast\n");
    std::printf("5 : Restore IP Configuration\n");
    std::printf("p : Print Datastores\n");
    std::printf("r : Reset\n");
    std::printf("q : Quit\n\n");
    std::printf("Enter Command: ");
    // The prompt has no line feed, so a line-buffered terminal could hold it back without this
    // flush.
    std::fflush(stdout);
}

} // namespace discovery_appl
