/* USB redirection plug-in: the records and functions its modules share.
 *
 * The plug-in is the client end of the USB devices virtual channel "URBDRC".
 * The first channel the server opens is the control channel; every further
 * channel carries one redirected device. Modules:
 *   urbchan_main       entry point, Initialize/Terminated, new-channel and close
 *                      callbacks, the command-pipe reader
 *   urbchan_channels   channel list, channel critical section, checked writes
 *   urbchan_writers    a queue and writer thread per channel, judging Writes
 *   urbchan_data       messages, the dispatcher on the channels, completions
 *   urbchan_libusb     libusb context, event and auto-insert threads, devices,
 *                      transfers and their completion callbacks
 *   urbchan_queues     the busy-flag locks, the sequence counter, the
 *                      outstanding transfer lists and their cancellation
 *   urbchan_transferIn TS_URB requests of TRANSFER_IN, select results
 *   urbchan_transferOut TS_URB requests of TRANSFER_OUT
 *   urbchan_log        log lines and debug counters */
#ifndef URBCHAN_H
#define URBCHAN_H

#include <errno.h>
#include <freerdp/dvc.h>
#include <libusb.h>

#include <atomic>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#define URBCHAN_CHANNEL_NAME "URBDRC"
#define URBCHAN_PLUGIN_NAME "urbchan"
#define URBCHAN_PIPE "/tmp/urbchan"
#define URBCHAN_FRAME_FILE "/sys/kernel/debug/urbchan"
#define URBCHAN_MAX_CHANNELS 256
#define URBCHAN_NO_COMPLETION_INTERFACE 0xDEADCAFEu

/* USB status words of the protocol. */
#define URBCHAN_STATUS_SUCCESS 0u
#define URBCHAN_STATUS_UNSUCCESSFUL 0xC0000001u
#define URBCHAN_STATUS_NOT_IMPLEMENTED 0xC0000002u
#define URBCHAN_STATUS_DEVICE_GONE 0xC00002B6u
#define URBCHAN_STATUS_CANCELLED 0xC0010000u

/* Process exit statuses of internal failures. */
#define URBCHAN_EXIT_LIBUSB (-1)
#define URBCHAN_EXIT_PTHREAD (-2)
#define URBCHAN_EXIT_OPEN (-3)
#define URBCHAN_EXIT_NO_SLOT (-4)

struct urbchan_transfer;

/* One record per channel; the client holds it as the channel's callback. */
struct urbchan_channel {
    IWTSVirtualChannelCallback iface; /* OnDataReceived, OnOpen, OnClose */
    IWTSPlugin *plugin;
    IWTSVirtualChannelManager *channel_mgr;
    IWTSVirtualChannel *channel;
    libusb_device *parent_hub;
    libusb_device_handle *hub_handle;
    libusb_device *device;
    libusb_device_handle *device_handle;
    uint32_t bus_id;
    uint32_t device_address;
    struct urbchan_transfer *outstanding_head;
    struct urbchan_transfer *outstanding_tail;
    uint32_t transfers_submitted;
    uint32_t transfers_completed;
    uint32_t request_interface_id;
    uint32_t completion_interface_id;
    uint32_t interface_count;
    uint32_t speed;
    /* Set when the channel was taken out of use (DETACH, RETRACT_DEVICE, a
     * device that could not be announced): nothing more is queued for it.
     * The client's channel object is never changed by the plug-in. */
    int detached;
    /* Messages the dispatcher is handling on the channel now, and whether it
     * takes no more: a device taken out of use first waits for the requests
     * being handled, so that what it answers is all that waits (changed under
     * the list lock, read with atomic builtins). */
    int dispatching;
    int retiring;
    /* Messages queued for the channel or in the client's Write, counted
     * under the list lock's mutex: the plug-in's close of the channel waits
     * for them (urbchan_writers). */
    int pending_writes;
    /* The channel's writer: its queue and the thread that hands each message
     * to the client's Write. */
    struct urbchan_writer *writer;
    /* Outstanding requests and the bytes of their buffers, changed with the
     * outstanding list under its lock; a completion written by the event
     * thread stays counted until the client has taken it. */
    uint32_t outstanding_count;
    uint64_t outstanding_bytes;
    /* Hub control transfers of I/O controls in flight (kept off the
     * outstanding list), under the outstanding-list lock. */
    struct urbchan_hub_transfer *hub_transfers;
    uint32_t hub_transfer_count;
    /* The channel's own Write did not return within the write limit: nothing
     * more is written on it, and a device channel is taken out of use and
     * closed once that Write has returned. The control channel is never
     * closed: it is written again once its Write has returned. */
    int broken;
    /* The client refused the device's announcement, or the channel held as
     * many answers as it may: the command reader takes the device out of
     * use. */
    int announce_failed;
    int held_too_many;
    /* The plug-in has asked the client to close the channel (once). Both
     * flags are read and set with atomic builtins. */
    int close_requested;
    /* The close waits for the channel's pending writes (under the list
     * lock's mutex, with `pending_writes`). */
    int close_deferred;
    /* Unlisted records that still hold something (urbchan_main): the client
     * still holds the record, or the device is still open because transfers
     * were out when it was taken out of use. */
    int client_holds;
    int device_held;
    struct urbchan_channel *next_unlisted;
    /* The device ended (DETACH) while the server may still be sending
     * requests on the channel: until `answer_late_until_ms` (0 while the
     * device is being taken out of use) the channel stays open and each
     * request that still comes is answered once, as failed, the device gone.
     * Both read and set with atomic builtins. */
    int answers_late;
    int64_t answer_late_until_ms;
};

/* ---- urbchan_log ---- */
void urbchan_syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* A consistency check that failed: "<file>:<function>:<line>  ERROR URBCHAN: check: <what> FAILS". */
#define URBCHAN_CHECK_FAILED(what) \
    urbchan_syslog(3, "%s:%s:%d  ERROR URBCHAN: check: %s FAILS\n", __FILE__, __func__, __LINE__, what)
void urbchan_fatal(const char *perror_text, const char *file, const char *function, int line, int status)
    __attribute__((noreturn));
#define URBCHAN_FATAL(text, status) urbchan_fatal(text, __FILE__, __func__, __LINE__, status)
/* pthread functions return their error and leave errno alone: the error is
 * put in errno for the fatal line's perror text. */
#define URBCHAN_FATAL_PTHREAD(call, text)                       \
    do {                                                        \
        int urbchan_rc_ = (call);                               \
        if (urbchan_rc_ != 0) {                                 \
            errno = urbchan_rc_;                                \
            URBCHAN_FATAL(text, URBCHAN_EXIT_PTHREAD);          \
        }                                                       \
    } while (0)

enum urbchan_libusb_counter {
#define URBCHAN_KIND(k) k##SUBMITTED, k##SUBMITTED_FAILED, k##COMPLETE_OK, k##COMPLETE_FAILED
    URBCHAN_KIND(ISO_TRANSFERS_), ISO_TRANSFERS_COMPLETE_CANCELLED,
    URBCHAN_KIND(INTERRUPT_TRANSFERS_), INTERRUPT_TRANSFERS_COMPLETE_CANCELLED,
    URBCHAN_KIND(BULK_TRANSFERS_), BULK_TRANSFERS_COMPLETE_CANCELLED, BULK_TRANSFERS_COMPLETE_STALLED,
    URBCHAN_KIND(CONTROL_TRANSFERS_), CONTROL_TRANSFERS_COMPLETE_CANCELLED, CONTROL_TRANSFERS_COMPLETE_STALLED,
    URBCHAN_KIND(IOCTL_TRANSFERS_),
#undef URBCHAN_KIND
    LIBUSB_LOG_COUNT
};
enum urbchan_misc_counter { LOG_FRINDEX_VIA_KLM, LOG_FRINDEX_VIA_DEVFS, LOG_FRINDEX_FAKE, MISC_LOG_COUNT };
enum urbchan_ioctl_counter {
    IOCTL_INTERNAL_USB_RESET_PORT, IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_GET_HUB_COUNT,
    IOCTL_INTERNAL_USB_CYCLE_PORT, IOCTL_INTERNAL_USB_GET_HUB_NAME, IOCTL_INTERNAL_USB_GET_BUS_INFO,
    IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, IOCTL_NO_HANDLER, IOCTL_LOG_COUNT
};
/* URB counters: the TRANSFER_IN functions first, then the TRANSFER_OUT ones. */
enum urbchan_urb_counter {
    IN_URB_FUNCTION_SELECT_CONFIGURATION, IN_URB_FUNCTION_SELECT_INTERFACE, IN_URB_FUNCTION_GET_CONFIGURATION,
    IN_URB_FUNCTION_GET_INTERFACE, IN_URB_FUNCTION_SYNC_CLEAR_STALL, IN_URB_FUNCTION_ABORT_PIPE,
    IN_URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, IN_URB_FUNCTION_SYNC_RESET_PIPE,
    IN_URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, IN_URB_FUNCTION_CONTROL_TRANSFER,
    IN_URB_FUNCTION_CONTROL_TRANSFER_EX, IN_URB_FUNCTION_ISOCH_TRANSFER,
    IN_URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
    IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT,
    IN_URB_FUNCTION_SET_FEATURE_TO_DEVICE, IN_URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
    IN_URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, IN_URB_FUNCTION_SET_FEATURE_TO_OTHER,
    IN_URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, IN_URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
    IN_URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, IN_URB_FUNCTION_CLEAR_FEATURE_TO_OTHER,
    IN_URB_FUNCTION_GET_STATUS_FROM_DEVICE, IN_URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
    IN_URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, IN_URB_FUNCTION_GET_STATUS_FROM_OTHER,
    IN_URB_FUNCTION_CLASS_OTHER, IN_URB_FUNCTION_CLASS_DEVICE, IN_URB_FUNCTION_CLASS_INTERFACE,
    IN_URB_FUNCTION_CLASS_ENDPOINT, IN_URB_FUNCTION_VENDOR_OTHER, IN_URB_FUNCTION_VENDOR_DEVICE,
    IN_URB_FUNCTION_VENDOR_INTERFACE, IN_URB_FUNCTION_VENDOR_ENDPOINT, IN_URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR,
    IN_URB_FUNCTION_NO_HANDLER,
    OUT_URB_FUNCTION_CONTROL_TRANSFER, OUT_URB_FUNCTION_CONTROL_TRANSFER_EX, OUT_URB_FUNCTION_ISOCH_TRANSFER,
    OUT_URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, OUT_URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
    OUT_URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, OUT_URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
    OUT_URB_FUNCTION_CLASS_OTHER, OUT_URB_FUNCTION_CLASS_DEVICE, OUT_URB_FUNCTION_CLASS_INTERFACE,
    OUT_URB_FUNCTION_CLASS_ENDPOINT, OUT_URB_FUNCTION_VENDOR_OTHER, OUT_URB_FUNCTION_VENDOR_DEVICE,
    OUT_URB_FUNCTION_VENDOR_INTERFACE, OUT_URB_FUNCTION_VENDOR_ENDPOINT, OUT_URB_FUNCTION_NO_HANDLER,
    URB_LOG_COUNT
};

extern uint32_t libusbLog[LIBUSB_LOG_COUNT];
extern uint32_t URBLog[URB_LOG_COUNT];
extern uint32_t IOCTLLog[IOCTL_LOG_COUNT];
extern uint32_t miscLog[MISC_LOG_COUNT];
extern volatile int urbchan_log_busy;

void urbchan_log_init(void);
void urbchan_log_deinit(void);
void lockLog(void);
void unlockLog(void);
void dumpLibusbLog(void);
void dumpURBInLog(void);
void dumpURBOutLog(void);
void dumpMiscLog(void);
void dumpIOCTLLog(void);

/* ---- urbchan_queues: busy-flag locks ---- */
struct urbchan_flag_lock {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    volatile int busy;
};
/* Process-shared mutex and condition variable (monotonic clock for timed
 * waits); the texts are the perror messages of the four attribute steps. */
void urbchan_flag_lock_init(struct urbchan_flag_lock *lock, const char *const attr_texts[4]);
void urbchan_flag_lock_destroy(struct urbchan_flag_lock *lock);

extern volatile int urb_complete_buffer_busy;
extern volatile int transferQueue_busy;
extern volatile int outstanding_transfer_list_busy;

void urbchan_data_queues_init(void);
void urbchan_data_queues_deinit(void);
int LOCK_DVC_WRITE(void);
void UNLOCK_DVC_WRITE(void);
int LOCK_LIBUSB_WRITE(void);
void UNLOCK_LIBUSB_WRITE(void);
void LOCK_OUTSTANDING_TRANSFER_LIST(struct urbchan_channel *channel);
void UNLOCK_OUTSTANDING_TRANSFER_LIST(struct urbchan_channel *channel);
int32_t getNextSequenceNumber(void);

/* ---- urbchan_channels ---- */
extern volatile int channel_list_busy;
extern volatile int channel_in_critical_section;

void channelListInit(void);
void channelListDeinit(void);
void lockChannelList(void);
void unlockChannelList(void);
void addToChannelList(struct urbchan_channel *record);
void removeFromChannelList(struct urbchan_channel *record);
struct urbchan_channel *retrieveChannelByBusDevId(uint32_t bus_id, uint32_t device_address);
/* 1 when a listed device channel was announced under `interface_id`. */
int urbchan_interface_id_in_use(uint32_t interface_id);
int validChannel(const void *pointer);
void dumpChannelList(void);
/* Takes the first listed record out of the list; NULL when the list is empty. */
struct urbchan_channel *urbchan_take_any_listed_channel(void);
/* The dispatcher's hold on a device channel while it handles a message. */
enum urbchan_dispatch {
    URBCHAN_DISPATCH_ENTERED,  /* listed: handle the message, then leave */
    URBCHAN_DISPATCH_UNKNOWN,  /* not listed */
    URBCHAN_DISPATCH_RETIRING  /* being taken out of use: the message is dropped */
};
enum urbchan_dispatch urbchan_enter_dispatch(struct urbchan_channel *record);
/* Looks the record up, not read, unless it is still listed: handling the
 * message may have let the client free it. */
void urbchan_leave_dispatch(struct urbchan_channel *record);
/* The dispatcher takes no more messages of the record; waits until
 * `deadline_ms` for those it is handling. 1 when none is left. */
int urbchan_stop_dispatch(struct urbchan_channel *record, int64_t deadline_ms);

void channelCriticalSectionInit(void);
void channelCriticalSectionDeinit(void);
void LOCK_CHANNEL_CRITICAL_SECTION(void);
void UNLOCK_CHANNEL_CRITICAL_SECTION(void);

/* ---- urbchan_writers: one queue and writer thread per channel ----
 * Senders only queue: the client's channel thread, the libusb event thread
 * and the command reader never wait for a channel's Write. What a channel
 * holds is bounded by what the message is, whichever thread hands it in: a
 * completion of a transfer stays counted among the device's outstanding
 * requests, anything else among the channel's held answers. The writers go
 * into the client's Write through the gate, whose contract (one Write at a
 * time, what a close and the termination promise, the write limit) is
 * stated where it is declared, in urbchan_writers.cpp. */

/* What the client's Write refusal of a message sets off. */
enum urbchan_write_kind {
    URBCHAN_WRITE_ANSWER,              /* nothing */
    URBCHAN_WRITE_ADD_VIRTUAL_CHANNEL, /* the insertion fails (urbchan_add_virtual_channel_failed) */
    URBCHAN_WRITE_ADD_DEVICE           /* the device is taken out of use (urbchan_add_device_failed) */
};
/* A message for a channel, made by the constructor of its kind below. Its
 * bytes were allocated with malloc (NULL when that failed: the write then
 * says so): the write takes them, keeps them when it queues the message
 * whole and frees them on every refusal, so the sender never frees them.
 * `failure` is what the server gets in its place when the channel holds as
 * many answers as it may hold whole (its request's failure completion, at
 * most 36 bytes, copied when used); NULL for messages that answer no
 * request. `counted`: the message completes a transfer still counted among
 * the device's outstanding requests (its callback has claimed it). */
struct urbchan_outgoing {
    uint8_t *message;
    uint32_t size;
    const uint8_t *failure;
    uint32_t failure_size;
    enum urbchan_write_kind kind;
    int counted;
    uint32_t bus_id, device_address; /* ADD_VIRTUAL_CHANNEL: the insertion asked for */
};
/* An answer that has no failure form (capabilities, channel created). */
static inline struct urbchan_outgoing urbchan_outgoing_answer(uint8_t *message, uint32_t size)
{
    struct urbchan_outgoing out = {message, size, NULL, 0, URBCHAN_WRITE_ANSWER, 0, 0, 0};
    return out;
}
/* An answer to a request, held as `failure` past the whole answers' bound. */
static inline struct urbchan_outgoing urbchan_outgoing_answer_or_failure(uint8_t *message, uint32_t size,
                                                                         const uint8_t *failure,
                                                                         uint32_t failure_size)
{
    struct urbchan_outgoing out = {message, size, failure, failure_size, URBCHAN_WRITE_ANSWER, 0, 0, 0};
    return out;
}
/* The completion of a transfer its callback has claimed: counted among the
 * device's outstanding requests until the client has taken it. */
static inline struct urbchan_outgoing urbchan_outgoing_transfer_completion(uint8_t *message, uint32_t size,
                                                                           const uint8_t *failure,
                                                                           uint32_t failure_size)
{
    struct urbchan_outgoing out = {message, size, failure, failure_size, URBCHAN_WRITE_ANSWER, 1, 0, 0};
    return out;
}
/* A device channel's ADD_DEVICE. */
static inline struct urbchan_outgoing urbchan_outgoing_add_device(uint8_t *message, uint32_t size)
{
    struct urbchan_outgoing out = {message, size, NULL, 0, URBCHAN_WRITE_ADD_DEVICE, 0, 0, 0};
    return out;
}
/* The control channel's ADD_VIRTUAL_CHANNEL for the insertion of a device. */
static inline struct urbchan_outgoing urbchan_outgoing_add_virtual_channel(uint8_t *message, uint32_t size,
                                                                           uint32_t bus_id,
                                                                           uint32_t device_address)
{
    struct urbchan_outgoing out = {message, size, NULL, 0, URBCHAN_WRITE_ADD_VIRTUAL_CHANNEL, 0, bus_id,
                                   device_address};
    return out;
}
/* Results of a write besides 0 (queued) and -1 (nothing queued; the
 * "cannot write" or "removed" line says why): the write failed, after the
 * DVC write lock's time-out line; or the control channel cannot take the
 * message now: its Write has not returned within its limit (it takes writes
 * again once it has), or, for ADD_VIRTUAL_CHANNEL, it holds as many messages
 * as it may. */
#define URBCHAN_WRITE_FAILED (-2)
#define URBCHAN_WRITE_STUCK (-3)

/* Queues one message for the record's channel. The record must be the
 * control record or listed, and not taken out of use; that is checked under
 * the channel list lock, after the DVC write lock is taken. `step` names the
 * sender in the "cannot write" log lines. */
int urbchan_channel_write(struct urbchan_channel *record, const char *step, struct urbchan_outgoing out);
/* The same for completion messages: a record no longer listed logs
 * "URBCHAN:<step>: DVC has been removed" at `removed_priority`. */
int urbchan_completion_write(struct urbchan_channel *record, const char *step, int removed_priority,
                             struct urbchan_outgoing out);
/* What queueing did with a message. */
enum urbchan_queued {
    URBCHAN_QUEUED,            /* whole */
    URBCHAN_QUEUED_AS_FAILURE, /* as its request's failure completion */
    URBCHAN_QUEUE_FULL,        /* not queued: the channel holds as many messages as it may */
    URBCHAN_QUEUE_CLOSED,      /* not queued: the channel's writer has stopped */
    URBCHAN_QUEUE_NO_MEMORY
};
/* Called by the checked write, with the channel list lock held and the
 * record's checks passed: queues the message within the channel's bounds,
 * taking its bytes (freed unless queued whole). Writes no log line (the
 * caller does, once the locks are let go). */
enum urbchan_queued urbchan_writer_queue(struct urbchan_channel *record, const struct urbchan_outgoing *out);
/* Starts the record's writer (before the record is listed or handed out). */
void urbchan_writer_start(struct urbchan_channel *record);
/* Stops the record's writer: its queued messages are dropped, nothing more
 * is queued or enters the client's Write, and a Write inside the client is
 * waited for, at most `wait_ms`. 1 when no Write is inside any more (the
 * writer's thread has ended), 0 when one still is. */
int urbchan_writer_stop(struct urbchan_channel *record, int wait_ms);
/* The record takes no more messages: its writer's thread ends once what is
 * queued has been written. */
void urbchan_writer_finish(struct urbchan_channel *record);
/* Frees the record: its writer is stopped; a Write still in the client
 * keeps its thread, which frees the record once the Write has returned.
 * Nothing else of the plug-in may hold the record. */
void urbchan_free_channel(struct urbchan_channel *record);
/* Takes the control channel's queued ADD_VIRTUAL_CHANNEL back, if the
 * writer has not taken it yet. */
void urbchan_writer_withdraw_add_virtual_channel(struct urbchan_channel *record);
/* Drops the messages queued for a channel whose Write did not return within
 * its limit. */
void urbchan_writer_drop_queue(struct urbchan_channel *record);
/* Gives up, once, on this load's Write inside the client when it has not
 * returned within the write limit; run by the event thread after each round
 * of events. */
void urbchan_judge_writes(void);
/* 1 while the Write inside the client has been given up on and has not
 * returned: no other Write goes in meanwhile. */
int urbchan_writes_stalled(void);
/* At termination: no Write of any channel enters the client any more; waits
 * at most `timeout_ms` for the one inside (the caller frees the records
 * afterwards) and returns 1 when it is still inside, else 0. */
int urbchan_shut_writes(int timeout_ms);
/* The end of a load: its Writes still in the client are no longer judged,
 * and the next load judges its own. */
void urbchan_writers_end_load(void);
/* Messages queued or in the client for the record. */
int urbchan_channel_pending_writes(struct urbchan_channel *record);
/* Counts a message queued (+1) or done with (-1); the last one of a record
 * whose close was put off wakes the command reader. */
void urbchan_count_pending_write(struct urbchan_channel *record, int change);
/* The channel's Write did not return within its limit: said once. */
void urbchan_channel_broken(struct urbchan_channel *record, int64_t waited_ms);
/* The control channel's Write has returned: it is written again. */
void urbchan_control_channel_mended(void);
/* 1 when the record has pending writes: its close is then put off until the
 * last is done (the command reader is woken then). */
int urbchan_put_off_close(struct urbchan_channel *record);
/* 1, once, when a close put off is due (its writes are done). */
int urbchan_close_due(struct urbchan_channel *record);
/* A listed device channel to take out of use: its Write did not go through
 * within the write limit, the client refused its announcement, or it held
 * as many answers as it may; NULL when there is none. */
struct urbchan_channel *urbchan_find_channel_to_retire(void);

/* ---- urbchan_main ---- */
extern struct urbchan_channel *urbchan_control_record;
extern std::atomic<int> urbchan_plugin_exit;
/* The client's close of a channel; what it promises of the channel's Writes
 * (and Terminated of all of them) is the gate's contract (urbchan_writers). */
UINT urbchan_on_close(IWTSVirtualChannelCallback *callback);
/* Asks the client to close the record's channel; only the first call does. */
void urbchan_request_close(struct urbchan_channel *record);
/* Run by the event thread after each round of events: releases the devices
 * taken out of use whose last transfer has come back. */
void urbchan_closing_pass(void);
/* Wakes the command reader: it takes the channels marked for it out of use,
 * does the closes put off, and asks again for an insertion the stuck
 * control channel refused. */
void urbchan_wake_reader(void);
/* The client's Write refused ADD_VIRTUAL_CHANNEL for this insertion. */
void urbchan_add_virtual_channel_failed(uint32_t bus_id, uint32_t device_address);
/* The client's Write took ADD_VIRTUAL_CHANNEL for this insertion: the wait
 * for its channel counts from now. */
void urbchan_add_virtual_channel_written(uint32_t bus_id, uint32_t device_address);
/* Handles the complete command lines held in `text` (NUL-terminated). */
void urbchan_handle_commands(char *text);

/* ---- urbchan_data ---- */
void createSharedMsgHeader(uint32_t interface_id, uint32_t mask, uint32_t message_id, uint8_t *output);
UINT urbchan_on_data_received(IWTSVirtualChannelCallback *callback, wStream *data);
/* 0 when queued, -1 when nothing could be written (logged), or
 * URBCHAN_WRITE_FAILED. */
int urbchan_send_add_virtual_channel(struct urbchan_channel *control, uint32_t bus_id, uint32_t device_address);
/* The client's Write refused the device's ADD_DEVICE (run by its writer). */
void urbchan_add_device_failed(struct urbchan_channel *record);
/* The next device announced gets interface id 3 again (a new plug-in load). */
void urbchan_data_reset_interface_ids(void);
/* Sets the id the next announced device gets (tests start near the end). */
void urbchan_data_set_next_interface_id(uint32_t id);

/* ---- urbchan_libusb ---- */
extern libusb_context *my_libusb_context;
extern int sysfsEntry;
extern std::atomic<int> urbchan_exit_flag;

void urbchan_data_init(void);
void urbchan_data_deinit(void);
void urbchan_exit_threads(void);
/* Ends and joins the libusb event thread (at termination, after the devices
 * were given their time to drain). */
void urbchan_stop_event_thread(void);
void urbchan_start_auto_insert(void);
void urbchan_join_auto_insert(void);
void *auto_insert_thread(void *argument);
int urbchan_validate_device(uint32_t bus_id, uint32_t device_address);
int urbchan_data_select_device_by_busId_devId(struct urbchan_channel *channel);
uint32_t urbchan_data_claim_interfaces(struct urbchan_channel *channel);
void urbchan_data_deselect_config(struct urbchan_channel *channel);
void urbchan_data_deselect_device(struct urbchan_channel *channel);
/* Releases the interfaces (kernel drivers given back), closes the hub and
 * device handles and drops the device references; the record may be listed
 * or not. */
void urbchan_release_device(struct urbchan_channel *channel);
/* Frees the requests of transfers that never came back, once the event
 * thread has ended and the device handles are closed (libusb then holds them
 * no more). */
void urbchan_free_abandoned_transfers(struct urbchan_channel *channel);
uint32_t urbchan_data_select_configuration(struct urbchan_channel *channel, uint8_t bConfigurationValue,
                                           uint8_t iConfiguration);
uint32_t urbchan_data_select_interface(struct urbchan_channel *channel, uint8_t interface_number,
                                       uint8_t alternate_setting);
uint32_t urbchan_resetDevice(struct urbchan_channel *channel);
uint32_t getInterfaceDescriptor(struct urbchan_channel *channel, uint8_t output[9], uint32_t interface_index,
                                uint32_t alternate_setting);
uint32_t getEndpointDescriptor(struct urbchan_channel *channel, uint8_t output[7], uint32_t interface_index,
                               uint32_t alternate_setting, uint32_t endpoint_index);
uint32_t urbchan_data_get_stringDescriptorAscii(struct urbchan_channel *channel, uint8_t index, char *buffer,
                                                uint32_t *size);
uint32_t urbchan_get_endpointStatus(struct urbchan_channel *channel, uint8_t endpoint, uint8_t status[2]);
uint32_t urbchan_get_interfaceStatus(struct urbchan_channel *channel, uint16_t interface_number,
                                     uint8_t status[2]);
uint32_t urbchan_get_deviceStatus(struct urbchan_channel *channel, uint8_t status[2]);
uint32_t urbchan_sync_clear_stall(struct urbchan_channel *channel, uint8_t endpoint);
uint32_t urbchan_cancel_requests_and_clear_stall(struct urbchan_channel *channel, uint32_t pipe_handle,
                                                 uint8_t endpoint);
uint32_t urbchan_BOT_reset(struct urbchan_channel *channel);
uint32_t urbchan_cycle_port(struct urbchan_channel *channel, uint16_t port);
uint32_t urbchan_get_port_status(struct urbchan_channel *channel, uint16_t port, uint8_t status[4]);
uint32_t urbchan_get_hub_count(struct urbchan_channel *channel, uint8_t output[4], uint32_t *size);
uint32_t urbchan_get_hub_name(struct urbchan_channel *channel, uint8_t *buffer, uint32_t *size);
uint32_t urbchan_get_controller_name(uint32_t bus_id, uint8_t *buffer, uint32_t *size);
uint32_t getOsStringDescriptor(struct urbchan_channel *channel, uint8_t *buffer, uint32_t *size);
uint32_t urbchan_get_deviceSpeed(uint32_t bus_id, uint32_t device_address, uint32_t *speed);
uint32_t urbchan_get_portNumber(uint32_t device_address, uint32_t bus_id, uint32_t *port);
uint32_t urbchan_get_prntNumber(uint32_t device_address, uint32_t bus_id, uint32_t *parent);
uint32_t urbchan_get_current_frame_number(struct urbchan_channel *channel, uint32_t *frame_number);

/* ---- requests, transfers and their outstanding lists ---- */

/* One entry of a channel's outstanding-transfer list (doubly linked, appended
 * at the tail). `listed` and `completing` change under the outstanding-list
 * lock; a completing entry (its callback is answering) is no longer
 * cancelled, and stays listed until its answer is sent, so that closing the
 * channel waits for it. */
struct urbchan_transfer {
    struct libusb_transfer *transfer;
    struct urbchan_transfer *next;
    struct urbchan_transfer *prev;
    int listed;
    int completing;
    int answered; /* answered as failed when its device was taken out of use: its callback sends nothing */
    uint64_t bytes; /* the buffers counted in the channel's outstanding bytes */
};

/* One hub control transfer of an I/O control, on its channel's list, with
 * the request it answers. `completing` and `answered` as for transfers. */
struct urbchan_hub_transfer {
    struct libusb_transfer *transfer;
    struct urbchan_hub_transfer *next;
    struct urbchan_hub_transfer *prev;
    uint32_t request_id;
    uint32_t interface_id;
    int completing;
    int answered;
};

/* One TS_URB request. The dispatcher fills it; a submission copies it into a
 * record of its own that travels with the libusb transfer (the entry of the
 * outstanding list is part of that copy) and that the callback frees. */
struct urbchan_request {
    struct urbchan_transfer entry;
    uint16_t size;
    uint16_t function;
    uint32_t request_id;
    int no_ack;
    struct urbchan_channel *channel;
    uint32_t request_interface_id;
    uint32_t completion_interface_id;
    uint8_t *data;      /* output buffer (IN) or payload copy (OUT); owned by the request */
    uint32_t data_size; /* its size in bytes */
    uint8_t endpoint;
    int32_t sequence_number;
    uint32_t pipe_handle;
    uint32_t packet_count;
    uint32_t packet_length;
    int answer_on_cancel;
    uint8_t *transfer_buffer; /* a buffer of the transfer's own (control setup, isochronous IN) */
};

/* Bounded little-endian reads: a read past the end clears `ok` and yields 0. */
struct urbchan_reader {
    const uint8_t *p;
    size_t left;
    int ok;
};
static inline struct urbchan_reader urbchan_reader_of(const uint8_t *p, size_t size)
{
    struct urbchan_reader r = {p, size, 1};
    return r;
}
static inline int urbchan_rd_skip(struct urbchan_reader *r, size_t n)
{
    if (!r->ok || r->left < n) {
        r->ok = 0;
        r->left = 0;
        return 0;
    }
    r->p += n;
    r->left -= n;
    return 1;
}
static inline uint8_t urbchan_rd_u8(struct urbchan_reader *r)
{
    const uint8_t *p = r->p;
    return urbchan_rd_skip(r, 1) ? p[0] : 0;
}
static inline uint16_t urbchan_rd_u16(struct urbchan_reader *r)
{
    const uint8_t *p = r->p;
    return urbchan_rd_skip(r, 2) ? (uint16_t)(p[0] | p[1] << 8) : 0;
}
static inline uint32_t urbchan_rd_u32(struct urbchan_reader *r)
{
    const uint8_t *p = r->p;
    return urbchan_rd_skip(r, 4)
               ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
               : 0;
}
/* The control transfer of a CONTROL_TRANSFER or CONTROL_TRANSFER_EX TS_URB:
 * PipeHandle (not used), TransferFlags, the timeout of _EX (not used), then
 * the setup packet. 0 when the body ends early. */
struct urbchan_control_setup {
    uint32_t transfer_flags;
    uint8_t type, request;
    uint16_t value, index, length;
};
static inline int urbchan_rd_control_setup(struct urbchan_reader *b, int extended, struct urbchan_control_setup *s)
{
    urbchan_rd_u32(b); /* PipeHandle */
    s->transfer_flags = urbchan_rd_u32(b);
    if (extended)
        urbchan_rd_u32(b); /* Timeout */
    s->type = urbchan_rd_u8(b);
    s->request = urbchan_rd_u8(b);
    s->value = urbchan_rd_u16(b);
    s->index = urbchan_rd_u16(b);
    s->length = urbchan_rd_u16(b);
    return b->ok;
}
static inline void urbchan_put_u16(uint8_t *out, uint16_t value)
{
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
}
static inline void urbchan_put_u32(uint8_t *out, uint32_t value)
{
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
    out[2] = (uint8_t)(value >> 16);
    out[3] = (uint8_t)(value >> 24);
}

/* Further status words. */
#define URBCHAN_STATUS_STALL_BULK 0xC0000004u
#define URBCHAN_STATUS_INVALID_PARAMETER 0xC000000Du
#define URBCHAN_STATUS_NO_MEMORY 0xC0000017u
#define URBCHAN_STATUS_STALL_CONTROL 0xC0000E00u
#define URBCHAN_HRESULT_CANCELLED 0x800703E3u
#define URBCHAN_HRESULT_STALLED 0x8007001Fu
#define URBCHAN_HRESULT_BULK_OUT_FAILED 0x80042007u
#define URBCHAN_HRESULT_NOT_SUPPORTED 0x80070032u

/* The largest buffer a request may ask for; larger requests are refused
 * before anything is allocated. */
#define URBCHAN_MAX_BUFFER (8u * 1024u * 1024u)
/* Outstanding requests per device, in number and in the bytes of their
 * buffers. A request past either is refused before anything is allocated.
 * A USB network adapter, the busiest queue a device keeps, has 32 to 64
 * reads posted; a high-speed camera or audio interface a handful of
 * isochronous requests of up to 1024 packets of 3 KiB (3 MiB); a mass-storage
 * device a few reads of at most 2 MiB. 256 requests and 32 MiB (four of the
 * largest requests) leave each of them room several times over. */
#define URBCHAN_MAX_OUTSTANDING 256u
#define URBCHAN_MAX_OUTSTANDING_BYTES (32ull * 1024u * 1024u)
/* Hub control transfers of I/O controls in flight per device; a server asks
 * for one port status at a time. */
#define URBCHAN_MAX_HUB_TRANSFERS 8u
/* How long a device taken out of use waits for its cancelled transfers, and
 * how long a channel's Write may take once it has had its turn. */
#define URBCHAN_DRAIN_LIMIT_MS 2000
#define URBCHAN_WRITE_LIMIT_MS 3000
/* How long a detached device's channel stays open after the requests waiting
 * at the DETACH were answered: requests the server sent before it could know
 * are answered as failed meanwhile, then the channel is closed. */
#define URBCHAN_ENDED_ANSWER_MS 2000
/* Answers held per channel while its client does not take them: every
 * message but a transfer's completion (I/O controls, port status among them,
 * device texts, select results, refusals), whichever thread writes it;
 * transfer completions are held counted among the device's outstanding
 * requests instead. A server waits for such an answer before it asks the
 * next, so a few are held at a time. The first 64, within 256 KiB (four of
 * the largest, 64 KiB I/O controls), are held whole; past either, an answer
 * is held as its request's failure completion (cancelled, at most 36 bytes).
 * Past 256 messages a device channel refuses every later answer and is
 * taken out of use and closed: a server waits for good only on what it asked
 * past that bound. Its transfers are still answered once each, counted among
 * the device's outstanding requests (at most 256, within 32 MiB) rather than
 * held: a completion as it comes, and a transfer still waiting when the
 * device is taken out of use as failed, the device gone. The control channel is
 * never closed; its answers are at most 24 bytes (capabilities, channel
 * created) and a server asks for them once a session, so it holds 4096
 * before it drops one with a line. The plug-in's own ADD_VIRTUAL_CHANNEL is
 * never dropped: refused for a full queue, it is asked for again once there
 * is room. */
#define URBCHAN_MAX_HELD_ANSWERS 64u
#define URBCHAN_MAX_HELD_ANSWER_BYTES (256u * 1024u)
#define URBCHAN_MAX_HELD_MESSAGES 256u
#define URBCHAN_MAX_HELD_CONTROL_MESSAGES 4096u
#define URBCHAN_MAX_IOCTL_BUFFER 65536u
#define URBCHAN_MAX_ISOCH_PACKETS 1024u

/* urbchan_queues: outstanding lists and cancellation */
void addOutstandingTransferListEntry(struct urbchan_channel *channel, struct urbchan_transfer *entry);
/* 0, or -1 when the entry is not listed (nothing changes then). Takes the lock. */
int removeOutstandingTransferListEntry(struct urbchan_channel *channel, struct urbchan_transfer *entry);
/* A callback's first step: 0 and the entry marked completing when it is
 * listed, -1 when it is not (its request is answered already). */
int claimOutstandingTransferListEntry(struct urbchan_channel *channel, struct urbchan_transfer *entry);
void dumpOutstandingTransferList(struct urbchan_channel *channel);
uint32_t urbchan_cancelRequest(struct urbchan_channel *channel, uint32_t request_id);
uint32_t urbchan_cancelAllRequests(struct urbchan_channel *channel, uint32_t pipe_handle, int answer);
/* Waits, at most `timeout_ms`, until the channel has no outstanding transfer.
 * Returns 1 when none is left, 0 when the time ran out. */
int urbchan_wait_no_outstanding(struct urbchan_channel *channel, int timeout_ms);
/* 1 when no transfer of the channel is out, hub transfers included. */
int urbchan_channel_drained(struct urbchan_channel *channel);
/* Whether a request of `bytes` fits within the device's outstanding bounds
 * (nothing is reserved). */
int urbchan_outstanding_room(struct urbchan_channel *channel, uint64_t bytes);
/* Hub transfers of I/O controls: entered when submitted, left by their
 * callback; cancelled with all of a channel's requests. */
void urbchan_add_hub_transfer(struct urbchan_channel *channel, struct urbchan_hub_transfer *entry);
void urbchan_remove_hub_transfer(struct urbchan_channel *channel, struct urbchan_hub_transfer *entry);
/* A hub transfer's callback: 0 when it answers its request, -1 when the
 * request was answered already. */
int urbchan_claim_hub_transfer(struct urbchan_channel *channel, struct urbchan_hub_transfer *entry);
void urbchan_cancel_hub_transfers(struct urbchan_channel *channel);
/* A device channel taken out of use, still listed, its dispatcher stopped:
 * every request the server still waits for (transfers, port-status hub
 * transfers) is answered as failed, the device gone; their callbacks then
 * send nothing. Answers being sent by callbacks are waited for until
 * `deadline_ms`. A transfer's answer stays counted among the outstanding
 * requests until the client takes it; a port status is held as the answers
 * are. */
void urbchan_answer_waiting_requests(struct urbchan_channel *channel, int64_t deadline_ms);

/* A request of a device that has ended, answered as failed, the device gone:
 * a port status or other I/O control when `io_control`, else a transfer
 * (counted as urbchan_outgoing says). */
void urbchan_answer_device_gone(struct urbchan_channel *channel, uint32_t request_id, uint32_t interface_id,
                                int io_control, int counted);
/* 1 while requests that reach the record's channel are answered as failed
 * because its device ended. */
int urbchan_answers_late(struct urbchan_channel *record);

/* urbchan_data: completion messages (the buffers passed by pointer are freed
 * and the pointers cleared; 0, or -1 when nothing was written). `counted`:
 * the message completes a transfer still counted among the device's
 * outstanding requests (urbchan_outgoing). */
int urbchan_send_urb_completion(struct urbchan_channel *channel, uint32_t request_id, uint32_t interface_id,
                                uint32_t result_length, uint8_t **result, uint32_t output_length,
                                uint8_t **output, uint32_t status, int counted);
int urbchan_send_urb_completion_no_data(struct urbchan_channel *channel, uint32_t request_id,
                                        uint32_t interface_id, uint32_t result_length, uint8_t **result,
                                        uint32_t usbd_status, uint32_t hresult, uint32_t output_size, int counted);
int urbchan_io_control_complete(struct urbchan_channel *channel, uint32_t request_id, uint32_t interface_id,
                                const uint8_t *output, uint32_t output_length, uint32_t hresult);
int urbchan_send_query_device_text_response_message(struct urbchan_channel *channel, uint32_t interface_id,
                                                    uint32_t message_id, const char *text, uint32_t hresult);
/* COMPLETION(status, none) and NO_DATA(u, h, n) for a request, unless NoAck;
 * counted when its callback has claimed it. */
void urbchan_answer_status(const struct urbchan_request *request, uint32_t status);
void urbchan_answer_no_data(const struct urbchan_request *request, uint32_t usbd_status, uint32_t hresult,
                            uint32_t output_size);
/* Takes a device channel out of use: unlisted, transfers cancelled silently,
 * device released; the record is kept until the client closes the channel.
 * With `answer_waiting` the requests the server waits for are answered as
 * failed first (FreeRDP 2's client does not tell the server of a channel the
 * plug-in closes); with `close_channel` the client is then asked to close the
 * channel, once those answers are written. */
void urbchan_retire_channel(struct urbchan_channel *record, int close_channel, int answer_waiting);

/* The body of a vendor or class request (TS_URB_CONTROL_VENDOR_OR_CLASS_REQUEST
 * after its header). */
struct urbchan_vendor_class_req {
    uint32_t transfer_flags;
    uint8_t request;
    uint16_t value;
    uint16_t index;
};
/* Reads it (TransferFlags, reserved bits, Request, Value, Index, padding);
 * TransferFlags of 4 or more fails a check. 1 when the body held it whole. */
int urbchan_data_getVendorClassReq(struct urbchan_reader *body, struct urbchan_vendor_class_req *req);

/* urbchan_transferIn / urbchan_transferOut: TS_URB requests. `body` holds the
 * bytes after the TS_URB header. The request's data is taken over (and its
 * pointer cleared) by whatever answers later; the caller frees what is left. */
uint32_t urbchan_data_handleTransferIn(struct urbchan_request *request, struct urbchan_reader body,
                                       uint32_t *result_length, uint8_t **result);
uint32_t urbchan_data_handleTransferOut(struct urbchan_request *request, struct urbchan_reader body);
/* Walks a configuration descriptor; 0 when every descriptor was known. */
int parseConfigurationDescriptor(const uint8_t *descriptor, int32_t total_length);

/* urbchan_libusb: transfers (each takes over request->data) */
uint32_t urbchan_data_do_control_TRANSFER_REQUEST(struct urbchan_request *request, uint8_t bmRequestType,
                                                  uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                                  uint16_t wLength, uint32_t transfer_flags);
uint32_t urbchan_data_bulk_transfer(struct urbchan_request *request, uint32_t length, uint8_t endpoint,
                                    uint32_t pipe_handle, uint32_t transfer_flags);
uint32_t urbchan_data_interrupt_transfer(struct urbchan_request *request, uint32_t length, uint8_t endpoint,
                                         uint32_t pipe_handle, uint32_t transfer_flags);
uint32_t urbchan_data_isoch_transfer(struct urbchan_request *request, uint32_t packet_length,
                                     uint32_t packet_count, uint32_t total_length, uint8_t endpoint,
                                     uint32_t pipe_handle);
uint32_t urbchan_data_do_control_IO_CONTROL(struct urbchan_channel *channel, uint32_t request_id,
                                            uint32_t interface_id, uint8_t bmRequestType, uint8_t bRequest,
                                            uint16_t wValue, uint16_t wIndex, uint16_t length);

void urbchan_count_urb(int counter);
void urbchan_count_libusb(int counter);

/* Monotonic time in milliseconds. */
int64_t urbchan_now_ms(void);

#endif
