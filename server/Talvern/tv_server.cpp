/*
 * Runs the RDP server from start to exit: it reads the options, prepares the shared settings and,
 * in simulator mode, a message server, then opens the listener and waits until its thread ends.
 * That thread sleeps in select and lets FreeRDP accept connections, which reach tv_peer_accepted
 * through peer_accepted. The accept hook finds the settings and the message server in two
 * file-level pointers, so both are set before the listener opens. At the end they are freed only
 * if no connection thread still runs.
 */
#include "tv_server.h"

#include "talvern_log.h"
#include "tv_message_server.h"
#include "tv_peer.h"
#include "tv_settings.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <syslog.h>

#include <freerdp/channels/channels.h>
#include <winpr/wtsapi.h>

// GetFileDescriptor is not told the array's size, so this must cover every socket the listener
// reports.
#define TV_MAX_LISTENER_FDS 32

/* Read by the listener's accept hook, which FreeRDP calls without context. */
static tv_settings *server_settings;
static tv_message_server_context *message_server;

// NULL outside simulator mode, and again once an idle server has freed the context.
tv_message_server_context *tv_server_message_server(void)
{
    return message_server;
}

BOOL peer_accepted(freerdp_listener *listener, freerdp_peer *peer)
{
    return tv_peer_accepted(listener, peer, server_settings, message_server);
}

void *tv_server_main_loop(void *arg)
{
    freerdp_listener *listener = (freerdp_listener *)arg;
    tv_syslog(LOG_INFO, "Taking connections on port %d\n", TV_RDP_PORT);
    for (;;) {
        void *rfds[TV_MAX_LISTENER_FDS];
        int rcount = 0;
        memset(rfds, 0, sizeof rfds);
        if (!listener->GetFileDescriptor(listener, rfds, &rcount)) {
            tv_syslog(LOG_ERR, "Failed to get FreeRDP file descriptor in %s\n", __func__);
            break;
        }
        // Built afresh on each pass, since select overwrites the set it is given.
        fd_set set;
        FD_ZERO(&set);
        int max = 0;
        for (int i = 0; i < rcount; i++) {
            int fd = (int)(long)rfds[i];
            // FD_SET with a number outside 0 to FD_SETSIZE - 1 would write beyond the set.
            if (fd < 0 || fd >= FD_SETSIZE)
                continue;
            FD_SET(fd, &set);
            if (fd > max)
                max = fd;
        }
        // select wants the highest descriptor plus one: with 5 and 7, max is 7 and it gets 8. A
        // max still at 0 leaves nothing to wait on, and the loop ends.
        if (rcount == 0 || max == 0)
            break;
        if (select(max + 1, &set, NULL, NULL, NULL) == -1 && errno != EINPROGRESS && errno != EAGAIN &&
            errno != EINTR) {
            tv_syslog(LOG_ERR, "select failed in %s\n", __func__);
            break;
        }
        // Accepts the waiting connections and calls peer_accepted, so the hook runs on this thread
        // and a slow one holds up further clients.
        if (!listener->CheckFileDescriptor(listener)) {
            tv_syslog(LOG_ERR, "Failed to check FreeRDP file descriptor for Listner in %s\n", __func__);
            break;
        }
    }
    listener->Close(listener);
    return NULL;
}

int tv_server_main(int argc, char **argv)
{
    int status = 0;
    /* Every connection brings threads of its own: with an arena each, what a
     * flood's connections freed stays scattered over dozens of arenas. */
    mallopt(M_ARENA_MAX, 2);
    // Writing to a socket whose client has gone then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    tv_syslog(LOG_INFO, "Starting Server Version 1.0.5.k\n");
    // WinPR's WTS channel calls reach FreeRDP's implementation only through this table, so it is
    // registered before any peer can connect.
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());

    freerdp_listener *listener = freerdp_listener_new();
    tv_settings *settings = tv_settings_new();
    if (!settings)
        tv_syslog(LOG_ERR, "Failed to allocate resources for message_server\n");
    if (!listener || !settings) {
        tv_syslog(LOG_ERR, "Failed to allocate resources for rdp_listner\n");
        freerdp_listener_free(listener);
        tv_settings_free(settings);
        return 1;
    }
    process_command_line_arguments(argc, argv, settings);
    server_settings = settings;
    /* The -o file is the recording a connection replays. */
    tv_pcap_file = settings->pcap_file;

    if (settings->simulator != 0) {
        message_server = tv_message_server_context_new();
        if (message_server) {
            message_server->verbose = settings->verbose;
            if (settings->verbose)
                tv_syslog(LOG_ERR, "Starting the message server\n");
            pthread_t thread;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            // Set before the thread exists, so that it cannot start with the flag still clear;
            // taken back when the thread does not start.
            message_server->started = 1;
            if (pthread_create(&thread, &attr, tv_message_server_initialise, message_server) != 0) {
                message_server->started = 0;
                tv_syslog(LOG_ERR, "Failed to start the message server\n");
            } else {
                pthread_setname_np(thread, "tv-msg-accept");
            }
            pthread_attr_destroy(&attr);
        }
    }
    // Only -l turns logging on here; otherwise follow_log_switch makes the logger when it first
    // needs one.
    if (settings->log_data) {
        if (settings->verbose)
            tv_syslog(LOG_ERR, "Creating Log File %s\n", settings->log_file);
        settings->logger = tv_logger_new(settings->log_file);
        tv_start_logger(settings->logger);
    }

    listener->PeerAccepted = peer_accepted;
    if (settings->verbose)
        tv_settings_display(settings);
    if (listener->Open(listener, NULL, TV_RDP_PORT)) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, tv_server_main_loop, listener) == 0) {
            pthread_setname_np(thread, "tv-listener");
            pthread_join(thread, NULL);
        }
        else
            tv_syslog(LOG_ERR, "Failed to start the listener thread\n");
    } else {
        tv_syslog(LOG_ERR, "Failed to open the RDP listener on port %d\n", TV_RDP_PORT);
        status = 1;
    }

    /* Connections still running go on reading the settings and the message
     * server until the process ends; only an idle server frees them. */
    int idle = tv_peer_running_threads() == 0;
    tv_message_server_stop(message_server);
    if (message_server && idle) {
        tv_message_server_context_free(message_server);
        message_server = NULL;
    }
    tv_stop_logger(settings->logger);
    freerdp_listener_free(listener);
    tv_syslog(LOG_INFO, "Exiting Server Main, normal exit\n");
    // The same count decided about the message server above, so a connection ending in between
    // cannot split the two decisions.
    if (idle) {
        server_settings = NULL;
        tv_pcap_file = NULL;
        tv_settings_free(settings);
    }
    return status;
}
