/* The server's settings record: read from the command line at start-up and
 * read by every part of the server for the whole run. */
#ifndef TV_SETTINGS_H
#define TV_SETTINGS_H

#include <stdio.h>

#include "talvern_log.h"

#define TV_DEFAULT_LOG_FILE "/usr/local/logfile.txt"

typedef struct tv_settings {
    int mode;                 /* 1 secondary, 0 primary */
    /* 1 partial frames, 0 full frames; the test event rewrites it in the
     * primary's connection thread while the capture monitor reads it
     * (atomically, both). */
    int frame_mode;
    int pcap_realtime;
    int verbose;
    int simulator;            /* 0 off, 1 or 2 simulation modes */
    int log_data;
    int random_tiles;
    int background;
    int frame_rate;
    int tiles_per_frame;
    int mouse_throttle;
    int disable_mouse_keyboard;
    tv_logger *logger;
    char *pcap_file;
    char *log_file;
} tv_settings;

tv_settings *tv_settings_new(void);
/* Parses the options into `settings`; -h prints the usage and exits 0. */
void process_command_line_arguments(int argc, char **argv, tv_settings *settings);
/* The settings display, on standard error. */
void tv_settings_display(const tv_settings *settings);
void tv_settings_write(const tv_settings *settings, FILE *out);
void tv_print_usage(FILE *out, const char *program);
/* Frees the logger, both file names and the record; accepts none. */
void tv_settings_free(tv_settings *settings);

#endif
