/*
 * Reads dotted quads with a single parser and does the rest as arithmetic on the 32-bit word it
 * yields. The parser works in a local word and stores it only after the whole text has matched, so
 * the callers can rely on the result alone.
 */
#include "address_text.h"

#include <cstdio>

bool parseIpAddress(const QString &text, std::uint32_t &address, AddressForm form)
{
    std::uint32_t word = 0;
    int parts = 0;
    int i = 0;
    const int length = text.size();
    while (parts < 4) {
        const int start = i;
        unsigned value = 0;
        // At most three digits: a longer run is no octet, whatever it holds.
        while (i < length && i - start < 3 && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'))
            value = value * 10 + static_cast<unsigned>(text.at(i++).unicode() - '0');
        const int digits = i - start;
        if (digits == 0 || value > 255)
            return false;
        if (form == AddressForm::Typed && digits > 1 && text.at(start) == QLatin1Char('0'))
            return false;
        word = (word << 8) | value;
        ++parts;
        if (parts < 4) {
            // This also stops a fourth digit: in the Stored form "0001.2.3.4" is read as "000" and
            // then meets "1" where the dot must be.
            if (i >= length || text.at(i) != QLatin1Char('.'))
                return false;
            ++i;
        }
    }
    // Refuses whatever follows the fourth number, such as a space or a fifth part.
    if (i != length)
        return false;
    address = word;
    return true;
}

QString dottedQuadText(std::uint32_t address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xff)
        .arg((address >> 8) & 0xff)
        .arg(address & 0xff);
}

QString decimalDottedQuad(const QString &text)
{
    std::uint32_t address = 0;
    if (!parseIpAddress(text, address, AddressForm::Stored))
        return QString();
    return dottedQuadText(address);
}

bool isDottedQuad(const QString &text)
{
    std::uint32_t address = 0;
    return parseIpAddress(text, address, AddressForm::Typed);
}

bool isNetmask(const QString &text)
{
    std::uint32_t mask = 0;
    // Zero needs its own test: its inverse plus one wraps to 0 and would pass the check below.
    if (!parseIpAddress(text, mask, AddressForm::Typed) || mask == 0)
        return false;
    std::uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0;
}

int computeBroadcastAddress(const char *address, const char *netmask, char (&out)[16])
{
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
    if (!address || !netmask || !parseIpAddress(QString::fromLatin1(address), ip, AddressForm::Typed)
        || !parseIpAddress(QString::fromLatin1(netmask), mask, AddressForm::Typed))
        return 0;
    std::uint32_t broadcast = ip | ~mask;
    // The longest text has 15 characters, which with the terminator fills the 16 bytes.
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", broadcast >> 24, (broadcast >> 16) & 0xff, (broadcast >> 8) & 0xff,
                  broadcast & 0xff);
    return 1;
}
