/*
 * Decodes a 128-byte EDID block into mode names such as "1920x1080 60Hz" and lists the modes the
 * front end offers. The version check comes first, since the later layout depends on it. Names are
 * then gathered into one list from the established bits, the eight standard pairs and the four
 * 18-byte descriptors from byte 54, without removing duplicates. A failure sets the result to -1
 * with a title and text; names already gathered stay in the list, so callers must look at the
 * result first.
 */
#include "edid_modes.h"

#include "hal_edid_timings.h"

namespace {

QString modeName(int width, int height, int refresh)
{
    return QString("%1x%2 %3Hz").arg(width).arg(height).arg(refresh);
}

void addStandardTiming(QStringList &modes, unsigned char first, unsigned char second)
{
    // The pair 01 01 marks an unused slot; computed like any other it would yield a false "256x160
    // 61Hz".
    if (first == 0x01 && second == 0x01)
        return;
    static const double ratios[4] = {16.0 / 10.0, 4.0 / 3.0, 5.0 / 4.0, 16.0 / 9.0};
    const int width = (first + 31) * 8;
    // The top two bits of the second byte pick the ratio and the low six hold the refresh rate
    // less 60. Bytes D1 C0 give width (209 + 31) * 8 = 1920, ratio 16:9, height 1080 and 60 Hz.
    const int height = static_cast<int>(width / ratios[second >> 6] + 0.5);
    modes << modeName(width, height, (second & 0x3F) + 60);
}

// The name of the detailed timing `d`; empty when its totals are zero.
QString detailedTiming(const unsigned char *d)
{
    const int clock = d[0] | (d[1] << 8);
    const int width = d[2] + (d[4] >> 4) * 256;
    const int hBlank = d[3] + (d[4] & 0x0F) * 256;
    const int height = d[5] + (d[7] >> 4) * 256;
    const int vBlank = d[6] + (d[7] & 0x0F) * 256;
    const double total = static_cast<double>(width + hBlank) * (height + vBlank);
    if (total <= 0)
        return QString();
    // The clock counts units of 10 kHz, and adding 0.5 rounds to the nearest hertz. A clock of
    // 14850 over 2200 x 1125 pixels, blanking included, gives 148500000 / 2475000 = 60.
    return modeName(width, height, static_cast<int>(clock * 10000.0 / total + 0.5));
}

bool isDisplayDescriptor(const unsigned char *d, unsigned char tag)
{
    return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == tag && d[4] == 0;
}

} // namespace

QStringList offeredDisplayModes()
{
    QStringList modes;
    for (const char *mode : hal_supported_modes)
        modes << mode;
    return modes;
}

EdidModes decodeEdidModes(const unsigned char *edid)
{
    EdidModes out;
    const int version = edid[18];
    const int revision = edid[19];
    if (version != 1 || (revision != 3 && revision != 4)) {
        out.result = -1;
        out.errorTitle = "Error";
        out.errorText = QString("Attached monitor's EDID %1.%2 is not supported.").arg(version).arg(revision);
        return out;
    }
    for (const hal_edid_timing &t : hal_edid_established_timings) {
        if (edid[t.byte] & t.mask)
            out.modes << t.name;
    }
    for (int i = 38; i < 54; i += 2)
        addStandardTiming(out.modes, edid[i], edid[i + 1]);

    const unsigned char *first = edid + 54;
    if ((first[0] | first[1]) == 0) {
        out.result = -1;
        out.errorTitle = "Error";
        out.errorText = "Error retrieving preferred resolution from EDID";
        return out;
    }
    out.preferred = detailedTiming(first);
    if (!out.preferred.isEmpty())
        out.modes << out.preferred;

    for (int n = 1; n < 4; ++n) {
        const unsigned char *d = first + n * 18;
        // A non-zero clock marks a detailed timing; with a zero clock the bytes are a display
        // descriptor whose tag at offset 3 says what it holds.
        if ((d[0] | d[1]) != 0) {
            const QString name = detailedTiming(d);
            if (!name.isEmpty())
                out.modes << name;
        } else if (revision == 4 && isDisplayDescriptor(d, 0xFA)) {
            for (int i = 5; i < 17; i += 2)
                addStandardTiming(out.modes, d[i], d[i + 1]);
        } else if (revision == 4 && isDisplayDescriptor(d, 0xF7) && d[5] == 0x0A) {
            for (int bit = 0; bit < HAL_EDID_ESTABLISHED_TIMINGS_III; ++bit) {
                // Bits are read from the high end of each byte: bit 9 tests mask 0x40 of d[7].
                if (d[6 + bit / 8] & (0x80 >> (bit % 8)))
                    out.modes << hal_edid_established_timings_iii[bit];
            }
        }
    }
    return out;
}
