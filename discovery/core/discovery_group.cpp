/*
 * Copies the group text in and out under the holder's lock, so a reader never gets a mix of two
 * addresses.
 */
#include "discovery_group.h"

#include <cstring>

void discovery_group_set(discovery_group *group, const char *text)
{
    std::lock_guard<std::mutex> hold(group->lock);
    std::strncpy(group->text, text, DISCOVERY_GROUP_TEXT_MAX);
    // strncpy adds no terminator when `text` has 20 characters or more.
    group->text[DISCOVERY_GROUP_TEXT_MAX] = '\0';
}

void discovery_group_get(discovery_group *group, discovery_group_text &text)
{
    std::lock_guard<std::mutex> hold(group->lock);
    std::memcpy(text, group->text, sizeof text);
}
