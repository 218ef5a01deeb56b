// The display modes that both the monitor on DVI port 0 and the receiver
// support, decoded from the monitor's EDID.
#include "hal.h"
#include "hal_dvi_port.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t NameLength = 14;
constexpr int DescriptorCount = 4;

const char *const SupportedModes[HAL_SUPPORTED_MODES] = {
    "1920x1200 60Hz", "1920x1080 60Hz", "1680x1050 60Hz", "1600x1200 60Hz", "1440x900 60Hz",
    "1400x1050 60Hz", "1280x1024 60Hz", "1280x960 60Hz",  "1280x800 60Hz",  "1280x768 60Hz",
    "1280x720 60Hz",  "1152x864 60Hz",  "1024x768 60Hz",  "800x600 60Hz",   "640x480 60Hz",
};

struct EstablishedTiming {
    int byte;
    unsigned char mask;
    const char *name;
};

// In the order the modes are listed: byte 35 from bit 0, then 36, then 37.
const EstablishedTiming EstablishedTimings[] = {
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_800_600_60, "800x600 60Hz"},
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_800_600_56, "800x600 56Hz"},
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_640_480_75, "640x480 75Hz"},
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_640_480_72, "640x480 72Hz"},
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_640_480_67, "640x480 67Hz"},
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_640_480_60, "640x480 60Hz"},
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_720_400_88, "720x400 88Hz"},
    {EDID_ESTABLISHED_TIMINGS_0, EDID_ET0_VIDEO_MODE_720_400_70, "720x400 70Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_1280_1024_75, "1280x1024 75Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_1024_768_75, "1024x768 75Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_1024_768_70, "1024x768 70Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_1024_768_60, "1024x768 60Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_1024_768_87, "1024x768 87Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_832_624_75, "832x624 75Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_800_600_75, "800x600 75Hz"},
    {EDID_ESTABLISHED_TIMINGS_1, EDID_ET1_VIDEO_MODE_800_600_72, "800x600 72Hz"},
    {EDID_ESTABLISHED_TIMINGS_2, EDID_ET2_VIDEO_MODE_1152_870_75, "1152x870 75Hz"},
};

// Established timings III, descriptor bytes 6-11, each from bit 7.
const char *const EstablishedTimingsIII[] = {
    "640x350 85Hz",        "640x400 85Hz",        "720x400 85Hz",   "640x480 85Hz",
    "848x480 60Hz",        "800x600 85Hz",        "1024x768 85Hz",  "1152x864 75Hz",
    "1280x768 60Hz (RB)",  "1280x768 60Hz",       "1280x768 75Hz",  "1280x768 85Hz",
    "1280x960 60Hz",       "1280x960 85Hz",       "1280x1024 60Hz", "1280x1024 85Hz",
    "1360x768 60Hz",       "1440x900 60Hz (RB)",  "1440x900 60Hz",  "1440x900 75Hz",
    "1440x900 85Hz",       "1400x1050 60Hz (RB)", "1400x1050 60Hz", "1400x1050 75Hz",
    "1400x1050 85Hz",      "1680x1050 60Hz (RB)", "1680x1050 60Hz", "1680x1050 75Hz",
    "1680x1050 85Hz",      "1600x1200 60Hz",      "1600x1200 65Hz", "1600x1200 70Hz",
    "1600x1200 75Hz",      "1600x1200 85Hz",      "1792x1344 60Hz", "1792x1344 75Hz",
    "1856x1392 60Hz",      "1856x1392 75Hz",      "1920x1200 60Hz (RB)", "1920x1200 60Hz",
    "1920x1200 75Hz",      "1920x1200 85Hz",      "1920x1440 60Hz", "1920x1440 75Hz",
};

// Names are kept to their first 14 characters.
void copyName(char *destination, const char *name)
{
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
    if (first == 0x01 && second == 0x01)
        return;
    static const double Aspects[4] = {16.0 / 10.0, 4.0 / 3.0, 5.0 / 4.0, 16.0 / 9.0};
    int width = (first + 31) * 8;
    int height = static_cast<int>(std::lround(width / Aspects[second >> 6]));
    int refresh = (second & 0x3F) + 60;
    char name[32];
    std::snprintf(name, sizeof name, "%dx%d %dHz", width, height, refresh);
    hal_add_to_list(list, count, name);
}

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
    if (*count < 0 || *count >= HAL_MODE_SLOTS)
        return -1;
    copyName(slot(list, *count), name);
    return (*count)++;
}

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
        std::snprintf(slot(slots, i), HAL_MODE_SLOT_SIZE, "%s", SupportedModes[i]);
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

    for (const EstablishedTiming &t : EstablishedTimings)
        if (edid[t.byte] & t.mask)
            hal_add_to_list(list, count, t.name);

    for (int i = 0; i < EDID_STANDARD_TIMINGS_SIZE; i += 2)
        addStandardTiming(list, count, edid[EDID_STANDARD_TIMINGS_START + i],
                          edid[EDID_STANDARD_TIMINGS_START + i + 1]);

    const unsigned char *first = edid + EDID_DETAILED_TIMING_BLOCKS_START;
    if (first[0] == 0 && first[1] == 0)
        return -1;
    char name[32];
    decodeDetailedTiming(first, name, sizeof name);
    copyName(preferred, name);
    hal_add_to_list(list, count, name);

    for (int n = 1; n < DescriptorCount; ++n) {
        const unsigned char *d = first + n * EDID_DETAILED_TIMING_BLOCK_SIZE;
        if (d[0] != 0 || d[1] != 0) {
            decodeDetailedTiming(d, name, sizeof name);
            hal_add_to_list(list, count, name);
            continue;
        }
        if (revision != EDID_REVISION_4)
            continue;
        if (isDisplayDescriptor(d, 0xFA)) {
            for (int i = 5; i < 17; i += 2)
                addStandardTiming(list, count, d[i], d[i + 1]);
        } else if (isDisplayDescriptor(d, 0xF7) && d[5] == 10) {
            for (size_t bit = 0; bit < sizeof EstablishedTimingsIII / sizeof EstablishedTimingsIII[0]; ++bit)
                if (d[6 + bit / 8] & (0x80 >> (bit % 8)))
                    hal_add_to_list(list, count, EstablishedTimingsIII[bit]);
        }
    }
    return 0;
}

int hal_get_display_resolutions(char *modes, char *preferred)
{
    const hal_dvi_port &port = hal_dvi_port_of(0);
    int values[EDID_SIZE];
    bool readable = set_gpio_0(port.readSelectLine) == 0;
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
                    std::memcpy(slot(modes, listed++), supported[j], HAL_MODE_SLOT_SIZE);
                    break;
                }
            }
        }
        bool preferredListed = false;
        for (int i = 0; i < listed; ++i)
            preferredListed = preferredListed || std::strcmp(slot(modes, i), preferred) == 0;
        if (listed > 0 && !preferredListed)
            std::memcpy(preferred, slot(modes, listed - 1), HAL_MODE_SLOT_SIZE);
    }
    return set_gpio_1(port.readSelectLine);
}
