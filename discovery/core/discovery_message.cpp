/*
 * Converts a discovery record to and from its fixed 80-byte wire form and gives printable text for
 * its codes and addresses. Encoding and decoding share one table of offsets and the same small put
 * and get helpers, so a field has to be changed in both functions and in the table together.
 * Neither checks values: an unknown type or state passes through unchanged and shows up only as
 * "Unknown" when its name is asked for.
 */
#include "discovery_message.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Offsets of the wire form. The reserved gaps (10, 22, 34) stay zero.
enum WireOffset : std::size_t {
    AT_MSG_TYPE = 0,
    AT_VERSION = 2,
    AT_LENGTH = 4,
    AT_ORIGIN = 6,
    AT_MSG_STATUS = 8,
    AT_MGR_IP = 12,
    AT_MGR_MAC = 16,
    AT_DEVICE_IP = 24,
    AT_DEVICE_MAC = 28,
    AT_NETMASK = 36,
    AT_GATEWAY = 40,
    AT_STATE = 44,
    AT_MODEL = 46,
    AT_SOFTWARE_VERSION = 52,
    AT_DNS1 = 60,
    AT_DNS2 = 64,
    AT_SERIAL = 68,
};
// Ties the table to the wire size: the serial number starts at 68 and its 12 bytes end at 80.
static_assert(AT_SERIAL + DISCOVERY_SERIAL_SIZE == DISCOVERY_RECORD_SIZE);

void put_u16le(uint8_t *wire, std::size_t at, uint16_t value)
{
    // Low byte first whatever the host's byte order: 0x8001 is written as 01 80.
    wire[at] = static_cast<uint8_t>(value & 0xff);
    wire[at + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t get_u16le(const uint8_t *wire, std::size_t at)
{
    return static_cast<uint16_t>(wire[at] | (wire[at + 1] << 8));
}

// An address's memory image already is its four bytes in network order.
void put_address(uint8_t *wire, std::size_t at, uint32_t address)
{
    // memcpy is used because the wire buffer need not be aligned for a 32-bit access.
    std::memcpy(wire + at, &address, sizeof address);
}

uint32_t get_address(const uint8_t *wire, std::size_t at)
{
    uint32_t address;
    std::memcpy(&address, wire + at, sizeof address);
    return address;
}

template <std::size_t N>
const char *name_in(const char *const (&names)[N], uint32_t index)
{
    // The index is unsigned, so one comparison covers every value outside the table.
    return index < N ? names[index] : DISCOVERY_UNKNOWN_NAME;
}

} // namespace

void discovery_message_encode(const DiscoveryData &record, uint8_t (&wire)[DISCOVERY_RECORD_SIZE])
{
    // Clears the reserved gaps, which no later line writes, so no leftover stack bytes are sent.
    std::memset(wire, 0, sizeof wire);
    put_u16le(wire, AT_MSG_TYPE, record.msgType);
    put_u16le(wire, AT_VERSION, record.version);
    // Written as the caller set it; nothing here fills in the record size.
    put_u16le(wire, AT_LENGTH, record.length);
    put_u16le(wire, AT_ORIGIN, record.origin);
    put_u16le(wire, AT_MSG_STATUS, record.msgStatus);
    put_address(wire, AT_MGR_IP, record.mgrIPAddress);
    std::memcpy(wire + AT_MGR_MAC, record.mgrMAC, DISCOVERY_MAC_SIZE);
    put_address(wire, AT_DEVICE_IP, record.deviceIPAddress);
    std::memcpy(wire + AT_DEVICE_MAC, record.deviceMAC, DISCOVERY_MAC_SIZE);
    put_address(wire, AT_NETMASK, record.netmask);
    put_address(wire, AT_GATEWAY, record.gateway);
    put_u16le(wire, AT_STATE, record.state);
    // Three 16-bit values at 46, 48 and 50, ending where the software version begins.
    for (std::size_t i = 0; i < std::size(record.model); ++i)
        put_u16le(wire, AT_MODEL + 2 * i, record.model[i]);
    for (std::size_t i = 0; i < std::size(record.softwareVersion); ++i)
        put_u16le(wire, AT_SOFTWARE_VERSION + 2 * i, record.softwareVersion[i]);
    put_address(wire, AT_DNS1, record.dns1);
    put_address(wire, AT_DNS2, record.dns2);
    std::memcpy(wire + AT_SERIAL, record.serialNo, DISCOVERY_SERIAL_SIZE);
}

void discovery_message_decode(const uint8_t *wire, std::size_t length, DiscoveryData *record)
{
    // Copying into a zeroed buffer of full size lets the fixed offsets below be read whatever the
    // input length. Of a 32-byte message, everything from offset 32 on reads as zero.
    uint8_t full[DISCOVERY_RECORD_SIZE] = {};
    if (length > 0)
        std::memcpy(full, wire, length < sizeof full ? length : sizeof full);

    *record = DiscoveryData{};
    record->msgType = get_u16le(full, AT_MSG_TYPE);
    record->version = get_u16le(full, AT_VERSION);
    // This is the length the sender claims, which is independent of the `length` argument.
    record->length = get_u16le(full, AT_LENGTH);
    record->origin = get_u16le(full, AT_ORIGIN);
    record->msgStatus = get_u16le(full, AT_MSG_STATUS);
    record->mgrIPAddress = get_address(full, AT_MGR_IP);
    std::memcpy(record->mgrMAC, full + AT_MGR_MAC, DISCOVERY_MAC_SIZE);
    record->deviceIPAddress = get_address(full, AT_DEVICE_IP);
    std::memcpy(record->deviceMAC, full + AT_DEVICE_MAC, DISCOVERY_MAC_SIZE);
    record->netmask = get_address(full, AT_NETMASK);
    record->gateway = get_address(full, AT_GATEWAY);
    record->state = get_u16le(full, AT_STATE);
    for (std::size_t i = 0; i < std::size(record->model); ++i)
        record->model[i] = get_u16le(full, AT_MODEL + 2 * i);
    for (std::size_t i = 0; i < std::size(record->softwareVersion); ++i)
        record->softwareVersion[i] = get_u16le(full, AT_SOFTWARE_VERSION + 2 * i);
    record->dns1 = get_address(full, AT_DNS1);
    record->dns2 = get_address(full, AT_DNS2);
    // Raw bytes: a serial number of 12 characters has no terminator, so whoever prints it must
    // limit the length.
    std::memcpy(record->serialNo, full + AT_SERIAL, DISCOVERY_SERIAL_SIZE);
}

const char *discovery_message_type_name(uint16_t msgType)
{
    // 0x8003 has the low bits 3 and gives "Audit_Resp", while 0x8004 lies past the table and gives
    // "Unknown". The other high bits are ignored, so 0x1001 is named "Discover_Resp" as well.
    if (msgType >= DISCOVERY_RESPONSE_TYPES)
        return name_in(discoveryRespMsgTypes, msgType & 0x0f);
    return name_in(discoveryReqMsgTypes, msgType);
}

const char *discovery_message_status_name(uint16_t msgStatus)
{
    return name_in(discoveryMsgStatus, msgStatus);
}

const char *discovery_state_name(uint32_t state)
{
    return name_in(discoveryState, state);
}

const char *discovery_audit_state_name(uint32_t state)
{
    return name_in(auditState, state);
}

const char *discovery_address_text(uint32_t address, char (&text)[DISCOVERY_ADDRESS_TEXT_SIZE])
{
    in_addr in{};
    in.s_addr = address;
    // The 16 bytes hold the longest address, 15 characters and the terminator. The result points
    // into the caller's `text` and lives only as long as that does.
    if (::inet_ntop(AF_INET, &in, text, sizeof text) == nullptr)
        text[0] = '\0';
    return text;
}

void discovery_message_print_hex(const char *label, const uint8_t *data, std::size_t length)
{
    std::printf("%s : ", label);
    for (std::size_t i = 0; i < length; ++i)
        std::printf("%02X ", data[i]);
    std::printf("\n");
}
