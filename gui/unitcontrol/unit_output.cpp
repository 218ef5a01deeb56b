/*
 * Picks single values out of what a unit printed. Each function looks for a marker and copies a
 * bounded piece of text next to it; none keeps state, so they can be called in any order.
 */
#include "unit_output.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr int ENVIRONMENT_VALUE_LENGTH = 64;

} // namespace

int environmentPartitionNumber(const char *mtdLines)
{
    if (!std::strstr(mtdLines, "environment") && !std::strstr(mtdLines, "Environment"))
        return MTD_NOT_LISTED;
    const char *d = std::strchr(mtdLines, 'd');
    const char *colon = std::strchr(mtdLines, ':');
    // One to seven characters must lie between the first 'd' and the first colon, so the sum below
    // stays under 10,000,000 and fits an int. "mtd3:" gives 3.
    if (!d || !colon || colon <= d + 1 || colon - (d + 1) > 7)
        return MTD_NOT_LISTED;
    int number = 0;
    for (const char *c = d + 1; c < colon; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return MTD_NOT_LISTED;
        number = number * 10 + (*c - '0');
    }
    return number;
}

QString environmentValue(const char *output, size_t length, const char *key)
{
    size_t keyLength = std::strlen(key);
    const void *found = ::memmem(output, length, key, keyLength);
    if (!found)
        return QString();
    const char *value = static_cast<const char *>(found) + keyLength;
    size_t left = static_cast<size_t>(output + length - value);
    // A key at the very end of the buffer leaves 0 bytes, which gives an empty value without
    // reading past the buffer.
    size_t valueLength = ::strnlen(value, std::min<size_t>(left, ENVIRONMENT_VALUE_LENGTH));
    return QString::fromLatin1(value, static_cast<int>(valueLength));
}

QByteArray multicastSettingValue(const char *output, const char *name, int cutAbove)
{
    const char *found = std::strstr(output, name);
    if (!found)
        return QByteArray();
    QByteArray rest(found);
    if (rest.size() <= 16)
        return QByteArray();
    rest = rest.mid(16);
    int lineEnd = rest.indexOf('\n');
    // The line feed is kept because the chop below counts it among its four characters.
    if (lineEnd >= 0)
        rest.truncate(lineEnd + 1);
    if (rest.size() > cutAbove)
        rest.chop(4);
    return rest;
}

QString firstLine(const char *text)
{
    const char *end = std::strchr(text, '\n');
    return QString::fromLatin1(text, end ? static_cast<int>(end - text) : static_cast<int>(std::strlen(text)));
}
