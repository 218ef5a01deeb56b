// The appliance side of discovery, run by appliance-discoveryd on every
// encoder and decoder: its one record (own network settings, manager, state
// and unit facts), the state file that remembers the manager across restarts,
// the socket on the discovery group, and the answers to the manager's
// requests. Single-threaded: everything here runs on the daemon's one thread.
//
// The manager library defines some of the same names; these are the
// appliance's, in namespace discovery_appl.
#pragma once

#include "discovery_group.h"
#include "discovery_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <linux/if_packet.h>
#include <string>

namespace discovery_appl {

inline constexpr const char *DISCOVERY_STATE_FILE = "/usr/local/discovery";
inline constexpr const char *DISCOVERY_MGR_IP_FILE = "/usr/local/mgr_ip";
inline constexpr const char *DISCOVERY_INTERFACES_FILE = "/usr/local/interfaces";
inline constexpr const char *DISCOVERY_RESOLV_FILE = "/usr/local/resolv.conf";
inline constexpr const char *DISCOVERY_VERSION_FILE = "/VERSION";
inline constexpr const char *DISCOVERY_INTERFACE = "eth0";
// While a Set_Req is carried out: what the unit goes back to should it give
// the new address up, or be restarted before the step ends.
inline constexpr const char *DISCOVERY_UNDO_FILE = "/usr/local/discovery.undo";

enum DiscoveryDebugLevel : uint32_t {
    DISCOVERY_DEBUG_OFF = 0,
    DISCOVERY_DEBUG_ON = 1,
    DISCOVERY_DEBUG_PROTOCOL = 2,
    DISCOVERY_DEBUG_DECODE = 3,
};
inline constexpr const char *discoveryDebug[] = {"OFF", "ON", "PROTOCOL", "DECODE"};

struct ApplianceData {
    uint32_t state;
    uint32_t mgrIPAddress;     // 0 until a request supplies it
    uint32_t ipAddress;
    uint32_t configIPAddress;  // from a Set_Req, until it is applied
    uint8_t mgrMAC[DISCOVERY_MAC_SIZE];
    uint8_t mac[DISCOVERY_MAC_SIZE];
    uint32_t netmask;
    uint32_t broadcast;
    uint32_t gateway;
    uint16_t model[3];
    uint16_t softwareVersion[4];
    uint32_t dns1;
    uint32_t dns2;
    char serialNo[DISCOVERY_SERIAL_SIZE];
    uint32_t debug;
};

// Static settings of eth0 (network order).
struct Addressing {
    uint32_t address;
    uint32_t netmask;
    uint32_t broadcast;
    uint32_t gateway;
};

// What a Set_Req in progress would go back to: the state, eth0's settings
// and the interfaces file from before it, and the address it asked for.
struct SetUndo {
    uint32_t state;
    uint32_t configured;
    Addressing before;
    std::string interfaces;
};

// The group the daemon joins; "224.0.1.249" until changed.
extern discovery_group ubMulticastGroup;

// --- The record (discovery_appl_ds.cpp) -------------------------------------

// Zeroes the record, reads eth0's settings and gateway, then the state file.
void discovery_ds_init_applianceData();
// A copy of the whole record.
ApplianceData discovery_ds_getApplianceData();
uint32_t discovery_ds_getState();
void discovery_ds_setState(uint32_t state);
uint32_t discovery_ds_getMgrIPAddress();
// Stores the manager's address and rewrites "/usr/local/mgr_ip".
void discovery_ds_setMgrIPAddress(uint32_t address);
// Byte `position` (0..5) of the manager's MAC, -1 for a larger position.
int discovery_ds_getMgrMAC(int position);
void discovery_ds_setMgrMAC(const uint8_t mac[DISCOVERY_MAC_SIZE]);
int discovery_ds_getMAC(int position);
void discovery_ds_setMAC(const uint8_t mac[DISCOVERY_MAC_SIZE]);
uint32_t discovery_ds_getIPAddress();
void discovery_ds_setIPAddress(uint32_t address);
uint32_t discovery_ds_getConfigIPAddress();
void discovery_ds_setConfigIPAddress(uint32_t address);
uint32_t discovery_ds_getNetmask();
void discovery_ds_setNetmask(uint32_t netmask);
uint32_t discovery_ds_getBroadcast();
void discovery_ds_setBroadcast(uint32_t broadcast);
uint32_t discovery_ds_getGateway();
void discovery_ds_setGateway(uint32_t gateway);
uint32_t discovery_ds_getDebug();
void discovery_ds_setDebug(uint32_t level);
// Character `position` (0..11) of the serial number, -1 for a larger position.
int discovery_ds_getSerialNo(int position);
// Model, version, DNS servers and serial number from the unit facts.
void discovery_ds_setUnitFacts(const uint16_t model[3], const uint16_t version[4], uint32_t dns1, uint32_t dns2,
                               const char serial[DISCOVERY_SERIAL_SIZE]);

// State file: 1 read, 0 missing, 2 malformed.
int discovery_ds_readDiscoveryData();
// Rewrites the state file whole (a temporary file renamed over it). 1 when
// written, 0 when it could not be.
int discovery_ds_writeDiscoveryData();
// Rewrites "/usr/local/mgr_ip" without storing the address. 1 or 0.
int discovery_ds_writeMgrIPAddress(uint32_t address);
// The undo file of a Set_Req: written (whole, flushed to the medium) before
// the unit turns Configuring, removed once the step has ended. Write: 1 or 0;
// read: 1, or 0 when missing or malformed. An interfaces text read that does
// not give the undo's address and netmask, and its broadcast and gateway
// where it names one (nor DHCP), was cut short: the one read is made from
// that addressing instead, and a line says so.
int discovery_ds_writeSetUndo(const SetUndo &undo);
int discovery_ds_readSetUndo(SetUndo *undo);
void discovery_ds_removeSetUndo();

// Replaces a file whole: a temporary file beside it, flushed to the medium
// and renamed over it, so a reader or a power loss finds the old or the new
// file whole. false (the reason printed) when it could not.
bool discovery_appl_replaceFile(const char *path, const std::string &text);
// Whole contents of a file; false when it cannot be read.
bool discovery_appl_readFile(const char *path, std::string *text);

// --- Unit facts (discovery_appl_facts.cpp) -----------------------------------

void discovery_appl_getApplianceInfo();
// The number of the flash environment partition (8 on Kestal, 2 on Fennic).
int discovery_appl_getEnvPartition();
// "740-013-2" -> {740, 13, 2}; missing numbers are 0.
void discovery_appl_getModel(const char *text, uint16_t (&model)[3]);
// "V2.1.0_r1234" -> {2, 1, 0, 1234}.
void discovery_appl_getVersion(const char *text, uint16_t (&version)[4]);

// --- Network (discovery_appl_net.cpp) --------------------------------------

// Runs a program (looked up in PATH) with this argument list, in a process
// group of its own, and waits for it: at most 60 s, or until `deadline`
// when that comes first. Its exit status; -1 when it could not be started,
// did not exit normally, or ran past its limit, when the whole group is
// killed (and the program reaped, waiting at most 5 s more). Its output
// goes to `outputPath` when given, else to ours.
int discovery_appl_runProgram(const char *const argv[], const char *outputPath = nullptr,
                              std::chrono::steady_clock::time_point deadline =
                                  std::chrono::steady_clock::time_point::max());
// 0 when the socket is bound, joined and has its timeout; else 3, 16, 17 or -1.
int discovery_appl_initSocket();
void discovery_appl_closeSocket();
// One datagram (or the 30 s receive timeout), then the address check.
void discovery_appl_recvLoop();
void discovery_appl_waitRecvMulticast();
// One received datagram: deciphered, checked against the image length of its
// request type and processed. Responses, unknown types and datagrams shorter
// than their image are ignored.
void discovery_appl_processDatagram(const uint8_t *datagram, std::size_t length);
// Sends the response's 128-byte image to address:39150 from a new socket,
// over a host route to the manager when the gateway does not answer.
void discovery_appl_SendUnicast(const DiscoveryData &response, uint32_t address);
// 1 when the gateway answers one ping, 0 otherwise (and for gateway 0).
int discovery_appl_PingGateway(uint32_t gateway);
void discovery_appl_AddMgrRoute(uint32_t manager);
void discovery_appl_DeleteMgrRoute(uint32_t manager);
// The interfaces file that gives eth0 these static settings.
std::string discovery_appl_interfacesText(uint32_t address, uint32_t netmask, uint32_t broadcast, uint32_t gateway);
// The static settings an interfaces file gives eth0 (its first "address",
// "netmask", "broadcast" and "gateway" lines); false without an address and
// netmask.
bool discovery_appl_interfacesAddressing(const std::string &text, Addressing *addressing);
// Whether an interfaces file has eth0 take its address by DHCP (a whole line
// "iface eth0 inet dhcp").
bool discovery_appl_interfacesDhcp(const std::string &text);
// Writes the interfaces file for the record's configured address, netmask,
// broadcast and gateway and restarts eth0. 1; 0 when the file cannot be
// written (nothing restarted); -1 when ifup failed.
int discovery_appl_writeInterfacesFile();
// How often, for how long in all, and how far apart the unit restarts eth0
// to get an address back before it puts the address on eth0 itself.
inline constexpr int DISCOVERY_RESTORE_RESTARTS = 3;
inline constexpr std::chrono::seconds DISCOVERY_RESTORE_TIME{30};
inline constexpr std::chrono::seconds DISCOVERY_RESTORE_PAUSE{1};
// Puts back an interfaces file as it was (one that cannot be written leaves
// the file in place) and brings eth0 back to `expected`
// (discovery_appl_bringBackAddress). 1 when eth0 holds the address, else 0.
int discovery_appl_restoreInterfacesFile(const std::string &text, const Addressing &expected);
// Restarts eth0 until it holds `expected.address`, at most
// DISCOVERY_RESTORE_RESTARTS times within DISCOVERY_RESTORE_TIME (a program
// still running then is killed with all it started), each given
// DISCOVERY_RESTORE_PAUSE for the address to show; failing that, stops the
// DHCP client a restart left running ("udhcpc" or "dhclient", by the PID
// file ifup gives it) and puts the address, netmask, broadcast and gateway
// on eth0 with ip. Prints which brought it back, or that none did. 1 when
// eth0 holds the address, else 0.
int discovery_appl_bringBackAddress(const Addressing &expected);
// eth0's IPv4 address (network order), 0 when it has none.
uint32_t discovery_appl_readInterfaceAddress();
// Gateway of the interface's default route, 0 when none.
uint32_t discovery_ds_get_default_route(const char *interface);
// eth0's address against the record's (after every datagram or receive
// timeout). While eth0 holds none and the interfaces file gives the record's,
// brings it back (discovery_appl_bringBackAddress).
void discovery_utils_checkIPAddress();
// Reads eth0's MAC into the record.
void discovery_utils_retrieve_MACAddress();
// Copies the factory interfaces file into place and reboots.
void discovery_appl_restoreIPConfiguration();

// --- Address claim (discovery_appl_probe.cpp) --------------------------------

// How long the probes wait for another host to answer for the address.
inline constexpr int DISCOVERY_ARP_PROBE_WAIT_MS = 1000;

// The unit's claim to `address` (network order) on `interface`, from its
// first probes until it holds the address and has checked that no other
// host does. A claim that could not be opened (the reason printed) probes as
// -1 and announces nothing.
class AddressClaim {
public:
    AddressClaim(const char *interface, uint32_t address);
    ~AddressClaim();
    AddressClaim(const AddressClaim &) = delete;
    AddressClaim &operator=(const AddressClaim &) = delete;

    // ARP probes from sender address 0.0.0.0, then DISCOVERY_ARP_PROBE_WAIT_MS
    // for another host to answer for the address, or (the first time) probe
    // for it too: 1 when one did, or did since the last look (a conflict), 0
    // when none did, -1 when probing failed. Probed again once the unit
    // holds the address, it finds a host that took it meanwhile: while the
    // unit's link was down for the restart it heard nothing.
    int probe();
    // Takes what the LAN said since the last look, without waiting: another
    // host that announces or answers for the address is a conflict; one that
    // probes for it after our first probes is answered with an announcement.
    void watch();
    // Whether another host has claimed the address since the probes began.
    bool conflict() const { return conflict_; }
    // A gratuitous ARP announcement of the address; false when not sent.
    bool announce();

private:
    using Clock = std::chrono::steady_clock;
    bool send(uint32_t sender);
    int take(int timeoutMs);

    const char *interface_;
    uint32_t address_;
    int sock_ = -1;
    uint8_t mac_[DISCOVERY_MAC_SIZE] = {};
    sockaddr_ll broadcast_{};
    bool probed_ = false;
    bool conflict_ = false;
    Clock::time_point lastDefence_{};
};

// --- Protocol (discovery_appl_protocol.cpp) --------------------------------

// Whether a Set_Req's address, netmask and gateway leave the unit reachable:
// a contiguous netmask; an address that is no multicast, reserved
// (240.0.0.0/4), loopback, limited or subnet broadcast, 0.0.0.0/8 or subnet
// address, nor the requesting manager's address, the manager address the
// unit held before the request (`heldManager`, 0 when none) or the unit's
// default gateway (`defaultGateway`, eth0's at the request; 0 when none); a
// gateway that is another host of the new subnet (not the new address, the
// subnet's own address or its broadcast, nor of a class the address may not
// have), or none (0). A Set_Req that fails it is refused, and so is one for
// an address that another host on eth0's LAN answers for.
bool discovery_appl_usableSettings(const DiscoveryData &request, uint32_t defaultGateway, uint32_t heldManager);
// Image length the manager sends for a request type (32 or 96), 0 for a
// type that is not a request.
std::size_t discovery_request_image_length(uint16_t msgType);
// Requests of another type, and requests that carry no manager MAC, are
// ignored before anything is stored.
void discovery_appl_processMulticastMsg(const DiscoveryData &request);
// At start, ends a Set_Req that a restart of the daemon cut short (state
// Configuring): Configured when eth0 holds the address asked for and the
// interfaces file gives it; else back to the state, interfaces file and
// address from before the request, as when the unit gives an address up.
void discovery_appl_settleSetRequest();
int discovery_build_discover_resp(DiscoveryData *response);
// Only in state Configuring; clears the configured address. 1, or 0.
int discovery_build_set_resp(DiscoveryData *response);
int discovery_build_audit_resp(DiscoveryData *response);
// Stores the request's manager address when its manager MAC is the stored one.
void discovery_appl_checkMACSetMgrIP(const DiscoveryData &request);
void discovery_appl_setMgrIP(const DiscoveryData &request);

// --- Printing (discovery_appl_print.cpp) -------------------------------------

void discovery_utils_print_discoverydata(const DiscoveryData &record);
void discovery_ds_print_applianceData();
void displayBanner();
void discovery_utils_printNetworkSetting(const char *label, uint32_t address);
void print_data(const char *label, const uint8_t *data, std::size_t length);

// --- Cipher --------------------------------------------------------------------

int discovery_appl_init_aes();

} // namespace discovery_appl
