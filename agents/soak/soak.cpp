/*
 * Gives test agents their log lines, address check, buffer wipe and stop handling. A stop signal
 * takes two steps: the handler stores its number in a shared flag, and a detached thread polls
 * that flag, prints the message and calls kill_self(). Output is flushed line by line, so it shows
 * up at once even through a pipe.
 */
#include "soak.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <time.h>

namespace soak {

namespace {

const char *stopMessage = "Signal %d Received\n";
volatile sig_atomic_t stopSignal = 0;

// Only the flag: printing and the kill message's name look-up and
// connection are not safe inside a handler.
void onStopSignal(int signal)
{
    stopSignal = signal;
}

// Does what a stop signal asks, outside the handler.
void *watchStopSignals(void *)
{
    for (;;) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        const int signal = stopSignal;
        if (signal == 0)
            continue;
        // Cleared before the slow work, so a signal that arrives during kill_self() is handled on
        // the next round.
        stopSignal = 0;
        std::printf(stopMessage, signal);
        std::fflush(stdout);
        kill_self();
    }
    return nullptr;
}

} // namespace

void log(int id, const char *word)
{
    std::printf("#%d:CONN_TEST:%s\n", id, word);
    std::fflush(stdout);
}

bool dottedQuad(const char *text, char *out)
{
    struct in_addr address;
    // Fifteen characters plus the terminator exactly fill the caller's 16; on failure `out` is
    // left untouched.
    if (!text || std::strlen(text) > 15 || inet_pton(AF_INET, text, &address) != 1)
        return false;
    std::snprintf(out, 16, "%s", text);
    return true;
}

void handleStopSignals(const char *message)
{
    // Only the pointer is kept, so the text must outlive the agent; it serves as a printf format
    // with one %d. Set before the thread and handlers that lead to its use.
    stopMessage = message;
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watchStopSignals, nullptr) == 0)
        pthread_detach(watcher);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
}

void clearBuffers(int id, int head, const char *const starts[4])
{
    std::fprintf(stderr, "%s()\n", "clear_buffers");
    for (int i = 0; i < 4; ++i) {
        char word[32];
        std::snprintf(word, sizeof word, "Clearing_Head_%d_Buffer_%d", head, i);
        log(id, word);
        tp_run({"/opt/vostrane/txbuf_wipe.elf", starts[i], "0", "0x3C0000"});
    }
}

} // namespace soak
