// MAC addresses as units write them: six hexadecimal octets separated by
// colons, zero-padded upper case ("00:1A:0B:00:00:01") from the interface,
// unpadded lower case ("0:1a:b:0:0:1") in a discovery manager token.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

using MacAddress = std::array<std::uint8_t, 6>;

// The six octets, or nothing when `text` is not such an address.
std::optional<MacAddress> parseMacAddress(const QString &text);

// Both texts are addresses and name the same six octets.
bool sameMacAddress(const QString &a, const QString &b);
