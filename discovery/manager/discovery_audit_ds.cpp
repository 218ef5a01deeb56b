/*
 * Keeps the audited appliances in a fixed array, with parallel arrays for address holds and
 * unasked entries that share its index. A caller looks up an index by MAC or takes a free one,
 * fills it with the insert function, and then feeds answers to the update function while the timer
 * functions count down and count retries. One mutex guards all the arrays, and it is taken anew in
 * each operation, so a lookup followed by a change is not one atomic step. The mutex is not
 * recursive, so code that holds it must not call the public functions here.
 */
#include "discovery_audit_ds.h"

#include "discovery_reported_units.h"
#include "discovery_unit_facts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace discovery_mgr {

namespace {

// Guards the record array and the three arrays beside it, which have to change together for an
// index.
std::mutex table_lock;
AuditRecord discovery_audit_ds[DISCOVERY_AUDIT_ENTRIES];
// Until when each entry's address holds against answers that report the
// address it was moved from; the default (the clock's epoch) holds nothing.
std::chrono::steady_clock::time_point addressHeldUntil[DISCOVERY_AUDIT_ENTRIES];
// Read only while the entry's hold is running, which is why freeing or zeroing the table does not
// reset it.
uint32_t addressTakenAway[DISCOVERY_AUDIT_ENTRIES];
// Entries an Audit_Resp took without a manage request.
bool takenUnasked[DISCOVERY_AUDIT_ENTRIES];

// Needs no lock, as it compares the index with constants only.
bool in_table(int index)
{
    return index >= 0 && index < DISCOVERY_AUDIT_ENTRIES;
}

// An address whose last three octets are all zero is no unit's address.
bool is_host_address(uint32_t address)
{
    const auto *octets = reinterpret_cast<const uint8_t *>(&address);
    return octets[1] != 0 || octets[2] != 0 || octets[3] != 0;
}

void print_entry(int index, const AuditRecord &entry)
{
    // One buffer serves all the addresses, so each printf formats just one of them.
    char text[DISCOVERY_ADDRESS_TEXT_SIZE];
    const uint8_t *mac = entry.applianceMAC;
    std::printf("------------------------------\n");
    std::printf("Index:       %d\n", index);
    std::printf("State:       %s\n", discovery_state_name(entry.state));
    std::printf("AuditState:  %s\n", discovery_audit_state_name(entry.auditState));
    std::printf("IPAddress:   %s\n", discovery_address_text(entry.ipAddress, text));
    std::printf("MAC:         %x:%x:%x:%x:%x:%x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    std::printf("Netmask:     %s\n", discovery_address_text(entry.netmask, text));
    std::printf("Gateway:     %s\n", discovery_address_text(entry.gateway, text));
    std::printf("Sw Version:  V%d.%d.%d_r%d\n", entry.softwareVersion[0], entry.softwareVersion[1],
                entry.softwareVersion[2], entry.softwareVersion[3]);
    std::printf("Model:       %d-%d-%d\n", entry.model[0], entry.model[1], entry.model[2]);
    std::printf("DNS-1:       %s\n", discovery_address_text(entry.dns1, text));
    std::printf("DNS-2:       %s\n", discovery_address_text(entry.dns2, text));
    // The precision stops the print at the field's 12 bytes, even if no terminator is stored in
    // them.
    std::printf("Serial-No:   %.*s\n", static_cast<int>(sizeof entry.serialNo), entry.serialNo);
    std::printf("------------------------------\n");
}

} // namespace

void discovery_audit_ds_initApplianceRecords()
{
    std::lock_guard<std::mutex> hold(table_lock);
    // Zero is the Idle state, so this makes every entry free.
    std::memset(discovery_audit_ds, 0, sizeof discovery_audit_ds);
    std::fill(std::begin(addressHeldUntil), std::end(addressHeldUntil), std::chrono::steady_clock::time_point{});
    std::fill(std::begin(takenUnasked), std::end(takenUnasked), false);
}

// Finds the lowest free index but does not reserve it: the entry stays free until a state other
// than Idle is stored, and a second call before that gives the same index.
int discovery_audit_ds_getApplianceRecord()
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
        if (discovery_audit_ds[i].state == DISCOVERY_STATE_IDLE)
            return i;
    }
    return -1;
}

void discovery_audit_ds_freeApplianceRecord(int index)
{
    if (!in_table(index))
        return;
    std::lock_guard<std::mutex> hold(table_lock);
    std::printf("discovery_audit_ds:: freeApplianceRecord %d.\n", index);
    // The hold and the mark go along with the record, so the next unit to get this index does not
    // inherit them.
    discovery_audit_ds[index] = AuditRecord{};
    addressHeldUntil[index] = {};
    takenUnasked[index] = false;
}

int discovery_audit_ds_getApplianceRecordState(int index, int *state)
{
    if (!in_table(index))
        return -1;
    std::lock_guard<std::mutex> hold(table_lock);
    *state = static_cast<int>(discovery_audit_ds[index].state);
    return 1;
}

int discovery_audit_ds_setApplianceRecordState(int index, int state)
{
    if (!in_table(index))
        return -1;
    std::lock_guard<std::mutex> hold(table_lock);
    // Managed needs an address: the request is dropped, not failed.
    if (state == DISCOVERY_STATE_MANAGED && discovery_audit_ds[index].ipAddress == 0)
        return 1;
    // The value is stored unchecked; storing Idle makes the entry available again but leaves its
    // MAC and other fields in place.
    discovery_audit_ds[index].state = static_cast<uint32_t>(state);
    return 1;
}

int discovery_audit_ds_getApplianceRecordAuditState(int index, int *auditState)
{
    if (!in_table(index))
        return -1;
    std::lock_guard<std::mutex> hold(table_lock);
    *auditState = static_cast<int>(discovery_audit_ds[index].auditState);
    return 1;
}

int discovery_audit_ds_setApplianceRecordAuditState(int index, int auditState)
{
    if (!in_table(index))
        return -1;
    std::lock_guard<std::mutex> hold(table_lock);
    discovery_audit_ds[index].auditState = static_cast<uint32_t>(auditState);
    return 1;
}

int discovery_audit_ds_findApplianceRecord(const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
        // Compares the MAC alone and does not look at the entry's state.
        if (std::memcmp(discovery_audit_ds[i].applianceMAC, mac, DISCOVERY_MAC_SIZE) == 0)
            return i;
    }
    return -1;
}

int discovery_audit_ds_setUnsolicited(int index, bool unsolicited)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    takenUnasked[index] = unsolicited;
    return 1;
}

int discovery_audit_ds_isUnsolicited(int index)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    return takenUnasked[index] ? 1 : 0;
}

int discovery_audit_ds_findUnsolicitedRecord()
{
    std::lock_guard<std::mutex> hold(table_lock);
    // Remembers the lowest marked index as a fallback while the scan goes on for an OffLine one.
    // With 4 on-line and 9 OffLine, both marked, the answer is 9; with both on-line it is 4.
    int found = -1;
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
        if (!takenUnasked[i])
            continue;
        if (discovery_audit_ds[i].auditState == DISCOVERY_AUDIT_OFFLINE)
            return i;
        if (found < 0)
            found = i;
    }
    return found;
}

int discovery_audit_ds_getApplianceRecordData(int index, AuditRecord *record)
{
    if (!in_table(index))
        return 0;
    // The caller gets a copy made under the lock, so later updates do not show in it.
    std::lock_guard<std::mutex> hold(table_lock);
    *record = discovery_audit_ds[index];
    return 1;
}

// Overwrites the identity, addresses and states of the entry. The timer fields and the unasked
// mark are not touched, so the caller sets those with their own functions.
int discovery_audit_ds_insertApplianceRecord(int index, const DiscoveryData &message, int auditState)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    AuditRecord &entry = discovery_audit_ds[index];
    entry.state = message.state;
    entry.auditState = static_cast<uint32_t>(auditState);
    entry.ipAddress = message.deviceIPAddress;
    std::memcpy(entry.applianceMAC, message.deviceMAC, DISCOVERY_MAC_SIZE);
    entry.netmask = message.netmask;
    entry.gateway = message.gateway;
    discovery_take_unit_facts(&entry, message);
    // A hold belongs to the previous address and must not filter answers for the one just stored.
    addressHeldUntil[index] = {};
    return 1;
}

int discovery_audit_ds_updateApplianceRecord(int index, const DiscoveryData &message)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    AuditRecord &entry = discovery_audit_ds[index];
    // An answer of any content proves the unit is reachable. The retry count is left to the timer
    // functions.
    entry.auditState = DISCOVERY_AUDIT_ONLINE;
    // Managed is the manager's own decision, so the state in an answer does not replace it.
    if (entry.state != DISCOVERY_STATE_MANAGED)
        entry.state = message.state;
    // Worked out before the address is overwritten below; both the report and the stale test
    // depend on the old value.
    const bool moved = message.deviceIPAddress != entry.ipAddress;
    // A unit's address change is reported once a discovery cycle: answers
    // that flip it to and fro (a flood of forged ones) would print a
    // report each. The table still takes every one.
    const bool report = !moved || discovery_firstReportOf(DISCOVERY_REPORT_ADDRESS_CHANGE, entry.applianceMAC);
    if (moved && report) {
        std::printf("DS_AUDIT:: Updating Appliance IP:\n");
        std::printf("DS_AUDIT:: from: %x.\n", entry.ipAddress);
        std::printf("DS_AUDIT:: to:   %x.\n", message.deviceIPAddress);
    }
    // A hold at the clock's epoch has already passed, so entries without one give false here.
    const bool held = std::chrono::steady_clock::now() < addressHeldUntil[index];
    // Say the manager moved a unit from A to B and holds A. An answer with A is stale and B stays;
    // an answer with B is no move; an answer with C is taken. Requiring a move keeps an answer
    // that matches the entry from being called stale.
    const bool stale = held && message.deviceIPAddress == addressTakenAway[index] && moved;
    if (stale) {
        // The unit answered at the address it was moved to and does not know
        // it yet: its network facts are the old ones.
        if (report)
            std::printf("DS_AUDIT:: Keeping the address given by the manager.\n");
    } else {
        // A refused address leaves the old one in place, yet the netmask and gateway below are
        // still taken from the answer.
        if (is_host_address(message.deviceIPAddress))
            entry.ipAddress = message.deviceIPAddress;
        else if (report)
            std::printf("DS_AUDIT:: Rejecting IP Address Change.\n");
        entry.netmask = message.netmask;
        entry.gateway = message.gateway;
    }
    // Compared after the address may have been replaced, so both a confirmed B and a newly
    // accepted C end the hold. From then on an answer with A counts as an ordinary move.
    if (held && message.deviceIPAddress == entry.ipAddress)
        addressHeldUntil[index] = {};
    // Taken from stale answers as well, since the hold covers only the address, netmask and
    // gateway.
    discovery_take_unit_facts(&entry, message);
    return 1;
}

int discovery_audit_ds_initAuditTimer(int index)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    discovery_audit_ds[index].auditRetries = 0;
    // Ten calls of the interval function bring this to 0.
    discovery_audit_ds[index].auditCountDown = DISCOVERY_AUDIT_COUNT_DOWN;
    return 1;
}

int discovery_audit_ds_initFirstAuditTimer(int index)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    discovery_audit_ds[index].auditRetries = 0;
    // A single call of the interval function brings this to 0, where a normal round takes ten.
    discovery_audit_ds[index].auditCountDown = 1;
    return 1;
}

int discovery_audit_ds_holdAddress(int index, uint32_t takenAway, int seconds)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    // Uses the steady clock, so setting the system time neither stretches nor cuts the hold. A new
    // call replaces an earlier hold, and 0 seconds holds nothing.
    addressHeldUntil[index] = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    addressTakenAway[index] = takenAway;
    return 1;
}

int discovery_audit_ds_auditTimerInterval(int index)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    // Stops at 0; the field is unsigned, so one more step down would wrap to 65535.
    if (discovery_audit_ds[index].auditCountDown > 0)
        --discovery_audit_ds[index].auditCountDown;
    return 1;
}

int discovery_audit_ds_incrementAuditNmbRetries(int index)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    // Counts 1, 2, 3 and then stays at 3, so a caller can test for the maximum however late it
    // looks.
    if (discovery_audit_ds[index].auditRetries < DISCOVERY_AUDIT_MAX_RETRIES)
        ++discovery_audit_ds[index].auditRetries;
    return 1;
}

int discovery_audit_ds_getAuditCountDown(int index, int *value)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    *value = discovery_audit_ds[index].auditCountDown;
    return 1;
}

int discovery_audit_ds_getAuditNmbRetries(int index, int *value)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    *value = discovery_audit_ds[index].auditRetries;
    return 1;
}

int discovery_audit_ds_resetAuditCountDown(int index)
{
    if (!in_table(index))
        return 0;
    std::lock_guard<std::mutex> hold(table_lock);
    // Restarts the wait only; the retry count is kept, unlike in the timer initialisers.
    discovery_audit_ds[index].auditCountDown = DISCOVERY_AUDIT_COUNT_DOWN;
    return 1;
}

void discovery_audit_ds_printApplianceData()
{
    // Held for the whole listing, so the entries shown belong to one moment, while other threads
    // wait for the printing to end.
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
        if (discovery_audit_ds[i].state == DISCOVERY_STATE_IDLE)
            std::printf("Discovery::Audit print state %d.\n", 0);
        else
            print_entry(i, discovery_audit_ds[i]);
    }
}

} // namespace discovery_mgr
