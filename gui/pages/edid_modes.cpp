#include "edid_modes.h"

namespace {

// Established timings I and II and the manufacturer's timing: byte 35 from
// bit 0, then byte 36 from bit 0, then byte 37 bit 7.
const struct {
    int byte;
    int bit;
    const char *name;
} ESTABLISHED[] = {
    {35, 0, "800x600 60Hz"},   {35, 1, "800x600 56Hz"},   {35, 2, "640x480 75Hz"},   {35, 3, "640x480 72Hz"},
    {35, 4, "640x480 67Hz"},   {35, 5, "640x480 60Hz"},   {35, 6, "720x400 88Hz"},   {35, 7, "720x400 70Hz"},
    {36, 0, "1280x1024 75Hz"}, {36, 1, "1024x768 75Hz"},  {36, 2, "1024x768 70Hz"},  {36, 3, "1024x768 60Hz"},
    {36, 4, "1024x768 87Hz"},  {36, 5, "832x624 75Hz"},   {36, 6, "800x600 75Hz"},   {36, 7, "800x600 72Hz"},
    {37, 7, "1152x870 75Hz"},
};

// Established timings III: descriptor bytes 6 to 11, each from bit 7 down.
const char *const ESTABLISHED_III[44] = {
    "640x350 85Hz",        "640x400 85Hz",        "720x400 85Hz",        "640x480 85Hz",
    "848x480 60Hz",        "800x600 85Hz",        "1024x768 85Hz",       "1152x864 75Hz",
    "1280x768 60Hz (RB)",  "1280x768 60Hz",       "1280x768 75Hz",       "1280x768 85Hz",
    "1280x960 60Hz",       "1280x960 85Hz",       "1280x1024 60Hz",      "1280x1024 85Hz",
    "1360x768 60Hz",       "1440x900 60Hz (RB)",  "1440x900 60Hz",       "1440x900 75Hz",
    "1440x900 85Hz",       "1400x1050 60Hz (RB)", "1400x1050 60Hz",      "1400x1050 75Hz",
    "1400x1050 85Hz",      "1680x1050 60Hz (RB)", "1680x1050 60Hz",      "1680x1050 75Hz",
    "1680x1050 85Hz",      "1600x1200 60Hz",      "1600x1200 65Hz",      "1600x1200 70Hz",
    "1600x1200 75Hz",      "1600x1200 85Hz",      "1792x1344 60Hz",      "1792x1344 75Hz",
    "1856x1392 60Hz",      "1856x1392 75Hz",      "1920x1200 60Hz (RB)", "1920x1200 60Hz",
    "1920x1200 75Hz",      "1920x1200 85Hz",      "1920x1440 60Hz",      "1920x1440 75Hz",
};

QString modeName(int width, int height, int refresh)
{
    return QString("%1x%2 %3Hz").arg(width).arg(height).arg(refresh);
}

void addStandardTiming(QStringList &modes, unsigned char first, unsigned char second)
{
    if (first == 0x01 && second == 0x01)
        return;
    static const double ratios[4] = {16.0 / 10.0, 4.0 / 3.0, 5.0 / 4.0, 16.0 / 9.0};
    const int width = (first + 31) * 8;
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
    return modeName(width, height, static_cast<int>(clock * 10000.0 / total + 0.5));
}

bool isDisplayDescriptor(const unsigned char *d, unsigned char tag)
{
    return d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == tag && d[4] == 0;
}

} // namespace

QStringList offeredDisplayModes()
{
    return {"1920x1200 60Hz", "1920x1080 60Hz", "1680x1050 60Hz", "1600x1200 60Hz", "1440x900 60Hz",
            "1400x1050 60Hz", "1280x1024 60Hz", "1280x960 60Hz",  "1280x800 60Hz",  "1280x768 60Hz",
            "1280x720 60Hz",  "1152x864 60Hz",  "1024x768 60Hz",  "800x600 60Hz",   "640x480 60Hz"};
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
    for (const auto &t : ESTABLISHED) {
        if (edid[t.byte] & (1 << t.bit))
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
        if ((d[0] | d[1]) != 0) {
            const QString name = detailedTiming(d);
            if (!name.isEmpty())
                out.modes << name;
        } else if (revision == 4 && isDisplayDescriptor(d, 0xFA)) {
            for (int i = 5; i < 17; i += 2)
                addStandardTiming(out.modes, d[i], d[i + 1]);
        } else if (revision == 4 && isDisplayDescriptor(d, 0xF7) && d[5] == 0x0A) {
            for (int bit = 0; bit < 44; ++bit) {
                if (d[6 + bit / 8] & (0x80 >> (bit % 8)))
                    out.modes << ESTABLISHED_III[bit];
            }
        }
    }
    return out;
}
