// IPv4 addresses as the dialogs and the units' files write them: dotted
// quads ("192.168.1.20"). This is the one reader of them for the front end,
// the settings database and the SSH layer: every check, every conversion to
// a number, and every address handed to ping or to an SSH session goes
// through it, so all of them read a text alike. The C library's readers take
// "012" as octal and "0x10" as hexadecimal; here every number is decimal.
#pragma once

#include <QString>

#include <cstdint>

// How strict the reading is.
//  - Typed: what a person types or a unit's command line receives: four
//    numbers 0 to 255 of one to three digits, none with a leading zero, and
//    nothing else. "198.18.0.012" is refused: it reads one way here and
//    another way in many other programs.
//  - Stored: an address already in the database or reported by a unit:
//    leading zeros are allowed and read as decimal ("012" is 12).
enum class AddressForm { Typed, Stored };

// Reads `text` into `address` so that the 32-bit word is the address in host
// order (first number in the most significant byte). Returns false, leaving
// `address` alone, when the text is not a dotted quad of that form.
bool parseIpAddress(const QString &text, std::uint32_t &address, AddressForm form);

// `address` written as four decimal numbers without leading zeros.
QString dottedQuadText(std::uint32_t address);

// A stored or unit-reported address as every program reads it alike
// ("198.18.0.012" gives "198.18.0.12"); empty when it is not a dotted quad.
QString decimalDottedQuad(const QString &text);

// The Typed form: exactly four decimal numbers 0 to 255 without leading
// zeros, separated by dots, nothing else.
bool isDottedQuad(const QString &text);

// Writes address OR NOT netmask, both read in the Typed form, as
// "%d.%d.%d.%d" into `out`, which holds the longest such text. Returns 1; 0,
// leaving `out` alone, when either text is missing or not a dotted quad.
int computeBroadcastAddress(const char *address, const char *netmask, char (&out)[16]);

// A dotted quad whose ones are contiguous from the top, "255.255.255.255"
// down to "128.0.0.0".
bool isNetmask(const QString &text);
