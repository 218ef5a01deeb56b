/* TS_URB requests of TRANSFER_IN_REQUEST: what each URB function does on the
 * device and what it answers, and the results of SELECT_CONFIGURATION and
 * SELECT_INTERFACE. Bodies are read through a bounded reader; a body shorter
 * than its function needs is answered with a failure. */
#include "urbchan.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

// Size of the static record table in select_configuration. A request that names more interfaces is
// still read to its end, but records past the 32nd are not kept.
#define MAX_NUM_INFERFACES 32
// Bounds the per-pipe arrays in interface_info, not the number of pipes a record may carry.
#define MAX_NO_PIPES_PER_INTERFACE 8
// Opaque value handed out as the configuration handle. select_interface reads the handle it gets
// back and drops it, so nothing here depends on it matching.
#define CONFIGURATION_HANDLE 0xAACCDDBBu
// Interface handles are this base plus the interface number, so interface 2 gets 0x6677889B.
#define INTERFACE_HANDLE_BASE 0x66778899u

// The pipe types equal the low two bits of an endpoint descriptor's bmAttributes.
// put_interface_result copies those bits into byte 1 of the pipe handle, and the transfer
// functions compare that byte with these values.
#define PIPE_TYPE_ISOCHRONOUS 1
#define PIPE_TYPE_BULK 2
#define PIPE_TYPE_INTERRUPT 3

/* A parsed TS_USBD_INTERFACE_INFORMATION. */
struct interface_info {
    uint8_t number;
    uint8_t alternate_setting;
    // Count as sent by the server, which may exceed MAX_NO_PIPES_PER_INTERFACE. Code that indexes
    // the two arrays must test against both this count and the array size.
    uint32_t pipes;
    uint32_t maximum_transfer_size[MAX_NO_PIPES_PER_INTERFACE];
    uint32_t pipe_flags[MAX_NO_PIPES_PER_INTERFACE];
};

/* Reads one interface record; `info` may be NULL to step over it. */
static void urbchan_data_getusbInterfaceInformation(struct urbchan_reader *r, struct interface_info *info)
{
    uint32_t pipes;
    uint8_t number, alternate;

    // Reads are not checked one by one: the reader's ok flag is tested once after the fixed part,
    // before any value is used.
    urbchan_rd_u16(r); /* Length */
    urbchan_rd_u16(r); /* NumberOfPipesExpected */
    number = urbchan_rd_u8(r);
    alternate = urbchan_rd_u8(r);
    urbchan_rd_u16(r);
    pipes = urbchan_rd_u32(r);
    if (!r->ok)
        return;
    if (pipes >= MAX_NO_PIPES_PER_INTERFACE)
        URBCHAN_CHECK_FAILED("info->numberOfPipes<MAX_NO_PIPES_PER_INTERFACE");
    // Each pipe entry takes 12 bytes (two 16-bit and two 32-bit fields). With 30 bytes left, 30 /
    // 12 = 2, so a count of 3 is refused. Dividing the remainder keeps a huge count from wrapping,
    // as a multiplication by 12 could, and also bounds the loop below.
    if (pipes > r->left / 12) {
        // Asking for one byte more than is left makes the reader fail, which is how callers learn
        // of the cut body, since this function returns nothing.
        urbchan_rd_skip(r, r->left + 1); /* more pipes than bytes: the body is cut */
        return;
    }
    if (info) {
        memset(info, 0, sizeof *info);
        info->number = number;
        info->alternate_setting = alternate;
        info->pipes = pipes;
    }
    // Entries that do not fit the arrays, or have no info to go to, are still consumed. Otherwise
    // the next interface record would be read from the middle of this one.
    for (uint32_t k = 0; k < pipes; k++) {
        uint32_t transfer_size, flags;
        urbchan_rd_u16(r);
        urbchan_rd_u16(r);
        transfer_size = urbchan_rd_u32(r);
        flags = urbchan_rd_u32(r);
        if (info && k < MAX_NO_PIPES_PER_INTERFACE) {
            info->maximum_transfer_size[k] = transfer_size;
            info->pipe_flags[k] = flags;
        }
    }
}

/* One TS_USBD_INTERFACE_INFORMATION_RESULT at `out` (room checked by the
 * caller through `room`); returns its length, or 0 when a descriptor lookup
 * failed. */
static uint32_t put_interface_result(struct urbchan_channel *channel, const struct interface_info *info,
                                     uint32_t interface_number, uint32_t alternate_setting, uint8_t *out,
                                     uint32_t room)
{
    // Raw USB interface descriptor: byte 2 is the number, 3 the alternate setting, 4 the endpoint
    // count, and 5 to 7 class, subclass and protocol.
    uint8_t interface[9];
    uint32_t length;

    if (getInterfaceDescriptor(channel, interface, interface_number, alternate_setting) != 0)
        return 0;
    // 16 fixed bytes plus 20 per endpoint, so three endpoints give 76. Even 255 endpoints give
    // 5116, which fits the 16-bit length field. The room test comes before the first write to out.
    length = 16 + 20u * interface[4];
    if (length > room)
        return 0;
    urbchan_put_u16(out, (uint16_t)length);
    out[2] = interface[2];
    out[3] = interface[3];
    out[4] = interface[5];
    out[5] = interface[6];
    out[6] = interface[7];
    out[7] = 0;
    urbchan_put_u32(out + 8, INTERFACE_HANDLE_BASE + interface_number);
    urbchan_put_u32(out + 12, interface[4]);
    for (uint32_t k = 0; k < interface[4]; k++) {
        // Raw USB endpoint descriptor: byte 2 is the address, 3 the attributes, 4 and 5 the
        // little-endian wMaxPacketSize, and 6 the interval.
        uint8_t endpoint[7];
        uint8_t *pipe = out + 16 + 20 * k;
        uint16_t w;
        uint32_t packet;
        // A failure here leaves earlier entries already written to out. The 0 returned tells the
        // caller to discard the whole buffer.
        if (getEndpointDescriptor(channel, endpoint, interface_number, alternate_setting, k) != 0)
            return 0;
        // Bits 0 to 10 hold the packet size, and bits 11 and 12 the additional transactions per
        // microframe, which are counted in only when speed is 3. For 0x1400 the size is 1024 and
        // the extra count 2, so 1024 * 3 = 3072 is reported.
        w = (uint16_t)(endpoint[4] | endpoint[5] << 8);
        packet = w & 0x7FFu;
        if (channel->speed == 3)
            packet *= 1u + ((w >> 11) & 3u);
        urbchan_put_u16(pipe, (uint16_t)packet);
        pipe[2] = endpoint[2];
        pipe[3] = endpoint[6];
        urbchan_put_u32(pipe + 4, endpoint[3] & 3u);
        // This is the pipe handle the server sends back in later requests: endpoint address in the
        // low byte, transfer type in the next. Bulk endpoint 0x81 becomes 0x0281. The handlers
        // below take it apart with a cast to uint8_t and a shift by 8, so the layout must change
        // in all of them together.
        urbchan_put_u32(pipe + 8, endpoint[2] | (uint32_t)(endpoint[3] & 3u) << 8);
        // The transfer size and flags are echoed from the request, not taken from the device. An
        // endpoint the request did not describe, or one past the stored arrays, gets 0 for both.
        urbchan_put_u32(pipe + 12, info && k < info->pipes && k < MAX_NO_PIPES_PER_INTERFACE
                                       ? info->maximum_transfer_size[k]
                                       : 0);
        urbchan_put_u32(pipe + 16, info && k < info->pipes && k < MAX_NO_PIPES_PER_INTERFACE ? info->pipe_flags[k]
                                                                                            : 0);
    }
    return length;
}

/* The result of SELECT_CONFIGURATION; 0 or the failing lookup's status. */
static uint32_t createSelectConfigurationResult(struct urbchan_channel *channel, const struct interface_info *infos,
                                                uint32_t stored, uint32_t count, uint32_t *size, uint8_t **buffer)
{
    /* Endpoints per interface are at most 30 (a u8 count of valid addresses). */
    uint32_t room = 8 + count * (16 + 20 * 32);
    // Owned here until the last interface has been written, and freed on a failed lookup. Only on
    // success do buffer and size change, and then the caller owns the memory.
    uint8_t *out;
    uint32_t at = 8;

    if (*size != 0)
        URBCHAN_CHECK_FAILED("(*OutputBufferSize)==0");
    if (*buffer != NULL)
        URBCHAN_CHECK_FAILED("(*outData)==0");
    out = (uint8_t *)malloc(room);
    if (!out)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    // The result opens with 8 bytes, the handle and the interface count, which is why at starts at
    // 8. With count 0 these 8 bytes are the whole result.
    urbchan_put_u32(out, CONFIGURATION_HANDLE);
    urbchan_put_u32(out + 4, count);
    for (uint32_t i = 0; i < count; i++) {
        // Interfaces at or past stored have no parsed record and pass NULL, which makes their
        // transfer sizes and flags 0. A length of 0 can only mean failure, as a valid entry takes
        // at least 16 bytes.
        uint32_t length = put_interface_result(channel, i < stored ? &infos[i] : NULL, i, 0, out + at, room - at);
        if (length == 0) {
            free(out);
            return URBCHAN_STATUS_UNSUCCESSFUL;
        }
        at += length;
    }
    *size = at;
    *buffer = out;
    return URBCHAN_STATUS_SUCCESS;
}

// Same ownership rule as createSelectConfigurationResult, but the result is one bare interface
// entry with no handle and count in front. The number and alternate setting come from the
// request's own record.
static uint32_t createSelectInterfaceResult(struct urbchan_channel *channel, const struct interface_info *info,
                                            uint32_t *size, uint8_t **buffer)
{
    uint32_t room = 16 + 20 * 32, length;
    uint8_t *out;

    if (*size != 0)
        URBCHAN_CHECK_FAILED("(*OutputBufferSize)==0");
    if (*buffer != NULL)
        URBCHAN_CHECK_FAILED("(*outData)==0");
    out = (uint8_t *)malloc(room);
    if (!out)
        return URBCHAN_STATUS_UNSUCCESSFUL;
    length = put_interface_result(channel, info, info->number, info->alternate_setting, out, room);
    if (length == 0) {
        free(out);
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    *size = length;
    *buffer = out;
    return URBCHAN_STATUS_SUCCESS;
}

// Reads the interface records, then the 9-byte configuration descriptor behind them, selects the
// configuration on the device and builds the result. It calls no answer function itself: the
// outcome goes back through the return value, size and result.
static uint32_t select_configuration(struct urbchan_request *request, struct urbchan_reader *b, uint32_t *size,
                                     uint8_t **result)
{
    static struct interface_info infos[MAX_NUM_INFERFACES]; /* channel thread only */
    uint8_t present, descriptor[9];
    // The table is static and keeps entries from earlier requests. stored counts the leading
    // entries filled by this one, and only those may be used for the result.
    uint32_t count, stored = 0;

    if (request->data_size != 0)
        URBCHAN_CHECK_FAILED("OutputBufferSize");
    present = urbchan_rd_u8(b);
    urbchan_rd_skip(b, 3);
    count = urbchan_rd_u32(b);
    if (count > MAX_NUM_INFERFACES)
        URBCHAN_CHECK_FAILED("NumInterfaces<=MAX_NUM_INFERFACES");
    // The loop stops at the first cut record, so a huge count cannot run on past the end of the
    // body. Records beyond the table are passed NULL and stepped over, which leaves the reader at
    // the descriptor.
    for (uint32_t i = 0; i < count && b->ok; i++) {
        urbchan_data_getusbInterfaceInformation(b, i < MAX_NUM_INFERFACES ? &infos[i] : NULL);
        if (b->ok && i < MAX_NUM_INFERFACES)
            stored = i + 1;
    }
    if (!b->ok) {
        URBCHAN_CHECK_FAILED("TS_URB_SELECT_CONFIGURATION size");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (present == 0)
        return URBCHAN_STATUS_DEVICE_GONE;
    for (int i = 0; i < 9; i++)
        descriptor[i] = urbchan_rd_u8(b);
    if (!b->ok) {
        URBCHAN_CHECK_FAILED("TS_URB_SELECT_CONFIGURATION size");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    // These checks on the descriptor only report a mismatch, and the selection below goes ahead
    // with the bytes as sent. Byte 4 is bNumInterfaces, and bytes 2 and 3 form wTotalLength, which
    // must be larger than the 9-byte descriptor itself.
    if (descriptor[0] != 9)
        URBCHAN_CHECK_FAILED("configDesc.bLength");
    if (descriptor[1] != 2)
        URBCHAN_CHECK_FAILED("configDesc.bDescriptorType");
    if (descriptor[4] != count)
        URBCHAN_CHECK_FAILED("configDesc.bNumInterfaces");
    if ((uint32_t)(descriptor[2] | descriptor[3] << 8) <= descriptor[0])
        URBCHAN_CHECK_FAILED("configDesc.wTotalLength");
    // Byte 5 is bConfigurationValue and byte 6 iConfiguration.
    if (urbchan_data_select_configuration(request->channel, descriptor[5], descriptor[6]) != 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: FATAL: URB_FUNCTION_SELECT_CONFIGURATION: error selecting config\n");
        // A failed selection still hands back the 8-byte result with an interface count of 0. If
        // even that cannot be allocated, size and result stay as they were.
        createSelectConfigurationResult(request->channel, infos, 0, 0, size, result);
        return URBCHAN_STATUS_DEVICE_GONE;
    }
    // The count limit is tested first, so the room computed for the result stays at or below 8 +
    // 255 * 656 = 167288 bytes. When building the result fails, the device already has the new
    // configuration and it is not rolled back.
    if (count > 255 || createSelectConfigurationResult(request->channel, infos, stored, count, size, result) != 0) {
        urbchan_syslog(LOG_ERR,
                       "URBCHAN: FATAL: URB_FUNCTION_SELECT_CONFIGURATION: error creating selecting config response\n");
        return URBCHAN_STATUS_DEVICE_GONE;
    }
    return URBCHAN_STATUS_SUCCESS;
}

// Like select_configuration, this reports through the return value, size and result and sends no
// answer. The setting is changed on the device before the result is built, so a failed build
// leaves the new setting in place.
static uint32_t select_interface(struct urbchan_request *request, struct urbchan_reader *b, uint32_t *size,
                                 uint8_t **result)
{
    struct interface_info info;

    memset(&info, 0, sizeof info);
    urbchan_rd_u32(b); /* ConfigurationHandle */
    urbchan_data_getusbInterfaceInformation(b, &info);
    if (!b->ok) {
        URBCHAN_CHECK_FAILED("TS_URB_SELECT_INTERFACE size");
        return URBCHAN_STATUS_UNSUCCESSFUL;
    }
    if (urbchan_data_select_interface(request->channel, info.number, info.alternate_setting) != 0) {
        urbchan_syslog(LOG_ERR, "URBCHAN: FATAL: URB_FUNCTION_SELECT_INTERFACE: error selecting interface\n");
        return URBCHAN_STATUS_DEVICE_GONE;
    }
    if (createSelectInterfaceResult(request->channel, &info, size, result) != 0) {
        urbchan_syslog(LOG_ERR,
                       "URBCHAN: FATAL: URB_FUNCTION_SELECT_INTERFACE: error creating selecting interface response\n");
        return URBCHAN_STATUS_DEVICE_GONE;
    }
    return URBCHAN_STATUS_SUCCESS;
}

/* A body shorter than its function needs. */
static uint32_t cut_body(struct urbchan_request *request)
{
    // The status is both sent to the server and returned, so a handler can leave with one return
    // statement. It suits only handlers that have not answered yet.
    URBCHAN_CHECK_FAILED("TS_URB size<=CbTsUrb");
    urbchan_answer_status(request, URBCHAN_STATUS_UNSUCCESSFUL);
    return URBCHAN_STATUS_UNSUCCESSFUL;
}

// Reports an unexpected size but does not stop the request; the reader's ok flag decides whether
// the body suffices. The expected value counts 8 bytes ahead of the body, so a bulk request with
// two 32-bit fields gives 16.
static void check_size(const struct urbchan_request *request, uint32_t expected)
{
    if (request->size != expected)
        URBCHAN_CHECK_FAILED("hdr->size");
}

static uint16_t control_length(const struct urbchan_request *request)
{
    // The length field of a USB setup packet has 16 bits. A larger buffer is capped, not
    // truncated: 0x12345 becomes 0xFFFF, where a plain cast would ask for 0x2345.
    return (uint16_t)(request->data_size > 0xFFFF ? 0xFFFF : request->data_size);
}

/* Control request with the setup the server gave (CONTROL_TRANSFER and
 * CONTROL_TRANSFER_EX). Standard SET_CONFIGURATION and SET_INTERFACE change
 * the device through libusb, which keeps its claims in order; every other
 * request, class and vendor requests with the same numbers included, goes to
 * the device. */
static uint32_t control_transfer(struct urbchan_request *request, struct urbchan_reader *b, int extended)
{
    struct urbchan_control_setup s;

    if (!urbchan_rd_control_setup(b, extended, &s))
        return cut_body(request);
    if (s.length != 0 && !(s.transfer_flags & 1))
        URBCHAN_CHECK_FAILED(extended ? "controlXferEx.transferFlags" : "controlXfer.TransferFlags");
    // Types 0x00 and 0x01 are standard host-to-device requests to a device or an interface.
    // Testing the type as well as the number keeps a class request such as 0x21 with request 9 out
    // of this branch.
    if (!extended && (s.type == 0x00 || s.type == 0x01) && s.request == 9) {
        if (urbchan_data_select_configuration(request->channel, (uint8_t)s.value, 0) != 0)
            urbchan_syslog(LOG_ERR, "URBCHAN: FATAL: URB_FUNCTION_SELECT_CONFIGURATION: error selecting config\n");
        urbchan_answer_no_data(request, 0, 0, 0);
        return URBCHAN_STATUS_SUCCESS;
    }
    // For SET_INTERFACE the setup packet carries the interface number in index and the alternate
    // setting in value, hence the swapped order of the arguments.
    if (!extended && (s.type == 0x00 || s.type == 0x01) && s.request == 11) {
        if (urbchan_data_select_interface(request->channel, (uint8_t)s.index, (uint8_t)s.value) != 0)
            urbchan_syslog(LOG_ERR, "URBCHAN: FATAL: URB_FUNCTION_SELECT_INTERFACE: error selecting interface\n");
        urbchan_answer_no_data(request, 0, 0, 0);
        return URBCHAN_STATUS_SUCCESS;
    }
    return urbchan_data_do_control_TRANSFER_REQUEST(request, s.type, s.request, s.value, s.index, s.length,
                                                    s.transfer_flags);
}

static uint32_t isoch_in(struct urbchan_request *request, struct urbchan_reader *b)
{
    uint32_t pipe_handle = urbchan_rd_u32(b);
    uint32_t packets;

    urbchan_rd_u32(b); /* TransferFlags */
    urbchan_rd_u32(b); /* StartFrame */
    packets = urbchan_rd_u32(b);
    if (!b->ok)
        return cut_body(request);
    // Byte 1 of the handle must carry the isochronous type, so a bulk handle such as 0x0281 is
    // refused before any transfer is set up.
    if (((pipe_handle >> 8) & 0xFF) != PIPE_TYPE_ISOCHRONOUS) {
        urbchan_answer_no_data(request, URBCHAN_STATUS_INVALID_PARAMETER, 0, 0);
        return URBCHAN_STATUS_INVALID_PARAMETER;
    }
    // Zero packets would divide by zero below, and more packets than bytes would make the packet
    // size 0.
    if (packets == 0 || packets > URBCHAN_MAX_ISOCH_PACKETS || packets > request->data_size) {
        /* No packet to divide the buffer into: answered without data. */
        URBCHAN_CHECK_FAILED("isochXfer.numberOfPackets");
        urbchan_answer_no_data(request, URBCHAN_STATUS_INVALID_PARAMETER, 0, 0);
        return URBCHAN_STATUS_INVALID_PARAMETER;
    }
    // The buffer is split evenly: 3072 bytes in 8 packets give 384 each. The division rounds down,
    // so the packets together never exceed the buffer. The low byte of the handle is the endpoint
    // address.
    return urbchan_data_isoch_transfer(request, request->data_size / packets, packets, request->data_size,
                                       (uint8_t)pipe_handle, pipe_handle);
}

// The type passed in holds only the class or vendor bits and the recipient. The direction is added
// here, depending on whether the server expects data.
static uint32_t vendor_class(struct urbchan_request *request, struct urbchan_reader *b, uint8_t type)
{
    struct urbchan_vendor_class_req req;

    if (!urbchan_data_getVendorClassReq(b, &req))
        return cut_body(request);
    // A request that expects data must have bit 0 of its transfer flags set, or it is refused
    // without reaching the device. If it is set, 0x80 marks the setup as device to host, so vendor
    // type 0x40 becomes 0xC0.
    if (request->data_size != 0) {
        if (!(req.transfer_flags & 1)) {
            urbchan_answer_status(request, URBCHAN_STATUS_INVALID_PARAMETER);
            return URBCHAN_STATUS_INVALID_PARAMETER;
        }
        type |= 0x80;
    }
    return urbchan_data_do_control_TRANSFER_REQUEST(request, type, req.request, req.value, req.index,
                                                    control_length(request), 2);
}

// Maps a function code to its statistics counter. This switch is separate from the one in
// urbchan_data_handleTransferIn, so a function added there also needs a case here or it is counted
// as having no handler.
static int in_counter(uint16_t function)
{
    switch (function) {
    case 0x00: return IN_URB_FUNCTION_SELECT_CONFIGURATION;
    case 0x01: return IN_URB_FUNCTION_SELECT_INTERFACE;
    case 0x02: return IN_URB_FUNCTION_ABORT_PIPE;
    case 0x07: return IN_URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    case 0x08: return IN_URB_FUNCTION_CONTROL_TRANSFER;
    case 0x09: return IN_URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    case 0x0A: return IN_URB_FUNCTION_ISOCH_TRANSFER;
    case 0x0B: return IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    case 0x0D: return IN_URB_FUNCTION_SET_FEATURE_TO_DEVICE;
    case 0x0E: return IN_URB_FUNCTION_SET_FEATURE_TO_INTERFACE;
    case 0x0F: return IN_URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
    case 0x10: return IN_URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE;
    case 0x11: return IN_URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE;
    case 0x12: return IN_URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    case 0x13: return IN_URB_FUNCTION_GET_STATUS_FROM_DEVICE;
    case 0x14: return IN_URB_FUNCTION_GET_STATUS_FROM_INTERFACE;
    case 0x15: return IN_URB_FUNCTION_GET_STATUS_FROM_ENDPOINT;
    case 0x17: return IN_URB_FUNCTION_VENDOR_DEVICE;
    case 0x18: return IN_URB_FUNCTION_VENDOR_INTERFACE;
    case 0x19: return IN_URB_FUNCTION_VENDOR_ENDPOINT;
    case 0x1A: return IN_URB_FUNCTION_CLASS_DEVICE;
    case 0x1B: return IN_URB_FUNCTION_CLASS_INTERFACE;
    case 0x1C: return IN_URB_FUNCTION_CLASS_ENDPOINT;
    case 0x1E: return IN_URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    case 0x1F: return IN_URB_FUNCTION_CLASS_OTHER;
    case 0x20: return IN_URB_FUNCTION_VENDOR_OTHER;
    case 0x21: return IN_URB_FUNCTION_GET_STATUS_FROM_OTHER;
    case 0x22: return IN_URB_FUNCTION_CLEAR_FEATURE_TO_OTHER;
    case 0x23: return IN_URB_FUNCTION_SET_FEATURE_TO_OTHER;
    case 0x24: return IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
    case 0x26: return IN_URB_FUNCTION_GET_CONFIGURATION;
    case 0x27: return IN_URB_FUNCTION_GET_INTERFACE;
    case 0x28: return IN_URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE;
    case 0x2A: return IN_URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR;
    case 0x30: return IN_URB_FUNCTION_SYNC_RESET_PIPE;
    case 0x31: return IN_URB_FUNCTION_SYNC_CLEAR_STALL;
    case 0x32: return IN_URB_FUNCTION_CONTROL_TRANSFER_EX;
    default: return IN_URB_FUNCTION_NO_HANDLER;
    }
}

// Counts the request, then dispatches on the function code. Configuration, interface and frame
// number requests hand back a malloc'd result that the caller then owns; the others answer through
// the request and leave result untouched. The reader is passed by value, so the caller's own
// position does not move.
uint32_t urbchan_data_handleTransferIn(struct urbchan_request *request, struct urbchan_reader body,
                                       uint32_t *result_length, uint8_t **result)
{
    struct urbchan_reader *b = &body;
    uint16_t f = request->function;
    int counter = in_counter(f);

    urbchan_count_urb(counter);
    switch (f) {
    case 0x00:
        return select_configuration(request, b, result_length, result);
    case 0x01:
        return select_interface(request, b, result_length, result);
    case 0x07: {
        // The frame starts at 0 so that the four result bytes are defined even if the lookup fails
        // without setting it. The lookup's status is returned either way.
        uint32_t frame = 0, status;
        check_size(request, 8);
        status = urbchan_get_current_frame_number(request->channel, &frame);
        *result = (uint8_t *)malloc(4);
        if (*result) {
            urbchan_put_u32(*result, frame);
            *result_length = 4;
        }
        return status;
    }
    case 0x02:
    case 0x1E:
    case 0x30:
    case 0x31: {
        // The handle must be read and checked before the early answer below, because a cut body is
        // answered by cut_body and a request must not be answered twice.
        uint32_t pipe_handle = urbchan_rd_u32(b), status = URBCHAN_STATUS_SUCCESS;
        check_size(request, 12);
        if (!b->ok)
            return cut_body(request);
        /* The answer does not depend on the outcome: it goes first, so the
         * server hears of the pipe before the cancelled transfers' answers
         * that the event thread sends. */
        urbchan_answer_no_data(request, 0, 0, 0);
        // Function 0x02 leaves isochronous pipes alone and returns success for them, while 0x30
        // cancels on a pipe of any type.
        if (f == 0x02) {
            if (((pipe_handle >> 8) & 0xFF) != PIPE_TYPE_ISOCHRONOUS)
                status = urbchan_cancelAllRequests(request->channel, pipe_handle, 1);
        } else if (f == 0x1E) {
            urbchan_cancel_requests_and_clear_stall(request->channel, pipe_handle, (uint8_t)pipe_handle);
        } else if (f == 0x30) {
            urbchan_cancelAllRequests(request->channel, pipe_handle, 1);
        } else {
            status = urbchan_sync_clear_stall(request->channel, (uint8_t)pipe_handle);
        }
        // The server already has its answer, so this status reaches only the caller.
        return status;
    }
    case 0x08:
        check_size(request, 24);
        return control_transfer(request, b, 0);
    case 0x32:
        check_size(request, 28);
        return control_transfer(request, b, 1);
    case 0x09: {
        uint32_t pipe_handle = urbchan_rd_u32(b);
        uint32_t transfer_flags = urbchan_rd_u32(b);
        // For handle 0x0281 the type is 2, bulk, and the cast below yields endpoint 0x81. Any type
        // other than bulk or interrupt is refused.
        uint32_t type = (pipe_handle >> 8) & 0xFF;
        check_size(request, 16);
        if (!b->ok)
            return cut_body(request);
        if (type == PIPE_TYPE_BULK)
            return urbchan_data_bulk_transfer(request, request->data_size, (uint8_t)pipe_handle, pipe_handle,
                                              transfer_flags);
        if (type == PIPE_TYPE_INTERRUPT)
            return urbchan_data_interrupt_transfer(request, request->data_size, (uint8_t)pipe_handle, pipe_handle,
                                                   transfer_flags);
        urbchan_answer_status(request, URBCHAN_STATUS_INVALID_PARAMETER);
        return URBCHAN_STATUS_INVALID_PARAMETER;
    }
    case 0x0A:
        return isoch_in(request, b);
    case 0x0B:
    case 0x24:
    case 0x28: {
        // The initialisers run from left to right, so the descriptor index is taken from the first
        // byte and its type from the second. Swapping the declarations would swap the fields.
        uint8_t index = urbchan_rd_u8(b), kind = urbchan_rd_u8(b);
        uint16_t language = urbchan_rd_u16(b);
        // The recipient follows the function: device for 0x0B, endpoint for 0x24, interface for
        // 0x28, each with the device-to-host bit.
        uint8_t type = f == 0x0B ? 0x80 : f == 0x24 ? 0x82 : 0x81;
        check_size(request, 12);
        if (!b->ok)
            return cut_body(request);
        // Request 6 is GET_DESCRIPTOR, whose value holds the descriptor type in the high byte and
        // the index in the low one: string descriptor (3) number 2 gives 0x0302.
        return urbchan_data_do_control_TRANSFER_REQUEST(request, type, 6, (uint16_t)(kind << 8 | index), language,
                                                        control_length(request), 2);
    }
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x23:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x22: {
        static const uint8_t set_types[4] = {0x00, 0x01, 0x02, 0x03};
        static const uint8_t clear_types[4] = {0x00, 0x21, 0x02, 0x03};
        int set = f == 0x0D || f == 0x0E || f == 0x0F || f == 0x23;
        // Index into the type tables: 0 device, 1 interface, 2 endpoint, 3 other. The first three
        // codes of each group are consecutive, so 0x0F - 0x0D = 2; the codes for other, 0x22 and
        // 0x23, lie apart and are picked out first.
        int recipient = f == 0x23 || f == 0x22 ? 3 : set ? f - 0x0D : f - 0x10;
        uint16_t feature = urbchan_rd_u16(b), index = urbchan_rd_u16(b);
        check_size(request, 12);
        if (!b->ok)
            return cut_body(request);
        if (request->data_size != 0)
            URBCHAN_CHECK_FAILED("OutputBufferSize");
        // Standard request 3 is SET_FEATURE and 1 is CLEAR_FEATURE.
        return urbchan_data_do_control_TRANSFER_REQUEST(request, set ? set_types[recipient] : clear_types[recipient],
                                                        set ? 3 : 1, feature, index, control_length(request), 2);
    }
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x21: {
        // 0x13 to 0x15 run in recipient order, so 0x15 gives 0x82, an endpoint. Code 0x21 is
        // outside that run and is set by hand.
        uint8_t type = f == 0x21 ? 0x83 : (uint8_t)(0x80 + (f - 0x13));
        uint16_t index = urbchan_rd_u16(b);
        urbchan_rd_u16(b);
        check_size(request, 12);
        if (!b->ok)
            return cut_body(request);
        // Standard request 0 is GET_STATUS. Only the low byte of the index is passed on, which
        // holds the interface number or endpoint address.
        return urbchan_data_do_control_TRANSFER_REQUEST(request, type, 0, 0, index & 0xFF, control_length(request),
                                                        2);
    }
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x20:
        check_size(request, 20);
        // Vendor types start at 0x40 and follow the code, so 0x19 gives 0x42, an endpoint; 0x20
        // stands apart and means other. vendor_class adds the direction bit.
        return vendor_class(request, b, f == 0x20 ? 0x43 : (uint8_t)(0x40 + (f - 0x17)));
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1F:
        check_size(request, 20);
        // Same scheme for class requests from 0x20: code 0x1B gives 0x21, an interface.
        return vendor_class(request, b, f == 0x1F ? 0x23 : (uint8_t)(0x20 + (f - 0x1A)));
    case 0x26:
        check_size(request, 8);
        // Standard request 8 is GET_CONFIGURATION; it takes no value or index, so nothing is read
        // from the body.
        return urbchan_data_do_control_TRANSFER_REQUEST(request, 0x80, 8, 0, 0, control_length(request), 2);
    case 0x27: {
        uint16_t interface = urbchan_rd_u16(b);
        check_size(request, 12);
        if (!b->ok)
            return cut_body(request);
        // Standard request 10 is GET_INTERFACE, with the interface number in the index.
        return urbchan_data_do_control_TRANSFER_REQUEST(request, 0x81, 10, 0, interface & 0xFF,
                                                        control_length(request), 2);
    }
    case 0x2A:
        // The device is not asked. The server gets a stall with a not-supported result, while the
        // caller sees success because the request has been dealt with.
        urbchan_answer_no_data(request, URBCHAN_STATUS_STALL_CONTROL, URBCHAN_HRESULT_NOT_SUPPORTED, 0);
        return URBCHAN_STATUS_SUCCESS;
    default:
        urbchan_answer_status(request, URBCHAN_STATUS_NOT_IMPLEMENTED);
        return URBCHAN_STATUS_NOT_IMPLEMENTED;
    }
}

// Walks the chain of descriptors by their length bytes and returns 0 if all are acceptable,
// otherwise -1. Lengths that break the walk end it at once; a descriptor with wrong content only
// marks the result, so later ones are still checked and reported.
int parseConfigurationDescriptor(const uint8_t *descriptor, int32_t total_length)
{
    int32_t at = 0;
    int result = 0;

    // Length and type must both lie inside the buffer before they are read. A single trailing byte
    // is ignored, and a total of 0 or less returns 0.
    while (at + 2 <= total_length) {
        uint8_t length = descriptor[at], type = descriptor[at + 1];
        if (length < 2) {
            /* A descriptor that does not move the walk on ends it. */
            URBCHAN_CHECK_FAILED("bLength>=2");
            return -1;
        }
        // After this test the whole descriptor lies within total_length, so the cases below may
        // read up to its length and the advance cannot pass the end.
        if (length > total_length - at) {
            URBCHAN_CHECK_FAILED("wTotalLength>=0");
            return -1;
        }
        switch (type) {
        case 2:
        case 7:
        case 8:
        case 11:
        case 0x24:
        case 0x25:
            break;
        case 4:
            if (length != 9) {
                URBCHAN_CHECK_FAILED("interfaceDesc->bLength");
                result = -1;
            }
            break;
        case 5:
            // The length is tested first, and the short circuit keeps the read of byte 3 inside
            // the descriptor. An endpoint has 7 bytes, or 9 in the audio form. Bits 4 and 5 of
            // bmAttributes are the usage type, where 3 is reserved.
            if ((length != 7 && length != 9) || ((descriptor[at + 3] >> 4) & 3) == 3) {
                URBCHAN_CHECK_FAILED("endpointDesc");
                result = -1;
            }
            break;
        default:
            URBCHAN_CHECK_FAILED("DESCRIPTOR_TYPE ");
            result = -1;
            break;
        }
        at += length;
    }
    return result;
}
