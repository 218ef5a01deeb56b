/*
 * Tracks discovered appliances in a fixed table and steers each through getting an address from
 * the network store. configureDevice or reconfigureDevice picks an entry, marks it Configuring and
 * puts a pool address in its pending fields; configureApplianceRecord later makes those settings
 * current or drops them. One mutex is taken anew in each operation, so an index found by one call
 * may have changed by the next. The network store is called with that mutex held, so it must not
 * call back into this table.
 */
#include "discovery_ds.h"

#include "discovery_networkstore.h"
#include "discovery_unit_facts.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace discovery_mgr {

namespace {

// Not recursive: a function that holds it must not call another public function of this table.
std::mutex table_lock;
ApplianceRecord discovery_ds[DISCOVERY_TABLE_ENTRIES];

bool in_table(int index)
{
    return index >= 0 && index < DISCOVERY_TABLE_ENTRIES;
}

// Copies an Allocated pool entry into the entry's pending settings.
void take_pool_settings(ApplianceRecord *entry, int poolIndex)
{
    // Only the pending fields change, so the entry keeps its present address until the unit has
    // answered.
    discovery_networkstore_getIPAddress(&entry->pendingIPAddress, poolIndex);
    discovery_networkstore_getNetmask(&entry->pendingNetmask, poolIndex);
    discovery_networkstore_getGateway(&entry->pendingGateway, poolIndex);
}

} // namespace

void discovery_ds_initApplianceRecords()
{
    std::lock_guard<std::mutex> hold(table_lock);
    // Zero is the Idle state, so every entry becomes free.
    std::memset(discovery_ds, 0, sizeof discovery_ds);
}

// Answers the lowest free index without reserving it; the entry counts as free until a state other
// than Idle is stored.
int discovery_ds_getApplianceRecord()
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        if (discovery_ds[i].state == DISCOVERY_STATE_IDLE)
            return i;
    }
    return -1;
}

void discovery_ds_freeApplianceRecord(int index)
{
    if (!in_table(index))
        return;
    std::lock_guard<std::mutex> hold(table_lock);
    std::printf("discovery_ds:: freeApplianceRecord %d.\n", index);
    // Clears the MAC and the pending settings along with the state, so lookups no longer find the
    // unit. No address goes back to the pool here.
    discovery_ds[index] = ApplianceRecord{};
}

int discovery_ds_getApplianceRecordState(int index, int *state)
{
    if (!in_table(index))
        return -1;
    std::lock_guard<std::mutex> hold(table_lock);
    *state = static_cast<int>(discovery_ds[index].state);
    return 1;
}

int discovery_ds_setApplianceRecordState(int index, int state)
{
    if (!in_table(index))
        return -1;
    std::lock_guard<std::mutex> hold(table_lock);
    // Managed needs an address: the request is dropped, not failed.
    if (state == DISCOVERY_STATE_MANAGED && discovery_ds[index].ipAddress == 0)
        return 1;
    // Stored without a check of the order of states; the caller is responsible for a sensible
    // step.
    discovery_ds[index].state = static_cast<uint32_t>(state);
    return 1;
}

int discovery_ds_findApplianceRecord(const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        // Matches on the MAC alone, whatever the entry's state.
        if (std::memcmp(discovery_ds[i].applianceMAC, mac, DISCOVERY_MAC_SIZE) == 0)
            return i;
    }
    return -1;
}

int discovery_ds_getApplianceRecordData(int index, ApplianceRecord *record)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    *record = discovery_ds[index];
    return 1;
}

// Applies one step of the address exchange to an entry. Current and pending settings are kept
// apart so that a failed change leaves the current ones as they were. A kind not listed changes
// nothing and still answers 1.
int discovery_ds_configureApplianceRecord(int index, int kind, const DiscoveryData &message)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    ApplianceRecord &entry = discovery_ds[index];
    switch (kind) {
    case DISCOVERY_DS_NEW_ENTRY:
        // The state comes from the message, so an Idle one would leave the entry free.
        entry.state = message.state;
        entry.ipAddress = message.deviceIPAddress;
        std::memcpy(entry.applianceMAC, message.deviceMAC, DISCOVERY_MAC_SIZE);
        entry.mgrIPAddress = message.mgrIPAddress;
        std::memcpy(entry.mgrMAC, message.mgrMAC, DISCOVERY_MAC_SIZE);
        entry.netmask = message.netmask;
        entry.gateway = message.gateway;
        discovery_take_unit_facts(&entry, message);
        break;
    case DISCOVERY_DS_ADDRESS_REQUESTED:
        entry.state = DISCOVERY_STATE_CONFIGURING;
        // The message carries the wanted settings here, not the ones the unit has now.
        entry.pendingIPAddress = message.deviceIPAddress;
        entry.pendingNetmask = message.netmask;
        entry.pendingGateway = message.gateway;
        break;
    case DISCOVERY_DS_SET_ANSWERED:
        entry.state = DISCOVERY_STATE_CONFIGURED;
        // The message is not read in this case: the settings taken over are those stored when the
        // change began. With .5 current and .9 pending, the entry ends at .9 with nothing pending.
        entry.ipAddress = entry.pendingIPAddress;
        entry.netmask = entry.pendingNetmask;
        entry.gateway = entry.pendingGateway;
        entry.pendingIPAddress = 0;
        break;
    case DISCOVERY_DS_CONFIG_FAILED:
        // The address, netmask and gateway in use stay untouched; only the planned ones are
        // dropped.
        entry.state = DISCOVERY_STATE_CONFIG_FAILED;
        entry.pendingIPAddress = 0;
        entry.pendingNetmask = 0;
        entry.pendingGateway = 0;
        break;
    default:
        break;
    }
    return 1;
}

// Stores less than the new-entry case above: the manager's address and MAC, the unit facts and the
// pending settings keep what the entry held before.
int discovery_ds_insertApplianceRecord(int index, const DiscoveryData &message)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    ApplianceRecord &entry = discovery_ds[index];
    entry.state = message.state;
    entry.ipAddress = message.deviceIPAddress;
    std::memcpy(entry.applianceMAC, message.deviceMAC, DISCOVERY_MAC_SIZE);
    entry.netmask = message.netmask;
    entry.gateway = message.gateway;
    return 1;
}

int discovery_ds_updateApplianceRecord(int index, const DiscoveryData &message)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    ApplianceRecord &entry = discovery_ds[index];
    // Replaces any state, even Configuring, and unlike the audit table does not preserve Managed.
    // The MAC is left alone, as it is how the entry was found.
    entry.state = message.state;
    entry.ipAddress = message.deviceIPAddress;
    entry.netmask = message.netmask;
    entry.gateway = message.gateway;
    discovery_take_unit_facts(&entry, message);
    return 1;
}

int discovery_ds_configureDevice(int *index)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        ApplianceRecord &entry = discovery_ds[i];
        // A Configuring entry met before a Discovered one ends the search, so the unit in progress
        // is finished first.
        if (entry.state == DISCOVERY_STATE_CONFIGURING)
            return 0;
        if (entry.state != DISCOVERY_STATE_DISCOVERED)
            continue;
        // Asked for only once a Discovered entry is found, so a scan without one takes nothing
        // from the pool. With the pool empty the entry stays Discovered and a later call can try
        // again.
        const int poolIndex = discovery_networkstore_allocateNetworkRecord();
        if (poolIndex < 0)
            return 0;
        // Set under the same lock as the search, so two callers cannot pick the same unit.
        entry.state = DISCOVERY_STATE_CONFIGURING;
        std::printf("ds:: configuration index %d, state %d.\n", i, DISCOVERY_STATE_CONFIGURING);
        take_pool_settings(&entry, poolIndex);
        *index = i;
        return 1;
    }
    return 0;
}

int discovery_ds_reconfigureDevice(int *index)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        ApplianceRecord &entry = discovery_ds[i];
        // A unit already in progress is handed back with its pending settings as they are, so a
        // repeated call does not use up another pool address.
        if (entry.state == DISCOVERY_STATE_CONFIGURING) {
            *index = i;
            return 1;
        }
        if (entry.state != DISCOVERY_STATE_CONFIGURED)
            continue;
        // The new address is allocated before the old one is released. If the pool is empty, the
        // unit therefore keeps its address and stays Configured.
        const int poolIndex = discovery_networkstore_allocateNetworkRecord();
        if (poolIndex < 0)
            return 0;
        // Releases by the current address, which still is the old one, since the new settings go
        // to the pending fields.
        discovery_networkstore_freeNetworkRecord(entry.ipAddress);
        entry.state = DISCOVERY_STATE_CONFIGURING;
        take_pool_settings(&entry, poolIndex);
        *index = i;
        return 1;
    }
    return 0;
}

int discovery_ds_countConfiguredApplianceRecords()
{
    // The count holds for the moment of the lock only; entries may change state before the caller
    // uses it.
    std::lock_guard<std::mutex> hold(table_lock);
    int configured = 0;
    for (const ApplianceRecord &entry : discovery_ds) {
        if (entry.state == DISCOVERY_STATE_CONFIGURED)
            ++configured;
    }
    std::printf("mcast:: ConfiguredCount %d.\n", configured);
    return configured;
}

// Gives the lowest Configuring index; on 0 the caller's index is not written.
int discovery_ds_getConfiguringApplianceIndex(int *index)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        if (discovery_ds[i].state == DISCOVERY_STATE_CONFIGURING) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

void discovery_ds_printApplianceData()
{
}

} // namespace discovery_mgr
