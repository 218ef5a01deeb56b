// Lines the manager prints about one unit's answer, each at most once a
// discovery cycle for each unit, however often the unit answers: that it
// finds a table full ("Unable to allocation record", one per table), that it
// answers a Set_Req nobody knows of ("Unable to find record"), that its audit
// answer carries another state ("Audit state error") and that it reports
// another address ("Updating Appliance IP"). A stranger inventing MACs could
// grow what is remembered without end: past this many units in a cycle, for
// each line, a further one goes unreported, which bounds the lines too (a
// LAN has a few hundred units). Only the manager thread reports.
#pragma once

#include "discovery_message.h"

#include <cstddef>
#include <cstdint>

namespace discovery_mgr {

enum DiscoveryReportedLine {
    DISCOVERY_REPORT_APPLIANCE_TABLE_FULL,
    DISCOVERY_REPORT_AUDIT_TABLE_FULL,
    DISCOVERY_REPORT_UNKNOWN_SET_ANSWER,
    DISCOVERY_REPORT_AUDIT_STATE_ERROR,
    DISCOVERY_REPORT_ADDRESS_CHANGE,
    DISCOVERY_REPORTED_LINES
};

inline constexpr std::size_t DISCOVERY_REPORTED_UNITS = 65536;

// True the first time in this cycle that `line` is to be printed for the
// unit `mac`, while the cycle's bound holds.
bool discovery_firstReportOf(DiscoveryReportedLine line, const uint8_t mac[DISCOVERY_MAC_SIZE]);
// A new discovery cycle: every unit is reported again.
void discovery_resetReportedUnits();

} // namespace discovery_mgr
