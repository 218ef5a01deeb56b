// Messages of the server side of the USB devices channel, built byte by byte
// for tests, and the plug-in's answers taken apart. Header only: the
// in-process tests, the xfreerdp test, the fuzzer's seeds and the benchmark
// share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace urbdrc {

using Bytes = std::vector<uint8_t>;

// Chained calls append fields in wire order, least significant byte first. Nothing is padded,
// aligned or length-checked, so a caller that writes a size field must compute it from what it
// appends.
class Msg {
public:
    Msg &u8(uint32_t v)
    {
        b_.push_back((uint8_t)v);
        return *this;
    }
    // u8 keeps the low byte of its argument, so passing v and then v >> 8 is enough: 0x409 becomes
    // 09 04. Higher bits are dropped silently.
    Msg &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Msg &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Msg &bytes(const Bytes &v)
    {
        b_.insert(b_.end(), v.begin(), v.end());
        return *this;
    }
    Msg &header(uint32_t interface_id, uint32_t mask, uint32_t message_id, uint32_t function_id)
    {
        // The top two bits of the first word hold the mask, the low 30 the interface id. Interface
        // 2 with mask 1 gives 0x40000002, sent as 02 00 00 40. An id that reached into bit 30 or
        // 31 would corrupt the mask.
        return u32(interface_id | mask << 30).u32(message_id).u32(function_id);
    }
    // This implicit conversion lets the builders below return a whole chain as Bytes. It copies
    // the buffer, while get() refers into this object and must not outlive it.
    operator Bytes() const { return b_; }
    const Bytes &get() const { return b_; }

private:
    Bytes b_;
};

inline uint32_t u32At(const Bytes &b, size_t at)
{
    // A read past the end yields all ones instead of failing, so callers can probe short messages.
    // The result looks the same as a field that really holds 0xFFFFFFFF.
    if (at + 4 > b.size())
        return 0xFFFFFFFFu;
    // Each byte is widened to uint32_t before the shift, since a promoted int with a top byte of
    // 0x80 or more would overflow when shifted by 24.
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

inline uint16_t u16At(const Bytes &b, size_t at)
{
    if (at + 2 > b.size())
        return 0xFFFF;
    return (uint16_t)(b[at] | b[at + 1] << 8);
}

inline Bytes capabilityRequest(uint32_t message_id, uint32_t value = 1)
{
    return Msg().header(0, 0, message_id, 0x100).u32(value);
}

inline Bytes channelCreated() { return Msg().header(2, 1, 0, 0x100).u32(1).u32(0).u32(0); }

inline Bytes registerRequestCallback(uint32_t device, uint32_t completion)
{
    // The completion id chosen here comes back as the interface id of the device's later
    // completions, which is how the tests recognise them.
    return Msg().header(device, 1, 0, 0x101).u32(1).u32(completion);
}

inline Bytes ioControl(uint32_t device, uint32_t function, uint32_t code, const Bytes &input, uint32_t output_size,
                       uint32_t request_id)
{
    // The request id is the last field, after the variable-length input, and the header's message
    // id stays 0. The completion is therefore matched by request id.
    return Msg().header(device, 1, 0, function).u32(code).u32((uint32_t)input.size()).bytes(input).u32(output_size).u32(
        request_id);
}

inline Bytes queryDeviceText(uint32_t device, uint32_t message_id, uint32_t type)
{
    // This request has no request id in its body; its answer repeats message_id in the header,
    // with mask 2, so tests need a distinct message_id for each query.
    return Msg().header(device, 1, message_id, 0x104).u32(type).u32(0x409);
}

inline Bytes cancelRequest(uint32_t device, uint32_t request_id)
{
    // request_id names the earlier request to cancel; the cancellation has no id of its own.
    return Msg().header(device, 1, 0, 0x100).u32(request_id);
}

inline Bytes retractDevice(uint32_t device) { return Msg().header(device, 1, 0, 0x107).u32(1); }

// A TS_URB: its header, then `body`.
inline Bytes tsUrb(uint16_t function, uint32_t request_id, const Bytes &body, bool no_ack = false)
{
    // The size counts the 8-byte header as well as the body, so an empty body gives 8. Bit 31 of
    // the request id word carries no_ack, which leaves 31 bits for the id itself.
    return Msg().u16((uint32_t)(8 + body.size())).u16(function).u32(request_id | (no_ack ? 0x80000000u : 0)).bytes(body);
}

inline Bytes transferIn(uint32_t device, const Bytes &urb, uint32_t output_size)
{
    return Msg().header(device, 1, 0, 0x105).u32((uint32_t)urb.size()).bytes(urb).u32(output_size);
}

inline Bytes transferOut(uint32_t device, const Bytes &urb, const Bytes &payload)
{
    return Msg().header(device, 1, 0, 0x106).u32((uint32_t)urb.size()).bytes(urb).u32((uint32_t)payload.size()).bytes(
        payload);
}

// TS_URB bodies.
inline Bytes controlBody(uint32_t flags, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                         uint16_t length)
{
    // Two leading words are followed by the 8-byte USB setup packet, 16 bytes in all. The length
    // is written as given and is not checked against the transfer's buffer size or payload.
    return Msg().u32(0).u32(flags).u8(type).u8(request).u16(value).u16(index).u16(length);
}
inline Bytes pipeBody(uint32_t pipe, uint32_t flags) { return Msg().u32(pipe).u32(flags); }
inline Bytes isochBody(uint32_t pipe, uint32_t flags, uint32_t packets)
{
    Msg m;
    // Five words come first, then 12 zero bytes for each packet, so three packets make 20 + 36 =
    // 56 bytes.
    m.u32(pipe).u32(flags).u32(0).u32(packets).u32(0);
    for (uint32_t i = 0; i < packets; i++)
        m.u32(0).u32(0).u32(0);
    return m;
}
// SELECT_CONFIGURATION of `interfaces` interfaces with `pipes[i]` pipes each
// (MaximumTransferSize 0x1000 + k, PipeFlags k), then the 9-byte descriptor.
inline Bytes selectConfigurationBody(bool present, const std::vector<uint32_t> &pipes, uint8_t value = 1)
{
    Msg m;
    m.u8(present ? 1 : 0).u8(0).u16(0).u32((uint32_t)pipes.size());
    for (size_t i = 0; i < pipes.size(); i++) {
        m.u16(16 + 12 * pipes[i]).u16(pipes[i]).u8((uint32_t)i).u8(0).u16(0).u32(pipes[i]);
        for (uint32_t k = 0; k < pipes[i]; k++)
            m.u16(64).u16(0).u32(0x1000 + k).u32(k);
    }
    // The descriptor is appended even when present is false; that argument changes only the first
    // byte. Its total length stays 0x22 whatever pipes holds, while the interface count follows
    // pipes.size().
    m.u8(9).u8(2).u16(0x22).u8((uint32_t)pipes.size()).u8(value).u8(0).u8(0xA0).u8(0x32);
    return m;
}

// A completion message as the plug-in sent it.
struct Answer {
    // Fields that a message does not carry keep these zeros, and zero is also a success status.
    // Check ok and function_id before reading a status as a result.
    uint32_t interface_id = 0, mask = 0, function_id = 0, request_id = 0;
    uint32_t usbd_status = 0, hresult = 0, output_size = 0;
    Bytes result; // TS_URB result body after its 8-byte header
    Bytes data;
    bool ok = false;
};

inline Answer parse(const Bytes &m)
{
    Answer a;
    if (m.size() < 12)
        return a;
    // These fields are filled for any message of 12 bytes or more, so tests can also sort out
    // messages that are not completions, for which ok stays false. With fewer than 16 bytes,
    // request_id reads as 0xFFFFFFFF.
    a.interface_id = u32At(m, 0) & 0x3FFFFFFF;
    a.mask = u32At(m, 0) >> 30;
    a.function_id = u32At(m, 8);
    a.request_id = u32At(m, 12);
    if (a.function_id == 0x100 && m.size() >= 28) { // IOCONTROL_COMPLETION
        a.hresult = u32At(m, 16);
        a.output_size = u32At(m, 24);
        a.data.assign(m.begin() + 28, m.end());
        a.ok = m.size() == 28 + (size_t)a.output_size;
        return a;
    }
    if ((a.function_id == 0x101 || a.function_id == 0x102) && m.size() >= 36) {
        // The length at offset 16 includes the 8-byte result header, so l is the body alone. With
        // a 64-bit size_t, a length below 8 wraps to a huge l, which the next check rejects.
        uint32_t l = u32At(m, 16) - 8;
        if (36 + (size_t)l > m.size())
            return a;
        a.usbd_status = u32At(m, 24);
        a.result.assign(m.begin() + 28, m.begin() + 28 + l);
        a.hresult = u32At(m, 28 + l);
        a.output_size = u32At(m, 32 + l);
        a.data.assign(m.begin() + 36 + l, m.end());
        // The inner 16-bit size must agree with the outer length. Only 0x101 must carry
        // output_size bytes of data: a finished 4096-byte write answers with 0x102, output_size
        // 4096 and no data.
        a.ok = u16At(m, 20) == l + 8 && (a.function_id == 0x102 || a.data.size() == a.output_size);
    }
    return a;
}

inline std::string hex(const Bytes &b)
{
    // Lowercase matters, because the xfreerdp test searches the peer's log for this exact text.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline Bytes unhex(const std::string &text)
{
    Bytes out;
    // An odd last digit is ignored, and a pair that does not start with a number makes std::stoul
    // throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

// UTF-16LE of ASCII text, without terminator.
inline Bytes wide(const std::string &text)
{
    Bytes out;
    for (char c : text) {
        out.push_back((uint8_t)c);
        out.push_back(0);
    }
    return out;
}

// A multi-string field of ADD_DEVICE: its count of UTF-16 characters, then
// the strings each zero-terminated, then (`final_zero`) one more zero.
inline Bytes multiString(const std::vector<std::string> &strings, bool final_zero)
{
    Msg m;
    uint32_t count = 0;
    Bytes chars;
    for (const std::string &s : strings) {
        Bytes w = wide(s);
        chars.insert(chars.end(), w.begin(), w.end());
        chars.push_back(0);
        chars.push_back(0);
        // The count is in characters and includes each terminator. {"ab"} with final_zero gives 3
        // + 1 = 4, followed by 8 bytes of text. An empty string still adds one zero character.
        count += (uint32_t)s.size() + 1;
    }
    if (final_zero) {
        chars.push_back(0);
        chars.push_back(0);
        count++;
    }
    return m.u32(count).bytes(chars);
}

inline Bytes addDevice(uint32_t id, const std::string &instance, const std::vector<std::string> &hardware,
                       const std::vector<std::string> &compat, const std::string &container, bool high_speed)
{
    // The fixed tail is seven words, and its first, 28, is their total size in bytes, itself
    // included. Only the sixth depends on the device's speed.
    return Msg()
        .header(1, 1, 0, 0x101)
        .u32(1)
        .u32(id)
        .bytes(multiString({instance}, false))
        .bytes(multiString(hardware, true))
        .bytes(multiString(compat, true))
        .bytes(multiString({container}, false))
        .u32(28)
        .u32(2)
        .u32(0x600)
        .u32(0x200)
        .u32(0)
        .u32(high_speed ? 1 : 0)
        .u32(80);
}

// The announcements of the stand-in's HID device (1:2) and composite (1:3).
inline Bytes hidAnnouncement(uint32_t id)
{
    return addDevice(id, "1234&5678&0100", {"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"},
                     {"USB\\Class_03&SubClass_01&Prot_02", "USB\\Class_03&SubClass_01", "USB\\Class_03", ""},
                     "{00000000-1234-5678-0100-000000000000}", true);
}

inline Bytes compositeAnnouncement(uint32_t id)
{
    return addDevice(id, "1234&5679&0200", {"USB\\VID_1234&PID_5679&REV_0200", "USB\\VID_1234&PID_5679"},
                     {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                      "USB\\COMPOSITE"},
                     "{00000000-1234-5679-0200-000000000000}", false);
}

// The select results of the HID device's interface 0 (one pipe listed with
// `transfer_size`) and of the composite's three interfaces (a pipe listed
// for the first only).
inline Bytes hidInterfaceResult(uint32_t transfer_size)
{
    // The leading 36 is the size of the entry: 16 bytes for the interface and 20 for its one pipe.
    return Msg()
        .u16(36).u8(0).u8(0).u8(3).u8(1).u8(2).u8(0).u32(0x66778899).u32(1)
        .u16(4).u8(0x81).u8(0x0A).u32(3).u32(0x0381).u32(transfer_size).u32(0);
}

inline Bytes compositeConfigurationResult()
{
    // Interface handles rise by one from 0x66778899. Each pipe handle here is the pipe type
    // shifted left by 8, plus the endpoint address: type 2 and endpoint 0x83 give 0x0283, the
    // handle the tests then use for bulk reads.
    return Msg()
        .u32(0xAACCDDBB).u32(3)
        .u16(36).u8(0).u8(0).u8(3).u8(1).u8(1).u8(0).u32(0x66778899).u32(1)
        .u16(8).u8(0x81).u8(0x0A).u32(3).u32(0x0381).u32(0x1000).u32(0)
        .u16(36).u8(1).u8(0).u8(8).u8(6).u8(0x50).u8(0).u32(0x6677889A).u32(1)
        .u16(512).u8(0x02).u8(0x00).u32(2).u32(0x0202).u32(0).u32(0)
        .u16(36).u8(2).u8(0).u8(0xFF).u8(0).u8(0).u8(0).u32(0x6677889B).u32(1)
        .u16(512).u8(0x83).u8(0x00).u32(2).u32(0x0283).u32(0).u32(0);
}

// URB_COMPLETION_NO_DATA and URB_COMPLETION as the plug-in sends them.
inline Bytes noData(uint32_t completion, uint32_t request_id, uint32_t usbd, uint32_t hresult, uint32_t output_size,
                    const Bytes &result = {})
{
    // The result size plus 8 is written twice, as 32 and as 16 bits, and parse compares the two.
    // With no result the message is 36 bytes, the least parse accepts for this function.
    return Msg()
        .header(completion, 1, 0, 0x102)
        .u32(request_id)
        .u32((uint32_t)result.size() + 8)
        .u16((uint32_t)result.size() + 8)
        .u16(0)
        .u32(usbd)
        .bytes(result)
        .u32(hresult)
        .u32(output_size);
}

inline Bytes completion(uint32_t completion, uint32_t request_id, const Bytes &data)
{
    // There is no result body, so both sizes are 8 and data starts at offset 36. Both statuses are
    // zero, so this builds successful answers only.
    return Msg().header(completion, 1, 0, 0x101).u32(request_id).u32(8).u16(8).u16(0).u32(0).u32(0).u32(
        (uint32_t)data.size()).bytes(data);
}

inline Bytes ioCompletion(uint32_t completion, uint32_t request_id, uint32_t hresult, const Bytes &data)
{
    // The data size appears twice, and parse reads the second, at offset 24. A failed request is
    // built with empty data, which makes both zero.
    return Msg().header(completion, 1, 0, 0x100).u32(request_id).u32(hresult).u32((uint32_t)data.size()).u32(
        (uint32_t)data.size()).bytes(data);
}

} // namespace urbdrc
