// Learning a transmitter's new address from its announcement, with a
// progress window while the front end waits (GUI thread; it blocks).
#pragma once

#include "transmitter_announcement.h"

// Waits for one announcement and fills `IPAddress` (ANNOUNCED_ADDRESS_SIZE
// bytes) with its sender's address and `netMask` (ANNOUNCED_NETMASK_SIZE
// bytes) with the netmask it names, "NULL" when it names none. Results of
// receiveTransmitterAnnouncement: 0, 3, 16, 17, 18, -1.
int ListenForIPAddress(char *IPAddress, char *netMask, const AnnouncementWaits &waits = AnnouncementWaits());
