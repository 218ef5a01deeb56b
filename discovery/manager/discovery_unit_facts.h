// Copying a response's unit facts into a table entry: only records of version
// 2 carry valid facts.
#pragma once

#include "discovery_message.h"

#include <cstring>

namespace discovery_mgr {

template <typename Entry>
void discovery_take_unit_facts(Entry *entry, const DiscoveryData &message)
{
    if (message.version <= DISCOVERY_VERSION_BASIC)
        return;
    std::memcpy(entry->model, message.model, sizeof entry->model);
    std::memcpy(entry->softwareVersion, message.softwareVersion, sizeof entry->softwareVersion);
    entry->dns1 = message.dns1;
    entry->dns2 = message.dns2;
    std::memcpy(entry->serialNo, message.serialNo, sizeof entry->serialNo);
}

} // namespace discovery_mgr
