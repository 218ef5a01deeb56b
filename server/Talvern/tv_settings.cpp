/*
 * Carries the server's options from defaults to clean-up: tv_settings_new fills in the defaults,
 * process_command_line_arguments overwrites them from argv, and tv_settings_write prints the
 * result. The two path strings are heap copies owned by the structure, which lets replace_string
 * swap them and tv_settings_free release them. Numeric options go through atoi and are stored as
 * parsed, so text that does not begin with a number becomes 0.
 */
#include "tv_settings.h"

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

// A colon means the letter takes an argument, attached or as the next word: -f12 and -f 12 are the
// same. A new option needs its letter here, a case in the switch and, for a long name, a row in
// the table below.
static const char kShortOptions[] = "hva:o:r:f:l:m:b:t:p:k:u:s:c:";

/* The long form of -v is accepted but, unlike -v, sets nothing. */
static const struct option kLongOptions[] = {
    {"help", no_argument, NULL, 'h'},
    {"verbose", no_argument, NULL, 0},
    {"simulate", required_argument, NULL, 's'},
    {"background", required_argument, NULL, 'b'},
    {"pcap", required_argument, NULL, 'p'},
    {"random", required_argument, NULL, 'r'},
    {"framerate", required_argument, NULL, 'f'},
    {"tilesperframe", required_argument, NULL, 't'},
    {"logfile", required_argument, NULL, 'l'},
    {"output", required_argument, NULL, 'o'},
    {"mode", required_argument, NULL, 'm'},
    {"mousethrottle", required_argument, NULL, 'k'},
    {"disablemousekeyboard", required_argument, NULL, 'u'},
    {"framemode", required_argument, NULL, 'c'},
    {NULL, 0, NULL, 0},
};

// Returns NULL when either allocation fails, leaving nothing behind. Fields not set here start as
// zero from calloc: simulator off, logging off, no replay file and no logger.
tv_settings *tv_settings_new(void)
{
    tv_settings *settings = (tv_settings *)calloc(1, sizeof *settings);
    if (!settings)
        return NULL;
    // 1 is secondary, so a server started without -m is a secondary one.
    settings->mode = 1;
    settings->frame_mode = 1;
    settings->frame_rate = 24;
    settings->mouse_throttle = 300000000;
    // Copied rather than pointed at the constant, because replace_string and tv_settings_free both
    // pass this field to free.
    settings->log_file = strdup(TV_DEFAULT_LOG_FILE);
    if (!settings->log_file) {
        free(settings);
        return NULL;
    }
    return settings;
}

void tv_print_usage(FILE *out, const char *program)
{
    static const char *const lines[] = {
        "\t-h --help, displays help information\n",
        "\t-v        enables verbose mode\n",
        "\t-s        enables simulator mode, the server will produce images from a virtual desktop, there are 2 modes \n",
        "\t\t        Simulation Mode 1....monitor thread will not run, used to run on receiver board -f24 -s1\n",
        "\t\t        Simulation Mode 2....monitor thread will run\n",
        "\t-b --background, the server will draw an initial grey background on the screen (only in simulation mode)\n",
        "\t-m --mode, specifies the operating mode for the server, options are primary or secondary\n",
        "\t-p --pcap, enables pcap dump in realtime\n",
        "\t-r --random, enables random selection for tile generation\n",
        "\t-o --output, specifies the name of the pcap dump file\n",
        "\t-l --logfile, specifies the name of the server logging file, used for performance testing\n",
        "\t-f --framerate, specifies the framerate in frames per second, minimum value is 1\n",
        "\t-t --tilesperframe, specifies the number of tiles in a frames in simulation mode, minimum value is 1\n",
        "\t-k --mousethrottle, specifies the threshold in bytes per second at which to throttle the mouse\n",
        "\t-u --disablemousekeyboard, specifies whether mouse and keyboard should be disabled\n",
        "\t-c --framemode, determines whether partial frames will be sent, 1 is partial, 0 is full frames\n",
        "Examples:\n",
        "./tilecast -f12 -t100 -m secondary -s -b0 -r1, runs server in simulator mode with a fps of 12, 100 tiles per frame, background suppressed, in secondary mode and random tile selection\n",
    };
    fputs("tilecast RDP server for the first-generation transmitter (740-011)\n", out);
    fprintf(out, "Usage: %s options\n", program);
    for (const char *line : lines)
        fputs(line, out);
}

// Copies before freeing, so a failed strdup keeps the old value. An option given twice ends with
// the last one, and a field still NULL is fine, as free ignores it.
static void replace_string(char **field, const char *value)
{
    char *copy = strdup(value);
    if (!copy)
        return;
    free(*field);
    *field = copy;
}

// Expects settings already filled with defaults, since an option that is absent leaves its field
// alone. Long options return the letter in their table row, so both forms share one case.
void process_command_line_arguments(int argc, char **argv, tv_settings *settings)
{
    int option;
    int index = 0;
    while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, &index)) != -1) {
        switch (option) {
        case 'h':
            tv_print_usage(stdout, argv[0]);
            // Help ends the process in the middle of parsing, so this function does not return to
            // tv_server_main and no port is opened.
            tv_settings_free(settings);
            exit(0);
        case 'v':
            settings->verbose = 1;
            break;
        case 's':
            // Any non-zero value makes tv_server_main start the message server.
            settings->simulator = atoi(optarg);
            break;
        case 'b':
            settings->background = atoi(optarg);
            break;
        case 'p':
            settings->pcap_realtime = atoi(optarg);
            break;
        case 'r':
            settings->random_tiles = atoi(optarg);
            break;
        case 'f':
            settings->frame_rate = atoi(optarg);
            break;
        case 't':
            settings->tiles_per_frame = atoi(optarg);
            break;
        case 'l':
            // Naming a file also switches logging on, so tv_server_main creates the logger at
            // start-up.
            replace_string(&settings->log_file, optarg);
            settings->log_data = 1;
            break;
        case 'o':
            // tv_server_main publishes this path as tv_pcap_file; while that is set,
            // take_activation leaves out the grey background even with -b1.
            replace_string(&settings->pcap_file, optarg);
            break;
        case 'm':
            // Only the exact word "secondary" gives 1; "primary" and any other word, such as
            // "Secondary", give 0.
            settings->mode = strcmp(optarg, "secondary") == 0 ? 1 : 0;
            break;
        case 'k':
            settings->mouse_throttle = atoi(optarg);
            break;
        case 'u':
            settings->disable_mouse_keyboard = atoi(optarg);
            break;
        case 'c':
            // handle_frame_ready goes on to send tiles only while this is exactly 1, and a test
            // event can replace the value at run time.
            settings->frame_mode = atoi(optarg);
            break;
        default:
            /* --verbose, -a and options the parser complained about. */
            break;
        }
    }
}

static const char *on_off(int flag)
{
    return flag ? "On" : "Off";
}

// Takes the stream as a parameter, so the same listing can go elsewhere than to stderr, where
// tv_settings_display sends it.
void tv_settings_write(const tv_settings *settings, FILE *out)
{
    static const char stars[] = "******************************************************\n";
    fputs(stars, out);
    fprintf(out, "mode =%s\n", settings->mode ? "Secondary" : "Primary");
    fprintf(out, "pcap_dump_realtime =%d\n", settings->pcap_realtime);
    fprintf(out, "random_tile_generation =%d\n", settings->random_tiles);
    fprintf(out, "frame_rate =%d\n", settings->frame_rate);
    fprintf(out, "tiles_per_frame =%d\n", settings->tiles_per_frame);
    fprintf(out, "simulator =%d\n", settings->simulator);
    fprintf(out, "draw background =%s\n", on_off(settings->background));
    fprintf(out, "frame_mode =%d\n", settings->frame_mode);
    fprintf(out, "mouse/keyboard disable =%s\n", on_off(settings->disable_mouse_keyboard));
    fprintf(out, "mouse throttle threshold =%d\n", settings->mouse_throttle);
    fprintf(out, "logdata =%s\n", on_off(settings->log_data));
    // The paths are printed only when set, since %s must not be given a null pointer.
    if (settings->pcap_file)
        fprintf(out, "tv_pcap_file =%s\n", settings->pcap_file);
    if (settings->log_file)
        fprintf(out, "tv_log_file =%s\n", settings->log_file);
    fputs(stars, out);
}

void tv_settings_display(const tv_settings *settings)
{
    tv_settings_write(settings, stderr);
}

// Accepts NULL, which tv_server_main relies on when the settings could not be allocated. The
// logger belongs to the settings and goes with them, so no thread may still be logging or reading
// them; tv_server_main checks for running connections first.
void tv_settings_free(tv_settings *settings)
{
    if (!settings)
        return;
    tv_logger_free(settings->logger);
    free(settings->pcap_file);
    free(settings->log_file);
    free(settings);
}
