/* Entry point of the USB redirection plug-in, its Initialize and Terminated
 * operations, the new-channel and close callbacks, and the reader of the
 * command pipe "/tmp/urbchan" (INSERT, DETACH, DEBUG). */
#include "urbchan.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#define URBCHAN_BUILD_ID "URBCHAN USB redirection plug-in, built " __DATE__ " " __TIME__
#define PIPE_READ_SIZE 254
/* How long an insertion may wait for the server to open its channel. */
#define INSERT_PENDING_LIMIT_MS 10000

struct urbchan_plugin {
    IWTSPlugin iface;
    IWTSListenerCallback *listener_callback;
};

struct urbchan_listener_callback {
    IWTSListenerCallback iface;
    IWTSPlugin *plugin;
    IWTSVirtualChannelManager *channel_mgr;
};

struct urbchan_channel *urbchan_control_record;
std::atomic<int> urbchan_plugin_exit;
static int control_channel_seen;
static int data_initialised;

static pthread_t reader_thread;
static int reader_started;
static int reader_wake[2] = {-1, -1};
/* Held while the wake pipe is written and while it is opened or closed: a
 * writer that returns from the client after termination must not write to a
 * number that another file of the process may have taken since. */
static pthread_mutex_t wake_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Records out of the channel list that something still holds: the client,
 * until it closes the channel (FreeRDP 2's client calls OnClose only when the
 * session ends), or the device, whose transfers or writes were still out when
 * the channel was taken out of use. The closing pass on the event thread
 * releases such a device once the last of them is back; a record is freed
 * when neither holds it any more. */
static pthread_mutex_t unlisted_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct urbchan_channel *unlisted_head;
static std::atomic<int> devices_closing;

/* With the mutex held. */
static int unlink_unlisted(struct urbchan_channel *record)
{
    for (struct urbchan_channel **at = &unlisted_head; *at; at = &(*at)->next_unlisted) {
        if (*at == record) {
            *at = record->next_unlisted;
            record->next_unlisted = NULL;
            return 1;
        }
    }
    return 0;
}

/* With the mutex held: releases the device of a closing record once nothing
 * of it is out, and frees the record when the client no longer holds it. */
static void finish_unlisted(struct urbchan_channel *record)
{
    if (record->device_held && urbchan_channel_drained(record)) {
        urbchan_release_device(record);
        record->device_held = 0;
        devices_closing--;
    }
    if (!record->device_held && !record->client_holds) {
        unlink_unlisted(record);
        urbchan_free_channel(record);
    }
}

void urbchan_closing_pass(void)
{
    struct urbchan_channel *record, *next;

    pthread_mutex_lock(&unlisted_mutex);
    for (record = unlisted_head; record; record = next) {
        next = record->next_unlisted;
        if (record->device_held || !record->client_holds)
            finish_unlisted(record);
    }
    pthread_mutex_unlock(&unlisted_mutex);
}

/* Ends a device channel's use of its device; the record is already out of
 * the list, so no completion or message writes on it any more. Its transfers
 * are cancelled and waited for at most the drain limit; the device is then
 * released (kernel drivers given back) and closed, now or, when transfers are
 * still out, by the closing pass once they are back: freeing it before would
 * leave their completions nothing valid to land on. `client_holds` tells
 * whether the client may still call the record. */
static void shut_device_channel(struct urbchan_channel *record, int client_holds)
{
    int drained;

    urbchan_cancelAllRequests(record, 0, 0);
    drained = urbchan_wait_no_outstanding(record, URBCHAN_DRAIN_LIMIT_MS);
    if (drained)
        urbchan_release_device(record);
    else
        urbchan_syslog(LOG_ERR,
                       "URBCHAN: transfers still outstanding on channel %p at close - released when they end\n",
                       (void *)record);
    if (drained && !client_holds) {
        urbchan_free_channel(record);
        return;
    }
    pthread_mutex_lock(&unlisted_mutex);
    record->client_holds = client_holds;
    record->device_held = !drained;
    if (!drained)
        devices_closing++;
    record->next_unlisted = unlisted_head;
    unlisted_head = record;
    /* The last transfer may have come back meanwhile. */
    finish_unlisted(record);
    pthread_mutex_unlock(&unlisted_mutex);
}

/* The client lets go of a record it no longer calls; 1 when the record was
 * one of the unlisted ones (freed now, or once its device is released). */
static int client_lets_go(struct urbchan_channel *record)
{
    int found;

    pthread_mutex_lock(&unlisted_mutex);
    found = 0;
    for (struct urbchan_channel *r = unlisted_head; r && !found; r = r->next_unlisted)
        found = r == record;
    if (found) {
        record->client_holds = 0;
        finish_unlisted(record);
    }
    pthread_mutex_unlock(&unlisted_mutex);
    return found;
}

/* 1 when the record is one of the unlisted ones that the client holds. */
static int client_holds_unlisted(struct urbchan_channel *record)
{
    int held = 0;

    pthread_mutex_lock(&unlisted_mutex);
    for (struct urbchan_channel *r = unlisted_head; r && !held; r = r->next_unlisted)
        held = r == record && r->client_holds;
    pthread_mutex_unlock(&unlisted_mutex);
    return held;
}

/* At termination: the client holds no record any more; devices still closing
 * get the drain limit to finish, with the event thread still running. */
static void finish_all_unlisted(void)
{
    int64_t deadline = urbchan_now_ms() + URBCHAN_DRAIN_LIMIT_MS;
    struct urbchan_channel *record, *next;

    pthread_mutex_lock(&unlisted_mutex);
    for (record = unlisted_head; record; record = next) {
        next = record->next_unlisted;
        record->client_holds = 0;
        finish_unlisted(record);
    }
    pthread_mutex_unlock(&unlisted_mutex);
    while (devices_closing > 0 && urbchan_now_ms() < deadline)
        usleep(2000);
}

/* After the event thread has ended: a device whose transfers never came
 * back is released all the same (interfaces and kernel drivers given back,
 * handles closed, after which libusb holds the transfers no more) and the
 * requests are freed with the record. A record with a Write still in the
 * client is freed by its writer once that Write returns. */
static void force_release_unlisted(void)
{
    struct urbchan_channel *record, *next;

    pthread_mutex_lock(&unlisted_mutex);
    for (record = unlisted_head; record; record = next) {
        next = record->next_unlisted;
        if (record->device_held) {
            urbchan_syslog(LOG_ERR, "URBCHAN: transfers never came back on channel %p - device released at exit\n",
                           (void *)record);
            urbchan_release_device(record);
            urbchan_free_abandoned_transfers(record);
            record->device_held = 0;
            devices_closing--;
        }
        record->client_holds = 0;
        finish_unlisted(record);
    }
    pthread_mutex_unlock(&unlisted_mutex);
}

/* Asks the client to close the record's channel, once whatever asks. While
 * messages for it are queued or in the client (a Write given up on among
 * them) the close waits for them: the command reader then closes the
 * channel. */
void urbchan_request_close(struct urbchan_channel *record)
{
    IWTSVirtualChannel *channel = record->channel;

    if (__atomic_load_n(&record->close_requested, __ATOMIC_SEQ_CST) || urbchan_put_off_close(record))
        return;
    if (__atomic_exchange_n(&record->close_requested, 1, __ATOMIC_SEQ_CST))
        return;
    /* Nothing is pending: the writer's thread ends now, not when the client
     * lets go of the record (which may be the end of the session). The client
     * may free the record from within Close. */
    urbchan_writer_stop(record, 0);
    if (channel && channel->Close)
        channel->Close(channel);
}

/* Taking a channel out of use (DETACH, RETRACT_DEVICE) and the client's close
 * of a channel exclude each other: the one that comes second finds the
 * record retired or unlisted, and the client's channel object is still alive
 * while the plug-in calls its Close. Recursive: a client may call OnClose from
 * within Close. */
static pthread_mutex_t close_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

UINT urbchan_on_close(IWTSVirtualChannelCallback *callback)
{
    struct urbchan_channel *record = (struct urbchan_channel *)callback;
    int listed;

    if (!record || record == urbchan_control_record)
        return 0;
    pthread_mutex_lock(&close_mutex);
    /* The client frees its channel object once this returns: the gate's
     * contract (urbchan_writers). A record closed before is freed: it is
     * looked for, not read. */
    if (validChannel(record) || client_holds_unlisted(record)) {
        __atomic_store_n(&record->close_requested, 1, __ATOMIC_SEQ_CST);
        if (!urbchan_writer_stop(record, URBCHAN_WRITE_LIMIT_MS))
            urbchan_syslog(LOG_ERR, "URBCHAN: write on channel %p still in the client at its close\n",
                           (void *)record);
    }
    if (client_lets_go(record)) {
        pthread_mutex_unlock(&close_mutex);
        return 0;
    }
    listed = validChannel(record);
    if (listed)
        removeFromChannelList(record);
    pthread_mutex_unlock(&close_mutex);
    if (listed)
        shut_device_channel(record, 0);
    return 0;
}

static struct urbchan_channel *new_record(struct urbchan_listener_callback *listener, IWTSVirtualChannel *channel)
{
    struct urbchan_channel *record = (struct urbchan_channel *)calloc(1, sizeof *record);

    if (!record)
        return NULL;
    record->iface.OnDataReceived = urbchan_on_data_received;
    record->iface.OnClose = urbchan_on_close;
    record->plugin = listener->plugin;
    record->channel_mgr = listener->channel_mgr;
    record->channel = channel;
    return record;
}

static void *urbchan_ui_thread(void *argument);

/* The insertion of devices, one at a time, and what waits for it. The
 * pending insertion's ids are parked in the control record (bus id and
 * device address); they, its times and a request the client took late are
 * written under the channel critical section and read without it, all with
 * atomic builtins, as the record's own fields are. The insertions that wait
 * and the DETACH put off are the command reader's own. */
struct insertion {
    uint32_t bus_id, device_address;
};
static struct {
    /* When the pending insertion's ADD_VIRTUAL_CHANNEL was queued, and when
     * the client took it (0: not yet). */
    int64_t queued_ms, written_ms;
    /* The ids of an ADD_VIRTUAL_CHANNEL the client took after its insertion
     * was given up on (its Write was inside when the time ran out), as
     * ids_of() packs them; 0 when none. The server opens a channel for it:
     * the insertion pends again instead of being asked for twice. */
    uint64_t written_late;
    /* Insertions that wait for their turn, in order: INSERTs that came while
     * another insertion was pending, and insertions whose
     * ADD_VIRTUAL_CHANNEL the control channel could not take (its Write
     * stuck, or as many messages held as it may), asked for again once it
     * takes writes. */
    struct insertion waiting[URBCHAN_MAX_CHANNELS];
    int waiting_count;
    /* A DETACH of the device whose insertion is pending, done once that
     * insertion has settled (the device may be attached then). */
    struct insertion detach_after;
    int detach_waits;
} insertions;

static void park_ids(uint32_t bus_id, uint32_t device_address)
{
    __atomic_store_n(&urbchan_control_record->bus_id, bus_id, __ATOMIC_SEQ_CST);
    __atomic_store_n(&urbchan_control_record->device_address, device_address, __ATOMIC_SEQ_CST);
}

static uint32_t parked_bus(void)
{
    return __atomic_load_n(&urbchan_control_record->bus_id, __ATOMIC_SEQ_CST);
}

static uint32_t parked_address(void)
{
    return __atomic_load_n(&urbchan_control_record->device_address, __ATOMIC_SEQ_CST);
}

static uint64_t ids_of(uint32_t bus_id, uint32_t device_address)
{
    return (uint64_t)bus_id << 32 | device_address;
}

/* Forgets a request taken late for these ids; 1 when there was one. */
static int forget_written_late(uint32_t bus_id, uint32_t device_address)
{
    uint64_t ids = ids_of(bus_id, device_address);
    return __atomic_compare_exchange_n(&insertions.written_late, &ids, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static int remembered_at(uint32_t bus_id, uint32_t device_address)
{
    for (int i = 0; i < insertions.waiting_count; i++)
        if (insertions.waiting[i].bus_id == bus_id && insertions.waiting[i].device_address == device_address)
            return i;
    return -1;
}

static void forget_insertion(int at)
{
    insertions.waiting_count--;
    memmove(insertions.waiting + at, insertions.waiting + at + 1,
            (size_t)(insertions.waiting_count - at) * sizeof insertions.waiting[0]);
}

static void remember_insertion(uint32_t bus_id, uint32_t device_address)
{
    if (remembered_at(bus_id, device_address) >= 0)
        return;
    if (insertions.waiting_count == URBCHAN_MAX_CHANNELS) {
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:too many insertions wait - busId:0x%x devId:0x%x dropped\n",
                       bus_id, device_address);
        return;
    }
    insertions.waiting[insertions.waiting_count].bus_id = bus_id;
    insertions.waiting[insertions.waiting_count].device_address = device_address;
    insertions.waiting_count++;
}

/* Ends the pending insertion of this device, unless the reader has given it
 * up already. */
static void clear_parked_ids(uint32_t bus_id, uint32_t device_address)
{
    LOCK_CHANNEL_CRITICAL_SECTION();
    if (parked_bus() == bus_id && parked_address() == device_address)
        park_ids(0, 0);
    UNLOCK_CHANNEL_CRITICAL_SECTION();
}

static UINT urbchan_on_new_channel_connection(IWTSListenerCallback *listener_callback, IWTSVirtualChannel *channel,
                                              BYTE *data, BOOL *accept, IWTSVirtualChannelCallback **out)
{
    struct urbchan_listener_callback *listener = (struct urbchan_listener_callback *)listener_callback;
    struct urbchan_channel *record;
    uint32_t bus_id, device_address;

    (void)data;
    if (!control_channel_seen) {
        control_channel_seen = 1;
        LOCK_CHANNEL_CRITICAL_SECTION();
        record = new_record(listener, channel);
        if (record)
            urbchan_writer_start(record);
        urbchan_control_record = record;
        UNLOCK_CHANNEL_CRITICAL_SECTION();
        if (!record)
            return CHANNEL_RC_NO_MEMORY;
        *out = &record->iface;
        int wake[2];
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            URBCHAN_FATAL("URBCHAN:FATAL:pipe", URBCHAN_EXIT_PTHREAD);
        pthread_mutex_lock(&wake_mutex);
        reader_wake[0] = wake[0];
        reader_wake[1] = wake[1];
        pthread_mutex_unlock(&wake_mutex);
        URBCHAN_FATAL_PTHREAD(pthread_create(&reader_thread, NULL, urbchan_ui_thread, record),
                              "URBCHAN:FATAL:pthread_create");
        reader_started = 1;
        urbchan_start_auto_insert();
        return 0;
    }

    record = new_record(listener, channel);
    if (!record)
        return CHANNEL_RC_NO_MEMORY;
    LOCK_CHANNEL_CRITICAL_SECTION();
    bus_id = parked_bus();
    device_address = parked_address();
    if (bus_id == 0 || device_address == 0) {
        urbchan_syslog(LOG_ERR, "ERROR:urbchan_on_new_channel_connection:invalid busId:%d or deviceId:%d\n",
                       (int)bus_id, (int)device_address);
        UNLOCK_CHANNEL_CRITICAL_SECTION();
        /* No device is waiting for this channel: refuse it, so the client
         * never holds a channel without a callback record. */
        free(record);
        *accept = FALSE;
        return 1;
    }
    record->bus_id = bus_id;
    record->device_address = device_address;
    UNLOCK_CHANNEL_CRITICAL_SECTION();
    /* The ids stay parked until the device is listed or refused: the command
     * reader takes no command before, so it cannot ask for the same device
     * again while it is being opened. */
    record->completion_interface_id = URBCHAN_NO_COMPLETION_INTERFACE;
    if (urbchan_data_select_device_by_busId_devId(record) != 0) {
        urbchan_syslog(LOG_ERR, "FAILED to select device\n");
        free(record);
        clear_parked_ids(bus_id, device_address);
        *accept = FALSE;
        return 1;
    }
    urbchan_writer_start(record);
    addToChannelList(record);
    clear_parked_ids(bus_id, device_address);
    *out = &record->iface;
    return 0;
}

static UINT urbchan_plugin_initialize(IWTSPlugin *plugin, IWTSVirtualChannelManager *channel_mgr)
{
    struct urbchan_plugin *self = (struct urbchan_plugin *)plugin;
    struct urbchan_listener_callback *listener =
        (struct urbchan_listener_callback *)calloc(1, sizeof *listener);

    if (!listener)
        return CHANNEL_RC_NO_MEMORY;
    self->listener_callback = &listener->iface;
    listener->iface.OnNewChannelConnection = urbchan_on_new_channel_connection;
    listener->plugin = plugin;
    listener->channel_mgr = channel_mgr;
    urbchan_data_init();
    data_initialised = 1;
    return channel_mgr->CreateListener(channel_mgr, URBCHAN_CHANNEL_NAME, 0, &listener->iface, NULL);
}

static UINT urbchan_plugin_terminated(IWTSPlugin *plugin)
{
    struct urbchan_plugin *self = (struct urbchan_plugin *)plugin;
    struct urbchan_channel *record;

    urbchan_plugin_exit = 1;
    urbchan_exit_threads();
    if (reader_started) {
        if (write(reader_wake[1], "x", 1) < 0)
            URBCHAN_CHECK_FAILED("write");
        pthread_join(reader_thread, NULL);
        reader_started = 0;
    }
    urbchan_join_auto_insert();
    /* The client frees every channel object once this returns: the gate's
     * contract (urbchan_writers). */
    int inside = urbchan_shut_writes(URBCHAN_WRITE_LIMIT_MS);
    if (inside > 0)
        urbchan_syslog(LOG_ERR, "URBCHAN: %d writes still in the client at exit\n", inside);
    while ((record = urbchan_take_any_listed_channel()) != NULL)
        shut_device_channel(record, 0);
    finish_all_unlisted();
    urbchan_stop_event_thread();
    force_release_unlisted();
    if (urbchan_control_record)
        urbchan_free_channel(urbchan_control_record);
    urbchan_control_record = NULL;
    urbchan_writers_end_load();
    /* Nothing wakes the reader from here on; the pipe goes. */
    pthread_mutex_lock(&wake_mutex);
    if (reader_wake[0] >= 0) {
        close(reader_wake[0]);
        close(reader_wake[1]);
        reader_wake[0] = reader_wake[1] = -1;
    }
    pthread_mutex_unlock(&wake_mutex);

    if (self) {
        free(self->listener_callback);
        self->listener_callback = NULL;
        free(self);
    }
    if (data_initialised) {
        urbchan_data_deinit();
        data_initialised = 0;
    }
    control_channel_seen = 0;
    return 0;
}

extern "C" __attribute__((visibility("default"))) UINT DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *entry_points)
{
    struct urbchan_plugin *plugin;

    urbchan_syslog(LOG_INFO, "\n%s\n", URBCHAN_BUILD_ID);
    plugin = (struct urbchan_plugin *)calloc(1, sizeof *plugin);
    if (!plugin)
        return CHANNEL_RC_NO_MEMORY;
    plugin->iface.Initialize = urbchan_plugin_initialize;
    plugin->iface.Terminated = urbchan_plugin_terminated;
    urbchan_plugin_exit = 0;
    control_channel_seen = 0;
    insertions.waiting_count = 0;
    insertions.detach_waits = 0;
    __atomic_store_n(&insertions.written_late, 0, __ATOMIC_SEQ_CST);
    urbchan_data_reset_interface_ids();
    channelCriticalSectionInit();
    channelListInit();
    return entry_points->RegisterPlugin(entry_points, URBCHAN_PLUGIN_NAME, &plugin->iface);
}

/* ---- command pipe ---- */

static int insert_pending(void)
{
    return urbchan_control_record && parked_bus() != 0 && parked_address() != 0;
}

/* Remembers an insertion the control channel could not take, and ends it as
 * pending. */
static void insertion_waits_for_control(uint32_t bus_id, uint32_t device_address)
{
    urbchan_syslog(LOG_ERR,
                   "URBCHAN: UI THREAD:control channel stuck - busId:0x%x devId:0x%x asked for once it takes "
                   "writes\n",
                   bus_id, device_address);
    remember_insertion(bus_id, device_address);
    clear_parked_ids(bus_id, device_address);
}

/* Sends the pending insertion's ADD_VIRTUAL_CHANNEL. Refused because the
 * control channel's Write has not returned within its limit, or because the
 * channel holds as many messages as it may, it is asked for again once the
 * channel takes writes; any other failure ends the insertion. */
static void request_insert_channel(uint32_t bus_id, uint32_t device_address)
{
    int rc = urbchan_send_add_virtual_channel(urbchan_control_record, bus_id, device_address);

    if (rc == 0)
        return;
    if (rc == URBCHAN_WRITE_STUCK) {
        insertion_waits_for_control(bus_id, device_address);
        return;
    }
    /* -1: nothing could be written (the "cannot write" line says why); else
     * the write itself failed. */
    if (rc != -1)
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:urbchan_add_virtual_channel FAILED:%d\n", -1);
    /* No channel will come for ids that were not asked for. */
    clear_parked_ids(bus_id, device_address);
}

/* 1 when the control channel can take an ADD_VIRTUAL_CHANNEL: its own Write
 * is not stuck, no Write stuck in the client holds every channel up, and it
 * has room. */
static int control_takes_writes(void)
{
    return !__atomic_load_n(&urbchan_control_record->broken, __ATOMIC_SEQ_CST) && !urbchan_writes_stalled() &&
           urbchan_channel_pending_writes(urbchan_control_record) < (int)URBCHAN_MAX_HELD_CONTROL_MESSAGES;
}

/* Ends the pending insertion when its time is up: the client has not taken
 * its ADD_VIRTUAL_CHANNEL within the write limit and the control channel
 * cannot take writes (the request is taken back from its queue and asked for
 * again once it can), or the server has not opened the channel within the
 * limit from when the client took the request (the insertion is dropped).
 * Returns the milliseconds until the next look is due, at most 10 (nothing
 * tells when the new channel takes the ids, nor when the client takes the
 * request), or -1 when no insertion is pending. */
static int settle_insertion(void)
{
    if (!insert_pending())
        return -1;
    int64_t now = urbchan_now_ms();
    int64_t written = __atomic_load_n(&insertions.written_ms, __ATOMIC_SEQ_CST);
    int64_t due = written != 0 ? written + INSERT_PENDING_LIMIT_MS
                               : __atomic_load_n(&insertions.queued_ms, __ATOMIC_SEQ_CST) + URBCHAN_WRITE_LIMIT_MS;

    if (now < due)
        return due - now < 10 ? (int)(due - now) : 10;
    /* Nothing stuck (yet: a Write is given up on after a round of events):
     * the request is on its way behind the others. */
    if (written == 0 && control_takes_writes())
        return 10;
    uint32_t bus_id = parked_bus(), device_address = parked_address();
    if (written != 0) {
        LOCK_CHANNEL_CRITICAL_SECTION();
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:no channel for busId:0x%x devId:0x%x - insert dropped\n", bus_id,
                       device_address);
        park_ids(0, 0);
        UNLOCK_CHANNEL_CRITICAL_SECTION();
        return -1;
    }
    urbchan_writer_withdraw_add_virtual_channel(urbchan_control_record);
    insertion_waits_for_control(bus_id, device_address);
    return -1;
}

/* The ids are parked under the channel critical section, which is not held
 * while the message is handed to the channel: the client's new-channel
 * callback takes it. */
static void urbchan_add_virtual_channel(uint32_t bus_id, uint32_t device_address)
{
    /* A request of this device taken late belongs to an insertion that has
     * gone: this one is asked for anew. */
    forget_written_late(bus_id, device_address);
    LOCK_CHANNEL_CRITICAL_SECTION();
    __atomic_store_n(&insertions.queued_ms, urbchan_now_ms(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&insertions.written_ms, 0, __ATOMIC_SEQ_CST);
    park_ids(bus_id, device_address);
    UNLOCK_CHANNEL_CRITICAL_SECTION();
    request_insert_channel(bus_id, device_address);
}

void urbchan_add_virtual_channel_failed(uint32_t bus_id, uint32_t device_address)
{
    urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:urbchan_add_virtual_channel FAILED:%d\n", -1);
    clear_parked_ids(bus_id, device_address);
}

void urbchan_add_virtual_channel_written(uint32_t bus_id, uint32_t device_address)
{
    LOCK_CHANNEL_CRITICAL_SECTION();
    if (parked_bus() == bus_id && parked_address() == device_address)
        __atomic_store_n(&insertions.written_ms, urbchan_now_ms(), __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(&insertions.written_late, ids_of(bus_id, device_address), __ATOMIC_SEQ_CST);
    UNLOCK_CHANNEL_CRITICAL_SECTION();
}

/* 1 when the client took this insertion's request after all: it pends again,
 * its channel's time counting from now. */
static int pends_again(struct insertion insertion)
{
    if (!forget_written_late(insertion.bus_id, insertion.device_address))
        return 0;
    LOCK_CHANNEL_CRITICAL_SECTION();
    __atomic_store_n(&insertions.written_ms, urbchan_now_ms(), __ATOMIC_SEQ_CST);
    park_ids(insertion.bus_id, insertion.device_address);
    UNLOCK_CHANNEL_CRITICAL_SECTION();
    return 1;
}

static void insert_device(uint32_t bus, uint32_t address)
{
    if (urbchan_validate_device(bus & 0xFF, address & 0xFF) != 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:INVALID DEVICE: device busId:0x%x devId:0x%x \n",
                       (unsigned)bus, (unsigned)address);
        return;
    }
    if (retrieveChannelByBusDevId(bus, address)) {
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:device busId:0x%x devId:0x%x has already been inserted\n",
                       (unsigned)bus, (unsigned)address);
        return;
    }
    urbchan_add_virtual_channel(bus, address);
}

/* The insertions that wait are asked for in order, each once the one before
 * has settled and the control channel takes writes. */
static void insert_again(void)
{
    while (insertions.waiting_count > 0 && !insert_pending() && !urbchan_plugin_exit && control_takes_writes()) {
        struct insertion next = insertions.waiting[0];
        forget_insertion(0);
        if (!pends_again(next))
            insert_device(next.bus_id, next.device_address);
    }
}

/* A device command's bus and device numbers, read as decimal; 0 (and the
 * line) when either is missing. */
static int read_device_ids(const char *bus_text, const char *address_text, unsigned long *bus,
                           unsigned long *address)
{
    if (!bus_text || !address_text) {
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:1illegal busId/devId\n");
        return 0;
    }
    *bus = strtoul(bus_text, NULL, 10);
    *address = strtoul(address_text, NULL, 10);
    return 1;
}

static void command_insert(const char *bus_text, const char *address_text)
{
    unsigned long bus, address;

    if (!read_device_ids(bus_text, address_text, &bus, &address))
        return;
    if (bus == 0 || address == 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:2illegal busId/devId\n");
        return;
    }
    urbchan_syslog(LOG_INFO, "UI THREAD:Received a USB_DEVICE_INSERTED message for busId:0x%x devId:0x%x\n",
                   (unsigned)bus, (unsigned)address);
    /* Commands go on while an insertion is pending: this one waits for its
     * turn behind it (it may be the same device). */
    if (insert_pending() || insertions.waiting_count > 0)
        remember_insertion((uint32_t)bus, (uint32_t)address);
    else
        insert_device((uint32_t)bus, (uint32_t)address);
}

int urbchan_answers_late(struct urbchan_channel *record)
{
    return record && __atomic_load_n(&record->answers_late, __ATOMIC_SEQ_CST);
}

/* Ends the late answers of a channel whose device ended, under the list lock:
 * a write checked after this is refused, one checked before is counted among
 * the pending writes that its close waits for. */
static void end_late_answers(struct urbchan_channel *record)
{
    lockChannelList();
    __atomic_store_n(&record->answers_late, 0, __ATOMIC_SEQ_CST);
    unlockChannelList();
}

/* Closes the channels whose devices ended once their time for late answers is
 * up (or they held as many answers as they may); returns the milliseconds
 * until the next is due, or -1 when none waits. */
static int close_ended_channels(void)
{
    struct urbchan_channel *record;
    int64_t next;

    pthread_mutex_lock(&close_mutex);
    do {
        int64_t now = urbchan_now_ms();
        next = -1;
        pthread_mutex_lock(&unlisted_mutex);
        for (record = unlisted_head; record; record = record->next_unlisted) {
            int64_t until = __atomic_load_n(&record->answer_late_until_ms, __ATOMIC_SEQ_CST);
            if (!record->client_holds || !urbchan_answers_late(record) || until == 0)
                continue;
            if (until <= now || __atomic_load_n(&record->held_too_many, __ATOMIC_SEQ_CST))
                break;
            if (next < 0 || until - now < next)
                next = until - now;
        }
        pthread_mutex_unlock(&unlisted_mutex);
        if (record) {
            end_late_answers(record);
            urbchan_syslog(LOG_ERR, "URBCHAN: channel %p closed %d ms after its device ended\n", (void *)record,
                           URBCHAN_ENDED_ANSWER_MS);
            urbchan_request_close(record);
        }
    } while (record && !urbchan_plugin_exit);
    pthread_mutex_unlock(&close_mutex);
    return (int)next;
}

void urbchan_retire_channel(struct urbchan_channel *record, int close_channel, int answer_waiting)
{
    pthread_mutex_lock(&close_mutex);
    if (!validChannel(record)) {
        pthread_mutex_unlock(&close_mutex);
        return;
    }
    /* A device detached while its channel still takes writes: requests the
     * server sends before it learns of the end are answered too. */
    int late = answer_waiting && close_channel && !__atomic_load_n(&record->broken, __ATOMIC_SEQ_CST) &&
               !__atomic_load_n(&record->held_too_many, __ATOMIC_SEQ_CST);
    if (late)
        __atomic_store_n(&record->answers_late, 1, __ATOMIC_SEQ_CST);
    if (answer_waiting) {
        /* FreeRDP 2's client closes the channel on its side only: the server
         * learns of the device's end from these answers alone. They go out
         * before the close, which waits for what is queued. */
        int64_t deadline = urbchan_now_ms() + URBCHAN_DRAIN_LIMIT_MS;
        if (!urbchan_stop_dispatch(record, deadline))
            urbchan_syslog(LOG_ERR, "URBCHAN: a message of channel %p still handled as its device is taken out of "
                                    "use\n",
                           (void *)record);
        urbchan_answer_waiting_requests(record, deadline);
    }
    /* From here nothing is written on the channel; the record is ours until
     * the client closes the channel. */
    lockChannelList();
    record->detached = 1;
    unlockChannelList();
    removeFromChannelList(record);
    /* What waits behind a Write given up on is never written. */
    if (__atomic_load_n(&record->broken, __ATOMIC_SEQ_CST))
        urbchan_writer_drop_queue(record);
    shut_device_channel(record, 1);
    if (late)
        __atomic_store_n(&record->answer_late_until_ms, urbchan_now_ms() + URBCHAN_ENDED_ANSWER_MS,
                         __ATOMIC_SEQ_CST);
    else if (close_channel)
        urbchan_request_close(record);
    else
        urbchan_writer_finish(record);
    pthread_mutex_unlock(&close_mutex);
}

static void detach_device(unsigned long bus, unsigned long address)
{
    struct urbchan_channel *record;

    /* An insertion of this device that waits for its turn is not asked for. */
    int remembered = remembered_at((uint32_t)bus, (uint32_t)address);
    if (remembered >= 0) {
        forget_insertion(remembered);
        forget_written_late((uint32_t)bus, (uint32_t)address);
    }
    pthread_mutex_lock(&close_mutex);
    record = retrieveChannelByBusDevId((uint32_t)bus, (uint32_t)address);
    if (!record || !record->channel) {
        pthread_mutex_unlock(&close_mutex);
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:UI DETACH - no devices %d:%d\n", (int)bus, (int)address);
        return;
    }
    urbchan_syslog(LOG_INFO, "URBCHAN: UI THREAD:Received a USB_DEVICE_DETACH message for busId:0x%x devId:0x%x\n",
                   (unsigned)bus, (unsigned)address);
    urbchan_retire_channel(record, 1, 1);
    pthread_mutex_unlock(&close_mutex);
}

static void command_detach(const char *bus_text, const char *address_text)
{
    unsigned long bus, address;

    if (!read_device_ids(bus_text, address_text, &bus, &address))
        return;
    if (insert_pending() && parked_bus() == bus && parked_address() == address) {
        insertions.detach_after.bus_id = (uint32_t)bus;
        insertions.detach_after.device_address = (uint32_t)address;
        insertions.detach_waits = 1;
        return;
    }
    detach_device(bus, address);
}

/* The DETACH that waited for the pending insertion, once it has settled. */
static void detach_once_settled(void)
{
    if (insertions.detach_waits && !insert_pending()) {
        insertions.detach_waits = 0;
        detach_device(insertions.detach_after.bus_id, insertions.detach_after.device_address);
    }
}

static void command_debug(const char *function_text, const char *parameter_text)
{
    unsigned long function, parameter;

    if (!function_text || !parameter_text) {
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:illegal debugFn/debugFnParameter_str\n");
        return;
    }
    function = strtoul(function_text, NULL, 16);
    parameter = strtoul(parameter_text, NULL, 16);
    if (function == 0 || parameter == 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: UI THREAD:illegal debugFn/debugFnParameter\n");
        return;
    }
    switch (function) {
    case 1: dumpLibusbLog(); break;
    case 2: dumpURBInLog(); break;
    case 3: dumpURBOutLog(); break;
    case 4: dumpIOCTLLog(); break;
    case 5:
        if (parameter == 1) {
            dumpMiscLog();
        } else if (parameter == 2) {
            dumpChannelList();
        } else if (parameter == 3) {
            printf("redundant log\n");
        } else if (parameter == 4) {
            printf("channel_list_busy\t\t\t\t:%d\n", channel_list_busy);
            printf("urbchan_log_busy\t\t\t\t:%d\n", urbchan_log_busy);
            printf("transferQueue_busy\t\t\t\t:%d\n", transferQueue_busy);
            printf("outstanding_transfer_list_busy\t:%d\n", outstanding_transfer_list_busy);
            printf("urb_complete_buffer_busy\t\t:%d\n", urb_complete_buffer_busy);
        }
        fflush(stdout);
        break;
    default: break;
    }
}

static void handle_command_line(char *line)
{
    char *save = NULL;
    char *word, *first, *second;
    enum { NONE, DEBUG, INSERT, DETACH } command = NONE;

    if (strncmp(line, "DEBUG", 5) == 0)
        command = DEBUG;
    else if (strncmp(line, "INSERT", 6) == 0)
        command = INSERT;
    else if (strncmp(line, "DETACH", 6) == 0)
        command = DETACH;
    else
        return;
    word = strtok_r(line, ":", &save);
    first = word ? strtok_r(NULL, ":", &save) : NULL;
    second = first ? strtok_r(NULL, ":", &save) : NULL;
    if (command == DEBUG)
        command_debug(first, second);
    else if (command == INSERT)
        command_insert(first, second);
    else
        command_detach(first, second);
}

void urbchan_handle_commands(char *text)
{
    char *save = NULL;

    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
        handle_command_line(line);
}

static int open_command_pipe(void)
{
    int fd;

    if (mkfifo(URBCHAN_PIPE, 0777) != 0) {
        unlink(URBCHAN_PIPE);
        mkfifo(URBCHAN_PIPE, 0777);
    }
    chmod(URBCHAN_PIPE, 0777);
    fd = open(URBCHAN_PIPE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: FATAL: Could not open the UI fifo[%s] - EXITING", URBCHAN_PIPE);
        exit(URBCHAN_EXIT_OPEN);
    }
    return fd;
}

void urbchan_wake_reader(void)
{
    int failed;

    pthread_mutex_lock(&wake_mutex);
    failed = reader_wake[1] >= 0 && write(reader_wake[1], "b", 1) < 0 && errno != EAGAIN;
    pthread_mutex_unlock(&wake_mutex);
    if (failed)
        URBCHAN_CHECK_FAILED("write");
}

/* Channels whose Write did not return within its limit, and channels that
 * held as many answers as they may, are taken out of use and closed here, on
 * a thread of ours that may wait for the devices; so are devices whose
 * announcement the client refused (their channel stays open), and channels
 * whose close waited for their pending writes. The client still holds those
 * records (it was not asked to close them), and the close mutex keeps its own
 * close from freeing one meanwhile. */
static void retire_broken_channels(void)
{
    struct urbchan_channel *record;

    while (!urbchan_plugin_exit && (record = urbchan_find_channel_to_retire()) != NULL)
        urbchan_retire_channel(record,
                               __atomic_load_n(&record->broken, __ATOMIC_SEQ_CST) ||
                                   __atomic_load_n(&record->held_too_many, __ATOMIC_SEQ_CST),
                               1);
    pthread_mutex_lock(&close_mutex);
    do {
        pthread_mutex_lock(&unlisted_mutex);
        for (record = unlisted_head; record; record = record->next_unlisted)
            if (record->client_holds && urbchan_close_due(record))
                break;
        pthread_mutex_unlock(&unlisted_mutex);
        if (record)
            urbchan_request_close(record);
    } while (record && !urbchan_plugin_exit);
    pthread_mutex_unlock(&close_mutex);
}

static void handle_wake(void)
{
    char wake[16];

    while (read(reader_wake[0], wake, sizeof wake) > 0) {
    }
    retire_broken_channels();
}

static void *urbchan_ui_thread(void *argument)
{
    char buffer[PIPE_READ_SIZE + 1];
    size_t kept = 0;
    int fd, holder;

    (void)argument;
    fd = open_command_pipe();
    /* The reader holds a write end itself: the pipe then never reports its
     * end between two writers, and reads wait for data instead of spinning. */
    holder = open(URBCHAN_PIPE, O_WRONLY | O_NONBLOCK | O_CLOEXEC);

    while (!urbchan_plugin_exit) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {reader_wake[0], POLLIN, 0}};
        ssize_t n;

        settle_insertion();
        detach_once_settled();
        insert_again();
        /* While an insertion is pending or waits, its state is looked at
         * every 10 ms at most. */
        int timeout = settle_insertion();
        if (timeout < 0 && insertions.waiting_count > 0)
            timeout = 10;
        int ended = close_ended_channels();
        if (ended >= 0 && (timeout < 0 || ended < timeout))
            timeout = ended;
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (urbchan_plugin_exit)
            break;
        if (fds[1].revents & POLLIN) {
            handle_wake();
            continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP)))
            continue;
        n = read(fd, buffer + kept, PIPE_READ_SIZE - kept);
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN)
                usleep(10000);
            continue;
        }
        kept += (size_t)n;
        buffer[kept] = '\0';

        /* Whole lines are handled now; a line cut by the read boundary waits
         * for the rest of it. A line longer than the buffer is dropped. */
        char *end = strrchr(buffer, '\n');
        if (!end) {
            if (kept == PIPE_READ_SIZE)
                kept = 0;
            continue;
        }
        *end = '\0';
        size_t rest = kept - (size_t)(end + 1 - buffer);
        char lines[PIPE_READ_SIZE + 1];
        memcpy(lines, buffer, (size_t)(end - buffer) + 1);
        memmove(buffer, end + 1, rest);
        kept = rest;
        buffer[kept] = '\0';
        urbchan_handle_commands(lines);
    }
    if (holder >= 0)
        close(holder);
    close(fd);
    return NULL;
}
