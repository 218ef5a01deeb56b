/*
 * Checks the texts meant for the identity EEPROM and writes bytes to it with a read-back. The
 * three checks need no bus: each takes a string and returns 0 or a status, so a caller can run
 * them before its first write. They test the length first, because the fixed offsets they use next
 * exist only in a string of that length. write_verified knows nothing of the fields and takes an
 * opened descriptor and an address range.
 */
#include "identity_eeprom.h"

#include "board_i2c.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace boardid {

namespace {

struct ModelEntry {
    int model;
    Identity identity;
};

// The MPN's middle number and the identity bytes it stands for.
constexpr ModelEntry Models[] = {
    {10, {1, 1, 1, 2}}, {11, {1, 2, 1, 2}}, {12, {2, 1, 2, 2}}, {13, {2, 1, 1, 2}},
    {14, {2, 2, 2, 2}}, {15, {2, 2, 1, 2}}, {20, {1, 1, 1, 1}}, {21, {1, 2, 1, 1}},
    {22, {2, 1, 2, 1}}, {23, {2, 1, 1, 1}}, {24, {2, 2, 2, 1}}, {25, {2, 2, 1, 1}},
    {30, {2, 3, 1, 2}}, {31, {2, 3, 1, 1}},
};

bool digits(const char *text, size_t from, size_t count)
{
    for (size_t i = from; i < from + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Does no checking of its own: the callers run digits over the same range first. Five digits at
// most are passed, so the value fits an int.
int number(const char *text, size_t from, size_t count)
{
    int value = 0;
    for (size_t i = from; i < from + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

} // namespace

int check_mpn(const char *mpn, Identity &identity)
{
    if (std::strlen(mpn) != MpnLength)
        return 2;
    if (std::strncmp(mpn, "740", 3) != 0)
        return 9;
    if (mpn[3] != '-' || mpn[7] != '-' || !digits(mpn, 4, 3) || !digits(mpn, 8, 3))
        return 1;
    int variant = number(mpn, 8, 3);
    if (variant != 1 && variant != 2)
        return 1;
    // "740-013-001" has variant 1 and model 13, which selects {2, 1, 1, 2}.
    int model = number(mpn, 4, 3);
    for (const ModelEntry &entry : Models)
        if (entry.model == model) {
            // The only assignment to identity; with another result the caller's value is
            // unchanged.
            identity = entry.identity;
            return 0;
        }
    return 3;
}

int check_serial(const char *serial)
{
    if (std::strlen(serial) != SerialLength)
        return 5;
    for (size_t i = 0; i < 4; ++i)
        if (serial[i] < 'A' || serial[i] > 'Z')
            return 4;
    // The two-digit year must be above 13, so "14" is the lowest accepted.
    if (!digits(serial, 4, 2) || number(serial, 4, 2) <= 13)
        return 7;
    char month = serial[6];
    if (!((month >= '1' && month <= '9') || (month >= 'A' && month <= 'C')))
        return 8;
    if (!digits(serial, 7, 5) || number(serial, 7, 5) < 1)
        return 6;
    return 0;
}

int check_work_order(const char *workOrder)
{
    if (std::strlen(workOrder) != WorkOrderLength)
        return 2;
    if (workOrder[0] != 'W' || workOrder[1] != '-' || !digits(workOrder, 2, 6))
        return 1;
    return 0;
}

bool write_verified(int fd, uint8_t address, const uint8_t *data, size_t length)
{
    // Refused before the first transfer; the limit also keeps the read-back within its buffer.
    if (address + length > Size)
        return false;
    for (size_t done = 0; done < length;) {
        size_t at = address + done;
        // For 12 bytes at 0x5A the first chunk is 16 - 10 = 6 bytes, and the second starts a new
        // row at 0x60.
        size_t chunk = RowSize - at % RowSize;
        if (chunk > length - done)
            chunk = length - done;
        uint8_t transfer[1 + RowSize];
        transfer[0] = static_cast<uint8_t>(at);
        std::memcpy(transfer + 1, data + done, chunk);
        bool written = board_i2c_write(fd, transfer, chunk + 1);
        // The pause comes before the result is looked at, so a failed transfer is followed by it
        // too.
        board_i2c_pause();
        if (!written)
            return false;
        done += chunk;
    }
    uint8_t back[Size];
    if (!board_i2c_read_at(fd, address, back, length))
        return false;
    if (std::memcmp(back, data, length) != 0) {
        std::printf("FATAL: EEPROM at 0x%02x does not read back what was written\n", address);
        return false;
    }
    return true;
}

} // namespace boardid
