/*
 * Reads MAC address text into six octets, so that spellings differing only in case or zero padding
 * compare equal.
 */
#include "mac_address.h"

#include <QStringList>

namespace {

int hexDigit(QChar c)
{
    // toLatin1() gives 0 for a character outside Latin-1, which falls through to -1.
    char ascii = c.toLatin1();
    if (ascii >= '0' && ascii <= '9')
        return ascii - '0';
    if (ascii >= 'a' && ascii <= 'f')
        return ascii - 'a' + 10;
    if (ascii >= 'A' && ascii <= 'F')
        return ascii - 'A' + 10;
    return -1;
}

} // namespace

std::optional<MacAddress> parseMacAddress(const QString &text)
{
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    if (parts.size() != 6)
        return std::nullopt;
    MacAddress octets {};
    for (int i = 0; i < 6; ++i) {
        const QString &part = parts[i];
        if (part.isEmpty() || part.size() > 2)
            return std::nullopt;
        unsigned value = 0;
        for (QChar c : part) {
            int digit = hexDigit(c);
            if (digit < 0)
                return std::nullopt;
            // Two digits at most keep the value within 255: "1a" gives 1 * 16 + 10 = 26, and "b"
            // and "0B" both give 11.
            value = value * 16 + static_cast<unsigned>(digit);
        }
        octets[static_cast<size_t>(i)] = static_cast<std::uint8_t>(value);
    }
    return octets;
}

bool sameMacAddress(const QString &a, const QString &b)
{
    std::optional<MacAddress> left = parseMacAddress(a);
    std::optional<MacAddress> right = parseMacAddress(b);
    // Two unreadable texts do not count as the same address, even when they are identical.
    return left && right && *left == *right;
}
