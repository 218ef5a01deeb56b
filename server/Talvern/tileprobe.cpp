/* tileprobe: the host-interface tile test tool of the first-generation
 * transmitter. One mode per run: loads and saves tiles and tile headers in
 * the capture FPGA's tile memory, writes and reads back host-interface
 * memory, dumps and shows tile headers. */
#include "talvern_tiles.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TILEPROBE_STREAM_SIZE 800000
// Bytes of header memory that one dump can take. At 32 bytes a header this gives 37792 / 32 = 1181
// headers with nothing left over.
#define TILEPROBE_WORK_SIZE 37792
#define TILEPROBE_WORK_HEADERS (TILEPROBE_WORK_SIZE / TV_TILE_HEADER_SIZE)
#define TILEPROBE_NAME_SIZE 256

// The values are the numbers given to -m and listed in the usage text, so the order is part of the
// command line. A new mode belongs at the end, after 12, or the existing numbers shift.
enum tileprobe_mode {
    LOAD_TILE,
    SAVE_TILE,
    LOAD_TILE_HEADER,
    SAVE_TILE_HEADER,
    LOAD_TILE_LIST,
    SAVE_TILE_LIST,
    HIF_WRITE,
    HIF_READ,
    DUMP_TILE_HEADER_MEMORY,
    SHOW_TILE_HEADERS,
    DISABLE_FORCE_ALL_TILES_CHANGES,
    CAPTURE_RESET,
    RESOLUTION_DETECTION,
};

// Filled by tileprobe_process from the options and read by run_mode. All numbers start at 0, so a
// run without options is LOAD_TILE on frame 0, tile 0, with the default file name.
typedef struct tileprobe_settings {
    int delay;
    int verbose;
    int random;
    int tile;
    int frame;
    int x;
    int y;
    int tiles;
    int address;
    int mode;
    char file_name[TILEPROBE_NAME_SIZE];
} tileprobe_settings;

// Scratch space for the modes that read a frame's headers. main allocates and frees it; each such
// mode rewinds it first, because the reader is expected to fill it from the start.
static wStream *stream;

// With NULL for the buffer the stream allocates its own, which is why main frees it with TRUE.
static wStream *tileprobe_stream_init(size_t size)
{
    return Stream_New(NULL, size);
}

// Returns NULL when memory runs out. The caller owns the result and gives it back through
// tileprobe_settings_free.
tileprobe_settings *tileprobe_settings_new(void)
{
    tileprobe_settings *settings = (tileprobe_settings *)calloc(1, sizeof *settings);
    if (settings)
        snprintf(settings->file_name, sizeof settings->file_name, "%s", "temp.bin");
    return settings;
}

void tileprobe_settings_free(tileprobe_settings *settings)
{
    free(settings);
}

void tileprobe_settings_show(const tileprobe_settings *settings)
{
    printf("Tile Number: %d\n", settings->tile);
    printf("Frame Number: %d\n", settings->frame);
    printf("Filename: %s\n", settings->file_name);
    printf("Mode: %d\n", settings->mode);
    printf("x: %d\n", settings->x);
    printf("y: %d\n", settings->y);
    printf("delay: %d\n", settings->delay);
}

// Ends the process, so nothing after a call runs. The 'h' case of the option switch relies on this
// and has no break. A requested or frame-range usage goes to stdout with status 0, an unknown mode
// to stderr with status 1.
[[noreturn]] void tileprobe_print_usage(FILE *out, int status)
{
    fputs("Usage: tileprobe options\n", out);
    fputs("\t-h --help, displays help information\n", out);
    fputs("\t-v        enables verbose mode\n", out);
    fputs("\t-t --tile, specifies the tile number\n", out);
    fputs("\t-x --xindex, X index of the tile\n", out);
    fputs("\t-y --yindex, Y index of the tile\n", out);
    fputs("\t-n --number_of_tiles, the number of tiles to be used in a tile change list, the tile number will be "
          "randomly selected if this is used\n",
          out);
    fputs("\t-p --frame, specifies the frame number 0 -- 4\n", out);
    fputs("\t-f --filename, specifies the filename of an image to load or save\n", out);
    fputs("\t-m --mode, specifies the mode of operation\n\tLOAD_TILE = 0\n\tSAVE_TILE = 1\n\tLOAD_TILE_HEADER = 2\n"
          "\tSAVE_TILE_HEADER = 3\n\tLOAD_TILE_LIST = 4\n\tSAVE_TILE_LIST = 5\n\tHIF_WRITE = 6\n\tHIF_READ = 7\n"
          "\tDUMP_TILE_HEADER_MEMORY = 8\n\tSHOW_TILE_HEADERS = 9\n\tDISABLE_FORCE_ALL_TILES_CHANGES = 10\n"
          "\tCAPTURE_RESET = 11\n\tRESOLUTION_DETECTION = 12\n",
          out);
    fputs("Examples:\n", out);
    fputs("./tileprobe -m0 -p0 -t0 -fblue.bin -m0 -x0 -y0, load tile data to frame 0 tile 0 with X index 0 and Y "
          "index 0\n",
          out);
    fputs("./tileprobe -m2 -x11 -y11 -p0 -t0, load a tile header for tile 0, frame 0 with X Index= 11, Y index = "
          "11\n",
          out);
    fputs("./tileprobe -m4 -x10 -y11 -fred.bin -p0 -n5, load a tile list of n tiles for frame 0 into hif memory, "
          "X,Y values will be random\n",
          out);
    fputs("./tileprobe -m4 -x10 -y11 -fred.bin -p0 -n575 -r1, as above but randomly select the tiles\n", out);
    fputs("./tileprobe -m8 -p0 -n5 , dump the tile header memory for frame 0 for n tiles\n", out);
    fputs("./tileprobe -m9 -p0 -n5 , show the tile header details for frame 0 for n tiles\n", out);
    fputs("./tileprobe -m10 , disable the force-all-tile-change mode in the FPGA\n", out);
    fputs("./tileprobe -m11 , Capture Reset\n", out);
    fputs("./tileprobe -m12 , Capture Reset\n", out);
    exit(status);
}

// Overwrites the file name in the settings, so under -r the name given by -f is replaced for each
// tile. A pick of 1 to 5 indexes the table, for example 4 gives red.bin, and a higher pick gives
// white.bin.
static const char *set_tile_file(tileprobe_settings *settings)
{
    static const char *const files[] = {"tile1.bin", "tile2.bin", "tile3.bin", "red.bin", "blue.bin"};
    int pick = random_in_range(1, 7);
    snprintf(settings->file_name, sizeof settings->file_name, "%s", pick <= 5 ? files[pick - 1] : "white.bin");
    return settings->file_name;
}

// Prints 16 bytes a line, each line led by the address of its first byte. The last line may be
// shorter: 10 bytes give one line of 10, and a size of 0 prints nothing.
static void hex_dump(const BYTE *data, size_t size, UINT32 address)
{
    for (size_t i = 0; i < size; i += 16) {
        printf("%08x:", (unsigned)(address + i));
        for (size_t j = i; j < size && j < i + 16; j++)
            printf(" %02x", data[j]);
        printf("\n");
    }
}

/* The count of tiles a mode works on, refused when the buffer cannot hold
 * them. */
static void check_tile_count(int tiles, int limit)
{
    // Negative counts must be stopped here too, because DUMP_TILE_HEADER_MEMORY casts the count to
    // unsigned, where -1 would become a huge size.
    if (tiles < 0 || tiles > limit) {
        fprintf(stderr, "Number of tiles %d is outside 0 to %d, what the buffer holds\n", tiles, limit);
        exit(1);
    }
}

// Shared by hif_write and hif_read, so that a read run looks at exactly the ranges a write run
// filled. A pass's bytes count up from first: the third runs from 0x14 to 0x22. No size may exceed
// 16, the length of the data buffer in both functions.
static const struct {
    UINT32 address;
    int size;
    BYTE first;
} hif_passes[] = {{0x4000000, 10, 0x00}, {0x4000D80, 9, 0x0A}, {0x4001B00, 15, 0x14}};

// Writes each pass, wipes the buffer and reads the same range back, so the two dumps of a pass
// match only if the memory kept the bytes.
static void hif_write(TV_RFX_CONTEXT *context)
{
    fpga_tile_header *header = fpga_tile_header_new();
    // These are the sizes of the three entries in hif_passes, in order. They are typed in by hand,
    // so a change to the table needs one here as well.
    header->word[0] = 10;
    header->word[1] = 9;
    header->word[2] = 15;
    // Goes to frame 0, tile 0 whatever -p and -t say.
    fpga_write_tile_header(context, 0, 0, header);
    fpga_show_tile_header(header);
    fpga_tile_header_free(header);
    for (size_t pass = 0; pass < sizeof hif_passes / sizeof hif_passes[0]; pass++) {
        if (pass > 0)
            printf("Reloading\n");
        BYTE data[16];
        int size = hif_passes[pass].size;
        for (int i = 0; i < size; i++) {
            data[i] = (BYTE)(hif_passes[pass].first + i);
            printf("%02x ", data[i]);
        }
        printf("\n");
        UINT32 address = hif_passes[pass].address;
        printf("Dumping the %d bytes of data before hif write at address %x\n", size, address);
        hex_dump(data, (size_t)size, address);
        hif_fifo_memory_write_fast(context, address, data, (UINT32)size);
        printf("Clearing\n");
        // Without this wipe the second dump could show the bytes still in the buffer instead of
        // those read from memory.
        for (int i = 0; i < size; i++) {
            data[i] = 0;
            printf("00 ");
        }
        printf("\n");
        printf("Dumping the %d bytes of data after hif write at address %x\n", size, address);
        hif_fifo_memory_read(context, address, data, (UINT32)size);
        hex_dump(data, (size_t)size, address);
    }
}

// Writes nothing, so it shows what an earlier HIF_WRITE run or another writer left in the same
// three ranges.
static void hif_read(TV_RFX_CONTEXT *context)
{
    for (const auto &pass : hif_passes) {
        BYTE data[16] = {0};
        hif_fifo_memory_read(context, pass.address, data, (UINT32)pass.size);
        printf("Dumping the %d bytes of data after hif read at address %x\n", pass.size, pass.address);
        hex_dump(data, (size_t)pass.size, pass.address);
        printf("pData is:\n");
        for (int i = 0; i < pass.size; i++)
            printf("%02x ", i);
        printf("\n");
    }
}

// Decodes one header from its little-endian form: y index, x index, then three 32-bit words from
// offset 4. The bytes 0b 00 0b 00 0b aa 00 00 give y 11, x 11 and word 0 0x0000aa0b. Only the
// first 16 bytes of a header are read.
static fpga_tile_header header_from(const BYTE *bytes)
{
    fpga_tile_header header;
    header.y_index = (UINT16)(bytes[0] | bytes[1] << 8);
    header.x_index = (UINT16)(bytes[2] | bytes[3] << 8);
    // Each byte is widened to UINT32 before the shift, because shifting a plain int left by 24
    // could reach its sign bit.
    for (int w = 0; w < 3; w++)
        header.word[w] = (UINT32)bytes[4 + w * 4] | (UINT32)bytes[5 + w * 4] << 8 | (UINT32)bytes[6 + w * 4] << 16 |
                         (UINT32)bytes[7 + w * 4] << 24;
    return header;
}

// Carries out the one chosen mode. The frame has already been limited to 0 to 3 by
// tileprobe_process, while the tile number is passed on as it was typed. stream must have been
// allocated by main before this runs.
static void run_mode(tileprobe_settings *settings, TV_RFX_CONTEXT *context)
{
    int frame = settings->frame, tile = settings->tile;
    switch (settings->mode) {
    case LOAD_TILE: {
        fpga_tile_header *header = fpga_tile_header_new();
        header->y_index = (UINT16)settings->y;
        header->x_index = (UINT16)settings->x;
        // The header travels with the pixel data, so the tile's position is written in the same
        // call.
        fpga_write_tile(context, frame, tile, settings->file_name, header);
        fpga_tile_header_free(header);
        break;
    }
    case SAVE_TILE: {
        printf("SAVE_TILE mode\n");
        Stream_SetPosition(stream, 0);
        // Asks for a single header just to learn whether the frame has any changed tiles. With
        // none the mode ends quietly after its first line and creates no file.
        if (fpga_read_tile_headers(context, frame, stream, 1) > 0) {
            fpga_tile_header header;
            BYTE data[TV_TILE_DATA_SIZE];
            // Each read must return 0 before the next step, so the file is written only once both
            // header and pixels have arrived.
            if (fpga_read_tile_header(context, frame, tile, &header) == 0) {
                fpga_show_tile_header(&header);
                if (fpga_read_tile(context, frame, tile, data) == 0)
                    save_tile_data(settings->file_name, data, sizeof data);
            }
        }
        break;
    }
    case LOAD_TILE_HEADER: {
        fpga_tile_header *header = fpga_tile_header_new();
        header->y_index = (UINT16)settings->y;
        header->x_index = (UINT16)settings->x;
        // The index is ORed into the low byte, so x = 11 gives 0xAA0B. An index above 255 would
        // spill into the upper bits and change the AA or BB.
        header->word[0] = (UINT32)settings->x | 0xAA00;
        header->word[1] = (UINT32)settings->y | 0xBB00;
        header->word[2] = 0xCC00;
        // Numbers the tile as if rows were 64 tiles wide, then splits that number into rows of 20
        // for the printout. For x = y = 11 it is 715, shown as absolute_x 15 and absolute_y 35.
        // The values are only printed and do not enter the header.
        int reference = settings->x + settings->y * 64;
        printf("Start----------------------------------------\n");
        fpga_show_compact_tile_header(header);
        printf("tile_reference=%d absolute_x=%d absolute_y=%d\n", reference, reference % 20, reference / 20);
        printf("End----------------------------------------\n");
        fpga_write_tile_header(context, frame, tile, header);
        fpga_tile_header_free(header);
        break;
    }
    case SAVE_TILE_HEADER: {
        Stream_SetPosition(stream, 0);
        fpga_tile_header header;
        // The count returned here only decides whether the frame has changed tiles; the header
        // shown is then fetched on its own by tile number.
        if (fpga_read_tile_headers(context, frame, stream, (int)TV_TILE_HEADERS_PER_FRAME) < 1)
            printf("No Changed tiles detected\n");
        else if (fpga_read_tile_header(context, frame, tile, &header) == 0)
            fpga_show_tile_header(&header);
        break;
    }
    case LOAD_TILE_LIST:
        // Checked before the loop, so a count that is too large writes no tile at all.
        check_tile_count(settings->tiles, (int)TV_TILE_HEADERS_PER_FRAME);
        for (int i = 0; i < settings->tiles; i++) {
            if (settings->random)
                set_tile_file(settings);
            else
                printf("Not random\n");
            printf("Writing Tile %d to Frame %d, X=%d,Y=%d,tile=%s\n", settings->tile, frame, i, 0,
                   settings->file_name);
            // The fields are y index, x index and the words, so the tiles form one row: slot i
            // gets x = i and y = 0.
            fpga_tile_header header = {0, (UINT16)i, {0, 0, 0}};
            fpga_write_tile(context, frame, i, settings->file_name, &header);
        }
        break;
    case SAVE_TILE_LIST:
        break;
    case HIF_WRITE:
        hif_write(context);
        break;
    case HIF_READ:
        hif_read(context);
        break;
    case DUMP_TILE_HEADER_MEMORY: {
        // The limit is the size of work below, 1181 headers, and not the number of headers in a
        // frame.
        check_tile_count(settings->tiles, TILEPROBE_WORK_HEADERS);
        // Static, which keeps almost 37 KiB off the stack.
        static BYTE work[TILEPROBE_WORK_SIZE];
        // Each frame has its own header area, one after another from the base; frame 2 starts at
        // 0x2A20000. A frame outside the buffers falls back to frame 0.
        UINT32 address = TV_TILE_HEADER_BASE + (UINT32)(frame >= 0 && frame < TV_FRAME_BUFFERS ? frame : 0) *
                                                   TV_TILE_HEADER_AREA;
        UINT32 size = (UINT32)settings->tiles * TV_TILE_HEADER_SIZE;
        hif_fifo_memory_read(context, address, work, size);
        printf("Dumped Header is :\n");
        hex_dump(work, size, address);
        break;
    }
    case SHOW_TILE_HEADERS: {
        check_tile_count(settings->tiles, (int)TV_TILE_HEADERS_PER_FRAME);
        Stream_SetPosition(stream, 0);
        // The loop follows the number of headers actually read, which need not be the number asked
        // for. A zero or negative result shows nothing.
        int read = fpga_read_tile_headers_debug(context, frame, stream, settings->tiles);
        for (int i = 0; i < read; i++) {
            // Headers lie 32 bytes apart in the stream although header_from decodes only 16, so
            // the step must be TV_TILE_HEADER_SIZE.
            fpga_tile_header header = header_from(Stream_Buffer(stream) + (size_t)i * TV_TILE_HEADER_SIZE);
            fpga_show_compact_tile_header(&header);
        }
        break;
    }
    case DISABLE_FORCE_ALL_TILES_CHANGES:
        printf("Disabling all tile changes\n");
        break;
    case CAPTURE_RESET:
        printf("Resetting capture\n");
        break;
    case RESOLUTION_DETECTION:
        printf("Detecting Resolution\n");
        break;
    // Reached after the settings were shown, so the user sees which mode number was refused above
    // the usage text.
    default:
        tileprobe_print_usage(stderr, 1);
    }
}

// Parses the options from left to right, shows the resulting settings and runs the mode. Only one
// mode runs: when an option is repeated, its last value wins.
void tileprobe_process(int argc, char **argv, TV_RFX_CONTEXT *context)
{
    // Each long name maps to the letter of its short form, so one switch serves both. The short
    // string in the getopt_long call must be kept in step with this table.
    static const struct option options[] = {
        {"help", no_argument, NULL, 'h'},          {"verbose", no_argument, NULL, 'v'},
        {"tile", required_argument, NULL, 't'},    {"frame", required_argument, NULL, 'p'},
        {"address", required_argument, NULL, 'a'}, {"x", required_argument, NULL, 'x'},
        {"y", required_argument, NULL, 'y'},       {"number_of_tiles", required_argument, NULL, 'n'},
        {"delay", required_argument, NULL, 'd'},   {"filename", required_argument, NULL, 'f'},
        {"mode", required_argument, NULL, 'm'},    {"random", required_argument, NULL, 'r'},
        {NULL, 0, NULL, 0},
    };
    tileprobe_settings *settings = tileprobe_settings_new();
    if (!settings)
        return;
    int option;
    while ((option = getopt_long(argc, argv, "hvbd:p:f:m:x:y:n:t:r:a:", options, NULL)) != -1) {
        switch (option) {
        case 'h':
            tileprobe_print_usage(stdout, 0);
        case 'v':
            settings->verbose = 1;
            break;
        case 'f':
            // The 255 characters kept and the terminator fill the 256-byte field exactly; a longer
            // name is cut.
            snprintf(settings->file_name, sizeof settings->file_name, "%.255s", optarg);
            break;
        case 'p':
            // atoi turns text that is not a number into 0, so -pabc selects frame 0, whereas -p4
            // and -p-1 end the run here before any settings are shown.
            settings->frame = atoi(optarg);
            if (settings->frame < 0 || settings->frame > 3)
                tileprobe_print_usage(stdout, 0);
            break;
        case 't':
            settings->tile = atoi(optarg);
            break;
        case 'x':
            settings->x = atoi(optarg);
            break;
        case 'y':
            settings->y = atoi(optarg);
            break;
        case 'n':
            settings->tiles = atoi(optarg);
            break;
        case 'r':
            settings->random = atoi(optarg);
            break;
        case 'a':
            settings->address = atoi(optarg);
            break;
        case 'd':
            settings->delay = atoi(optarg);
            break;
        case 'm':
            settings->mode = atoi(optarg);
            break;
        // getopt_long has already reported an unknown option on stderr by now, and the run goes on
        // with the others.
        default:
            break;
        }
    }
    tileprobe_settings_show(settings);
    run_mode(settings, context);
    tileprobe_settings_free(settings);
}

int main(int argc, char **argv)
{
    TV_RFX_CONTEXT *context = tv_rfx_context_new();
    // Printed before the allocations are checked, so this line appears even when the program stops
    // for lack of memory.
    printf("x= %d\n", 111213);
    stream = tileprobe_stream_init(TILEPROBE_STREAM_SIZE);
    if (!context || !stream) {
        fprintf(stderr, "tileprobe: out of memory\n");
        return 1;
    }
    context->width = 1280;
    printf("version 1.0.1\n");
    tileprobe_process(argc, argv, context);
    tv_rfx_context_free(context);
    Stream_Free(stream, TRUE);
    return 0;
}
