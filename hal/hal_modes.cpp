// The display modes that both the monitor on DVI port 0 and the receiver
// support, decoded from the monitor's EDID.
#include "hal.h"
#include "hal_dvi_port.h"
#include "hal_edid_timings.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Filters the monitor's announced timings down to the modes the receiver supports.
// hal_get_display_resolutions turns on the read select, verifies the checksum from single-byte
// reads, then has the decoder fetch the block again and append every timing to a list as text.
// Matching is done on those names, so a decoded name must be spelled as in hal_supported_modes.
// The read select has to stay low until decoding ends, because the decoder's own read does not
// drive it.
constexpr size_t NameLength = 14;
constexpr int DescriptorCount = 4;

// Names are kept to their first 14 characters.
void copyName(char *destination, const char *name)
{
    // "1920x1080 60Hz" is exactly 14 characters; a three-digit refresh is cut, as in "1920x1080
    // 100H".
    size_t length = std::strlen(name);
    if (length > NameLength)
        length = NameLength;
    std::memcpy(destination, name, length);
    destination[length] = '\0';
}

char *slot(void *list, int index)
{
    return static_cast<char *>(list) + index * HAL_MODE_SLOT_SIZE;
}

void addStandardTiming(void *list, int *count, unsigned char first, unsigned char second)
{
    // The pair 01 01 marks an unused standard timing.
    if (first == 0x01 && second == 0x01)
        return;
    static const double Aspects[4] = {16.0 / 10.0, 4.0 / 3.0, 5.0 / 4.0, 16.0 / 9.0};
    int width = (first + 31) * 8;
    // The top two bits of the second byte pick the aspect ratio. For A9 40 the width is (169 + 31)
    // * 8 = 1600, ratio 1 is 4:3, so the height is 1200, at 60 Hz. Rounding absorbs the inexact
    // binary value of ratios such as 16/10.
    int height = static_cast<int>(std::lround(width / Aspects[second >> 6]));
    int refresh = (second & 0x3F) + 60;
    char name[32];
    std::snprintf(name, sizeof name, "%dx%d %dHz", width, height, refresh);
    hal_add_to_list(list, count, name);
}

// Bytes 4 and 7 hold the upper four bits of the active and blanking sizes, and the clock counts
// units of 10 kHz. A clock of 14850 with 1920 + 280 by 1080 + 45 gives 148500000 / 2475000 = 60
// Hz. A zero total yields 0 Hz instead of a division by zero.
void decodeDetailedTiming(const unsigned char *d, char *name, size_t size)
{
    int clock = d[0] + 256 * d[1];
    int hActive = d[2] + 256 * (d[4] >> 4);
    int hBlank = d[3] + 256 * (d[4] & 0x0F);
    int vActive = d[5] + 256 * (d[7] >> 4);
    int vBlank = d[6] + 256 * (d[7] & 0x0F);
    double total = static_cast<double>(hActive + hBlank) * (vActive + vBlank);
    long refresh = total > 0 ? std::lround(clock * 10000.0 / total) : 0;
    std::snprintf(name, size, "%dx%d %ldHz", hActive, vActive, refresh);
}

bool isDisplayDescriptor(const unsigned char *d, unsigned char tag)
{
    return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == tag && d[4] == 0;
}

int checksumOf(int sum)
{
    return (256 - sum % 256) % 256;
}

} // namespace

int hal_add_to_list(void *list, int *count, const char *name)
{
    // The decoder ignores this -1, so timings beyond the 50th are dropped and decoding continues.
    if (*count < 0 || *count >= HAL_MODE_SLOTS)
        return -1;
    copyName(slot(list, *count), name);
    return (*count)++;
}

// Accepting a beginning lets a name cut to 14 characters still match its full form. An empty
// decoded name matches anything.
int hal_compare(const char *decoded, const char *supported)
{
    for (size_t i = 0; decoded[i] != '\0'; ++i)
        if (decoded[i] != supported[i])
            return -1;
    return 0;
}

int hal_get_vostrane_supported_display_resolutions(char *slots)
{
    for (int i = 0; i < HAL_SUPPORTED_MODES; ++i)
        std::snprintf(slot(slots, i), HAL_MODE_SLOT_SIZE, "%s", hal_supported_modes[i]);
    return 0;
}

int hal_get_display_resolution_from_edid(void *list, int *count, char *preferred)
{
    unsigned char edid[EDID_SIZE];
    if (hal_get_edid(edid) != 0) {
        std::printf("EDID Not Supported.");
        std::fflush(stdout);
        return -1;
    }
    int version = edid[EDID_VERSION];
    int revision = edid[EDID_REVISION];
    if (version != EDID_VERSION_1 || (revision != EDID_REVISION_3 && revision != EDID_REVISION_4)) {
        char message[60];
        std::snprintf(message, sizeof message, "Attached monitor's EDID %d. %d is not supported.", version, revision);
        std::printf("%s", message);
        std::fflush(stdout);
        return -1;
    }

    for (const hal_edid_timing &t : hal_edid_established_timings)
        if (edid[t.byte] & t.mask)
            hal_add_to_list(list, count, t.name);

    for (int i = 0; i < EDID_STANDARD_TIMINGS_SIZE; i += 2)
        addStandardTiming(list, count, edid[EDID_STANDARD_TIMINGS_START + i],
                          edid[EDID_STANDARD_TIMINGS_START + i + 1]);

    const unsigned char *first = edid + EDID_DETAILED_TIMING_BLOCKS_START;
    // The established and standard timings are already in the list at this point, and the caller
    // still uses them through count; preferred is left unwritten.
    if (first[0] == 0 && first[1] == 0)
        return -1;
    char name[32];
    decodeDetailedTiming(first, name, sizeof name);
    copyName(preferred, name);
    hal_add_to_list(list, count, name);

    for (int n = 1; n < DescriptorCount; ++n) {
        const unsigned char *d = first + n * EDID_DETAILED_TIMING_BLOCK_SIZE;
        // A nonzero pixel clock marks a detailed timing; zero marks a display descriptor, which is
        // decoded for revision 4 only.
        if (d[0] != 0 || d[1] != 0) {
            decodeDetailedTiming(d, name, sizeof name);
            hal_add_to_list(list, count, name);
            continue;
        }
        if (revision != EDID_REVISION_4)
            continue;
        if (isDisplayDescriptor(d, 0xFA)) {
            // Six standard timing pairs fill bytes 5 to 16.
            for (int i = 5; i < 17; i += 2)
                addStandardTiming(list, count, d[i], d[i + 1]);
        } else if (isDisplayDescriptor(d, 0xF7) && d[5] == 10) {
            // Bit 9, for example, is mask 0x40 of byte 7, and the last, bit 43, is mask 0x10 of
            // byte 11.
            for (int bit = 0; bit < HAL_EDID_ESTABLISHED_TIMINGS_III; ++bit)
                if (d[6 + bit / 8] & (0x80 >> (bit % 8)))
                    hal_add_to_list(list, count, hal_edid_established_timings_iii[bit]);
        }
    }
    return 0;
}

int hal_get_display_resolutions(char *modes, char *preferred)
{
    const hal_dvi_port &port = hal_dvi_port_of(0);
    int values[EDID_SIZE];
    bool readable = set_gpio_0(port.readSelectLine) == 0;
    // The first pass is discarded, so only failures in the second make the EDID unreadable.
    for (int pass = 0; readable && pass < 2; ++pass)
        for (int i = 0; i < EDID_SIZE; ++i)
            if ((values[i] = hal_get_register(port.number, HAL_EDID_EEPROM_SLAVE, i)) < 0 && pass == 1)
                readable = false;

    int sum = 0;
    for (int i = 0; readable && i < EDID_SIZE - 1; ++i)
        sum += values[i];
    if (!readable) {
        std::fprintf(stderr, "HAL - EDID cannot be read\n");
    } else if (values[EDID_SIZE - 1] != checksumOf(sum)) {
        std::fprintf(stderr, "HAL - Invalid EDID Checksum\n");
    } else {
        char supported[HAL_SUPPORTED_MODES][HAL_MODE_SLOT_SIZE];
        char decoded[HAL_MODE_SLOTS][HAL_MODE_SLOT_SIZE] = {};
        int count = 0;
        hal_get_vostrane_supported_display_resolutions(supported[0]);
        hal_get_display_resolution_from_edid(decoded, &count, preferred);

        int listed = 0;
        for (int i = 0; i < count && listed < HAL_MODE_SLOTS; ++i) {
            for (int j = 0; j < HAL_SUPPORTED_MODES; ++j) {
                if (hal_compare(decoded[i], supported[j]) == 0) {
                    // The supported spelling is copied, which restores a shortened name. A mode
                    // announced twice is listed twice.
                    std::memcpy(slot(modes, listed++), supported[j], HAL_MODE_SLOT_SIZE);
                    break;
                }
            }
        }
        bool preferredListed = false;
        for (int i = 0; i < listed; ++i)
            preferredListed = preferredListed || std::strcmp(slot(modes, i), preferred) == 0;
        // With nothing listed, preferred keeps whatever it held after decoding.
        if (listed > 0 && !preferredListed)
            std::memcpy(preferred, slot(modes, listed - 1), HAL_MODE_SLOT_SIZE);
    }
    // Reached on every branch, so the select is released even after a bad EDID, which the caller
    // sees as an empty list.
    return set_gpio_1(port.readSelectLine);
}
