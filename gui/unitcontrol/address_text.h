// IPv4 addresses as the dialogs and the units' files write them: dotted
// quads ("192.168.1.20"). Every address that goes into a command line on a
// unit is checked here first.
#pragma once

#include <QString>

#include <cstdint>

// Reads "%d.%d.%d.%d" into `address` so that the 32-bit word is the address
// in host order (first number in the most significant byte). Returns false,
// leaving `address` alone, when the text is not four numbers 0 to 255.
bool parseIpAddress(const char *text, std::uint32_t &address);

// Writes address OR NOT netmask as "%d.%d.%d.%d" into `out` (at least 16
// bytes). Returns 1; 0 when either text is not a dotted quad.
int computeBroadcastAddress(const char *address, const char *netmask, char *out);

// Exactly four decimal numbers 0 to 255 separated by dots, nothing else.
bool isDottedQuad(const QString &text);

// A dotted quad whose ones are contiguous from the top, "255.255.255.255"
// down to "128.0.0.0".
bool isNetmask(const QString &text);
