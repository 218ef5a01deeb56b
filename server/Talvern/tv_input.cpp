#include "tv_input.h"

#include "talvern_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

int tv_hid_mouse_fd = -1;
int tv_hid_keyboard_fd = -1;

static int open_device(const char *path)
{
    return open(path, O_RDWR | O_CLOEXEC);
}

void tv_input_deinit(void)
{
    if (tv_hid_mouse_fd >= 0)
        close(tv_hid_mouse_fd);
    if (tv_hid_keyboard_fd >= 0)
        close(tv_hid_keyboard_fd);
    tv_hid_mouse_fd = tv_hid_keyboard_fd = -1;
}

void tv_input_init(void)
{
    tv_input_deinit();
    tv_hid_mouse_fd = open_device(TV_HID_MOUSE);
    if (tv_hid_mouse_fd < 0) {
        perror(TV_HID_MOUSE);
        tv_syslog(LOG_ERR, "Failed to open HIDfd_mouse in tv_input_init");
        exit(-666);
    }
    tv_hid_keyboard_fd = open_device(TV_HID_KEYBOARD);
    if (tv_hid_keyboard_fd < 0) {
        perror(TV_HID_KEYBOARD);
        tv_syslog(LOG_ERR, "Failed to open HIDfd_keyb in tv_input_init");
        exit(-666);
    }
}

int tv_input_reopen(void)
{
    tv_input_deinit();
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (tv_hid_mouse_fd < 0)
            tv_hid_mouse_fd = open_device(TV_HID_MOUSE);
        if (tv_hid_keyboard_fd < 0)
            tv_hid_keyboard_fd = open_device(TV_HID_KEYBOARD);
        if (tv_hid_mouse_fd >= 0 && tv_hid_keyboard_fd >= 0)
            return 0;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= TV_INPUT_REOPEN_TIMEOUT_MS)
            break;
        usleep(TV_INPUT_REOPEN_POLL_MS * 1000);
    }
    tv_syslog(LOG_ERR, "HID devices %s and %s did not come back after re-enumeration (%s): going on without mouse and keyboard\n",
              TV_HID_MOUSE, TV_HID_KEYBOARD, strerror(errno));
    tv_input_deinit();
    return -1;
}

/* Connections registered; the devices stay open while any is, so that a
 * secondary leaving does not take the primary's input away. */
static pthread_mutex_t registrations_lock = PTHREAD_MUTEX_INITIALIZER;
static int registrations;

void tv_input_register_callbacks(rdpInput *input)
{
    (void)input;
    pthread_mutex_lock(&registrations_lock);
    registrations++;
    tv_input_init();
    pthread_mutex_unlock(&registrations_lock);
}

void tv_input_unregister_callbacks(rdpInput *input)
{
    (void)input;
    pthread_mutex_lock(&registrations_lock);
    if (registrations > 0 && --registrations == 0)
        tv_input_deinit();
    pthread_mutex_unlock(&registrations_lock);
}
