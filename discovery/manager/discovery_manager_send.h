// The manager's side of the wire: its own key schedules, multicast group and
// sends of enciphered requests, and the deciphering of responses.
//
// The appliance side defines the same names (print_data, ubMulticastGroup)
// for itself; these are the manager's, in namespace discovery_mgr.
#pragma once

#include "discovery_group.h"
#include "discovery_message.h"

#include <cstddef>
#include <cstdint>

namespace discovery_mgr {

// The group multicast requests go to; "224.0.1.249" until changed.
extern discovery_group ubMulticastGroup;

// Prepares the encryption and decryption schedules (once). 1 when ready.
int discovery_manager_init_aes();

// Enciphers the request's 32-byte (Discover_Req, Audit_Req) or 96-byte image
// and sends it to the group with TTL 64, then sleeps to the next whole second
// of the time of day. 0 when sent, -1 on failure (printed).
int discovery_manager_send_multicast(const DiscoveryData &request);

// Enciphers the 128-byte image and sends it to deviceIPAddress:39150 (to the
// simulation address instead while simulation is on).
// 0 when sent, -1 on failure (printed).
int discovery_manager_send_unicast(const DiscoveryData &request);

// Reads a response from `length` received bytes with the decryption schedule.
// 1 on success, 0 when the cipher cannot run.
int discovery_manager_decipher(const uint8_t *datagram, std::size_t length, DiscoveryData *record);

// Reverses the byte order of an address (network to host order and back).
uint32_t discovery_manager_utils_ConvertIPAddress(uint32_t address);
// "<label>         <dotted address>\n".
void discovery_manager_utils_printNetworkSetting(const char *label, uint32_t address);
// Hex dump: "<label> : " then "%02X " per byte, then a newline.
void print_data(const char *label, const uint8_t *data, std::size_t length);

} // namespace discovery_mgr
