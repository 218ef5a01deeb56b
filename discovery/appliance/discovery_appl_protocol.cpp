// What an appliance does with each request of the manager, and the responses
// it builds from its record.
#include "discovery_appl.h"

#include "discovery_cipher.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace discovery_appl {

namespace {

using Clock = std::chrono::steady_clock;

// The network restart may take a moment before the new address answers.
constexpr std::chrono::seconds SET_SETTLE{6};
constexpr std::chrono::milliseconds HOLD_POLL{10};
// RFC 5227's interval between the two announcements.
constexpr std::chrono::seconds ANNOUNCE_INTERVAL{2};

bool same_mac(const uint8_t a[DISCOVERY_MAC_SIZE], const uint8_t b[DISCOVERY_MAC_SIZE])
{
    return std::memcmp(a, b, DISCOVERY_MAC_SIZE) == 0;
}

bool names_this_unit(const DiscoveryData &request)
{
    const ApplianceData own = discovery_ds_getApplianceData();
    return same_mac(request.deviceMAC, own.mac);
}

bool from_stored_manager(const DiscoveryData &request)
{
    const ApplianceData own = discovery_ds_getApplianceData();
    return same_mac(request.mgrMAC, own.mgrMAC);
}

void adopt_manager(const DiscoveryData &request)
{
    discovery_ds_setMgrIPAddress(request.mgrIPAddress);
    discovery_ds_setMgrMAC(request.mgrMAC);
}

// 0.0.0.0/8 names this network, 127.0.0.0/8 the unit itself, 224.0.0.0/4
// groups, and 240.0.0.0/4 is reserved (255.255.255.255 every host): none of
// them is a host's address.
bool is_host_class(uint32_t address)
{
    const uint8_t first = static_cast<uint8_t>(address >> 24);
    return first != 0 && first != 127 && first < 224;
}

void fill_response(DiscoveryData *response, uint16_t msgType, uint16_t version)
{
    const ApplianceData own = discovery_ds_getApplianceData();
    *response = DiscoveryData{};
    response->msgType = msgType;
    response->version = version;
    response->length = DISCOVERY_RECORD_SIZE;
    response->origin = DISCOVERY_ORIGIN_APPLIANCE;
    response->msgStatus = 1;
    response->mgrIPAddress = own.mgrIPAddress;
    std::memcpy(response->mgrMAC, own.mgrMAC, DISCOVERY_MAC_SIZE);
    response->deviceIPAddress = own.ipAddress;
    std::memcpy(response->deviceMAC, own.mac, DISCOVERY_MAC_SIZE);
    response->netmask = own.netmask;
    response->gateway = own.gateway;
    response->state = static_cast<uint16_t>(own.state);
    if (version == DISCOVERY_VERSION_FACTS) {
        std::memcpy(response->model, own.model, sizeof response->model);
        std::memcpy(response->softwareVersion, own.softwareVersion, sizeof response->softwareVersion);
        response->dns1 = own.dns1;
        response->dns2 = own.dns2;
        std::memcpy(response->serialNo, own.serialNo, DISCOVERY_SERIAL_SIZE);
    }
}

void answer(int (*build)(DiscoveryData *), uint32_t address)
{
    DiscoveryData response{};
    if (!build(&response))
        return;
    discovery_utils_print_discoverydata(response);
    discovery_appl_SendUnicast(response, address);
}

void process_discover(const DiscoveryData &request, uint32_t state)
{
    if (state == DISCOVERY_STATE_IDLE || state == DISCOVERY_STATE_DISCOVERED) {
        adopt_manager(request);
        if (state == DISCOVERY_STATE_IDLE)
            discovery_ds_setState(DISCOVERY_STATE_DISCOVERED);
        discovery_ds_writeDiscoveryData();
    }
    discovery_ds_setGateway(discovery_ds_get_default_route(DISCOVERY_INTERFACE));
    discovery_ds_print_applianceData();
    answer(discovery_build_discover_resp, request.mgrIPAddress);
}

void refuse_settings()
{
    std::printf("Discovery:: Set request refused, unusable address, netmask or gateway.\n");
}

void take_settings(const DiscoveryData &request, uint32_t broadcast)
{
    discovery_ds_setConfigIPAddress(request.deviceIPAddress);
    discovery_ds_setNetmask(request.netmask);
    discovery_ds_setGateway(request.gateway);
    discovery_ds_setBroadcast(broadcast);
    discovery_ds_setState(DISCOVERY_STATE_CONFIGURING);
    discovery_ds_writeDiscoveryData();
}

void answer_settings_taken()
{
    discovery_ds_setIPAddress(discovery_ds_getConfigIPAddress());
    answer(discovery_build_set_resp, discovery_ds_getMgrIPAddress());
    discovery_ds_setState(DISCOVERY_STATE_CONFIGURED);
    discovery_ds_writeDiscoveryData();
    discovery_ds_removeSetUndo();
}

// The manager's retry of a request already carried out: the unit holds the
// address as asked, and a restart would change nothing.
bool already_taken(const DiscoveryData &request, const std::string &interfaces, const std::string &interfacesBefore)
{
    return interfacesBefore == interfaces && discovery_appl_readInterfaceAddress() == request.deviceIPAddress;
}

// What the unit goes back to if it gives the address up: as it is now. An
// interfaces file it cannot read is written back from eth0's settings.
SetUndo undo_of(const DiscoveryData &request, bool interfacesRead, const std::string &interfacesBefore)
{
    const ApplianceData now = discovery_ds_getApplianceData();
    SetUndo undo{now.state, request.deviceIPAddress, {now.ipAddress, now.netmask, now.broadcast, now.gateway},
                 interfacesBefore};
    if (!interfacesRead)
        undo.interfaces = discovery_appl_interfacesText(now.ipAddress, now.netmask, now.broadcast, now.gateway);
    return undo;
}

// Whether eth0 holds the new address; a line says when it does not.
bool holds(uint32_t address)
{
    if (discovery_appl_readInterfaceAddress() == address)
        return true;
    std::printf("Discovery:: eth0 does not hold the new address.\n");
    return false;
}

// The interfaces file written and eth0 restarted with it, and the address on
// eth0 by the time the answer is due (or at once after a restart that took
// longer): whether it is, with a line saying why not.
bool bring_up(uint32_t address, Clock::time_point answerAt, AddressClaim &claim)
{
    const int restarted = discovery_appl_writeInterfacesFile();
    if (restarted != 1) {
        std::printf("Discovery:: %s.\n", restarted == 0 ? "Interfaces file not written" : "Network restart failed");
        return false;
    }
    // ifup has put the address on when it returns; a late one has until the
    // answer is due.
    while (discovery_appl_readInterfaceAddress() != address && Clock::now() < answerAt) {
        claim.watch();
        std::this_thread::sleep_for(HOLD_POLL);
    }
    return holds(address);
}

// Another unit's probes may have fallen while eth0 was down here, and ours
// while its was: of two that both hold the address now, the later one finds
// the other (whose kernel answers) and gives way.
bool still_ours(AddressClaim &claim)
{
    claim.watch();
    return !claim.conflict() && claim.probe() == 0;
}

// Twice, ANNOUNCE_INTERVAL apart, as long as the answer is not due.
void announce(AddressClaim &claim, Clock::time_point answerAt)
{
    claim.announce();
    const Clock::time_point again = Clock::now() + ANNOUNCE_INTERVAL;
    if (again < answerAt) {
        std::this_thread::sleep_until(again);
        claim.announce();
    }
}

// The unit gives the new address up and is again as it was before the
// request: its interfaces file, eth0 (checked, and brought back if need be),
// record and state. The refusal line comes once it is.
void give_way(const SetUndo &undo)
{
    discovery_appl_restoreInterfacesFile(undo.interfaces, undo.before);
    discovery_ds_setConfigIPAddress(0);
    discovery_ds_setIPAddress(undo.before.address);
    discovery_ds_setNetmask(undo.before.netmask);
    discovery_ds_setBroadcast(undo.before.broadcast);
    discovery_ds_setGateway(undo.before.gateway);
    discovery_ds_setState(undo.state);
    discovery_ds_writeDiscoveryData();
    discovery_ds_removeSetUndo();
    refuse_settings();
}

bool may_take_settings(uint32_t state)
{
    return state == DISCOVERY_STATE_IDLE || state == DISCOVERY_STATE_DISCOVERED || state == DISCOVERY_STATE_CONFIGURED;
}

// `heldManager`: the manager address the unit held before this request,
// which adopting the sender has overwritten. A request is answered only
// once eth0 holds the address and no other host does; else the unit gives
// way and says so with the refusal line, and the manager's retries tell the
// user it failed.
void process_set(const DiscoveryData &request, uint32_t state, uint32_t heldManager)
{
    // The answer is due SET_SETTLE after the request came, the probe and the
    // restart included: the manager's front end reads the outcome at a fixed
    // time, and its retry comes 10 s after the request.
    const Clock::time_point answerAt = Clock::now() + SET_SETTLE;
    if (!may_take_settings(state))
        return;
    adopt_manager(request);
    if (!names_this_unit(request))
        return;
    if (!discovery_appl_usableSettings(request, discovery_ds_get_default_route(DISCOVERY_INTERFACE), heldManager)) {
        refuse_settings();
        return;
    }
    // The broadcast address of the new network, not the old one's.
    const uint32_t broadcast = (request.deviceIPAddress & request.netmask) | ~request.netmask;
    const std::string interfaces =
        discovery_appl_interfacesText(request.deviceIPAddress, request.netmask, broadcast, request.gateway);
    std::string interfacesBefore;
    const bool interfacesRead = discovery_appl_readFile(DISCOVERY_INTERFACES_FILE, &interfacesBefore);
    if (interfacesRead && already_taken(request, interfaces, interfacesBefore)) {
        take_settings(request, broadcast);
        answer_settings_taken();
        return;
    }
    // The claim lasts until eth0 holds the address and no other host does:
    // one that takes it first makes the unit give it up. A probe that cannot
    // be made cannot tell a free address from another host's.
    AddressClaim claim(DISCOVERY_INTERFACE, request.deviceIPAddress);
    if (claim.probe() != 0) {
        refuse_settings();
        return;
    }
    // Written before anything changes, so that a restart of the daemon in
    // the middle can still go back.
    const SetUndo undo = undo_of(request, interfacesRead, interfacesBefore);
    if (!discovery_ds_writeSetUndo(undo)) {
        refuse_settings();
        return;
    }
    take_settings(request, broadcast);
    if (!bring_up(request.deviceIPAddress, answerAt, claim) || !still_ours(claim)) {
        give_way(undo);
        return;
    }
    announce(claim, answerAt);
    std::this_thread::sleep_until(answerAt);
    if (!holds(request.deviceIPAddress)) {
        give_way(undo);
        return;
    }
    answer_settings_taken();
}

void process_audit(const DiscoveryData &request, uint32_t state)
{
    if (state != DISCOVERY_STATE_MANAGED) {
        if (!names_this_unit(request))
            return;
        adopt_manager(request);
        discovery_ds_setState(DISCOVERY_STATE_MANAGED);
        discovery_ds_writeDiscoveryData();
    }
    if (!from_stored_manager(request) || !names_this_unit(request))
        return;
    if (request.mgrIPAddress != discovery_ds_getMgrIPAddress())
        discovery_ds_setMgrIPAddress(request.mgrIPAddress);
    discovery_ds_setGateway(discovery_ds_get_default_route(DISCOVERY_INTERFACE));
    answer(discovery_build_audit_resp, discovery_ds_getMgrIPAddress());
}

} // namespace

bool discovery_appl_usableSettings(const DiscoveryData &request, uint32_t defaultGateway, uint32_t heldManager)
{
    const uint32_t address = ntohl(request.deviceIPAddress);
    const uint32_t mask = ntohl(request.netmask);
    const uint32_t gateway = ntohl(request.gateway);
    const bool contiguous = (~mask & (~mask + 1)) == 0;
    if (mask == 0 || !contiguous)
        return false;
    if (!is_host_class(address))
        return false;
    // The unit's own check of eth0 refuses an address whose last three octets
    // are zero; the subnet's own address and its broadcast are no host's (so
    // a /31 or /32 leaves none).
    const uint32_t host = address & ~mask;
    if ((address & 0x00ffffffu) == 0 || host == 0 || host == ~mask)
        return false;
    // Another host's address: the manager's takes every unit's answers away
    // from it, the router's takes the LAN's traffic for it. The sender names
    // the manager as it likes, so the one the unit knew before counts too
    // (it may sit behind the router, where no probe on eth0 sees it).
    if (request.deviceIPAddress == request.mgrIPAddress ||
        (heldManager != 0 && request.deviceIPAddress == heldManager) ||
        (defaultGateway != 0 && request.deviceIPAddress == defaultGateway))
        return false;
    // A gateway the unit cannot reach on its new subnet takes every other
    // network away from it, and so does one that is no other host there: the
    // unit itself, the subnet's own address or its broadcast, or one of a
    // class no host has, which a wide mask can hold. 0 means none.
    if (gateway == 0)
        return true;
    const uint32_t gatewayHost = gateway & ~mask;
    return is_host_class(gateway) && (gateway & mask) == (address & mask) && gateway != address && gatewayHost != 0 &&
           gatewayHost != ~mask;
}

std::size_t discovery_request_image_length(uint16_t msgType)
{
    switch (msgType) {
    case Discover_Req:
    case Audit_Req:
        return DISCOVERY_SHORT_IMAGE;
    case Set_Req:
        return DISCOVERY_SET_IMAGE;
    default:
        return 0;
    }
}

void discovery_appl_processMulticastMsg(const DiscoveryData &request)
{
    if (discovery_request_image_length(request.msgType) == 0)
        return;
    static const uint8_t noManager[DISCOVERY_MAC_SIZE] = {};
    if (same_mac(request.mgrMAC, noManager))
        return;
    const uint32_t state = discovery_ds_getState();
    const uint32_t heldManager = discovery_ds_getMgrIPAddress();
    if (heldManager == 0 && state != DISCOVERY_STATE_IDLE) {
        if (state >= DISCOVERY_STATE_CONFIGURING) {
            discovery_appl_checkMACSetMgrIP(request);
        } else if (request.msgType == Set_Req && !from_stored_manager(request)) {
            return;
        } else {
            discovery_ds_setMgrIPAddress(request.mgrIPAddress);
        }
    }
    switch (request.msgType) {
    case Discover_Req:
        process_discover(request, state);
        break;
    case Set_Req:
        process_set(request, state, heldManager);
        break;
    case Audit_Req:
        process_audit(request, state);
        break;
    default:
        break;
    }
}

int discovery_build_discover_resp(DiscoveryData *response)
{
    fill_response(response, Discover_Resp, DISCOVERY_VERSION_FACTS);
    return 1;
}

int discovery_build_set_resp(DiscoveryData *response)
{
    if (discovery_ds_getState() != DISCOVERY_STATE_CONFIGURING)
        return 0;
    fill_response(response, Set_Resp, DISCOVERY_VERSION_BASIC);
    response->state = DISCOVERY_STATE_CONFIGURED;
    discovery_ds_setConfigIPAddress(0);
    return 1;
}

int discovery_build_audit_resp(DiscoveryData *response)
{
    fill_response(response, Audit_Resp, DISCOVERY_VERSION_FACTS);
    return 1;
}

void discovery_appl_checkMACSetMgrIP(const DiscoveryData &request)
{
    if (from_stored_manager(request))
        discovery_ds_setMgrIPAddress(request.mgrIPAddress);
}

void discovery_appl_setMgrIP(const DiscoveryData &request)
{
    discovery_appl_checkMACSetMgrIP(request);
}

void discovery_appl_settleSetRequest()
{
    SetUndo undo{};
    const bool undoRead = discovery_ds_readSetUndo(&undo) == 1;
    if (discovery_ds_getState() != DISCOVERY_STATE_CONFIGURING) {
        // The step ended; only the file's removal was cut short.
        if (undoRead)
            discovery_ds_removeSetUndo();
        return;
    }
    const uint32_t held = discovery_appl_readInterfaceAddress();
    std::string text;
    Addressing file{};
    const bool fileGives = discovery_appl_readFile(DISCOVERY_INTERFACES_FILE, &text) &&
                           discovery_appl_interfacesAddressing(text, &file) && file.address == held && held != 0;
    // Without an undo file (a daemon that kept none) the address asked for is
    // the interfaces file's.
    if (fileGives && (!undoRead || undo.configured == held)) {
        std::printf("Discovery:: Set request cut short, the address it asked for is held.\n");
        discovery_ds_setIPAddress(held);
        discovery_ds_setState(DISCOVERY_STATE_CONFIGURED);
        discovery_ds_writeDiscoveryData();
        discovery_ds_removeSetUndo();
        return;
    }
    std::printf("Discovery:: Set request cut short, going back to before it.\n");
    if (undoRead) {
        give_way(undo);
        return;
    }
    // Nothing to go back to: the unit stays as it is and takes the next
    // request, as it did once it had a manager.
    discovery_ds_setState(DISCOVERY_STATE_DISCOVERED);
    discovery_ds_writeDiscoveryData();
    refuse_settings();
}

} // namespace discovery_appl
