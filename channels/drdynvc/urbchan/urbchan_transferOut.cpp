/* TS_URB requests of TRANSFER_OUT_REQUEST: the payload copy is the data of
 * the transfer. Every request is answered once, unless it asked for no
 * answer (isochronous writes only). */
#include "urbchan.h"

#include <stdlib.h>
#include <syslog.h>

// These values are compared with bits 8 to 15 of a pipe handle; the low byte of the same handle is
// passed on as the endpoint address.
#define PIPE_TYPE_ISOCHRONOUS 1
#define PIPE_TYPE_BULK 2
#define PIPE_TYPE_INTERRUPT 3

// Codes without a case count as NO_HANDLER, so refused requests are counted too. A function added
// to the switch in urbchan_data_handleTransferOut needs its case here as well.
static int out_counter(uint16_t function)
{
    switch (function) {
    case 0x08: return OUT_URB_FUNCTION_CONTROL_TRANSFER;
    case 0x32: return OUT_URB_FUNCTION_CONTROL_TRANSFER_EX;
    case 0x0A: return OUT_URB_FUNCTION_ISOCH_TRANSFER;
    case 0x09: return OUT_URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    case 0x17: return OUT_URB_FUNCTION_VENDOR_DEVICE;
    case 0x18: return OUT_URB_FUNCTION_VENDOR_INTERFACE;
    case 0x19: return OUT_URB_FUNCTION_VENDOR_ENDPOINT;
    case 0x20: return OUT_URB_FUNCTION_VENDOR_OTHER;
    case 0x1A: return OUT_URB_FUNCTION_CLASS_DEVICE;
    case 0x1B: return OUT_URB_FUNCTION_CLASS_INTERFACE;
    case 0x1C: return OUT_URB_FUNCTION_CLASS_ENDPOINT;
    case 0x1F: return OUT_URB_FUNCTION_CLASS_OTHER;
    default: return OUT_URB_FUNCTION_NO_HANDLER;
    }
}

// Ends a request whose body ran out before its fields were read. It sends the one answer itself
// and returns the same status, so a caller must return at once and start no transfer.
static uint32_t cut_body(struct urbchan_request *request)
{
    URBCHAN_CHECK_FAILED("TS_URB size<=CbTsUrb");
    urbchan_answer_status(request, URBCHAN_STATUS_UNSUCCESSFUL);
    return URBCHAN_STATUS_UNSUCCESSFUL;
}

// Both control forms share this path; `extended` only selects the layout that is read and the
// field name that is reported.
static uint32_t control_out(struct urbchan_request *request, struct urbchan_reader *b, int extended)
{
    struct urbchan_control_setup s;

    if (!urbchan_rd_control_setup(b, extended, &s))
        return cut_body(request);
    // Bit 0 of the flags marks an IN transfer. With a length of 0 there is no data stage, so the
    // direction is not looked at. A mismatch is reported and the request still goes on.
    if (s.length != 0 && (s.transfer_flags & 1))
        URBCHAN_CHECK_FAILED(extended ? "controlXferEx.transferFlags" : "controlXfer.TransferFlags");
    return urbchan_data_do_control_TRANSFER_REQUEST(request, s.type, s.request, s.value, s.index, s.length,
                                                    s.transfer_flags);
}

uint32_t urbchan_data_handleTransferOut(struct urbchan_request *request, struct urbchan_reader body)
{
    struct urbchan_reader *b = &body;
    uint16_t f = request->function;

    urbchan_count_urb(out_counter(f));
    switch (f) {
    case 0x08:
        return control_out(request, b, 0);
    case 0x32:
        return control_out(request, b, 1);
    case 0x09: {
        uint32_t pipe_handle = urbchan_rd_u32(b);
        uint32_t transfer_flags = urbchan_rd_u32(b);
        // For example, handle 0x0302 gives type 3, interrupt, and endpoint address 0x02.
        uint32_t type = (pipe_handle >> 8) & 0xFF;
        // A wrong header size is only reported; whether the reads fitted the body decides if the
        // request is refused.
        if (request->size != 16)
            URBCHAN_CHECK_FAILED("hdr->size");
        if (!b->ok)
            return cut_body(request);
        if (transfer_flags & 1)
            URBCHAN_CHECK_FAILED("bulkXfer.TransferFlags");
        // Bit 7 of a USB endpoint address means IN.
        if (pipe_handle & 0x80)
            URBCHAN_CHECK_FAILED("endpointAddr");
        if (type == PIPE_TYPE_BULK)
            return urbchan_data_bulk_transfer(request, request->data_size, (uint8_t)pipe_handle, pipe_handle,
                                              transfer_flags);
        if (type == PIPE_TYPE_INTERRUPT)
            return urbchan_data_interrupt_transfer(request, request->data_size, (uint8_t)pipe_handle, pipe_handle,
                                                   transfer_flags);
        // Isochronous handles end here too: 0x0102 has type 1, which this function code does not
        // carry.
        urbchan_answer_status(request, URBCHAN_STATUS_INVALID_PARAMETER);
        return URBCHAN_STATUS_INVALID_PARAMETER;
    }
    case 0x0A: {
        uint32_t pipe_handle = urbchan_rd_u32(b);
        uint32_t transfer_flags = urbchan_rd_u32(b);
        uint32_t packets;
        // Read only to move past the field; otherwise the packet count would be taken from it.
        urbchan_rd_u32(b); /* StartFrame */
        packets = urbchan_rd_u32(b);
        if (!b->ok)
            return cut_body(request);
        if (((pipe_handle >> 8) & 0xFF) != PIPE_TYPE_ISOCHRONOUS) {
            urbchan_answer_no_data(request, URBCHAN_STATUS_INVALID_PARAMETER, 0, 0);
            return URBCHAN_STATUS_INVALID_PARAMETER;
        }
        // The count must be known to be nonzero before the division below. With 3000 bytes in 8
        // packets, each packet gets 375.
        if (packets == 0 || packets > URBCHAN_MAX_ISOCH_PACKETS || (transfer_flags & 1)) {
            URBCHAN_CHECK_FAILED(packets == 0 || packets > URBCHAN_MAX_ISOCH_PACKETS ? "isochTransfer.numberOfPackets"
                                                                                     : "isochTransfer.TransferFlags");
            urbchan_answer_no_data(request, URBCHAN_STATUS_INVALID_PARAMETER, 0, 0);
            return URBCHAN_STATUS_INVALID_PARAMETER;
        }
        /* A write that asks for an answer gets one, from its completion. */
        return urbchan_data_isoch_transfer(request, request->data_size / packets, packets, request->data_size,
                                           (uint8_t)pipe_handle, pipe_handle);
    }
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x20:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1F: {
        struct urbchan_vendor_class_req req;
        uint8_t type;
        int whole = urbchan_data_getVendorClassReq(b, &req);
        if (request->size != 20)
            URBCHAN_CHECK_FAILED("hdr->size");
        if (!whole)
            return cut_body(request);
        if (req.transfer_flags & 1)
            URBCHAN_CHECK_FAILED("req->transferFlags");
        // Builds the setup packet's request type: 0x20 for class or 0x40 for vendor, plus the
        // recipient (0 device, 1 interface, 2 endpoint, 3 other). So 0x1B gives 0x21 and 0x19
        // gives 0x42. The codes for "other" do not follow their neighbours and need their own
        // branches.
        if (f >= 0x1A && f <= 0x1C)
            type = (uint8_t)(0x20 + (f - 0x1A));
        else if (f == 0x1F)
            type = 0x23;
        else if (f == 0x20)
            type = 0x43;
        else
            type = (uint8_t)(0x40 + (f - 0x17));
        // The length comes from the payload, as the body has none. It is capped to the 16 bits of
        // a setup packet: 70000 becomes 65535, where a bare cast would give 4464.
        return urbchan_data_do_control_TRANSFER_REQUEST(
            request, type, req.request, req.value, req.index, (uint16_t)(request->data_size > 0xFFFF ? 0xFFFF : request->data_size),
            2);
    }
    // An unknown function is still answered, so the sender is not left waiting.
    default:
        urbchan_answer_status(request, URBCHAN_STATUS_NOT_IMPLEMENTED);
        return URBCHAN_STATUS_NOT_IMPLEMENTED;
    }
}
