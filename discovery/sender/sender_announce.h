// The announcement itself: the unit's interfaces file multicast a number of
// times, one datagram per whole second of the time of day.
#pragma once

#include "sender_options.h"

#include <string>

inline constexpr const char *SENDER_INTERFACES_FILE = "/usr/local/interfaces";
inline constexpr const char *SENDER_POST_DISCOVERY_COMMAND = "/opt/vostrane/postDiscovery.sh";

// Whole contents of `path` into `text`. 1 when something was read; 0 for a
// file that cannot be read or is empty (printed on standard error).
int sender_read_interfaces(const char *path, std::string *text);

// Sends `text` transmitCount times to the group with the options' TTL; after
// each datagram sleeps until the next whole second. 0 when every datagram was
// sent; -1 when the socket, the TTL or a send failed (printed).
int sender_announce(const sender_options &options, const std::string &text);
