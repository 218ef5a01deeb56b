/*
 * Packs a unit's MAC into one integer and keeps a set of these per kind of line, so the first
 * insertion since the last reset answers true and repeats answer false.
 */
#include "discovery_reported_units.h"

#include <unordered_set>

namespace discovery_mgr {

namespace {

std::unordered_set<uint64_t> reported[DISCOVERY_REPORTED_LINES];

} // namespace

bool discovery_firstReportOf(DiscoveryReportedLine line, const uint8_t mac[DISCOVERY_MAC_SIZE])
{
    uint64_t unit = 0;
    for (std::size_t i = 0; i < DISCOVERY_MAC_SIZE; ++i)
        unit = unit << 8 | mac[i];
    std::unordered_set<uint64_t> &units = reported[line];
    // Once the set is full, even units it already holds get false.
    if (units.size() >= DISCOVERY_REPORTED_UNITS)
        return false;
    return units.insert(unit).second;
}

void discovery_resetReportedUnits()
{
    // Swapped out rather than cleared: a flood's buckets are given back.
    for (std::unordered_set<uint64_t> &units : reported)
        std::unordered_set<uint64_t>().swap(units);
}

} // namespace discovery_mgr
