// Command-line words of the discovery test programs: a MAC as six
// colon-separated hex bytes and a dotted-quad address, kept in network order.
#pragma once

#include "discovery_message.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

inline bool parse_mac(const char *text, uint8_t (&mac)[DISCOVERY_MAC_SIZE])
{
    unsigned bytes[DISCOVERY_MAC_SIZE];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5]) !=
        6)
        return false;
    for (unsigned i = 0; i < DISCOVERY_MAC_SIZE; ++i)
        mac[i] = static_cast<uint8_t>(bytes[i]);
    return true;
}

inline bool parse_address(const char *text, uint32_t *address)
{
    in_addr parsed{};
    if (::inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    *address = parsed.s_addr;
    return true;
}
