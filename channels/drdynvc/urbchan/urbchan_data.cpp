/* Messages on the "URBDRC" channels: the shared header, the capability
 * exchange and channel notification on arrival of a channel, and the request
 * for a new device channel. All integers are little-endian. */
#include "urbchan.h"

#include <string.h>
#include <syslog.h>

#define MASK_PROXY 1u
#define MASK_REFUSED 3u
#define FUNCTION_BASE 0x100u
#define FUNCTION_LAST 0x107u
#define INTERFACE_CAPABILITY 0u
#define INTERFACE_DEVICE_SINK 1u
#define INTERFACE_SERVER_NOTIFICATION 2u
#define INTERFACE_CLIENT_NOTIFICATION 3u

static void put_u32(uint8_t *out, uint32_t value)
{
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
    out[2] = (uint8_t)(value >> 16);
    out[3] = (uint8_t)(value >> 24);
}

/* Reads a u32 at `offset` of a message of `size` bytes; 0 when it is not there. */
static int get_u32(const uint8_t *in, size_t size, size_t offset, uint32_t *value)
{
    if (offset + 4 > size)
        return 0;
    *value = (uint32_t)in[offset] | (uint32_t)in[offset + 1] << 8 | (uint32_t)in[offset + 2] << 16 |
             (uint32_t)in[offset + 3] << 24;
    return 1;
}

void createSharedMsgHeader(uint32_t interface_id, uint32_t mask, uint32_t message_id, uint8_t *output)
{
    if (mask == MASK_REFUSED)
        URBCHAN_CHECK_FAILED("mask ");
    put_u32(output, (interface_id & 0x3FFFFFFFu) | (mask & 3u) << 30);
    put_u32(output + 4, message_id);
}

int urbchan_send_add_virtual_channel(struct urbchan_channel *control)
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
    put_u32(message + 8, FUNCTION_BASE);
    return urbchan_channel_write(control, "urbchan_add_virtual_channel", message, sizeof message);
}

static void send_capabilities(struct urbchan_channel *record, uint32_t message_id, uint32_t capability)
{
    uint8_t answer[16];

    if (capability != 1)
        URBCHAN_CHECK_FAILED("CapabilityValue");
    createSharedMsgHeader(INTERFACE_CAPABILITY, 0, message_id, answer);
    put_u32(answer + 8, 1);
    put_u32(answer + 12, 0);
    urbchan_channel_write(record, "urbchan_send_capabilities", answer, sizeof answer);
}

static void send_channel_created(struct urbchan_channel *record)
{
    uint8_t answer[24];

    createSharedMsgHeader(INTERFACE_CLIENT_NOTIFICATION, MASK_PROXY, 0, answer);
    put_u32(answer + 8, FUNCTION_BASE);
    put_u32(answer + 12, 1);
    put_u32(answer + 16, 0);
    put_u32(answer + 20, 0);
    urbchan_channel_write(record, "urbchan_send_channel_created", answer, sizeof answer);
}

static void close_unknown_channel(struct urbchan_channel *record)
{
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
        record->channel->Close(record->channel);
}

UINT urbchan_on_data_received(IWTSVirtualChannelCallback *callback, wStream *data)
{
    struct urbchan_channel *record = (struct urbchan_channel *)callback;
    const uint8_t *in;
    size_t size;
    uint32_t word0, message_id, function_id;
    uint32_t interface_id, mask;

    if (record != urbchan_control_record && !validChannel(record)) {
        close_unknown_channel(record);
        return 0;
    }
    if (!data)
        return 0;
    /* The message starts at the stream's current position. */
    in = Stream_Pointer(data);
    size = Stream_GetRemainingLength(data);
    if (!get_u32(in, size, 0, &word0) || !get_u32(in, size, 4, &message_id) ||
        !get_u32(in, size, 8, &function_id))
        return 0;
    interface_id = word0 & 0x3FFFFFFFu;
    mask = word0 >> 30;
    if (mask == MASK_REFUSED) {
        URBCHAN_CHECK_FAILED(" mask");
        return 0;
    }
    if (function_id < FUNCTION_BASE || function_id > FUNCTION_LAST)
        return 0;

    if (function_id == FUNCTION_BASE && interface_id == INTERFACE_CAPABILITY) {
        uint32_t capability;
        if (mask != 0) {
            URBCHAN_CHECK_FAILED("mask");
            return 0;
        }
        if (!get_u32(in, size, 12, &capability))
            return 0;
        send_capabilities(record, message_id, capability);
    } else if (function_id == FUNCTION_BASE && interface_id == INTERFACE_SERVER_NOTIFICATION) {
        if (mask != MASK_PROXY) {
            URBCHAN_CHECK_FAILED("mask");
            return 0;
        }
        send_channel_created(record);
    }
    return 0;
}
