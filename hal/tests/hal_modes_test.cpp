// Display modes decoded from EDIDs held in the simulated DVI 0 EEPROM.
#include "hal.h"
#include "hal_board.h"

#include <cstring>

namespace {

// A detailed timing descriptor: pixel clock in 10 kHz units.
std::string detailed(int clock, int hActive, int hBlank, int vActive, int vBlank)
{
    // Each size is split into a low byte and four high bits, and two sizes share one byte for the
    // high bits, so sizes must stay below 4096. For 1920 (0x780) active and 280 (0x118) blank,
    // bytes 2 to 4 are 0x80, 0x18 and 0x71.
    std::string d(18, '\0');
    d[0] = static_cast<char>(clock & 0xFF);
    d[1] = static_cast<char>(clock >> 8);
    d[2] = static_cast<char>(hActive & 0xFF);
    d[3] = static_cast<char>(hBlank & 0xFF);
    d[4] = static_cast<char>((hActive >> 8) << 4 | (hBlank >> 8));
    d[5] = static_cast<char>(vActive & 0xFF);
    d[6] = static_cast<char>(vBlank & 0xFF);
    d[7] = static_cast<char>((vActive >> 8) << 4 | (vBlank >> 8));
    return d;
}

// A display descriptor with `tag` and its payload from byte 5.
std::string display(unsigned char tag, const std::string &payload)
{
    // The two leading zero bytes sit where a timing has its pixel clock, which is what marks a
    // display descriptor. A payload with zeros in it must be passed as a string with an explicit
    // length; beyond 13 bytes it is cut off.
    std::string d = std::string(3, '\0') + static_cast<char>(tag) + '\0' + payload;
    d.resize(18, '\0');
    return d;
}

const std::string Dummy = display(0x10, "");
// 148.5 MHz over 2200 x 1125 total pixels gives 60 Hz.
const std::string FullHd = detailed(14850, 1920, 280, 1080, 45);

// A default Edid decodes to a single mode, 1920x1080 60Hz, so each test sees just the timings it
// adds.
struct Edid {
    int revision = 3;
    unsigned char established[3] = {0, 0, 0};
    // The pair 01 01 marks an unused standard timing.
    std::string standard = std::string(16, '\x01');
    std::string descriptors[4] = {FullHd, Dummy, Dummy, Dummy};
    int version = 1;

    std::string block() const
    {
        // The order and padding put each field at its EDID offset: version at 18, revision at 19,
        // established timings at 35, standard timings at 38, descriptors from 54 to 125. The
        // header needs its explicit length because it starts with a zero.
        std::string b = std::string("\x00\xff\xff\xff\xff\xff\xff\x00", 8) + std::string(10, '\0');
        b += static_cast<char>(version);
        b += static_cast<char>(revision);
        b += std::string(15, '\0');
        for (unsigned char e : established)
            b += static_cast<char>(e);
        b += standard;
        for (const std::string &d : descriptors)
            b += d;
        return edidBlock(b);
    }
};

std::string image0()
{
    return std::string(reinterpret_cast<const char *>(dvi_0), 128);
}

class hal_modes : public HalBoard {
protected:
    struct Decoded {
        int result;
        std::vector<std::string> names;
        std::string preferred;
        std::string printed;
    };

    // Runs the decoder alone, before names are filtered by what the board supports; list() goes
    // through the filtering call.
    Decoded decode(const std::string &edid)
    {
        startBus(0, edid);
        char list[HAL_MODE_SLOTS + 1][HAL_MODE_SLOT_SIZE];
        std::memset(list, 0, sizeof list);
        // The extra slot behind the list is a guard: a name written past the last slot would
        // destroy the '#' pattern.
        std::memset(list[HAL_MODE_SLOTS], '#', HAL_MODE_SLOT_SIZE);
        int count = 0;
        // "keep" shows whether the call wrote a preferred mode at all.
        char preferred[HAL_MODE_SLOT_SIZE] = "keep";
        testing::internal::CaptureStdout();
        Decoded d;
        d.result = hal_get_display_resolution_from_edid(list, &count, preferred);
        d.printed = testing::internal::GetCapturedStdout();
        for (int i = 0; i < count; ++i)
            d.names.push_back(list[i]);
        EXPECT_EQ(std::string(list[HAL_MODE_SLOTS], HAL_MODE_SLOT_SIZE), std::string(HAL_MODE_SLOT_SIZE, '#'));
        d.preferred = preferred;
        return d;
    }

    struct Listed {
        std::vector<std::string> modes;
        std::string preferred;
        std::string errors;
        int result;
    };

    Listed list(const std::string &edid)
    {
        startBus(0, edid);
        // This call returns no count, so the zeroed array matters: the first empty slot ends the
        // list.
        char modes[HAL_MODE_SLOTS][HAL_MODE_SLOT_SIZE] = {};
        char preferred[HAL_MODE_SLOT_SIZE] = "keep";
        testing::internal::CaptureStderr();
        Listed l;
        l.result = hal_get_display_resolutions(modes[0], preferred);
        l.errors = testing::internal::GetCapturedStderr();
        for (int i = 0; i < HAL_MODE_SLOTS && modes[i][0]; ++i)
            l.modes.push_back(modes[i]);
        l.preferred = preferred;
        EXPECT_EQ(line(65), "1") << "read select released";
        return l;
    }
};

using Names = std::vector<std::string>;

// Established timings come first, then standard ones, then descriptors. The pair A9 40 decodes as
// (0xA9 + 31) * 8 = 1600 wide, with 4:3 giving 1200 lines and the low six bits adding 0 to 60 Hz.
TEST_F(hal_modes, BuiltInImageGivesTheBoardsModes)
{
    Listed l = list(image0());
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.modes, (Names{"800x600 60Hz", "640x480 60Hz", "1024x768 60Hz", "1600x1200 60Hz", "1280x1024 60Hz",
                              "1280x960 60Hz", "1280x800 60Hz", "1440x900 60Hz", "1680x1050 60Hz", "1400x1050 60Hz",
                              "1280x720 60Hz", "1920x1080 60Hz", "1920x1200 60Hz"}));
    EXPECT_EQ(l.preferred, "1920x1080 60Hz");
    EXPECT_EQ(l.errors, "");
}

TEST_F(hal_modes, DisplayDescriptorsCountOnlyInRevision4)
{
    Edid e;
    // In this descriptor 81 8F means 1280 wide, 5:4, and 60 + 15 = 75 Hz. The 01 01 pairs are
    // skipped.
    e.descriptors[1] = display(0xFA, "\xd1\xc0\x01\x01\x81\x8f\x01\x01\x01\x01\x01\x01");
    e.descriptors[2] = display(0xF7, std::string("\x0a\x80\xc0\x00\x00\x03\x10", 7));
    Decoded rev3 = decode(e.block());
    EXPECT_EQ(rev3.result, 0);
    EXPECT_EQ(rev3.names, Names{"1920x1080 60Hz"});
    EXPECT_EQ(rev3.preferred, "1920x1080 60Hz");

    e.revision = 4;
    Decoded rev4 = decode(e.block());
    EXPECT_EQ(rev4.result, 0);
    // The trailing space in the first "1280x768 60Hz " is part of the name and keeps it apart from
    // the next one.
    EXPECT_EQ(rev4.names, (Names{"1920x1080 60Hz", "1920x1080 60Hz", "1280x1024 75Hz", "640x350 85Hz",
                                 "1280x768 60Hz ", "1280x768 60Hz", "1920x1200 60Hz", "1920x1200 60Hz",
                                 "1920x1440 75Hz"}));
}

TEST_F(hal_modes, TimingKindsDecodeToTheirNames)
{
    Edid e;
    e.established[0] = EDID_ET0_VIDEO_MODE_720_400_70 | EDID_ET0_VIDEO_MODE_800_600_56;
    e.established[1] = EDID_ET1_VIDEO_MODE_1280_1024_75;
    // The lower seven bits of this byte must not produce names.
    e.established[2] = EDID_ET2_VIDEO_MODE_1152_870_75 | 0x7F;
    e.standard = std::string("\x01\x01\xd1\xc0\x81\x0f\x3b\xc0\x71\x40\x01\x01\x01\x01\x01\x01", 16);
    // Rates are rounded to the nearest hertz: 154 MHz / (2080 x 1235) is 59.95 and 85.5 MHz /
    // (1792 x 798) is 59.79, both named 60Hz.
    e.descriptors[0] = detailed(15400, 1920, 160, 1200, 35);
    e.descriptors[3] = detailed(8550, 1366, 426, 768, 30);
    Decoded d = decode(e.block());
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.names, (Names{"800x600 56Hz", "720x400 70Hz", "1280x1024 75Hz", "1152x870 75Hz", "1920x1080 60Hz",
                              "1280x800 75Hz", "720x405 60Hz", "1152x864 60Hz", "1920x1200 60Hz", "1366x768 60Hz"}));
    EXPECT_EQ(d.preferred, "1920x1200 60Hz");
}

TEST_F(hal_modes, UnsupportedOrUnreadableEdidListsNothing)
{
    Edid e;
    e.revision = 2;
    e.established[0] = 0xFF;
    Decoded old = decode(e.block());
    EXPECT_EQ(old.result, -1);
    EXPECT_EQ(old.printed, "Attached monitor's EDID 1. 2 is not supported.");
    EXPECT_TRUE(old.names.empty());
    EXPECT_EQ(old.preferred, "keep");

    e.revision = 3;
    // Without a pixel clock in the first descriptor there is no preferred timing, so decoding
    // fails at that point. The eight names from the 0xFF byte are already in the list.
    e.descriptors[0] = Dummy;
    Decoded noClock = decode(e.block());
    EXPECT_EQ(noClock.result, -1);
    EXPECT_EQ(noClock.names.size(), 8u) << "what came before the first descriptor stays";

    // Ending the simulator makes the next EEPROM read fail.
    buses_[0].reset();
    char list[HAL_MODE_SLOTS][HAL_MODE_SLOT_SIZE] = {};
    int count = 0;
    char preferred[HAL_MODE_SLOT_SIZE] = "keep";
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_get_display_resolution_from_edid(list, &count, preferred), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EDID Not Supported.");
    EXPECT_EQ(count, 0);
}

// The block offers more modes than there are slots. A full list is no error: the surplus names are
// dropped and the result stays 0.
TEST_F(hal_modes, ListStopsAtItsLastSlot)
{
    Edid e;
    e.revision = 4;
    std::memset(e.established, 0xFF, sizeof e.established);
    e.standard = std::string("\x61\x40\x71\x40\x81\x40\x81\x80\x95\x00\xa9\x40\xb3\x00\xd1\xc0", 16);
    e.descriptors[1] = display(0xF7, std::string("\x0a\xff\xff\xff\xff\xff\xf0", 7));
    e.descriptors[2] = display(0xFA, "\x61\x41\x71\x41\x81\x41\x81\x81\x95\x01\xa9\x41");
    Decoded d = decode(e.block());
    EXPECT_EQ(d.result, 0);
    ASSERT_EQ(d.names.size(), static_cast<size_t>(HAL_MODE_SLOTS));
    EXPECT_EQ(d.names.back(), "1400x1050 75Hz");

    // Only two slots exist although the count claims a full list, so the call has to refuse before
    // it touches the slot at count.
    char slots[2][HAL_MODE_SLOT_SIZE] = {};
    int count = HAL_MODE_SLOTS;
    EXPECT_EQ(hal_add_to_list(slots, &count, "640x480 60Hz"), -1);
    EXPECT_EQ(count, HAL_MODE_SLOTS);
}

TEST_F(hal_modes, OnlySupportedModesAreListedAndThePreferredFollows)
{
    Edid unsupported;
    unsupported.descriptors[0] = detailed(4900, 1024, 320, 600, 38);
    // With nothing to fall back on, the preferred mode stays as decoded even though the list is
    // empty.
    Listed none = list(unsupported.block());
    EXPECT_TRUE(none.modes.empty());
    EXPECT_EQ(none.preferred, "1024x600 57Hz");

    Edid fallback;
    fallback.established[0] = EDID_ET0_VIDEO_MODE_800_600_60;
    fallback.established[1] = EDID_ET1_VIDEO_MODE_1024_768_60;
    // 61 40 is 1024x768 60Hz again, the mode already given by the established bits.
    fallback.standard = std::string("\x61\x40\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", 16);
    fallback.descriptors[0] = detailed(8550, 1366, 426, 768, 30);
    Listed l = list(fallback.block());
    EXPECT_EQ(l.modes, (Names{"800x600 60Hz", "1024x768 60Hz", "1024x768 60Hz"})) << "duplicates are kept";
    EXPECT_EQ(l.preferred, "1024x768 60Hz");
}

TEST_F(hal_modes, InvalidChecksumListsNothing)
{
    std::string edid = image0();
    edid[127] = static_cast<char>(edid[127] + 1);
    Listed l = list(edid);
    // The result is 0 even for a rejected EDID, so callers have to look at the list and not at the
    // return value.
    EXPECT_EQ(l.result, 0);
    EXPECT_TRUE(l.modes.empty());
    EXPECT_EQ(l.preferred, "keep");
    EXPECT_EQ(l.errors, "HAL - Invalid EDID Checksum\n");
}

TEST_F(hal_modes, UnreadableEepromListsNothing)
{
    // The bus opens but nothing answers at the EEPROM's address, so the read itself fails.
    startBus(0, image0(), {}, {"--hotplug", "0x3b:63"});
    char modes[HAL_MODE_SLOTS][HAL_MODE_SLOT_SIZE] = {};
    char preferred[HAL_MODE_SLOT_SIZE] = "keep";
    testing::internal::CaptureStderr();
    EXPECT_EQ(hal_get_display_resolutions(modes[0], preferred), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "HAL - EDID cannot be read\n");
    EXPECT_EQ(modes[0][0], '\0');
    EXPECT_STREQ(preferred, "keep");
    EXPECT_EQ(line(65), "1");
}

// The first argument must be a prefix of the second, so the order of the arguments matters. A
// trailing space in the first is enough to break the match.
TEST(hal_modes_names, PrefixOfASupportedNameMatches)
{
    EXPECT_EQ(hal_compare("1920x1200 60Hz", "1920x1200 60Hz"), 0);
    EXPECT_EQ(hal_compare("1920x1200 60Hz", "1920x1200 60Hz (RB)"), 0);
    EXPECT_EQ(hal_compare("1280x768 60Hz ", "1280x768 60Hz"), -1);
    EXPECT_EQ(hal_compare("1280x1024 60Hz", "1280x1024 75Hz"), -1);
    char slots[HAL_SUPPORTED_MODES][HAL_MODE_SLOT_SIZE];
    hal_get_vostrane_supported_display_resolutions(slots[0]);
    EXPECT_STREQ(slots[0], "1920x1200 60Hz");
    EXPECT_STREQ(slots[14], "640x480 60Hz");
}

} // namespace
