/* Messages on the "URBDRC" channels: the shared header, the dispatcher that
 * the client calls with every message, the answers it sends (capabilities,
 * channel created, ADD_DEVICE, I/O controls, device text) and the completion
 * messages of requests. All integers are little-endian and unaligned. Every
 * field is read through a bounded reader: a message shorter than what it
 * announces is logged and dropped, or answered with a failure, never read
 * past. */
#include "urbchan.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

// The mask sits in the top two bits of a message's first word, above the 30-bit interface id.
// Interface 1 sent with MASK_PROXY therefore starts with 0x40000001. MASK_STUB marks a reply on
// the interface the request came in on.
#define MASK_PROXY 1u
#define MASK_STUB 2u
#define MASK_REFUSED 3u
// A function id means nothing by itself, as its meaning depends on the interface and the
// direction. 0x100 is the capability exchange on interface 0, CHANNEL_CREATED on the notification
// interfaces and a cancellation on a device's interface. 0x101 registers the callback when
// received, but is ADD_DEVICE or a URB completion when sent.
#define FUNCTION_BASE 0x100u
#define FUNCTION_REGISTER_REQUEST_CALLBACK 0x101u
#define FUNCTION_IO_CONTROL 0x102u
#define FUNCTION_INTERNAL_IO_CONTROL 0x103u
#define FUNCTION_QUERY_DEVICE_TEXT 0x104u
#define FUNCTION_TRANSFER_IN_REQUEST 0x105u
#define FUNCTION_TRANSFER_OUT_REQUEST 0x106u
#define FUNCTION_RETRACT_DEVICE 0x107u
#define FUNCTION_URB_COMPLETION 0x101u
#define FUNCTION_URB_COMPLETION_NO_DATA 0x102u
#define FUNCTION_IOCONTROL_COMPLETION 0x100u
#define INTERFACE_CAPABILITY 0u
#define INTERFACE_DEVICE_SINK 1u
#define INTERFACE_SERVER_NOTIFICATION 2u
#define INTERFACE_CLIENT_NOTIFICATION 3u

// These are the URB functions this code must tell apart: the isochronous transfer, whose buffer
// counts twice when read, and the requests that are let past the outstanding bounds. Any other
// function is passed on to the transfer handlers by its number.
#define URB_FUNCTION_SELECT_CONFIGURATION 0x00
#define URB_FUNCTION_SELECT_INTERFACE 0x01
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x07
#define URB_FUNCTION_ISOCH_TRANSFER 0x0A
#define URB_FUNCTION_ABORT_PIPE 0x02
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x1E
#define URB_FUNCTION_SYNC_RESET_PIPE 0x30
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x31

// io_control serves all of these except IOCTL_GET_BUS_TIME, which is accepted by
// internal_io_control alone. A code sent through the wrong one of the two is answered as not
// implemented.
#define IOCTL_RESET_PORT 0x220007u
#define IOCTL_GET_PORT_STATUS 0x220013u
#define IOCTL_GET_HUB_COUNT 0x22001Bu
#define IOCTL_CYCLE_PORT 0x22001Fu
#define IOCTL_GET_HUB_NAME 0x220020u
#define IOCTL_GET_BUS_INFO 0x220420u
#define IOCTL_GET_CONTROLLER_NAME 0x220424u
#define IOCTL_GET_BUS_TIME 0x224000u

// Counted in characters. The text answer holds 16 bytes besides the text and two bytes per
// character, so its stack buffer is 16 + 2 * 100 = 216 bytes and a longer text is cut.
#define DEVICE_TEXT_ROOM 100

/* Interface id of the next device; read and advanced on the channel thread
 * only. Every CHANNEL_CREATED on a device channel announces the device under
 * a new id; after the last id of the header's 30 bits the ids start again at
 * the first device id, skipping those of listed devices, so that no device
 * ever shares its id with a live one. */
static uint32_t usbDevice = 3;
/* The highest id given out since the plug-in was loaded: once the ids have
 * started again, devices with higher ids are still within the counter. */
static uint32_t highestDeviceId = 2;
#define FIRST_DEVICE_ID 3u
#define LAST_DEVICE_ID 0x3FFFFFFFu

// Must run while no device is listed: afterwards the dispatcher accepts interface ids up to 3 at
// most, so requests to a device still holding a higher id would be refused.
void urbchan_data_reset_interface_ids(void)
{
    usbDevice = FIRST_DEVICE_ID;
    highestDeviceId = FIRST_DEVICE_ID - 1;
}

// Moves the counter and raises the bound along with it, as if all ids below `id` had been given
// out. With 0x3FFFFFFF the bound becomes 0x3FFFFFFE. The bound is never lowered here, so ids of
// earlier devices stay acceptable.
void urbchan_data_set_next_interface_id(uint32_t id)
{
    usbDevice = id;
    if (id - 1 > highestDeviceId)
        highestDeviceId = id - 1;
}

/* A failed check of the dispatcher: "<file>:urbchan_on_data_received:<line>  ERROR URBCHAN: check: <what> FAILS". */
#define DISPATCH_CHECK_FAILED(what)                                                                              \
    urbchan_syslog(LOG_ERR, "%s:%s:%d  ERROR URBCHAN: check: %s FAILS\n", __FILE__, "urbchan_on_data_received", \
                   __LINE__, what)

// Writes the 8 bytes that begin every message: the id and mask packed into one word, then the
// message id. The id is cut to 30 bits so that it cannot spill into the mask. Interface 3 with
// mask 2 gives 0x80000003.
void createSharedMsgHeader(uint32_t interface_id, uint32_t mask, uint32_t message_id, uint8_t *output)
{
    if (mask == MASK_REFUSED)
        URBCHAN_CHECK_FAILED("mask ");
    urbchan_put_u32(output, (interface_id & 0x3FFFFFFFu) | (mask & 3u) << 30);
    urbchan_put_u32(output + 4, message_id);
}

// `counter` indexes URBLog without a check, so it must be one of its slots. The lock keeps two
// threads from losing a count, since the increment is a read followed by a write.
void urbchan_count_urb(int counter)
{
    lockLog();
    URBLog[counter]++;
    unlockLog();
}

void urbchan_count_libusb(int counter)
{
    lockLog();
    libusbLog[counter]++;
    unlockLog();
}

static void count_ioctl(int counter)
{
    lockLog();
    IOCTLLog[counter]++;
    unlockLog();
}

/* A message built on the stack, copied for the write to take (NULL when
 * there is no memory: the write says so). */
static uint8_t *copy_for_write(const uint8_t *message, size_t size)
{
    uint8_t *copy = (uint8_t *)malloc(size);

    if (copy)
        memcpy(copy, message, size);
    return copy;
}

// Asks the server to open one more channel for a device. The message is just the header and the
// function id; bus and address are not part of it but travel with the queue entry, so that the
// write can be tied to its device. Returns -1 when the channel has no way to write.
int urbchan_send_add_virtual_channel(struct urbchan_channel *control, uint32_t bus_id, uint32_t device_address)
{
    uint8_t message[12];

    if (!control || !control->channel) {
        urbchan_syslog(LOG_ERR, "urbchan_add_virtual_channel: cannot write - Channel: no longer exists\n");
        return -1;
    }
    if (!control->channel->Write) {
        urbchan_syslog(LOG_ERR, "urbchan_add_virtual_channel: cannot write - Write: no longer exists\n");
        return -1;
    }
    createSharedMsgHeader(INTERFACE_DEVICE_SINK, MASK_PROXY, 0, message);
    urbchan_put_u32(message + 8, FUNCTION_BASE);
    return urbchan_channel_write(control, "urbchan_add_virtual_channel",
                                 urbchan_outgoing_add_virtual_channel(copy_for_write(message, sizeof message),
                                                                      sizeof message, bus_id, device_address));
}

/* ---- completion messages ---- */

static void check_completion_interface(uint32_t interface_id)
{
    if (interface_id == URBCHAN_NO_COMPLETION_INTERFACE)
        URBCHAN_CHECK_FAILED("interfaceId!=BAD_INTERFACE_ID ");
}

// Takes the address of the caller's pointer so that the pointer becomes NULL together with the
// free. A later free by the caller, as at the end of transfer_in_request, then does nothing. A
// NULL address is accepted and means there was no buffer.
static void free_and_clear(uint8_t **buffer)
{
    if (buffer) {
        free(*buffer);
        *buffer = NULL;
    }
}

// The fixed parts of the two completions. A URB completion has 28 bytes up to the result body,
// then HResult and the output size: 28 + 4 + 4 = 36. An I/O control completion has 16 bytes up to
// and including the request id, then three words: 28.
#define CANCELLED_COMPLETION_SIZE 36
#define CANCELLED_IO_CONTROL_SIZE 28

/* Header, RequestId, TS_URB_RESULT_HEADER and result body of both URB
 * completions; returns the offset of HResult. */
static size_t put_urb_result(uint8_t *message, uint32_t function_id, uint32_t request_id, uint32_t interface_id,
                             uint32_t result_length, const uint8_t *result, uint32_t usbd_status)
{
    createSharedMsgHeader(interface_id, MASK_PROXY, 0, message);
    urbchan_put_u32(message + 8, function_id);
    urbchan_put_u32(message + 12, request_id);
    // The length counts the 8-byte result header as well as the body, so a body of 4 bytes is
    // announced as 12. The 16-bit size that follows repeats the same number, and the two agree for
    // bodies of up to 65527 bytes.
    urbchan_put_u32(message + 16, result_length + 8);
    urbchan_put_u16(message + 20, (uint16_t)(result_length + 8));
    urbchan_put_u16(message + 22, 0);
    urbchan_put_u32(message + 24, usbd_status);
    if (result_length)
        memcpy(message + 28, result, result_length);
    // The caller appends HResult and the output size at this offset, so the message must have room
    // for 8 bytes more than what is returned here.
    return 28 + (size_t)result_length;
}

/* What the server gets in place of a request's completion that its channel
 * could not hold: the request cancelled. */
static void put_cancelled_completion(uint8_t message[CANCELLED_COMPLETION_SIZE], uint32_t request_id,
                                     uint32_t interface_id)
{
    // Without a result body the offset comes back as 28, and the two words written below end at
    // byte 36, exactly the size of the array.
    size_t at = put_urb_result(message, FUNCTION_URB_COMPLETION_NO_DATA, request_id, interface_id, 0, NULL,
                               URBCHAN_STATUS_CANCELLED);
    urbchan_put_u32(message + at, URBCHAN_HRESULT_CANCELLED);
    urbchan_put_u32(message + at + 4, 0);
}

/* Writes a completion built with malloc (the write takes it): a transfer's
 * completion when `counted`, else an answer. */
static int write_completion(struct urbchan_channel *channel, const char *step, int removed_priority, int counted,
                            uint8_t *message, size_t size, const uint8_t *failure, size_t failure_size)
{
    // The caller gives up `message` here on success and failure alike and must not touch it again.
    // `failure` is the short message of the same request that stands in when the full one cannot
    // be queued.
    struct urbchan_outgoing out =
        counted ? urbchan_outgoing_transfer_completion(message, (uint32_t)size, failure, (uint32_t)failure_size)
                : urbchan_outgoing_answer_or_failure(message, (uint32_t)size, failure, (uint32_t)failure_size);
    return urbchan_completion_write(channel, step, removed_priority, out) == 0 ? 0 : -1;
}

// Sends a completion without transfer data. The result buffer is taken over: it is freed and the
// caller's pointer cleared whatever the outcome. Returns -1 when there is no memory or the write
// is refused.
int urbchan_send_urb_completion_no_data(struct urbchan_channel *channel, uint32_t request_id,
                                        uint32_t interface_id, uint32_t result_length, uint8_t **result,
                                        uint32_t usbd_status, uint32_t hresult, uint32_t output_size, int counted)
{
    const uint8_t *body = result ? *result : NULL;
    uint8_t *message, cancelled[CANCELLED_COMPLETION_SIZE];
    size_t at, size;
    int rc = -1;

    // A length without a buffer is treated as no result, so that the size computed below, the
    // announced length and the bytes copied agree.
    if (!body)
        result_length = 0;
    check_completion_interface(interface_id);
    put_cancelled_completion(cancelled, request_id, interface_id);
    size = 36 + (size_t)result_length;
    message = (uint8_t *)malloc(size);
    if (!message) {
        urbchan_syslog(LOG_ERR, "URBCHAN:urbchan_send_urb_completion_no_data: no memory\n");
    } else {
        at = put_urb_result(message, FUNCTION_URB_COMPLETION_NO_DATA, request_id, interface_id, result_length, body,
                            usbd_status);
        urbchan_put_u32(message + at, hresult);
        urbchan_put_u32(message + at + 4, output_size);
        rc = write_completion(channel, "urbchan_send_urb_completion_no_data", LOG_ERR, counted, message, size,
                              cancelled, sizeof cancelled);
    }
    // The message holds its own copy by now, so the buffer can go. This also runs when the
    // allocation failed, which spares the callers a cleanup that depends on the return value.
    free_and_clear(result);
    return rc;
}

// Sends a completion with the data read from the device. Both buffers are taken over and cleared
// on each path, and `status` fills the USBD status as well as HResult.
int urbchan_send_urb_completion(struct urbchan_channel *channel, uint32_t request_id, uint32_t interface_id,
                                uint32_t result_length, uint8_t **result, uint32_t output_length,
                                uint8_t **output, uint32_t status, int counted)
{
    const uint8_t *body = result ? *result : NULL;
    const uint8_t *data = output ? *output : NULL;
    uint8_t *message, cancelled[CANCELLED_COMPLETION_SIZE];
    size_t at, size;
    int rc = -1;

    // No data means the other message type, which has its own function id. The output buffer is
    // released here because the no-data function knows nothing of it; the result buffer is left
    // for that function to free.
    if (output_length == 0) {
        free_and_clear(output);
        return urbchan_send_urb_completion_no_data(channel, request_id, interface_id, result_length, result, status,
                                                   status, 0, counted);
    }
    if (!body)
        result_length = 0;
    check_completion_interface(interface_id);
    put_cancelled_completion(cancelled, request_id, interface_id);
    // The sum is made in size_t so that large 32-bit lengths do not wrap where size_t is 64 bits
    // wide. With no result body and 512 bytes of data the message has 548 bytes.
    size = 36 + (size_t)result_length + output_length;
    message = (uint8_t *)malloc(size);
    if (!message) {
        urbchan_syslog(LOG_ERR, "URBCHAN:urbchan_send_urb_completion: no memory\n");
    } else {
        at = put_urb_result(message, FUNCTION_URB_COMPLETION, request_id, interface_id, result_length, body, status);
        urbchan_put_u32(message + at, status);
        urbchan_put_u32(message + at + 4, output_length);
        // The length has already been written into the message, so that many bytes must follow.
        // Without a buffer they are zeros rather than uninitialised heap memory.
        if (data)
            memcpy(message + at + 8, data, output_length);
        else
            memset(message + at + 8, 0, output_length);
        rc = write_completion(channel, "urbchan_send_urb_completion", LOG_ERR, counted, message, size, cancelled,
                              sizeof cancelled);
    }
    free_and_clear(result);
    free_and_clear(output);
    return rc;
}

// Answers an I/O control. Unlike the URB completions it copies `output` and leaves it with the
// caller, who may therefore pass an array on the stack. It is queued as an ordinary answer, not
// counted as a transfer's completion.
int urbchan_io_control_complete(struct urbchan_channel *channel, uint32_t request_id, uint32_t interface_id,
                                const uint8_t *output, uint32_t output_length, uint32_t hresult)
{
    size_t size = 28 + (size_t)output_length;
    uint8_t *message = (uint8_t *)malloc(size), cancelled[CANCELLED_IO_CONTROL_SIZE];
    int rc;

    if (!message) {
        urbchan_syslog(LOG_ERR, "URBCHAN:urbchan_io_control_complete: no memory\n");
        return -1;
    }
    check_completion_interface(interface_id);
    createSharedMsgHeader(interface_id, MASK_PROXY, 0, message);
    urbchan_put_u32(message + 8, FUNCTION_IOCONTROL_COMPLETION);
    urbchan_put_u32(message + 12, request_id);
    // The replacement shares the header, function id and request id with the real answer, so this
    // copy has to come after those four words are written and before the result fields, which
    // differ.
    memcpy(cancelled, message, 16);
    urbchan_put_u32(message + 16, hresult);
    // The length goes in twice: once as the number of bytes the control returned and once as the
    // size of the buffer that follows.
    urbchan_put_u32(message + 20, output_length);
    urbchan_put_u32(message + 24, output_length);
    urbchan_put_u32(cancelled + 16, URBCHAN_STATUS_CANCELLED);
    urbchan_put_u32(cancelled + 20, 0);
    urbchan_put_u32(cancelled + 24, 0);
    // Callers pass a length of 0 with a NULL buffer for failed controls. A length above 0 without
    // a buffer is reported, and zeros are sent in its place so that the message matches its
    // announced size.
    if (output_length && !output)
        URBCHAN_CHECK_FAILED("outputBuffer");
    if (output_length) {
        if (output)
            memcpy(message + 28, output, output_length);
        else
            memset(message + 28, 0, output_length);
    }
    rc = write_completion(channel, "urbchan_io_control_complete", LOG_NOTICE, 0, message, size, cancelled,
                          sizeof cancelled);
    return rc;
}

// Chooses the form of answer that fits the request, since the server matches a completion by type
// as well as by id. `counted` matters for URBs only; an I/O control's answer is never counted as a
// transfer's completion.
void urbchan_answer_device_gone(struct urbchan_channel *channel, uint32_t request_id, uint32_t interface_id,
                                int io_control, int counted)
{
    if (io_control)
        urbchan_io_control_complete(channel, request_id, interface_id, NULL, 0, URBCHAN_STATUS_UNSUCCESSFUL);
    else
        urbchan_send_urb_completion_no_data(channel, request_id, interface_id, 0, NULL, URBCHAN_STATUS_DEVICE_GONE,
                                            URBCHAN_STATUS_DEVICE_GONE, 0, counted);
}

void urbchan_answer_status(const struct urbchan_request *request, uint32_t status)
{
    // A request marked no_ack has a server that expects no completion, so nothing is sent. While a
    // request is still being parsed its `completing` is 0 from the memset, so an early refusal
    // goes out as a plain answer instead of a transfer's completion.
    if (!request->no_ack)
        urbchan_send_urb_completion(request->channel, request->request_id, request->completion_interface_id, 0,
                                    NULL, 0, NULL, status, request->entry.completing);
}

// Used where the USBD status, HResult and output size must differ from each other;
// urbchan_answer_status puts one status in both places and reports a size of 0.
void urbchan_answer_no_data(const struct urbchan_request *request, uint32_t usbd_status, uint32_t hresult,
                            uint32_t output_size)
{
    if (!request->no_ack)
        urbchan_send_urb_completion_no_data(request->channel, request->request_id, request->completion_interface_id,
                                            0, NULL, usbd_status, hresult, output_size, request->entry.completing);
}

// This reply goes back on the request's own interface with its message id, because a text query
// carries no request id to match by. The layout is the character count, the UTF-16 text without a
// terminator, then HResult. A text of 20 characters makes 16 + 40 = 56 bytes.
int urbchan_send_query_device_text_response_message(struct urbchan_channel *channel, uint32_t interface_id,
                                                    uint32_t message_id, const char *text, uint32_t hresult)
{
    uint8_t message[16 + 2 * DEVICE_TEXT_ROOM], cancelled[16];
    size_t length = strnlen(text, DEVICE_TEXT_ROOM);

    if (!channel) {
        urbchan_syslog(LOG_ERR, "%s: cannot write - Callback no longer exists\n",
                       "urbchan_send_query_device_text_response_message");
        return -1;
    }
    createSharedMsgHeader(interface_id, MASK_STUB, message_id, message);
    urbchan_put_u32(message + 8, (uint32_t)length);
    // Each byte becomes one UTF-16 unit. The cast to uint8_t is needed where char is signed: a
    // byte of 0xE9 would otherwise be widened to 0xFFE9 instead of 0x00E9.
    for (size_t i = 0; i < length; i++)
        urbchan_put_u16(message + 12 + 2 * i, (uint8_t)text[i]);
    urbchan_put_u32(message + 12 + 2 * length, hresult);
    // The replacement keeps the 8-byte header, so the server can still match it, and then says
    // zero characters and cancelled.
    memcpy(cancelled, message, 8);
    urbchan_put_u32(cancelled + 8, 0);
    urbchan_put_u32(cancelled + 12, URBCHAN_STATUS_CANCELLED);
    size_t size = 16 + 2 * length;
    return urbchan_channel_write(channel, "urbchan_send_query_device_text_response_message",
                                 urbchan_outgoing_answer_or_failure(copy_for_write(message, size), (uint32_t)size,
                                                                    cancelled, sizeof cancelled)) == 0
               ? 0
               : -1;
}

/* ---- answers on arrival of a channel ---- */

static void send_capabilities(struct urbchan_channel *record, uint32_t message_id, uint32_t capability)
{
    uint8_t answer[16];

    // Another version than 1 is logged but not refused. The answer states version 1 in either
    // case, followed by a result of 0, under the message id of the question.
    if (capability != 1)
        DISPATCH_CHECK_FAILED("CapabilityValue");
    createSharedMsgHeader(INTERFACE_CAPABILITY, 0, message_id, answer);
    urbchan_put_u32(answer + 8, 1);
    urbchan_put_u32(answer + 12, 0);
    urbchan_channel_write(record, "urbchan_send_capabilities",
                          urbchan_outgoing_answer(copy_for_write(answer, sizeof answer), sizeof answer));
}

// Announces version 1.0 and no capabilities. It is sent on the control channel and on device
// channels alike; on a device channel ADD_DEVICE must come after it.
static void send_channel_created(struct urbchan_channel *record)
{
    uint8_t answer[24];

    createSharedMsgHeader(INTERFACE_CLIENT_NOTIFICATION, MASK_PROXY, 0, answer);
    urbchan_put_u32(answer + 8, FUNCTION_BASE);
    urbchan_put_u32(answer + 12, 1);
    urbchan_put_u32(answer + 16, 0);
    urbchan_put_u32(answer + 20, 0);
    urbchan_channel_write(record, "urbchan_send_channel_created",
                          urbchan_outgoing_answer(copy_for_write(answer, sizeof answer), sizeof answer));
}

/* A multi-string field: count of UTF-16 characters, then the strings each
 * zero-terminated, then one more zero. */
static size_t put_strings(uint8_t *out, const char *const *strings, int count, int final_zero)
{
    // Starts behind the first four bytes, which are kept for the count and filled in at the end
    // when it is known. The single string "ab" without a final zero gives a count of 3 and returns
    // 10; with the final zero it gives 4 and 12.
    size_t at = 4, characters = 0;

    for (int i = 0; i < count; i++) {
        for (const char *c = strings[i]; *c; c++, at += 2, characters++)
            urbchan_put_u16(out + at, (uint8_t)*c);
        // An empty string still adds its zero and counts as one character. `out` is not checked
        // for room, so the caller's buffer must be large enough for all strings.
        urbchan_put_u16(out + at, 0);
        at += 2;
        characters++;
    }
    if (final_zero) {
        urbchan_put_u16(out + at, 0);
        at += 2;
        characters++;
    }
    urbchan_put_u32(out, (uint32_t)characters);
    return at;
}

/* The id the next announced device gets: the counter, unless it is past the
 * header's 30 bits or held by a listed device. */
static uint32_t next_device_id(void)
{
    uint32_t id = usbDevice;

    // One try more than URBCHAN_MAX_CHANNELS, so that the search can step over that many ids held
    // by listed devices and still reach another one.
    for (uint32_t tries = 0; tries <= URBCHAN_MAX_CHANNELS; tries++) {
        // Checked inside the loop because the step past a used id can also leave the range: after
        // 0x3FFFFFFF the next candidate 0x40000000 becomes 3.
        if (id < FIRST_DEVICE_ID || id > LAST_DEVICE_ID)
            id = FIRST_DEVICE_ID;
        if (!urbchan_interface_id_in_use(id))
            break;
        id++;
    }
    // May leave 0x40000000 in the counter, which the next call brings back to the first id.
    // highestDeviceId, in contrast, stays at the top after a restart, and the dispatcher relies on
    // it to admit devices that still hold high ids.
    usbDevice = id + 1;
    if (id > highestDeviceId)
        highestDeviceId = id;
    return id;
}

// For failures found while the message is being handled. Here the channel can be retired directly,
// whereas urbchan_add_device_failed must leave that to the command reader.
static void add_device_failed(struct urbchan_channel *record)
{
    urbchan_syslog(LOG_ERR, "URBCHAN: urbchan_add_device() FAILED\n");
    urbchan_retire_channel(record, 0, 0);
}

/* On the channel's writer, which must not wait for the devices: the command
 * reader takes the device out of use. */
void urbchan_add_device_failed(struct urbchan_channel *record)
{
    urbchan_syslog(LOG_ERR, "URBCHAN: urbchan_add_device() FAILED\n");
    // The flag must be set before the wake-up. In the other order the reader could wake, find
    // nothing to do and go back to sleep with the failure unnoticed.
    __atomic_store_n(&record->announce_failed, 1, __ATOMIC_SEQ_CST);
    urbchan_wake_reader();
}

// Describes the device to the server: reads its descriptors, derives the id strings by which the
// server picks a driver, gives it a new interface id and queues ADD_DEVICE. The dispatcher calls
// it after checking that record->device is set. Failures after the channel checks retire the
// channel, as the server would otherwise never learn of the device.
static void urbchan_add_device(struct urbchan_channel *record)
{
    struct libusb_device_descriptor desc;
    struct libusb_config_descriptor *config;
    char instance[32], hardware[2][64], compat[4][64], container[64];
    uint8_t message[1024];
    uint32_t interfaces, speed = 0;
    size_t at;

    if (!record->channel) {
        urbchan_syslog(LOG_ERR, "urbchan_add_device: cannot write - Channel: no longer exists\n");
        return;
    }
    if (!record->channel->Write) {
        urbchan_syslog(LOG_ERR, "urbchan_add_device: cannot write - Write: no longer exists\n");
        return;
    }
    // The configuration is requested second, so when either call fails there is no descriptor to
    // free.
    if (libusb_get_device_descriptor(record->device, &desc) != 0 ||
        libusb_get_active_config_descriptor(record->device, &config) != 0) {
        add_device_failed(record);
        return;
    }
    interfaces = config->bNumInterfaces;
    libusb_free_config_descriptor(config);

    // A device with vendor 0x1234, product 0x5678 and release 0x0100 gets the instance id
    // 1234&5678&0100. Two units of the same model and release thus have equal instance ids.
    snprintf(instance, sizeof instance, "%04x&%04x&%04x", desc.idVendor, desc.idProduct, desc.bcdDevice);
    // The list runs from the exact match to the general one: first with the release, as
    // USB\VID_1234&PID_5678&REV_0100, then without it.
    snprintf(hardware[0], sizeof hardware[0], "USB\\VID_%04x&PID_%04x&REV_%04x", desc.idVendor, desc.idProduct,
             desc.bcdDevice);
    snprintf(hardware[1], sizeof hardware[1], "USB\\VID_%04x&PID_%04x", desc.idVendor, desc.idProduct);
    // A composite device: it leaves the class to its interfaces and has several of them in its one
    // configuration. Its ids use the DevClass form and end in USB\COMPOSITE, so that the server
    // splits it into its interfaces.
    if (desc.bDeviceClass == 0 && desc.bNumConfigurations == 1 && interfaces >= 2) {
        snprintf(compat[0], sizeof compat[0], "USB\\DevClass_%02x&SubClass_%02x&Prot_%02x", 0, desc.bDeviceSubClass,
                 desc.bDeviceProtocol);
        snprintf(compat[1], sizeof compat[1], "USB\\DevClass_%02x&SubClass_%02x", 0, desc.bDeviceSubClass);
        snprintf(compat[2], sizeof compat[2], "USB\\DevClass_%02x", 0);
        snprintf(compat[3], sizeof compat[3], "USB\\COMPOSITE");
    } else if (desc.bDeviceClass == 0xEF && desc.bDeviceProtocol == 1) {
        // Class 0xEF with protocol 1 is how a device announces interface associations. It is
        // presented as composite with class 00, not with its own class numbers.
        snprintf(compat[0], sizeof compat[0], "USB\\DevClass_00&SubClass_00&Prot_00");
        snprintf(compat[1], sizeof compat[1], "USB\\DevClass_00&SubClass_00");
        snprintf(compat[2], sizeof compat[2], "USB\\DevClass_00");
        snprintf(compat[3], sizeof compat[3], "USB\\COMPOSITE");
    } else {
        uint8_t cls = desc.bDeviceClass, sub = desc.bDeviceSubClass, prot = desc.bDeviceProtocol;
        // With class 0 and a single interface, the class that matters is the interface's. Without
        // this step the ids would say Class_00, which matches no class driver. Devices that state
        // their own class skip it and keep the device descriptor's numbers.
        if (desc.bDeviceClass == 0 && desc.bNumConfigurations == 1 && interfaces == 1) {
            uint8_t interface[9];
            if (getInterfaceDescriptor(record, interface, 0, 0) != 0) {
                add_device_failed(record);
                return;
            }
            // Bytes 5, 6 and 7 of a standard interface descriptor are its class, subclass and
            // protocol. A mass storage interface with 08, 06 and 50 gives
            // USB\Class_08&SubClass_06&Prot_50.
            cls = interface[5];
            sub = interface[6];
            prot = interface[7];
        }
        snprintf(compat[0], sizeof compat[0], "USB\\Class_%02x&SubClass_%02x&Prot_%02x", cls, sub, prot);
        snprintf(compat[1], sizeof compat[1], "USB\\Class_%02x&SubClass_%02x", cls, sub);
        snprintf(compat[2], sizeof compat[2], "USB\\Class_%02x", cls);
        // There are only three ids in this case, but four are handed to put_strings below, so the
        // last must be a valid empty string.
        compat[3][0] = '\0';
    }
    // Built from the same three numbers as the instance id, such as
    // {00000000-1234-5678-0100-000000000000}, so it stays the same each time the device is
    // announced.
    snprintf(container, sizeof container, "{00000000-%04x-%04x-%04x-000000000000}", desc.idVendor, desc.idProduct,
             desc.bcdDevice);
    // An unknown speed does not stop the announcement: it counts as 0, and the device is then not
    // described as high speed.
    if (urbchan_get_deviceSpeed(record->bus_id, record->device_address, &speed) != 0)
        speed = 0;
    record->speed = speed;
    // Must be stored before the message is queued: the server may answer at once, and transfers
    // are refused unless they carry exactly this id.
    record->request_interface_id = next_device_id();

    createSharedMsgHeader(INTERFACE_DEVICE_SINK, MASK_PROXY, 0, message);
    urbchan_put_u32(message + 8, FUNCTION_REGISTER_REQUEST_CALLBACK); /* ADD_DEVICE */
    urbchan_put_u32(message + 12, 1);
    urbchan_put_u32(message + 16, record->request_interface_id);
    at = 20;
    {
        const char *one[1] = {instance};
        const char *hw[2] = {hardware[0], hardware[1]};
        const char *cp[4] = {compat[0], compat[1], compat[2], compat[3]};
        const char *ct[1] = {container};
        // Each call returns the bytes it wrote and so gives the place of the next field. For a
        // composite device the fields end at byte 442, and the 28 bytes below bring the message to
        // 470, well within the 1024 of the buffer.
        at += put_strings(message + at, one, 1, 0);
        at += put_strings(message + at, hw, 2, 1);
        at += put_strings(message + at, cp, 4, 1);
        at += put_strings(message + at, ct, 1, 0);
    }
    // The capability block begins with its own size: seven words of four bytes, this one included.
    urbchan_put_u32(message + at, 28);
    urbchan_put_u32(message + at + 4, 2);
    urbchan_put_u32(message + at + 8, 0x600);
    urbchan_put_u32(message + at + 12, 0x200);
    urbchan_put_u32(message + at + 16, 0);
    // Speed 3 is reported as 1 and any other value, including the 0 of an unknown speed, as 0.
    urbchan_put_u32(message + at + 20, speed == 3 ? 1 : 0);
    urbchan_put_u32(message + at + 24, 80);
    at += 28;
    if (urbchan_channel_write(record, "urbchan_add_device",
                              urbchan_outgoing_add_device(copy_for_write(message, at), (uint32_t)at)) != 0)
        add_device_failed(record);
}

/* ---- requests ---- */

static void close_unknown_channel(struct urbchan_channel *record)
{
    // Reached for a channel that is not in the list and gets no late answers. The pointers are
    // tested in order because each is read through the one before it, and the close itself is left
    // to urbchan_request_close.
    syslog(LOG_NOTICE,
           "\n\n!!!!URBCHAN: INFO: urbchan_data_received: callback:%p : I have no record of this DVC, closing it\n",
           (void *)record);
    if (!record)
        urbchan_syslog(LOG_ERR, "%s:%s:%d ERROR:  callback is NULL \n", __FILE__, __func__, __LINE__);
    else if (!record->channel)
        urbchan_syslog(LOG_ERR, "%s:%s:%d ERROR:  callback->channel is NULL \n", __FILE__, __func__, __LINE__);
    else if (!record->channel->Close)
        urbchan_syslog(LOG_ERR, "%s:%s:%d ERROR:  callback->channel->Close is NULL \n", __FILE__, __func__,
                       __LINE__);
    else
        urbchan_request_close(record);
}

static void register_request_callback(struct urbchan_channel *record, const uint8_t *in, size_t size)
{
    struct urbchan_reader r = urbchan_reader_of(in + 12, size - 12);
    uint32_t count, completion;

    // Twelve bytes of header, the count and one interface id make 20. The dispatcher has already
    // read those 12 bytes, so the subtraction above cannot wrap.
    if (size != 20)
        return; /* a message without a completion interface changes nothing */
    count = urbchan_rd_u32(&r);
    completion = urbchan_rd_u32(&r);
    if (count != 1) {
        DISPATCH_CHECK_FAILED("numRequestCompletion");
        return;
    }
    // From here on completions for this device go to this interface. Handlers copy the value when
    // a request arrives, so a later registration does not redirect a request already being served.
    record->completion_interface_id = completion;
}

static uint32_t reset_port(struct urbchan_channel *record)
{
    // The order matters: cancelling only asks the transfers to end, so their end has to be awaited
    // before the handles are closed. The wait is bounded by URBCHAN_DRAIN_LIMIT_MS.
    urbchan_cancelAllRequests(record, 0, 0);
    if (!urbchan_wait_no_outstanding(record, URBCHAN_DRAIN_LIMIT_MS)) {
        /* Closing the handles now would pull them from under the transfers. */
        urbchan_syslog(LOG_ERR, " IOCTL_INTERNAL_USB_RESET_PORT: transfers still outstanding - not reset\n");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (urbchan_resetDevice(record) != 0) {
        urbchan_syslog(LOG_ERR, " IOCTL_INTERNAL_USB_RESET_PORT: Returned with  status of UNSUCCESSFULL  \n");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // The old handle is given up and the device is looked up afresh by bus and address after the
    // reset. When that fails, the record is left without a usable device and the server learns it
    // from the status.
    urbchan_release_device(record);
    if (urbchan_data_select_device_by_busId_devId(record) != 0) {
        urbchan_syslog(LOG_ERR, " IOCTL_INTERNAL_USB_RESET_PORT: the device could not be selected again\n");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    return URBCHAN_STATUS_SUCCESS;
}

/* The body of IO_CONTROL and INTERNAL_IO_CONTROL: the control code, the input
 * buffer (skipped; it must lie inside the message), the output buffer's size
 * and the request. 0 after a failed check. */
static int read_io_control(const uint8_t *in, size_t size, uint32_t *code, uint32_t *input_size,
                           uint32_t *output_size, uint32_t *request_id)
{
    struct urbchan_reader r = urbchan_reader_of(in + 12, size - 12);

    *code = urbchan_rd_u32(&r);
    *input_size = urbchan_rd_u32(&r);
    // The input size comes from the server, so it is tested against what the message holds before
    // the fields behind it are read. An input of 4 bytes needs a message of at least 12 + 8 + 4 +
    // 8 = 32 bytes.
    if (!r.ok || !urbchan_rd_skip(&r, *input_size)) {
        DISPATCH_CHECK_FAILED("inputBufferSize<=remaining");
        return 0;
    }
    *output_size = urbchan_rd_u32(&r);
    *request_id = urbchan_rd_u32(&r);
    if (!r.ok) {
        DISPATCH_CHECK_FAILED("message size");
        return 0;
    }
    return 1;
}

static void io_control(struct urbchan_channel *record, const uint8_t *in, size_t size)
{
    uint32_t code, input_size, output_size, request_id, iface = record->completion_interface_id;

    // A message that cannot be read gets no answer, because the request id needed for one stands
    // behind the part that failed.
    if (!read_io_control(in, size, &code, &input_size, &output_size, &request_id))
        return;
    // This first switch checks what the known codes have in common, an empty input buffer and a
    // registered completion interface. Unknown codes are answered right here, so the second switch
    // sees only known ones.
    switch (code) {
    case IOCTL_RESET_PORT:
    case IOCTL_GET_PORT_STATUS:
    case IOCTL_GET_HUB_COUNT:
    case IOCTL_CYCLE_PORT:
    case IOCTL_GET_HUB_NAME:
    case IOCTL_GET_BUS_INFO:
    case IOCTL_GET_CONTROLLER_NAME:
        if (input_size != 0) {
            DISPATCH_CHECK_FAILED("inputBufferSize");
            return;
        }
        if (iface == URBCHAN_NO_COMPLETION_INTERFACE) {
            DISPATCH_CHECK_FAILED("callback->requestCompletionInterfaceId");
            return;
        }
        break;
    default:
        count_ioctl(IOCTL_NO_HANDLER);
        urbchan_io_control_complete(record, request_id, iface, NULL, 0, URBCHAN_STATUS_NOT_IMPLEMENTED);
        return;
    }

    switch (code) {
    case IOCTL_RESET_PORT: {
        uint32_t status;
        if (output_size != 0) {
            DISPATCH_CHECK_FAILED("outputBufferSize");
            return;
        }
        count_ioctl(IOCTL_INTERNAL_USB_RESET_PORT);
        // Runs to its end before the answer goes out, so when the server sees success the device
        // has been selected again and can take new transfers.
        status = reset_port(record);
        urbchan_io_control_complete(record, request_id, iface, NULL, 0, status);
        break;
    }
    case IOCTL_GET_PORT_STATUS: {
        uint32_t port = 0, status;
        if (output_size != 4) {
            DISPATCH_CHECK_FAILED("outputBufferSize");
            return;
        }
        count_ioctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS);
        // Takes the device address before the bus id, the reverse of urbchan_get_deviceSpeed;
        // swapping them would compile without a warning.
        status = urbchan_get_portNumber(record->device_address, record->bus_id, &port);
        // Only a failure is answered here. Otherwise a control transfer is started and its
        // completion answers the request: 0xA3 is a class request to the host for a port, request
        // 0 reads its status, and the reply has 4 bytes. Hub ports count from 1, so port 0 is
        // asked for as 1.
        if (status != 0)
            urbchan_io_control_complete(record, request_id, iface, NULL, 0, status);
        else
            urbchan_data_do_control_IO_CONTROL(record, request_id, iface, 0xA3, 0, 0, (uint16_t)(port + 1), 4);
        break;
    }
    case IOCTL_GET_HUB_COUNT: {
        uint8_t count[4] = {0, 0, 0, 0};
        uint32_t length = 4, status;
        if (output_size != 4) {
            DISPATCH_CHECK_FAILED("outputBufferSize");
            return;
        }
        count_ioctl(IOCTL_INTERNAL_USB_GET_HUB_COUNT);
        status = urbchan_get_hub_count(record, count, &length);
        urbchan_io_control_complete(record, request_id, iface, status == 0 ? count : NULL, status == 0 ? 4 : 0,
                                    status);
        break;
    }
    case IOCTL_CYCLE_PORT: {
        uint32_t port = 0, status;
        if (output_size != 0) {
            DISPATCH_CHECK_FAILED("outputBufferSize");
            return;
        }
        count_ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT);
        // Cancelled before the port is cycled, because the transfers under way cannot survive the
        // device going away.
        urbchan_cancelAllRequests(record, 0, 0);
        status = urbchan_get_portNumber(record->device_address, record->bus_id, &port);
        if (status == 0)
            status = urbchan_cycle_port(record, (uint16_t)(port + 1));
        // Whatever code the lookup or the cycling returned, the server sees plain success or plain
        // failure.
        urbchan_io_control_complete(record, request_id, iface, NULL, 0,
                                    status == 0 ? URBCHAN_STATUS_SUCCESS : URBCHAN_STATUS_UNSUCCESSFUL);
        break;
    }
    case IOCTL_GET_HUB_NAME:
    case IOCTL_GET_CONTROLLER_NAME: {
        uint32_t length, status;
        uint8_t *buffer;
        // The server chooses this size, so it is limited before it decides an allocation. Unlike
        // the other size checks this one sends an answer, so the request does not stay open.
        if (output_size > URBCHAN_MAX_IOCTL_BUFFER) {
            DISPATCH_CHECK_FAILED("outputBufferSize<=MAX_IOCTL_BUFFER");
            urbchan_io_control_complete(record, request_id, iface, NULL, 0, URBCHAN_STATUS_UNSUCCESSFUL);
            return;
        }
        // At least one byte is asked for, since calloc may return NULL for a size of 0, which
        // would look like a lack of memory.
        buffer = (uint8_t *)calloc(1, output_size ? output_size : 1);
        if (!buffer) {
            urbchan_io_control_complete(record, request_id, iface, NULL, 0, URBCHAN_STATUS_UNSUCCESSFUL);
            return;
        }
        length = output_size;
        if (code == IOCTL_GET_HUB_NAME) {
            count_ioctl(IOCTL_INTERNAL_USB_GET_HUB_NAME);
            status = urbchan_get_hub_name(record, buffer, &length);
        } else {
            count_ioctl(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME);
            status = urbchan_get_controller_name(record->bus_id, buffer, &length);
        }
        // `length` goes in as the room and comes back as what the lookup reports. It is cut to the
        // buffer because the completion copies that many bytes from it.
        if (length > output_size)
            length = output_size;
        urbchan_io_control_complete(record, request_id, iface, status == 0 ? buffer : NULL,
                                    status == 0 ? length : 0, status);
        free(buffer);
        break;
    }
    case IOCTL_GET_BUS_INFO: {
        // The first word is 5 in little-endian order; the initialiser sets the remaining 12 bytes
        // to zero.
        uint8_t info[16] = {5, 0, 0, 0};
        if (output_size != 16) {
            DISPATCH_CHECK_FAILED("outputBufferSize");
            return;
        }
        count_ioctl(IOCTL_INTERNAL_USB_GET_BUS_INFO);
        urbchan_io_control_complete(record, request_id, iface, info, sizeof info, 0);
        break;
    }
    default:
        break;
    }
}

static void internal_io_control(struct urbchan_channel *record, const uint8_t *in, size_t size)
{
    uint32_t code, input_size, output_size, request_id, iface = record->completion_interface_id;

    if (!read_io_control(in, size, &code, &input_size, &output_size, &request_id))
        return;
    // The bus time is the one internal control served, and its answer is the current frame number
    // in 4 bytes. The dispatcher has already made sure that a completion interface is registered.
    if (code != IOCTL_GET_BUS_TIME) {
        urbchan_io_control_complete(record, request_id, iface, NULL, 0, URBCHAN_STATUS_NOT_IMPLEMENTED);
        return;
    }
    if (input_size != 0) {
        DISPATCH_CHECK_FAILED("inputBufferSize");
        return;
    }
    if (output_size != 4) {
        DISPATCH_CHECK_FAILED("outputBufferSize");
        return;
    }
    {
        uint32_t frame = 0;
        uint8_t out[4];
        uint32_t status = urbchan_get_current_frame_number(record, &frame);
        urbchan_put_u32(out, frame);
        urbchan_io_control_complete(record, request_id, iface, status == 0 ? out : NULL, status == 0 ? 4 : 0,
                                    status);
    }
}

static void query_device_text(struct urbchan_channel *record, uint32_t interface_id, uint32_t message_id,
                              const uint8_t *in, size_t size)
{
    struct urbchan_reader r = urbchan_reader_of(in + 12, size - 12);
    uint32_t text_type = urbchan_rd_u32(&r);
    char text[200];

    // Read although unused, so that the check below also covers a message that ends before this
    // field.
    urbchan_rd_u32(&r); /* LocaleId, not used */

    if (!r.ok) {
        DISPATCH_CHECK_FAILED("message size");
        return;
    }
    memset(text, 0, sizeof text);
    if (text_type == 0) {
        struct libusb_device_descriptor desc;
        // One byte less than the array, which leaves room for the terminator.
        uint32_t length = sizeof text - 1;
        /* A device gone (released when it could not be selected again after
         * a port reset) is answered as one whose descriptor cannot be read:
         * the server has no way to cancel this request. */
        if (!record->device)
            DISPATCH_CHECK_FAILED("callback->found");
        if (!record->device || libusb_get_device_descriptor(record->device, &desc) != 0) {
            urbchan_syslog(LOG_ERR, "URBCHAN: failed to read device descriptor\n");
            urbchan_send_query_device_text_response_message(record, interface_id, message_id, "",
                                                            URBCHAN_HRESULT_STALLED);
            return;
        }
        urbchan_resetDevice(record);
        // A device without a readable product string is not an error: the server gets an empty
        // text with a result of 0.
        if (urbchan_data_get_stringDescriptorAscii(record, desc.iProduct, text, &length) != 0)
            length = 0;
        // The reported length is limited to the last index, 199, so that the terminator lands
        // inside the array whatever the call returned.
        text[length < sizeof text ? length : sizeof text - 1] = '\0';
        urbchan_syslog(LOG_INFO, "QUERY_DEVICE_TEXT DeviceDesc :[%s]\n", text);
        urbchan_send_query_device_text_response_message(record, interface_id, message_id, text, 0);
    } else if (text_type == 1) {
        // The location text is made from the address and the bus, in hexadecimal: address 5 on bus
        // 1 reads Port_#0005.Hub_#0001.
        snprintf(text, sizeof text, "Port_#%04x.Hub_#%04x", record->device_address, record->bus_id);
        urbchan_send_query_device_text_response_message(record, interface_id, message_id, text, 0);
    } else {
        DISPATCH_CHECK_FAILED("typeText");
    }
}

// Reads the 12 bytes that vendor and class requests share. The fields are assigned before the
// check, so after a return of 0 they must not be used.
int urbchan_data_getVendorClassReq(struct urbchan_reader *body, struct urbchan_vendor_class_req *req)
{
    req->transfer_flags = urbchan_rd_u32(body);
    urbchan_rd_u8(body); /* RequestReservedBits */
    req->request = urbchan_rd_u8(body);
    req->value = urbchan_rd_u16(body);
    req->index = urbchan_rd_u16(body);
    urbchan_rd_u16(body); /* Padding */
    if (!body->ok)
        return 0;
    if (req->transfer_flags >= 4)
        URBCHAN_CHECK_FAILED("req->transferFlags");
    return 1;
}

/* The start of a request record for a TS_URB whose header `r` reads. */
static int urbchan_data_getTsUrbHdr(struct urbchan_reader *r, struct urbchan_request *request)
{
    uint32_t word;

    request->size = urbchan_rd_u16(r);
    request->function = urbchan_rd_u16(r);
    // The top bit of the id word is the flag for no acknowledgement: 0x80000005 is request 5 with
    // no_ack set. The flag must be taken off, or completions and cancellations would not match the
    // id.
    word = urbchan_rd_u32(r);
    request->request_id = word & 0x7FFFFFFFu;
    request->no_ack = (int)(word >> 31);
    return r->ok;
}

/* The start of TRANSFER_IN_REQUEST and TRANSFER_OUT_REQUEST: CbTsUrb, the
 * TS_URB (`tsurb` reads it; its header starts `request`) and the buffer size
 * behind it; `rest`, when given, reads on from there. CbTsUrb, or 0 after a failed check. */
static uint32_t read_transfer_request(const uint8_t *in, size_t size, struct urbchan_request *request,
                                      struct urbchan_reader *tsurb, uint32_t *buffer_size,
                                      struct urbchan_reader *rest)
{
    struct urbchan_reader r = urbchan_reader_of(in + 12, size - 12);
    uint32_t cb_tsurb = urbchan_rd_u32(&r);

    // Callers rely on the zeros: they free request.data even when no buffer was set, and an early
    // refusal reads entry.completing.
    memset(request, 0, sizeof *request);
    // The size must cover the 8-byte TS_URB header and leave 4 bytes for the buffer size behind
    // it. The comparison with r.left comes before the subtraction, which would otherwise wrap. In
    // a message of 40 bytes 24 are left here, so cb_tsurb may be 20 at most.
    if (!r.ok || cb_tsurb < 8 || cb_tsurb > r.left || r.left - cb_tsurb < 4) {
        DISPATCH_CHECK_FAILED("cbTsUrb<=remaining");
        return 0;
    }
    *tsurb = urbchan_reader_of(r.p, cb_tsurb);
    urbchan_rd_skip(&r, cb_tsurb);
    *buffer_size = urbchan_rd_u32(&r);
    // The result needs no check, since at least 8 bytes were assured above. Afterwards `tsurb`
    // stands at the first byte behind the header, where the handlers go on reading.
    urbchan_data_getTsUrbHdr(tsurb, request);
    if (rest)
        *rest = r;
    return cb_tsurb;
}

/* A request that becomes a transfer must fit within the device's outstanding
 * bounds; one past them is refused as a request of a refused size is, before
 * anything is allocated. Requests answered at once (select, frame number,
 * pipe aborts and resets: the way out of a full queue) always pass. */
static int within_outstanding_bounds(struct urbchan_request *request, uint64_t bytes)
{
    switch (request->function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE:
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return 1;
    default:
        break;
    }
    if (urbchan_outstanding_room(request->channel, bytes))
        return 1;
    DISPATCH_CHECK_FAILED("outstanding requests<=MAX_OUTSTANDING");
    // The refusal is answered here, so the callers just return. A request with no_ack is dropped
    // without a message.
    urbchan_answer_status(request, URBCHAN_STATUS_UNSUCCESSFUL);
    return 0;
}

static void transfer_in_request(struct urbchan_channel *record, uint32_t interface_id, const uint8_t *in,
                                size_t size)
{
    struct urbchan_request request;
    struct urbchan_reader tsurb, body;
    uint32_t output_size, result_length = 0, status;
    uint32_t cb_tsurb = read_transfer_request(in, size, &request, &tsurb, &output_size, NULL);
    uint8_t *result = NULL;

    if (!cb_tsurb)
        return;
    // The size in the TS_URB header must repeat the one in front of it. On a mismatch the request
    // is dropped unanswered, as its header cannot be relied on.
    if (cb_tsurb != request.size) {
        DISPATCH_CHECK_FAILED("cbTsUrb==hdr.size");
        return;
    }
    if (request.no_ack) {
        DISPATCH_CHECK_FAILED("hdr.noAck == 0");
        return;
    }
    // These fields must be set before the first refusal below, because urbchan_answer_status takes
    // the channel and the completion interface from the request.
    request.channel = record;
    request.request_interface_id = interface_id;
    request.completion_interface_id = record->completion_interface_id;
    if (output_size > URBCHAN_MAX_BUFFER) {
        DISPATCH_CHECK_FAILED("outputBufferSize<=MAX_BUFFER");
        urbchan_answer_status(&request, URBCHAN_STATUS_UNSUCCESSFUL);
        return;
    }
    /* An isochronous read has a buffer of the transfer's own as large again. */
    if (!within_outstanding_bounds(&request, request.function == URB_FUNCTION_ISOCH_TRANSFER
                                                 ? 2 * (uint64_t)output_size
                                                 : output_size))
        return;
    // The buffer starts zeroed, so bytes the device does not fill cannot carry old heap contents
    // to the server. A size of 0 leaves the pointer NULL.
    if (output_size) {
        request.data = (uint8_t *)calloc(1, output_size);
        if (!request.data) {
            urbchan_answer_status(&request, URBCHAN_STATUS_UNSUCCESSFUL);
            return;
        }
        request.data_size = output_size;
    }
    body = tsurb;
    status = urbchan_data_handleTransferIn(&request, body, &result_length, &result);
    // These three finish within the handler, so their completion is sent here with the status and
    // the result it returned. The other functions are answered by the handler or when their
    // transfer ends; a completion from here would be a second one.
    if (request.function == URB_FUNCTION_SELECT_CONFIGURATION || request.function == URB_FUNCTION_SELECT_INTERFACE ||
        request.function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER)
        urbchan_send_urb_completion_no_data(record, request.request_id, request.completion_interface_id,
                                            result_length, &result, status, 0, 0, 0);
    free(result);
    // A handler whose transfer goes on using the buffer must take it out of the request, since
    // whatever is still there is freed now.
    free(request.data);
}

static void transfer_out_request(struct urbchan_channel *record, uint32_t interface_id, const uint8_t *in,
                                 size_t size)
{
    struct urbchan_request request;
    struct urbchan_reader tsurb, r;
    uint32_t payload_size;
    uint32_t cb_tsurb = read_transfer_request(in, size, &request, &tsurb, &payload_size, &r);

    if (!cb_tsurb)
        return;
    // Logged only, whereas an IN request with such a mismatch is dropped. The reader of the TS_URB
    // is bounded by the outer size, not by the one in the header.
    if (cb_tsurb != request.size)
        DISPATCH_CHECK_FAILED("");
    // Only isochronous writes may go without an acknowledgement; for others a failure would leave
    // no trace at the server.
    if (request.no_ack && request.function != URB_FUNCTION_ISOCH_TRANSFER) {
        DISPATCH_CHECK_FAILED("hdr.noAck");
        return;
    }
    request.channel = record;
    request.request_interface_id = interface_id;
    request.completion_interface_id = record->completion_interface_id;
    // After read_transfer_request `r` stands at the payload. The announced size must lie within
    // the rest of the message, because the copy below reads that many bytes from it.
    if (payload_size > r.left) {
        DISPATCH_CHECK_FAILED("outputBufferSize<=remaining");
        urbchan_answer_status(&request, URBCHAN_STATUS_UNSUCCESSFUL);
        return;
    }
    if (payload_size > URBCHAN_MAX_BUFFER) {
        DISPATCH_CHECK_FAILED("outputBufferSize<=MAX_BUFFER");
        urbchan_answer_status(&request, URBCHAN_STATUS_UNSUCCESSFUL);
        return;
    }
    if (!within_outstanding_bounds(&request, payload_size))
        return;
    if (payload_size) {
        request.data = (uint8_t *)malloc(payload_size);
        if (!request.data) {
            urbchan_answer_status(&request, URBCHAN_STATUS_UNSUCCESSFUL);
            return;
        }
        // Copied because a transfer can outlive this call, while the message belongs to the
        // stream.
        memcpy(request.data, r.p, payload_size);
        request.data_size = payload_size;
    }
    urbchan_data_handleTransferOut(&request, tsurb);
    free(request.data);
}

// Sorts a message by function id and interface id. The general messages come first, then the tests
// that narrow down to one device, then the requests; each later step relies on the tests before
// it. Bad messages are logged and dropped, and the return value is 0 in every case.
static UINT dispatch(struct urbchan_channel *record, wStream *data)
{
    struct urbchan_reader r;
    const uint8_t *in;
    size_t size;
    uint32_t word0, message_id, function_id, interface_id, mask;
    int control;

    if (!data)
        return 0;
    /* The message starts at the stream's current position. */
    in = Stream_Pointer(data);
    size = Stream_GetRemainingLength(data);
    r = urbchan_reader_of(in, size);
    word0 = urbchan_rd_u32(&r);
    message_id = urbchan_rd_u32(&r);
    function_id = urbchan_rd_u32(&r);
    if (!r.ok) {
        DISPATCH_CHECK_FAILED("message size");
        return 0;
    }
    // A first word of 0x40000003 splits into mask 1, the proxy, and interface 3.
    interface_id = word0 & 0x3FFFFFFFu;
    mask = word0 >> 30;
    if (mask == MASK_REFUSED) {
        DISPATCH_CHECK_FAILED(" mask");
        return 0;
    }
    // Ids outside 0x100 to 0x107 are ignored without a log line.
    if (function_id < FUNCTION_BASE || function_id > FUNCTION_RETRACT_DEVICE)
        return 0;
    control = record == urbchan_control_record;

    if (function_id == FUNCTION_BASE && interface_id == INTERFACE_CAPABILITY) {
        uint32_t capability = urbchan_rd_u32(&r);
        if (mask != 0) {
            DISPATCH_CHECK_FAILED("mask");
            return 0;
        }
        if (!r.ok) {
            DISPATCH_CHECK_FAILED("message size");
            return 0;
        }
        send_capabilities(record, message_id, capability);
        return 0;
    }
    if (function_id == FUNCTION_BASE && interface_id == INTERFACE_SERVER_NOTIFICATION) {
        if (mask != MASK_PROXY) {
            DISPATCH_CHECK_FAILED("mask");
            return 0;
        }
        urbchan_rd_skip(&r, 12); /* MajorVersion, MinorVersion, Capabilities */
        if (!r.ok) {
            DISPATCH_CHECK_FAILED("message size");
            return 0;
        }
        // The reply goes out before the device is announced. On the control channel this is all;
        // there is no device behind it.
        send_channel_created(record);
        if (!control) {
            if (!record->device) {
                urbchan_syslog(LOG_ERR, "URBCHAN: ERROR: CHANNEL_CREATED for device that has been removed callback:%p\n",
                               (void *)record);
                urbchan_retire_channel(record, 0, 0);
            } else {
                urbchan_add_device(record);
            }
        }
        return 0;
    }
    /* Everything else addresses a device. */
    if (mask != MASK_PROXY) {
        DISPATCH_CHECK_FAILED(function_id == FUNCTION_TRANSFER_IN_REQUEST ? "mask " : "mask");
        return 0;
    }
    if (control) {
        DISPATCH_CHECK_FAILED("device request on the control channel: !control");
        return 0;
    }
    // These two are handled before the test of the interface id, so they are accepted whatever id
    // the message carries.
    switch (function_id) {
    case FUNCTION_REGISTER_REQUEST_CALLBACK:
        register_request_callback(record, in, size);
        return 0;
    case FUNCTION_IO_CONTROL:
        io_control(record, in, size);
        return 0;
    default:
        break;
    }
    // Both bounds are needed. Once the ids have started again usbDevice may be 5 while an older
    // device still holds 0x3FFFFFF0, which only highestDeviceId lets through.
    if (interface_id > usbDevice && interface_id > highestDeviceId) {
        DISPATCH_CHECK_FAILED("interfaceId<=usbDevice");
        return 0;
    }
    switch (function_id) {
    case FUNCTION_BASE: { /* CANCEL_REQUEST */
        uint32_t request_id = urbchan_rd_u32(&r);
        if (!r.ok) {
            DISPATCH_CHECK_FAILED("message size");
            return 0;
        }
        // When the cancellation reports failure, no transfer will complete the request, so the
        // cancelled completion is sent from here. Otherwise the answer is left to the transfer's
        // own end.
        if (urbchan_cancelRequest(record, request_id) == URBCHAN_STATUS_UNSUCCESSFUL)
            urbchan_send_urb_completion_no_data(record, request_id, record->completion_interface_id, 0, NULL,
                                                URBCHAN_STATUS_CANCELLED, URBCHAN_HRESULT_CANCELLED, 0, 0);
        break;
    }
    case FUNCTION_INTERNAL_IO_CONTROL:
        if (record->completion_interface_id == URBCHAN_NO_COMPLETION_INTERFACE) {
            DISPATCH_CHECK_FAILED("callback->requestCompletionInterfaceId");
            return 0;
        }
        internal_io_control(record, in, size);
        break;
    case FUNCTION_QUERY_DEVICE_TEXT:
        query_device_text(record, interface_id, message_id, in, size);
        break;
    case FUNCTION_TRANSFER_IN_REQUEST:
    case FUNCTION_TRANSFER_OUT_REQUEST:
        // Transfers must carry exactly the id announced last. After a second CHANNEL_CREATED the
        // device has a new id, and transfers under the old one are dropped.
        if (interface_id != record->request_interface_id) {
            DISPATCH_CHECK_FAILED(function_id == FUNCTION_TRANSFER_IN_REQUEST
                                      ? "interfaceId == callback->requestInterfaceId"
                                      : "interfaceId");
            return 0;
        }
        if (function_id == FUNCTION_TRANSFER_IN_REQUEST)
            transfer_in_request(record, interface_id, in, size);
        else
            transfer_out_request(record, interface_id, in, size);
        break;
    case FUNCTION_RETRACT_DEVICE:
        /* The server gave the device up: it waits for none of its requests. */
        urbchan_retire_channel(record, 1, 0);
        break;
    default:
        break;
    }
    return 0;
}

/* A message on a channel whose device has ended: a request is answered as
 * failed, the device gone (it never reached the device, so nothing else
 * answers it); a cancellation finds its request answered already, and the
 * rest asks for no answer. */
static void answer_after_end(struct urbchan_channel *record, wStream *data)
{
    const uint8_t *in = data ? Stream_Pointer(data) : NULL;
    size_t size = data ? Stream_GetRemainingLength(data) : 0;
    struct urbchan_reader r = urbchan_reader_of(in, size);
    uint32_t word0 = urbchan_rd_u32(&r), message_id = urbchan_rd_u32(&r), function_id = urbchan_rd_u32(&r);
    uint32_t interface_id = word0 & 0x3FFFFFFFu, iface = record->completion_interface_id;
    // Starts as the message id so that the log line below has a number for a text query, which has
    // no request id; the other requests replace it with their own.
    uint32_t code, input_size, output_size, request_id = message_id;
    int answered = 0;

    // Stricter than the dispatcher: I/O controls must carry the device's id here too. Without data
    // the reader has nothing to read and the function ends here.
    if (!r.ok || word0 >> 30 != MASK_PROXY || interface_id != record->request_interface_id)
        return;
    switch (function_id) {
    case FUNCTION_IO_CONTROL:
    case FUNCTION_INTERNAL_IO_CONTROL:
        // The interface is tested first: without one no completion can be addressed, and the
        // message need not be parsed.
        answered = iface != URBCHAN_NO_COMPLETION_INTERFACE &&
                   read_io_control(in, size, &code, &input_size, &output_size, &request_id);
        if (answered)
            urbchan_answer_device_gone(record, request_id, iface, 1, 0);
        break;
    case FUNCTION_QUERY_DEVICE_TEXT:
        answered = 1;
        urbchan_send_query_device_text_response_message(record, interface_id, message_id, "",
                                                        URBCHAN_HRESULT_STALLED);
        break;
    case FUNCTION_TRANSFER_IN_REQUEST:
    case FUNCTION_TRANSFER_OUT_REQUEST: {
        struct urbchan_request request;
        struct urbchan_reader tsurb;
        uint32_t buffer_size;
        // The payload is not looked at, since the header is enough for an answer. Requests with
        // no_ack are passed over, as their sender waits for nothing.
        answered = iface != URBCHAN_NO_COMPLETION_INTERFACE &&
                   read_transfer_request(in, size, &request, &tsurb, &buffer_size, NULL) && !request.no_ack;
        if (answered) {
            request_id = request.request_id;
            urbchan_answer_device_gone(record, request_id, iface, 0, 0);
        }
        break;
    }
    default:
        break;
    }
    if (answered)
        urbchan_syslog(LOG_ERR, "URBCHAN: request %u on channel %p came after its device ended - answered as failed\n",
                       (unsigned)request_id, (void *)record);
}

UINT urbchan_on_data_received(IWTSVirtualChannelCallback *callback, wStream *data)
{
    // The cast relies on the callback interface standing at the start of the channel record.
    struct urbchan_channel *record = (struct urbchan_channel *)callback;

    // The control channel has no device that could be retired, so it goes to the dispatcher
    // without the enter and leave calls.
    if (record && record == urbchan_control_record) {
        dispatch(record, data);
        return 0;
    }
    switch (record ? urbchan_enter_dispatch(record) : URBCHAN_DISPATCH_UNKNOWN) {
    case URBCHAN_DISPATCH_ENTERED:
        dispatch(record, data);
        // Must follow each successful enter: a retirement has to know when no message is being
        // handled on the record any more.
        urbchan_leave_dispatch(record);
        break;
    case URBCHAN_DISPATCH_RETIRING:
        if (urbchan_answers_late(record)) {
            answer_after_end(record, data);
            break;
        }
        /* The server gave the device up, or the channel cannot be written
         * any more: dropped, as the client drops what comes once the
         * channel is closed. */
        urbchan_syslog(LOG_ERR, "URBCHAN: message on channel %p while its device is taken out of use - dropped\n",
                       (void *)record);
        break;
    case URBCHAN_DISPATCH_UNKNOWN:
        // A record that has left the list may still owe the server failures for requests that were
        // on their way; a channel that owes none is closed.
        if (urbchan_answers_late(record))
            answer_after_end(record, data);
        else
            close_unknown_channel(record);
        break;
    }
    // Problems are logged or answered on the channel and not reported to the client, which gets 0
    // for each message.
    return 0;
}
