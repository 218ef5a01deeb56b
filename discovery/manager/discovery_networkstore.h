// The manager's address pool: the addresses that automatic configuration may
// hand out, loaded from "/usr/local/discovery.dat".
//
// A pool file line is KEY:VALUE pairs separated by commas, keys "IP", "GW",
// "NM", "BC" in dotted form. GW, NM and BC keep the value last read when a
// line lacks them; the address never does. A line that is too long, lacks an
// address, holds an invalid, repeated or broadcast address, or comes after the
// pool is full is skipped with a message, so no two appliances are ever handed
// the same address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace discovery_mgr {

constexpr int DISCOVERY_NETWORK_ENTRIES = 250;
inline constexpr const char *DISCOVERY_POOL_FILE = "/usr/local/discovery.dat";

enum NetworkRecordStatus : uint32_t {
    NETWORK_RECORD_NONE = 0,
    NETWORK_RECORD_AVAILABLE = 1,
    NETWORK_RECORD_ALLOCATED = 2,
};
inline constexpr const char *networkRecordStatus[] = {"None", "Available", "Allocated"};

struct NetworkRecord {
    uint32_t status;
    uint32_t ipAddress;
    uint32_t gateway;
    uint32_t netmask;
    uint32_t broadcast;
};

void discovery_networkstore_initNetworkStore();
void discovery_networkstore_loadNetworkData();
// Index of the entry now Allocated, or -1 when none is Available.
int discovery_networkstore_allocateNetworkRecord();
// Makes the pool entry holding `ipAddress` Available: 1, or -1 when none does.
int discovery_networkstore_freeNetworkRecord(uint32_t ipAddress);
// 1 and the value of an Allocated entry; -1 otherwise.
int discovery_networkstore_getIPAddress(uint32_t *value, int index);
int discovery_networkstore_getGateway(uint32_t *value, int index);
int discovery_networkstore_getNetmask(uint32_t *value, int index);
int discovery_networkstore_getBroadcast(uint32_t *value, int index);
void discovery_networkstore_printNetworkStore();

} // namespace discovery_mgr
