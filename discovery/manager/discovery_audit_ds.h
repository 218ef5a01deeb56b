// The manager's audit table: every appliance this manager manages, with its
// audit timer and on-line state. Keyed by MAC; an entry whose state is 0 is
// free. Like the appliance table, every operation holds the table's lock.
#pragma once

#include "discovery_message.h"

#include <cstddef>
#include <cstdint>

namespace discovery_mgr {

constexpr int DISCOVERY_AUDIT_ENTRIES = 250;
// Seconds between audit requests to one appliance.
constexpr uint16_t DISCOVERY_AUDIT_COUNT_DOWN = 10;
constexpr uint16_t DISCOVERY_AUDIT_MAX_RETRIES = 3;
// A unit's daemon re-reads its own address only after a request or its 30 s
// receive time-out, so for a while after a move it still reports the old one.
constexpr int DISCOVERY_AUDIT_ADDRESS_HOLD_SECONDS = 60;

struct AuditRecord {
    uint32_t state;
    uint32_t auditState;
    uint8_t applianceMAC[DISCOVERY_MAC_SIZE];
    uint32_t ipAddress;
    uint32_t netmask;
    uint32_t gateway;
    uint16_t auditRetries;
    uint16_t auditCountDown;
    uint16_t model[3];
    uint16_t softwareVersion[4];
    uint32_t dns1;
    uint32_t dns2;
    char serialNo[DISCOVERY_SERIAL_SIZE];
};
static_assert(sizeof(AuditRecord) == 68);
static_assert(offsetof(AuditRecord, state) == 0);
static_assert(offsetof(AuditRecord, auditState) == 4);
static_assert(offsetof(AuditRecord, applianceMAC) == 8);
static_assert(offsetof(AuditRecord, ipAddress) == 16);
static_assert(offsetof(AuditRecord, netmask) == 20);
static_assert(offsetof(AuditRecord, gateway) == 24);
static_assert(offsetof(AuditRecord, auditRetries) == 28);
static_assert(offsetof(AuditRecord, auditCountDown) == 30);
static_assert(offsetof(AuditRecord, model) == 32);
static_assert(offsetof(AuditRecord, softwareVersion) == 38);
static_assert(offsetof(AuditRecord, dns1) == 48);
static_assert(offsetof(AuditRecord, dns2) == 52);
static_assert(offsetof(AuditRecord, serialNo) == 56);

void discovery_audit_ds_initApplianceRecords();
int discovery_audit_ds_getApplianceRecord();
void discovery_audit_ds_freeApplianceRecord(int index);
// State getters and setters: 1, or -1 for an index outside the table; setting
// Managed on an entry without an address leaves the state as it is (still 1).
int discovery_audit_ds_getApplianceRecordState(int index, int *state);
int discovery_audit_ds_setApplianceRecordState(int index, int state);
int discovery_audit_ds_getApplianceRecordAuditState(int index, int *auditState);
int discovery_audit_ds_setApplianceRecordAuditState(int index, int auditState);
int discovery_audit_ds_findApplianceRecord(const uint8_t mac[DISCOVERY_MAC_SIZE]);
// Entries that an Audit_Resp took unasked (no manage request made them) may
// be taken back by a manage request: answers nobody asked for never keep a
// unit the user manages out of the table. Freeing or zeroing an entry clears
// its mark. 1, or 0 for an index outside the table.
int discovery_audit_ds_setUnsolicited(int index, bool unsolicited);
int discovery_audit_ds_isUnsolicited(int index);
// An entry taken unasked, an OffLine one first; -1 when there is none.
int discovery_audit_ds_findUnsolicitedRecord();
// The rest: 1, or 0 for an index outside the table.
int discovery_audit_ds_getApplianceRecordData(int index, AuditRecord *record);
int discovery_audit_ds_insertApplianceRecord(int index, const DiscoveryData &message, int auditState);
int discovery_audit_ds_updateApplianceRecord(int index, const DiscoveryData &message);
int discovery_audit_ds_initAuditTimer(int index);
// Retries 0, and the first request at the next tick.
int discovery_audit_ds_initFirstAuditTimer(int index);
// For `seconds`, or until an answer reports the entry's address, an audit
// answer that still reports `takenAway` (the address the manager moved the
// unit from) leaves the entry's address, netmask and gateway as they are;
// answers with any other address are taken as always.
int discovery_audit_ds_holdAddress(int index, uint32_t takenAway, int seconds);
int discovery_audit_ds_auditTimerInterval(int index);
int discovery_audit_ds_incrementAuditNmbRetries(int index);
int discovery_audit_ds_getAuditCountDown(int index, int *value);
int discovery_audit_ds_getAuditNmbRetries(int index, int *value);
int discovery_audit_ds_resetAuditCountDown(int index);
void discovery_audit_ds_printApplianceData();

} // namespace discovery_mgr
