// capsnap: grabs one captured frame of a DVI head out of the FPGA capture
// memory into a 24-bit BMP file, and compares it with a reference image
// pixel by pixel or through ImageMagick's "compare" with a fuzz percentage.
#include "capture_memory.h"
#include "tp_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char Version[] = "V1.0.0";
constexpr uint32_t FormatRegister = 0x8401;
// Register addresses indexed by head. main prints them as hexadecimal text, since the register
// functions take strings, and adds 2 for the height, so head 0 reads 8414 and 8416.
constexpr uint32_t HeadSize[2] = {0x8414, 0x8514};      // width, then height 2 bytes on
// Read when -d is above 3; the low two bits then choose the buffer.
constexpr uint32_t BufferRegister[2] = {0x8406, 0x8506};
// Distance between two buffers of one head. It is exactly three planes, 3 * 0x280000 = 0x780000,
// so the buffers lie back to back.
constexpr uint32_t BufferStride = 0x780000;
// Room for one plane, 2621440 bytes. main rejects a frame with more bytes than this, which keeps
// the offsets built in grabPlanes inside their plane.
constexpr uint32_t PlaneStride = 0x280000;
constexpr uint32_t Head1Base = 0x8000000;
// 14 bytes of file header and 40 bytes of info header; the pixels start right after them.
constexpr size_t BmpHeaderSize = 54;
// First count of differing pixels that fails the fuzzy compare: 999 passes, 1000 fails. The pixel
// compare does not use it.
constexpr int CompareLimit = 1000;
const char CompareOutput[] = "/usr/local/output.txt";
const char CompareImage[] = "/usr/local/output.bmp";

// The options, then the frame size. readOptions fills the first part; main then sets the sizes
// from the registers and may replace device and background, so the grab and compare functions must
// run after that.
struct Settings {
    std::string output = "/usr/local/screenshot.bmp";
    std::string input = "/usr/local/screenshot.bmp";
    std::string background = "abs";
    int device = 0;
    int head = 0;
    int fuzz = 0;
    bool all = false;
    int compare = 0;
    bool write = false;
    int verbose = 0;
    int rgb = 0;
    int scale = 0;
    // Bytes from one row to the next in the capture memory. It keeps the register's value when -s
    // makes width smaller.
    int fullWidth = 0;
    int width = 0;
    int height = 0;
};

const char *const UsageLines[] = {
    "\n\nVostrane Systems Frame-Grabber.\n",
    "Valid Args:",
    "\t-o -i -h -d -v -a -c -f -w",
    "\t--output --input --head --device --all --compare --fuzz --write --verbose\n",
    "Usage:",
    "\t-o / --output [FILENAME] - Outputs bitmap to chosen filename.",
    "\t./capsnap -o /usr/local/grabbed.bmp\n",
    "\t-i / --input [FILENAME] - Gets bitmap data for comparision, from chosen filename.",
    "\t./capsnap -c -i /usr/local/image.bmp\n",
    "\t-h / --head [NUMBER 0 - 1] - Grabs desired frame, from desired head. (Defaults to 0)",
    "\t./capsnap -h 1 -d 3\n",
    "\t-d / --device [NUMBER 0 - 3] - Grabs frame from chosen Capture Device. (0-3)",
    "\t./capsnap -d 4\n",
    "\t-a / --all - Grabs frames from all capture devices, outputs to /usr/local/screenshot[1-4].bmp\n",
    "\t-r / --rgb - Converts image to RGB instead of YUV\n",
    "\t-s / --scale - Removes last tile if not 64 bit aligned\n",
    "\t-c / --compare - Grabs frame and compares each pixel to /usr/local/screenshot.bmp or if -i [FILENAME]",
    "\t It will then output the resolution and how many pixels matched.",
    "\tYou can use this in combination with -d to choose the device to compare with. (Defaults to 1)\n",
    "\t-f / --fuzz [NUMBER 0 - 100] - This is the percentage of error we allow when comparing two images.",
    "\tThis is used in combination with -c.",
    "Note: It defaults to 0. If fuzz is 0 we create an image of abs(img1-img2).\n",
    "\t-b / --background [bandw white abs normal] - Decribes type of background to output in Bitmap Error file. "
    "(Defaults to abs)",
    "\tbandw - black and white -- white -- abs - absolute of img1 - img2 -- normal - same image colors.\n",
    "\t-w / --write - Writes some output to /usr/local/output.txt\n",
    "\t-v / --verbose - Displays extra information while running.\n",
    "Note: You cannot use -a and -o together, it will give default output names.",
};

// Prints to stdout and ends with status 0, also when it is reached through an unknown option or a
// bad -d or -h value.
[[noreturn]] void usage()
{
    for (const char *line : UsageLines)
        std::puts(line);
    std::exit(0);
}

// Parses a whole decimal string within low..high. Empty text leaves end at text, "12x" leaves end
// at the x, and both are refused; out is written only on success. The range is checked as a long,
// before the narrowing to int.
bool number(const char *text, long low, long high, int &out)
{
    char *end;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end || errno || v < low || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

void readOptions(int argc, char **argv, Settings &s)
{
    // Each long option returns the letter of its short form, so one switch serves both.
    static const struct option Long[] = {
        {"output", required_argument, nullptr, 'o'}, {"input", required_argument, nullptr, 'i'},
        {"background", required_argument, nullptr, 'b'}, {"device", required_argument, nullptr, 'd'},
        {"head", required_argument, nullptr, 'h'}, {"fuzz", required_argument, nullptr, 'f'},
        {"all", no_argument, nullptr, 'a'}, {"compare", no_argument, nullptr, 'c'},
        {"write", no_argument, nullptr, 'w'}, {"verbose", no_argument, nullptr, 'v'},
        {"rgb", no_argument, nullptr, 'r'}, {"scale", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, '?'}, {nullptr, 0, nullptr, 0},
    };
    int option;
    // Silences getopt's own messages. An unknown option or a missing argument comes back as '?'
    // and ends in usage.
    opterr = 0;
    while ((option = getopt_long(argc, argv, "o:d:f:i:h:b:awcvrs?", Long, nullptr)) != -1) {
        switch (option) {
        case 'o': s.output = optarg; break;
        case 'i': s.input = optarg; break;
        case 'b': s.background = optarg; break;
        case 'd':
            // Values 4 to 255 are accepted on purpose of the buffer choice in main, which replaces
            // them with the number held in the head's buffer register.
            if (!number(optarg, 0, 255, s.device))
                usage();
            std::printf("Device - %d\n", s.device);
            break;
        case 'h':
            if (!number(optarg, 0, 255, s.head))
                usage();
            std::printf("Head - %d\n", s.head);
            break;
        case 'f':
            // Unlike a bad device or head, a bad percentage ends with status 1 and no usage text.
            if (!number(optarg, 0, 100, s.fuzz)) {
                std::fprintf(stderr, "Fuzz must be a number from 0 to 100\n");
                std::exit(1);
            }
            break;
        case 'a': s.all = true; break;
        case 'c': ++s.compare; break;
        case 'w': s.write = true; break;
        case 'v': ++s.verbose; break;
        case 'r': ++s.rgb; break;
        case 's': ++s.scale; break;
        default: usage();
        }
    }
}

void verbose(const Settings &s, const char *text)
{
    if (s.verbose > 0)
        std::fputs(text, stderr);
}

// The start of the three planes of head/buffer in the capture memory.
uint32_t bufferBase(const Settings &s, int head, int buffer)
{
    // Numbers the buffers 0 to 7, four per head: head 1 with buffer 2 is 6. A number outside that
    // range falls back to buffer 0 of head 0.
    int number = head * 4 + buffer;
    if (number > 7 || number < 0) {
        verbose(s, "Capturing image from Head 0 - Capture Input 1.\n");
        number = 0;
    } else if (s.verbose > 0) {
        std::fprintf(stderr, "Capturing image from Head %d - Capture Input %d.\n", head, buffer);
    }
    // Head 1's buffers start at their own base, not behind head 0's. Number 6 gives 0x8000000 + 2
    // * 0x780000 = 0x8F00000.
    return number >= 4 ? Head1Base + static_cast<uint32_t>(number - 4) * BufferStride
                       : static_cast<uint32_t>(number) * BufferStride;
}

// The three planes of the chosen buffer, width x height bytes each; false
// when the capture memory cannot be read.
bool grabPlanes(const Settings &s, int head, int buffer, std::vector<uint8_t> planes[3])
{
    uint32_t base = bufferBase(s, head, buffer);
    const size_t w = static_cast<size_t>(s.width), h = static_cast<size_t>(s.height);
    // Bytes dropped at the start of each row when -s cut the width: 70 cut to 64 skips 6, so the
    // right-hand 64 columns are kept.
    const size_t skip = static_cast<size_t>(s.fullWidth - s.width);
    for (int p = 0; p < 3; ++p) {
        planes[p].assign(w * h, 0);
        uint32_t plane = base + static_cast<uint32_t>(p) * PlaneStride;
        // Printed once per plane, whatever the verbose setting.
        fputs(skip == 0 ? "Getting old width\n" : "Getting new width\n", stderr);
        for (size_t row = 0; row < h; ++row)
            for (size_t x = 0; x < w; ++x) {
                // Rows in the capture memory are fullWidth apart even when fewer bytes are kept.
                // With fullWidth 70 and width 64, row 1 starts at plane + 70 + 6. Stepping by
                // width instead would shear the picture.
                uint32_t offset = plane + static_cast<uint32_t>(row * static_cast<size_t>(s.fullWidth) + skip + x);
                // read_data also maps the capture memory on the first call, so no separate
                // fpga_init_mem is needed. A failure leaves the planes partly filled, and the
                // callers exit.
                if (read_data(&planes[p][row * w + x], offset) != 0)
                    return false;
            }
    }
    return true;
}

// Bytes of one BMP row, rounded up to a multiple of 4: width 6 has 18 bytes and gives 20, width 8
// has 24 and stays 24.
size_t rowStride(int width)
{
    return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
}

// Stores the low `bytes` bytes of v, lowest first, whatever the byte order of the host. The vector
// must already reach past at + bytes - 1, and bytes must not exceed 4.
void putLe(std::vector<uint8_t> &out, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A 24-bit bottom-up BMP of `pixels` (rows of width x 3 bytes, last row
// first), each row padded to 4 bytes.
std::vector<uint8_t> bmpFile(int width, int height, const std::vector<uint8_t> &pixels)
{
    const size_t stride = rowStride(width);
    // The zero fill supplies the row padding and the header fields not set below, among them
    // compression, where 0 means uncompressed.
    std::vector<uint8_t> file(BmpHeaderSize + stride * static_cast<size_t>(height), 0);
    file[0] = 'B';
    file[1] = 'M';
    // File header: the size of the whole file at 2, the offset of the pixels at 10. comparePixels
    // requires the same offset in its reference.
    putLe(file, 2, static_cast<uint32_t>(file.size()), 4);
    putLe(file, 10, BmpHeaderSize, 4);
    // Info header: its own length of 40, then width and height. A positive height is what marks
    // the rows as bottom-up, matching the order bmpPixels delivers.
    putLe(file, 14, 40, 4);
    putLe(file, 18, static_cast<uint32_t>(width), 4);
    putLe(file, 22, static_cast<uint32_t>(height), 4);
    // One colour plane, then 24 bits per pixel; both fields are two bytes wide.
    putLe(file, 26, 1, 2);
    putLe(file, 28, 24, 2);
    // Source rows are packed and file rows are padded, so they are copied one at a time; a single
    // copy would shift the rows whenever width * 3 is not a multiple of 4.
    for (int row = 0; row < height; ++row)
        std::memcpy(file.data() + BmpHeaderSize + static_cast<size_t>(row) * stride,
                    pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width) * 3,
                    static_cast<size_t>(width) * 3);
    return file;
}

// The grab in BMP pixel order: last row first, plane 3, 2, 1 per pixel.
std::vector<uint8_t> bmpPixels(const Settings &s, const std::vector<uint8_t> planes[3])
{
    const size_t w = static_cast<size_t>(s.width), h = static_cast<size_t>(s.height);
    std::vector<uint8_t> pixels(w * h * 3);
    size_t k = 0;
    // Counts down with an unsigned index: the test sees the old value and the body the reduced
    // one, so h = 3 visits 2, 1, 0 and stops without wrapping.
    for (size_t row = h; row-- > 0;)
        for (size_t x = 0; x < w; ++x) {
            size_t at = row * w + x;
            // A BMP pixel is stored blue, green, red, so the first plane ends up in the red byte.
            pixels[k++] = planes[2][at];
            pixels[k++] = planes[1][at];
            pixels[k++] = planes[0][at];
        }
    return pixels;
}

// Replaces the file at path. A failed open, a short write or a failed close ends the program with
// status 1, so a return means the bytes were handed over in full.
void writeFileOrExit(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::printf("Couldn't open %s for writing.\n", path.c_str());
        std::exit(1);
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Buffered bytes may
    // be written only here, so its result counts too.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::printf("Couldn't open %s for writing.\n", path.c_str());
        std::exit(1);
    }
}

// Single grab of head/buffer into `path`.
void grab(const Settings &s, int head, int buffer, const std::string &path)
{
    std::vector<uint8_t> planes[3];
    // Exits before the output is opened, so a failed read leaves an earlier file at path
    // untouched. The -1 reaches the shell as 255.
    if (!grabPlanes(s, head, buffer, planes))
        std::exit(-1);
    verbose(s, "Creating Bitmap Header.\n");
    verbose(s, "Creating Bitmap File.\n");
    verbose(s, "Adding Pixels to File.\n");
    writeFileOrExit(path, bmpFile(s.width, s.height, bmpPixels(s, planes)));
}

// Reads in binary, so zero bytes of a BMP survive in the string. ok is false when the file cannot
// be opened or a read fails; in the second case the text read so far is still returned.
std::string readWhole(const std::string &path, bool &ok)
{
    std::string text;
    FILE *in = std::fopen(path.c_str(), "rb");
    ok = in != nullptr;
    if (!in)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        text.append(chunk, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    ok = !std::ferror(in);
    std::fclose(in);
    return text;
}

// Leaves the verdict in a file per head. If it cannot be opened the verdict is dropped silently,
// and the exit status still carries it.
void writeResult(int head, bool passed)
{
    char path[64];
    std::snprintf(path, sizeof path, "/usr/local/frameResult%d.txt", head);
    FILE *out = std::fopen(path, "w");
    if (out) {
        std::fputs(passed ? "Passed\n" : "Failed\n", out);
        std::fclose(out);
    }
}

// Runs compare with its output in /usr/local/output.txt: its exit status, or
// -1 when it could not be run.
int runCompare(const Settings &s)
{
    std::string fuzz = std::to_string(s.fuzz) + "%";
    // The AE metric counts the pixels whose difference exceeds the fuzz percentage. The reference
    // comes first, the fresh grab second, and the last word names the difference image.
    std::vector<std::string> words = {"compare", "-metric", "AE", "-fuzz", fuzz, s.input, s.output,
                                      "-highlight-color", "Red", "-lowlight-color", "White", CompareImage};
    if (s.verbose > 0) {
        std::string line;
        for (const std::string &w : words)
            line += (line.empty() ? "" : " ") + w;
        // The line is only for reading; tp_run gets the word list, not this string.
        std::fprintf(stderr, "Command - %s &> %s\n", line.c_str(), CompareOutput);
    }
    // Holds pointers into words, which must therefore stay alive and unchanged until tp_run
    // returns.
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    TpRunOptions options;
    options.outputFile = CompareOutput;
    return tp_run(argv, options);
}

// Compare through ImageMagick: the count of differing pixels (-1 when the
// text could not be read); `passed` says the verdict.
long compareFuzzy(const Settings &s, bool &passed)
{
    // Old results go first, so that a compare that does not start cannot be judged by the count of
    // an earlier run.
    unlink(CompareOutput);
    char resultPath[64];
    std::snprintf(resultPath, sizeof resultPath, "/usr/local/frameResult%d.txt", s.head == 1 ? 1 : 0);
    unlink(resultPath);
    verbose(s, "Grabbing and Creating\n");
    // Must come before runCompare, which reads s.output as its second image.
    grab(s, s.head, s.device, s.output);
    int status = runCompare(s);

    bool read;
    std::string text = readWhole(CompareOutput, read);
    if (s.verbose > 0)
        std::fprintf(stderr, "fName - %s\nOpened %s\nContent - %s\nClosed %s\n", CompareOutput, CompareOutput,
                     text.c_str(), CompareOutput);
    std::printf("Content - %s\n", text.c_str());
    // Stays -1 unless a count is read, and compareStatus turns that into 255.
    long count = -1;
    passed = false;
    // compare answers 0 (similar) or 1 (dissimilar) with the count it
    // printed; 2 is an error, and so is a text without a count.
    if (read && status >= 0 && status != 2 && text.find("negative or zero image size") == std::string::npos) {
        char *end;
        // strtod and not strtol, because large counts come in exponent form: 1.04858e+06 gives
        // 1048580, where strtol would stop after the 1.
        double counted = std::strtod(text.c_str(), &end);
        // An unmoved end means no number was found. The comparison also turns away a NaN, for
        // which it is false.
        if (end != text.c_str() && counted >= 0) {
            // The cap keeps the conversion within a 32-bit long.
            count = counted > 2e9 ? 2000000000L : static_cast<long>(counted);
            passed = count < CompareLimit;
            std::printf(passed ? "Passed - %ld\n" : "Failed - %ld\n", count);
        }
    }
    if (count < 0)
        std::printf("Failed\n");
    writeResult(s.head, passed);
    return count;
}

// Pixel compare: the number of pixels that differ; exits 1 on an unusable
// reference.
long comparePixels(const Settings &s)
{
    if (s.verbose > 0)
        std::fprintf(stderr, "Reading Bitmap File %s\n", s.input.c_str());
    bool read;
    // Read completely before the grab and before s.output is written. Input and output default to
    // the same path, so the order keeps the old picture available as the reference.
    std::string reference = readWhole(s.input, read);
    const size_t stride = rowStride(s.width);
    // Reads a little-endian header field, starting from its highest byte: 36 00 00 00 gives 0x36 =
    // 54. It does not check the length; the condition below tests the header size first and relies
    // on || stopping there.
    auto le = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | static_cast<uint8_t>(reference[at + static_cast<size_t>(i)]);
        return v;
    };
    // A reference that is no 24-bit BMP of the grab's size with its pixels
    // at offset 54 cannot be compared.
    if (!read || reference.size() < BmpHeaderSize || reference[0] != 'B' || reference[1] != 'M' ||
        le(10, 4) != BmpHeaderSize || le(18, 4) != static_cast<uint32_t>(s.width) ||
        le(22, 4) != static_cast<uint32_t>(s.height) || le(28, 2) != 24 ||
        reference.size() < BmpHeaderSize + stride * static_cast<size_t>(s.height))
        std::exit(1);
    verbose(s, "Closing Bitmap File.\n");

    std::vector<uint8_t> planes[3];
    if (!grabPlanes(s, s.head, s.device, planes))
        std::exit(-1);
    verbose(s, "Adding captured RGB to Frame Buffer.\n");
    std::vector<uint8_t> grabbed = bmpPixels(s, planes);
    verbose(s, "Comparing Image Buffer with Frame Buffer.\n");
    std::vector<uint8_t> error(grabbed.size());
    long matching = 0, differing = 0;
    const size_t w = static_cast<size_t>(s.width);
    for (size_t k = 0; k < grabbed.size() / 3; ++k) {
        // The reference has padded rows, the grab has none, so their offsets differ. With width 6,
        // pixel 7 is row 1, column 1: 54 + 20 + 3 = 77 in the reference, 21 in the grab.
        const uint8_t *ref = reinterpret_cast<const uint8_t *>(reference.data()) + BmpHeaderSize +
                             (k / w) * stride + (k % w) * 3;
        const uint8_t *got = grabbed.data() + 3 * k;
        uint8_t *out = error.data() + 3 * k;
        // One differing byte makes the whole pixel count as different, and only once.
        if (std::memcmp(ref, got, 3) != 0) {
            ++differing;
            // Differing pixels show the distance per byte whatever background was chosen;
            // reference 200 against 190 draws 10.
            for (int i = 0; i < 3; ++i)
                out[i] = static_cast<uint8_t>(std::abs(ref[i] - got[i]));
            continue;
        }
        ++matching;
        // Matching pixels take the background: white, the reference's first byte in all three
        // channels for bandw, the picture itself for normal, and black for abs.
        for (int i = 0; i < 3; ++i) {
            if (s.background == "white")
                out[i] = 255;
            else if (s.background == "bandw")
                out[i] = ref[0];
            else if (s.background == "normal")
                out[i] = got[i];
            else
                out[i] = 0;
        }
    }
    // s.output receives the difference image here, not the grab.
    writeFileOrExit(s.output, bmpFile(s.width, s.height, error));
    std::printf("Resolution - %d x %d\n", s.width, s.height);
    std::printf("Pixels Matching - %ld\n", matching);
    std::printf("Pixels Not Matching - %ld\n", differing);
    return differing;
}

// Shows the settings on stderr, after main has settled the device and background, so the values
// printed are the ones in use.
void report(const Settings &s)
{
    std::fputs("\n\n", stderr);
    if (s.compare) {
        std::fputs("Option Compare - True\n", stderr);
        if (s.verbose > 0)
            std::fprintf(stderr, "Option Input-File - %s\nOption Fuzz - %d\nOption Background Type - %s\n",
                         s.input.c_str(), s.fuzz, s.background.c_str());
    } else {
        std::fputs("Option Compare - False\n", stderr);
    }
    if (s.all) {
        std::fputs("Option Device - All Capture Devices\n", stderr);
        std::fputs("Option Output-File - /usr/local/screenshot[H-NUM][C-NUM].bmp\n", stderr);
    } else if (s.verbose > 0) {
        std::fprintf(stderr, "Option Device - %d\nOption Output-File - %s\n", s.device, s.output.c_str());
    }
    if (s.all && s.head == 0)
        std::fputs("Option Head - Both Heads\n", stderr);
    else if (s.verbose > 0)
        std::fprintf(stderr, "Option Head - %d\n", s.head);
    std::fputs(s.write ? "Option Write to File - True\n" : "Option Write to File - False\n", stderr);
    verbose(s, "\n\n");
}

// The exit status of a compare: the count, never 0 for a failure and never
// past 255.
int compareStatus(long count, bool passed)
{
    if (count < 0)
        return 255;
    // An exit status has eight bits, so an uncapped 256 would arrive as 0 and look like a match. A
    // count of 300 becomes 255.
    int status = count > 255 ? 255 : static_cast<int>(count);
    return !passed && status == 0 ? 1 : status;
}

} // namespace

// Sets the format, reads the frame size, settles the options and then runs one of four modes:
// fuzzy compare, pixel compare, all buffers or a single grab. The status is 0 for a finished grab
// and comes from compareStatus for a compare.
int main(int argc, char **argv)
{
    std::printf("Frame Grabber %s - %s %s\n\n", Version, __DATE__, __TIME__);
    // Puts the banner out before the stderr text that follows, even when stdout is redirected and
    // buffered.
    std::fflush(stdout);
    Settings s;
    readOptions(argc, argv, s);
    if (fpga_init_reg() != 0)
        std::exit(-1);

    // Selects the capture format, 80 for RGB with -r and 81 otherwise. It comes before the wait
    // and before the size and pixels are read.
    write_to_reg_8("8401", s.rgb ? "80" : "81");
    sleep(5);
    const int sizeHead = s.head == 0 ? 0 : 1;
    char text[16];
    std::snprintf(text, sizeof text, "%x", HeadSize[sizeHead]);
    // Both start equal; only width is cut below, and the difference becomes the skip in
    // grabPlanes.
    s.fullWidth = s.width = static_cast<int>(read_from_reg_16(text));
    std::snprintf(text, sizeof text, "%x", HeadSize[sizeHead] + 2);
    s.height = static_cast<int>(read_from_reg_16(text));
    // Rounds down to multiples of 64: 70 x 65 becomes 64 x 64. A side below 64 becomes 0 and is
    // refused by the size check.
    if (s.scale) {
        s.width &= ~0x3F;
        s.height &= ~0x3F;
    }
    if (s.verbose > 0)
        std::fprintf(stderr, "Width - %d\nHeight - %d\n", s.width, s.height);
    // A frame that does not fit one plane of a buffer is no frame the capture
    // engine wrote: reading it would run into the next plane or buffer.
    if (s.width <= 0 || s.height <= 0 || static_cast<long>(s.fullWidth) * s.height > static_cast<long>(PlaneStride)) {
        std::fprintf(stderr, "Captured size %d x %d is not a frame\n", s.width, s.height);
        return 1;
    }
    // Takes the buffer number from the head's register; 0xFFFE & 3 selects buffer 2. It must
    // happen before report and the grabs use the device.
    if (s.device > 3) {
        std::snprintf(text, sizeof text, "%x", BufferRegister[s.head == 1 ? 1 : 0]);
        s.device = static_cast<int>(read_from_reg_16(text) & 0x3);
    }
    // An unknown background name is replaced by the default without a message.
    if (s.background != "abs" && s.background != "white" && s.background != "bandw" && s.background != "normal")
        s.background = "abs";
    report(s);

    int status = 0;
    // A compare wins over -a, and a fuzz above 0 picks ImageMagick over the byte-exact compare.
    if (s.compare && s.fuzz > 0) {
        bool passed;
        long count = compareFuzzy(s, passed);
        status = compareStatus(count, passed);
    } else if (s.compare) {
        long differing = comparePixels(s);
        status = compareStatus(differing, differing == 0);
    } else if (s.all) {
        // Head 0, which is also the default, means both heads here, giving screenshot00.bmp to
        // screenshot13.bmp; -h 1 runs the loop for head 1 alone.
        for (int head = (s.head == 0 ? 0 : s.head); head <= (s.head == 0 ? 1 : s.head); ++head)
            for (int buffer = 0; buffer < 4; ++buffer) {
                char path[64];
                std::snprintf(path, sizeof path, "/usr/local/screenshot%d%d.bmp", head, buffer);
                grab(s, head, buffer, path);
            }
    } else {
        grab(s, s.head, s.device, s.output);
    }
    fpga_deinit();
    return status;
}
