// The address announcement of a transmitter that has just taken an address:
// one plain UDP datagram to the group "225.0.0.37", port 12345, whose text
// names the netmask after the word "netmask".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// Sizes of the caller's buffers.
constexpr size_t ANNOUNCED_ADDRESS_SIZE = 64;
constexpr size_t ANNOUNCED_NETMASK_SIZE = 70;
// Longest datagram taken.
constexpr size_t ANNOUNCEMENT_MAX_BYTES = 255;

// The netmask text of a datagram of `length` bytes: from the 8th character
// after the start of "netmask" (past the word and one blank) to the end of
// the datagram, cut to fit `netmaskSize`; "NULL" when the datagram names no
// netmask or ends before its value.
void announcedNetmask(const char *datagram, size_t length, char *netmask, size_t netmaskSize);

struct AnnouncementWaits {
    std::chrono::milliseconds settle{5000};  // before the socket is opened
    std::chrono::seconds receive{60};        // for the datagram
};

// Waits for one announcement and returns its sender's address and netmask:
// 0 (a datagram arrived), 3 (no socket), 16 (address reuse or group
// membership refused), 17 (bind failed), 18 (nothing within the wait, or a
// receive error), -1 (the receive time-out could not be set). `progress` is
// given the values of the caller's progress bar as the steps pass.
int receiveTransmitterAnnouncement(char *address, char *netmask, const AnnouncementWaits &waits,
                                   const std::function<void(int)> &progress);
