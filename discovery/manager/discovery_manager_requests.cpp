// The requests the manager thread builds from its tables, and how it applies
// the appliances' responses to them.
#include "discovery_manager.h"

#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_reported_units.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace discovery_mgr {

namespace {

// Overwrites the whole record before setting the head, so fields a builder leaves alone go out
// with their default values, not with what the caller's buffer held.
void fill_request_head(DiscoveryData *request, uint16_t msgType)
{
    *request = DiscoveryData{};
    request->msgType = msgType;
    request->version = DISCOVERY_VERSION_BASIC;
    request->length = DISCOVERY_RECORD_SIZE;
    request->origin = DISCOVERY_ORIGIN_MANAGER;
    request->msgStatus = 1;
    // Read afresh for each request, so a change of address noticed by
    // discovery_manager_utils_checkIPAddress shows up in the next request built.
    request->mgrIPAddress = discovery_manager_local_address();
    discovery_manager_local_mac(request->mgrMAC);
}

// A request addressed to one appliance: its address, MAC and network settings.
void fill_device_request(DiscoveryData *request, uint16_t msgType, uint32_t ipAddress,
                         const uint8_t mac[DISCOVERY_MAC_SIZE], uint32_t netmask, uint32_t gateway,
                         uint16_t state)
{
    // Has to come first: it resets the record, and a device address or MAC written earlier would
    // be lost.
    fill_request_head(request, msgType);
    request->deviceIPAddress = ipAddress;
    std::memcpy(request->deviceMAC, mac, DISCOVERY_MAC_SIZE);
    request->netmask = netmask;
    request->gateway = gateway;
    request->state = state;
}

// Applies a Discover_Resp. The table is searched by MAC, not by IP address, so an appliance that
// answers from a new address updates its old entry instead of taking a second one. An unknown MAC
// takes a free entry, and when there is none the response is dropped.
void take_response(const DiscoveryData &record)
{
    int index = discovery_ds_findApplianceRecord(record.deviceMAC);
    if (index >= 0) {
        discovery_ds_updateApplianceRecord(index, record);
        return;
    }
    index = discovery_ds_getApplianceRecord();
    if (index < 0) {
        // A full table would meet the same appliance again in each discovery cycle, so the message
        // is printed only when discovery_firstReportOf agrees for this MAC.
        if (discovery_firstReportOf(DISCOVERY_REPORT_APPLIANCE_TABLE_FULL, record.deviceMAC))
            std::printf("discovery:: Unable to allocation record for device %x.\n", record.deviceIPAddress);
        return;
    }
    discovery_ds_configureApplianceRecord(index, DISCOVERY_DS_NEW_ENTRY, record);
}

// Applies a Set_Resp. Unlike take_response it creates no entry: an answer from a MAC that is not
// in the table changes nothing and leaves the config timer running, so the retries for the
// appliance being configured go on.
void take_set_response(const DiscoveryData &record)
{
    const int index = discovery_ds_findApplianceRecord(record.deviceMAC);
    if (index < 0) {
        if (discovery_firstReportOf(DISCOVERY_REPORT_UNKNOWN_SET_ANSWER, record.deviceMAC))
            std::printf("discovery:: Unable to find record for device %x,\n", record.deviceIPAddress);
        return;
    }
    discovery_ds_configureApplianceRecord(index, DISCOVERY_DS_SET_ANSWERED, record);
    // Ends the retry cycle. With the timer left active, later ticks would go on to the resend and
    // failure branches of discovery_processConfigTimeout although the answer has arrived.
    discovery_stopConfigTimer();
}

// Applies an Audit_Resp. A known unit has its entry refreshed and its audit timer set up anew; an
// unknown one is entered only if it names this manager.
void take_audit_response(const DiscoveryData &record)
{
    int index = discovery_audit_ds_findApplianceRecord(record.deviceMAC);
    if (index >= 0) {
        int state = 0;
        discovery_audit_ds_getApplianceRecordState(index, &state);
        // A difference between the stored state and the reported one is only printed. The update
        // below runs either way.
        if (state != record.state && discovery_firstReportOf(DISCOVERY_REPORT_AUDIT_STATE_ERROR, record.deviceMAC))
            std::printf("Discovery::Audit state error, Db %d, Device %d.\n", state, record.state);
        discovery_audit_ds_updateApplianceRecord(index, record);
        discovery_audit_ds_initAuditTimer(index);
        return;
    }
    // Unasked, only a unit that names this manager as its own takes a free
    // entry (one that answers just after it was unmanaged); answers in any
    // other name are a stranger's or another manager's unit's.
    uint8_t own[DISCOVERY_MAC_SIZE];
    discovery_manager_local_mac(own);
    // The comparison returns 1 for equal addresses, the reverse of memcmp, so the negation means
    // "another manager's MAC".
    if (!discovery_manager_utils_compareMACAddress(record.mgrMAC, own))
        return;
    index = discovery_audit_ds_getApplianceRecord();
    if (index < 0) {
        if (discovery_firstReportOf(DISCOVERY_REPORT_AUDIT_TABLE_FULL, record.deviceMAC))
            std::printf("discovery:: Unable to allocation record for device %x.\n", record.deviceIPAddress);
        return;
    }
    // The answer itself shows that the unit is up, so the entry starts as online; the flag set
    // next marks it as one that was not asked for.
    discovery_audit_ds_insertApplianceRecord(index, record, DISCOVERY_AUDIT_ONLINE);
    discovery_audit_ds_setUnsolicited(index, true);
}

// A zero MAC would find the first free entry, which is no appliance.
bool names_a_device(const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    static constexpr uint8_t none[DISCOVERY_MAC_SIZE] = {};
    return std::memcmp(mac, none, DISCOVERY_MAC_SIZE) != 0;
}

} // namespace

// Only the head is filled: the request goes to the whole group, so the device address and MAC keep
// their defaults. The result is 1 on every path, which is why discovery_processDiscoveryTimeout
// does not check it.
int discovery_build_discover_req(DiscoveryData *request)
{
    fill_request_head(request, Discover_Req);
    return 1;
}

int discovery_build_audit_req(DiscoveryData *request)
{
    fill_request_head(request, Audit_Req);
    return 1;
}

// Builds the first Set_Req from the settings in the event; the table is consulted only for the
// entry's existence and state. The entry must already be in the configuring state when this is
// called. On a 0 return the request has not been written and must not be sent.
int discovery_build_set_req(const DiscoveryData &eventRecord, DiscoveryData *request)
{
    const int index = discovery_ds_findApplianceRecord(eventRecord.deviceMAC);
    if (index < 0) {
        std::printf("Set IP, unable to find Appliance.\n");
        return 0;
    }
    int state = 0;
    discovery_ds_getApplianceRecordState(index, &state);
    if (state != DISCOVERY_STATE_CONFIGURING)
        return 0;
    fill_device_request(request, Set_Req, eventRecord.deviceIPAddress, eventRecord.deviceMAC,
                        eventRecord.netmask, eventRecord.gateway, DISCOVERY_STATE_CONFIGURING);
    return 1;
}

// Builds a repeat of the Set_Req from the pending settings kept in the table, since the event that
// started the configuration is no longer at hand when the timer fires.
int discovery_build_set_req_retry(int index, DiscoveryData *request)
{
    ApplianceRecord entry{};
    // The order of the two tests matters: the state is meaningful only once the entry has been
    // copied out. An entry that has left the configuring state gives 0, which makes the timer
    // stop.
    if (!discovery_ds_getApplianceRecordData(index, &entry) || entry.state != DISCOVERY_STATE_CONFIGURING)
        return 0;
    fill_device_request(request, Set_Req, entry.pendingIPAddress, entry.applianceMAC,
                        entry.pendingNetmask, entry.pendingGateway, DISCOVERY_STATE_CONFIGURING);
    return 1;
}

int discovery_build_automatic_set_req(int index, DiscoveryData *request)
{
    return discovery_build_set_req_retry(index, request);
}

// Builds an audit request for one managed unit. The entry's address becomes deviceIPAddress, which
// discovery_manager_send_unicast uses as the destination. An index without data, or a unit in
// another state, gives 0 and leaves the request unwritten.
int discovery_build_unicast_audit_req(int index, DiscoveryData *request)
{
    AuditRecord entry{};
    if (!discovery_audit_ds_getApplianceRecordData(index, &entry) || entry.state != DISCOVERY_STATE_MANAGED)
        return 0;
    fill_device_request(request, Audit_Req, entry.ipAddress, entry.applianceMAC,
                        entry.netmask, entry.gateway, DISCOVERY_STATE_MANAGED);
    return 1;
}

void discovery_processUnicastMsg(const DiscoveryData &record)
{
    // Checked once here for all three handlers, because each of them starts with a lookup by MAC.
    if (!names_a_device(record.deviceMAC))
        return;
    switch (record.msgType) {
    case Discover_Resp:
        take_response(record);
        break;
    case Set_Resp:
        take_set_response(record);
        break;
    case Audit_Resp:
        take_audit_response(record);
        break;
    default:
        break;
    }
}

} // namespace discovery_mgr
