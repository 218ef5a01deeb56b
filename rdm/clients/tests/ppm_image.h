// A picture DirectFB dumped (binary PPM, P6, 8 bits), for tests that check
// pixels, and its conversion to PNG for people to look at.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dfbtest {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

struct PpmImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;

    bool load(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::string magic;
        int maxval = 0;
        in >> magic >> width >> height >> maxval;
        in.get();
        if (!in || magic != "P6" || maxval != 255 || width <= 0 || height <= 0)
            return false;
        bytes.resize(static_cast<size_t>(width) * height * 3);
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return static_cast<size_t>(in.gcount()) == bytes.size();
    }

    Rgb at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {bytes[i], bytes[i + 1], bytes[i + 2]};
    }
};

// DirectFB's Dump writes "<prefix>_0000.ppm.gz" into `dir`: unpacked to
// "<prefix>.ppm"; the unpacked file's path, empty when there is none.
inline std::string unpackDump(const std::string &dir, const std::string &prefix)
{
    const std::string packed = dir + "/" + prefix + "_0000.ppm.gz";
    const std::string plain = dir + "/" + prefix + ".ppm";
    const std::string command = "gzip -dc '" + packed + "' > '" + plain + "'";
    return std::system(command.c_str()) == 0 ? plain : std::string();
}

// Converts with ImageMagick; true when the PNG was written.
inline bool toPng(const std::string &ppm, const std::string &png)
{
    const std::string command = "convert '" + ppm + "' '" + png + "'";
    return std::system(command.c_str()) == 0;
}

} // namespace dfbtest
