/*
 * Turns two-character messages from the ring into changes of the shared area and wakes the
 * processes waiting for them. rdm_main gathers the bytes into pairs, and rdm_daemon_message
 * chooses by class digit between a finished engine, a decoded frame and a reset. The two event
 * handlers hold one area lock at a time and release it before taking the next, so they cannot
 * deadlock among their own locks. A lock, signal or unlock that fails goes through the check
 * helpers, which log it and end the process.
 */
#include "rdm_daemon.h"

#include "control.h"
#include "kfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

void rdm_daemon_error(const char *fmt, ...)
{
    char line[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    syslog(LOG_ERR, "%s", line);
    fputs(line, stderr);
}

// Ends the daemon when a lock operation failed (result non-zero).
static void rdm_daemon_check(int result, int status, const char *fmt, int index)
{
    if (result == 0)
        return;
    // A negative index stands for a format without a number. With an index of 0 or more the format
    // needs %d first and %s second, as for "Error locking eng_2d_mutex[%d]: %s".
    if (index >= 0)
        rdm_daemon_error(fmt, index, strerror(result));
    else
        rdm_daemon_error(fmt, strerror(result));
    exit(status);
}

// For fixed texts: the error number is not reported, and the exit status is 255.
static void rdm_daemon_check_plain(int result, const char *text)
{
    if (result == 0)
        return;
    rdm_daemon_error("%s", text);
    exit(255);
}

// Locks a mutex of the area; whether its last holder died (its data to be
// reset) goes to *died. The engine and codec words are reset by the message
// anyway; the counts are reset when their holder died.
static int rdm_daemon_lock(pthread_mutex_t *mutex, bool *died)
{
    int error = pthread_mutex_lock(mutex);
    *died = ct_mutex_recovered(mutex, &error) != 0;
    // After a successful takeover this is 0, so the callers' checks go on as after a normal lock.
    return error;
}

// Wakes a waiter for this engine first, then one on the condition shared by all engines.
static void rdm_daemon_engine_done(rdm_private_data *pd, int engine)
{
    bool died = false;
    rdm_daemon_check(rdm_daemon_lock(&pd->eng_2d_mutex[engine], &died), 1, "Error locking eng_2d_mutex[%d]: %s\n",
                     engine);
    pd->eng_2d_busy[engine] = 0;
    rdm_daemon_check(pthread_cond_signal(&pd->eng_2d_done_event[engine]), 1,
                     "Error sending eng_2d_done_event[%d]: %s\n", engine);
    rdm_daemon_check(pthread_mutex_unlock(&pd->eng_2d_mutex[engine]), 1,
                     "Error unlocking eng_2d_mutex[%d]: %s\n", engine);
    // The busy word was cleared under another mutex. Taking this one for the signal means that a
    // process testing the busy words while it holds eng_mutex_alloc either sees the new value or
    // is already waiting, and so does not miss the wake-up.
    rdm_daemon_check(rdm_daemon_lock(&pd->eng_mutex_alloc, &died), 1, "Error locking eng_mutex_alloc: %s\n", -1);
    rdm_daemon_check(pthread_cond_signal(&pd->eng_event_alloc), 1, "Error sending &pd->eng_event_alloc: %s\n", -1);
    rdm_daemon_check(pthread_mutex_unlock(&pd->eng_mutex_alloc), 1, "Error unlocking eng_mutex_alloc: %s\n", -1);
}

// The heartbeat LED changes on the 1st, 26th, 51st ... decoded frame.
static void rdm_daemon_heartbeat(rdm_daemon_state *state)
{
    state->decoded_messages++;
    if ((state->decoded_messages - 1) % RDM_DAEMON_HEARTBEAT_EVERY != 0)
        return;
    // A file that cannot be opened costs one blink and nothing else: the level is not toggled, so
    // the next attempt writes the same digit.
    FILE *led = fopen(platform_kernel_file(RDM_DAEMON_HEARTBEAT_FILE), "w");
    if (!led)
        return;
    fputc(state->heartbeat_level == 0 ? '1' : '0', led);
    state->heartbeat_level = !state->heartbeat_level;
    fclose(led);
}

// Handles one decoded frame in three separate steps: the codec becomes free, one frame buffer is
// given back, and one more decoded frame is available. decoded_frames_av changes last, so a reader
// that sees it grow can expect the other two to be done.
static void rdm_daemon_frame_decoded(rdm_daemon_state *state, rdm_private_data *pd)
{
    bool died = false;
    rdm_daemon_heartbeat(state);
    rdm_daemon_check(rdm_daemon_lock(&pd->codec_mutex_alloc, &died), 1, "evtMon: Error locking codec_mutex_alloc: %s\n",
                     -1);
    pd->codec_busy_bit = 0;
    // Every waiter is woken, so each has to test codec_busy_bit again once it holds the mutex.
    rdm_daemon_check(pthread_cond_broadcast(&pd->codec_event_alloc), 1, "Error sending &pd->codec_event_alloc: %s\n", -1);
    rdm_daemon_check(pthread_mutex_unlock(&pd->codec_mutex_alloc), 1,
                     "evtMon: Error unlocking codec_mutex_alloc: %s\n", -1);

    rdm_daemon_check_plain(rdm_daemon_lock(&pd->frame_buffers_in_use_mutex, &died),
                           "rdm_main: error locking frame_buffers_in_use_mutex");
    // A dead holder may have left any number here. A count of 7 becomes 0, and the decrement below
    // is then skipped.
    if (died)
        pd->frame_buffers_in_use = 0;
    // After a "99" the count can be 0 while a frame is still reported; it must not go below that.
    if (pd->frame_buffers_in_use != 0)
        pd->frame_buffers_in_use--;
    rdm_daemon_check_plain(pthread_mutex_unlock(&pd->frame_buffers_in_use_mutex),
                           "rdm_main: error unlocking frame_buffers_in_use_mutex");

    rdm_daemon_check_plain(rdm_daemon_lock(&pd->decoded_frames_av_mutex, &died),
                           "rdm_main: error locking decoded_frames_av_mutex");
    // The reset comes before the increment, so the frame being reported still counts and the
    // result is 1.
    if (died)
        pd->decoded_frames_av = 0;
    pd->decoded_frames_av++;
    rdm_daemon_check(pthread_cond_signal(&pd->decoded_frames_av_event), 1,
                     "Error sending &pd->decoded_frames_av_event: %s\n", -1);
    rdm_daemon_check_plain(pthread_mutex_unlock(&pd->decoded_frames_av_mutex),
                           "rdm_main: error unlocking decoded_frames_av_mutex");
}

void rdm_daemon_message(rdm_daemon_state *state, const char message[2])
{
    rdm_shared_area *area = state->handle->s;
    // "13" gives class 1 and index 3. A character that is not a digit gives a number outside 0 to
    // 9 and ends in the error branch. For class 1 the index is checked but not passed on, so "10"
    // to "13" have the same effect.
    const int cls = message[0] - '0';
    const int index = message[1] - '0';

    if (cls == 0 && index >= 0 && index <= 7)
        rdm_daemon_engine_done(&area->pd, index);
    else if (cls == 1 && index >= 0 && index <= 3)
        rdm_daemon_frame_decoded(state, &area->pd);
    else if (cls == 9 && index == 9)
        rdm_reset_shared(area, false);
    else
        rdm_daemon_error("Error - Unrecognised message from kernel driver: %d%d\n", cls, index);
}

int rdm_main(rdm_daemon_state *state)
{
    // On a FIFO, which stands in for the ring in the daemon's tests, Linux lets a read-write open
    // succeed without a writer. The daemon then counts as a writer itself, so clients closing
    // their end does not look like the end of the ring.
    const int fd = open(RDM_EVRING_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("open pipe");
        exit(1);
    }
    char message[2];
    size_t got = 0;
    for (;;) {
        // A read may give one byte (the ring's end, a client's half
        // message): it is kept until its pair is complete.
        const ssize_t n = read(fd, message + got, sizeof message - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("bytesRead");
            exit(1);
        }
        // A single byte still waiting for its partner is dropped here, as the next call starts
        // with an empty pair.
        if (n == 0) {
            close(fd);
            return 0;
        }
        got += static_cast<size_t>(n);
        if (got < sizeof message)
            continue;
        got = 0;
        rdm_daemon_message(state, message);
    }
}
