// The manager's appliance table: every appliance that answered the current
// discovery cycle, with the configuration it is being given. Keyed by MAC;
// an entry whose state is 0 is free.
//
// The manager thread writes the table; the front end reads it from its own
// thread. Every operation holds the table's lock, so a copy taken by
// discovery_ds_getApplianceRecordData is never half-updated.
#pragma once

#include "discovery_message.h"

#include <cstddef>
#include <cstdint>

namespace discovery_mgr {

constexpr int DISCOVERY_TABLE_ENTRIES = 250;

// The front end reads copies of this record by byte offset, on this host and
// on the 32-bit board alike: the layout is fixed below.
struct ApplianceRecord {
    uint32_t state;
    uint8_t applianceMAC[DISCOVERY_MAC_SIZE];
    uint8_t mgrMAC[DISCOVERY_MAC_SIZE];
    uint32_t mgrIPAddress;
    uint32_t ipAddress;
    uint32_t netmask;
    uint32_t gateway;
    uint32_t pendingIPAddress;
    uint32_t pendingNetmask;
    uint32_t pendingGateway;
    uint16_t model[3];
    uint16_t softwareVersion[4];
    uint32_t dns1;
    uint32_t dns2;
    char serialNo[DISCOVERY_SERIAL_SIZE];
};
static_assert(sizeof(ApplianceRecord) == 80);
static_assert(offsetof(ApplianceRecord, state) == 0);
static_assert(offsetof(ApplianceRecord, applianceMAC) == 4);
static_assert(offsetof(ApplianceRecord, mgrMAC) == 10);
static_assert(offsetof(ApplianceRecord, mgrIPAddress) == 16);
static_assert(offsetof(ApplianceRecord, ipAddress) == 20);
static_assert(offsetof(ApplianceRecord, netmask) == 24);
static_assert(offsetof(ApplianceRecord, gateway) == 28);
static_assert(offsetof(ApplianceRecord, pendingIPAddress) == 32);
static_assert(offsetof(ApplianceRecord, pendingNetmask) == 36);
static_assert(offsetof(ApplianceRecord, pendingGateway) == 40);
static_assert(offsetof(ApplianceRecord, model) == 44);
static_assert(offsetof(ApplianceRecord, softwareVersion) == 50);
static_assert(offsetof(ApplianceRecord, dns1) == 60);
static_assert(offsetof(ApplianceRecord, dns2) == 64);
static_assert(offsetof(ApplianceRecord, serialNo) == 68);

// What discovery_ds_configureApplianceRecord applies.
enum DiscoveryConfigureKind {
    DISCOVERY_DS_NEW_ENTRY = 1,         // from a Discover_Resp
    DISCOVERY_DS_ADDRESS_REQUESTED = 2, // pending settings, Configuring
    DISCOVERY_DS_SET_ANSWERED = 3,      // pending settings become current, Configured
    DISCOVERY_DS_CONFIG_FAILED = 4,     // pending settings dropped, ConfigFailed
};

void discovery_ds_initApplianceRecords();
// First free entry, -1 when the table is full.
int discovery_ds_getApplianceRecord();
void discovery_ds_freeApplianceRecord(int index);
// 1 and the state; -1 for an index outside the table.
int discovery_ds_getApplianceRecordState(int index, int *state);
// 1; Managed on an entry without an address leaves the state as it is.
// -1 for an index outside the table.
int discovery_ds_setApplianceRecordState(int index, int state);
// First entry with that MAC (a zero MAC finds the first free entry), or -1.
int discovery_ds_findApplianceRecord(const uint8_t mac[DISCOVERY_MAC_SIZE]);
// 1 with a copy of the entry; 0 for an index outside the table.
int discovery_ds_getApplianceRecordData(int index, ApplianceRecord *record);
// These three: 1, or 0 for an index outside the table.
int discovery_ds_configureApplianceRecord(int index, int kind, const DiscoveryData &message);
int discovery_ds_insertApplianceRecord(int index, const DiscoveryData &message);
int discovery_ds_updateApplianceRecord(int index, const DiscoveryData &message);
// Gives the first Discovered entry a pool address (one entry at a time):
// 1 and its index, or 0.
int discovery_ds_configureDevice(int *index);
// Gives the first Configured entry a new pool address: 1 and its index (also
// for a Configuring entry met first), or 0.
int discovery_ds_reconfigureDevice(int *index);
int discovery_ds_countConfiguredApplianceRecords();
int discovery_ds_getConfiguringApplianceIndex(int *index);
void discovery_ds_printApplianceData();

} // namespace discovery_mgr
