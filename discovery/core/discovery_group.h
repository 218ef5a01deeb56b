// The multicast group a side sends to or joins, held as dotted text. A console
// or GUI thread may change it while the side's own thread reads it, so both go
// through the holder's lock.
#pragma once

#include <cstddef>
#include <mutex>

constexpr std::size_t DISCOVERY_GROUP_TEXT_MAX = 20;

inline constexpr const char *DISCOVERY_GROUP_INTERNETWORK = "224.0.1.249";
inline constexpr const char *DISCOVERY_GROUP_LOCAL = "224.0.0.249";
inline constexpr const char *DISCOVERY_GROUP_ADHOC = "224.0.23.190";

// Multicast requests leave with this TTL.
constexpr int DISCOVERY_MULTICAST_TTL = 64;

struct discovery_group {
    std::mutex lock;
    char text[DISCOVERY_GROUP_TEXT_MAX + 1];
};

using discovery_group_text = char[DISCOVERY_GROUP_TEXT_MAX + 1];

// Keeps at most 20 characters of `text`.
void discovery_group_set(discovery_group *group, const char *text);

// Copies the current text, always terminated.
void discovery_group_get(discovery_group *group, discovery_group_text &text);
