/*
 * Turns dotted-quad text into 32-bit words and back. parseIpAddress lets isDottedQuad judge the
 * text before converting, and the netmask and broadcast functions go through parseIpAddress, so
 * all start from the same rule.
 */
#include "address_text.h"

#include <QStringList>

#include <cstdio>

bool isDottedQuad(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        // The cap of three digits keeps toInt below far from overflow.
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

bool parseIpAddress(const char *text, std::uint32_t &address)
{
    if (!text || !isDottedQuad(QString::fromLatin1(text)))
        return false;
    std::uint32_t word = 0;
    for (const QString &part : QString::fromLatin1(text).split(QLatin1Char('.')))
        word = (word << 8) | static_cast<std::uint32_t>(part.toInt());
    address = word;
    return true;
}

bool isNetmask(const QString &text)
{
    std::uint32_t mask = 0;
    // Zero must be refused here: its inverse plus 1 wraps to 0 and would pass the test below.
    if (!parseIpAddress(text.toLatin1().constData(), mask) || mask == 0)
        return false;
    std::uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0;
}

int computeBroadcastAddress(const char *address, const char *netmask, char *out)
{
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
    if (!parseIpAddress(address, ip) || !parseIpAddress(netmask, mask))
        return 0;
    std::uint32_t broadcast = ip | ~mask;
    std::snprintf(out, 16, "%u.%u.%u.%u", broadcast >> 24, (broadcast >> 16) & 0xff, (broadcast >> 8) & 0xff,
                  broadcast & 0xff);
    return 1;
}
