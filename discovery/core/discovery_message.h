// The discovery record exchanged between the management unit and the
// appliances, its 80-byte wire form and the names printed for its codes.
//
// In memory the record is a plain structure; on the wire it is written field by
// field (16-bit fields little-endian, addresses and MACs as bytes in network
// order), so the structure's own padding and byte order never reach a peer.
#pragma once

#include <cstddef>
#include <cstdint>

// Wire size of a record; `length` carries it in every message.
constexpr std::size_t DISCOVERY_RECORD_SIZE = 80;
constexpr std::size_t DISCOVERY_MAC_SIZE = 6;
constexpr std::size_t DISCOVERY_SERIAL_SIZE = 12;

constexpr uint16_t DISCOVERY_PORT = 39150;

// Request origins: every request from the manager carries 1, every response 2.
constexpr uint16_t DISCOVERY_ORIGIN_MANAGER = 1;
constexpr uint16_t DISCOVERY_ORIGIN_APPLIANCE = 2;

// Version 2 marks a record whose unit facts (model .. serialNo) are valid.
constexpr uint16_t DISCOVERY_VERSION_BASIC = 1;
constexpr uint16_t DISCOVERY_VERSION_FACTS = 2;

enum DiscoveryMsgType : uint16_t {
    Discover_Req = 1,
    Set_Req = 2,
    Audit_Req = 3,
    Discover_Resp = 0x8001,
    Set_Resp = 0x8002,
    Audit_Resp = 0x8003,
};

// Types from this value on are responses, named by their low four bits.
constexpr uint16_t DISCOVERY_RESPONSE_TYPES = 0x1000;

enum DiscoveryStateValue : uint16_t {
    DISCOVERY_STATE_IDLE = 0,
    DISCOVERY_STATE_DISCOVERED = 1,
    DISCOVERY_STATE_CONFIGURING = 2,
    DISCOVERY_STATE_CONFIGURED = 3,
    DISCOVERY_STATE_CONFIG_FAILED = 4,
    DISCOVERY_STATE_MANAGED = 5,
};

enum DiscoveryAuditStateValue : uint16_t {
    DISCOVERY_AUDIT_OFFLINE = 0,
    DISCOVERY_AUDIT_ONLINE = 1,
    DISCOVERY_AUDIT_UPGRADING = 2,
};

inline constexpr const char *discoveryReqMsgTypes[] = {"Not_Used", "Discover_Req", "Set_Req", "Audit_Req"};
inline constexpr const char *discoveryRespMsgTypes[] = {"Not_Used", "Discover_Resp", "Set_Resp", "Audit_Resp"};
inline constexpr const char *discoveryMsgStatus[] = {"Fail", "Success"};
inline constexpr const char *discoveryState[] = {"Idle", "Discovered", "Configuring", "Configured", "ConfigFailed", "Managed"};
inline constexpr const char *auditState[] = {"OffLine", "OnLine", "Upgrading"};

// Printed for a code that no table names: a peer's record may carry any value.
inline constexpr const char *DISCOVERY_UNKNOWN_NAME = "Unknown";

// Addresses hold the four bytes in network order, as `in_addr.s_addr` does.
struct DiscoveryData {
    uint16_t msgType;
    uint16_t version;
    uint16_t length;
    uint16_t origin;
    uint16_t msgStatus;
    uint32_t mgrIPAddress;
    uint8_t mgrMAC[DISCOVERY_MAC_SIZE];
    uint32_t deviceIPAddress;
    uint8_t deviceMAC[DISCOVERY_MAC_SIZE];
    uint32_t netmask;
    uint32_t gateway;
    uint16_t state;
    uint16_t model[3];
    uint16_t softwareVersion[4];
    uint32_t dns1;
    uint32_t dns2;
    char serialNo[DISCOVERY_SERIAL_SIZE];
};

// Writes the record's 80-byte wire form; reserved bytes are zero.
void discovery_message_encode(const DiscoveryData &record, uint8_t (&wire)[DISCOVERY_RECORD_SIZE]);

// Reads a record from the first `length` bytes of `wire`; bytes past `length`
// (up to 80) count as zero, bytes past 80 are not looked at.
void discovery_message_decode(const uint8_t *wire, std::size_t length, DiscoveryData *record);

// Names of the codes, never indexing past their tables.
const char *discovery_message_type_name(uint16_t msgType);
const char *discovery_message_status_name(uint16_t msgStatus);
const char *discovery_state_name(uint32_t state);
const char *discovery_audit_state_name(uint32_t state);

// Dotted form of an address held in network order.
constexpr std::size_t DISCOVERY_ADDRESS_TEXT_SIZE = 16;
const char *discovery_address_text(uint32_t address, char (&text)[DISCOVERY_ADDRESS_TEXT_SIZE]);

// Hex dump: "<label> : " then "%02X " per byte, then a newline.
void discovery_message_print_hex(const char *label, const uint8_t *data, std::size_t length);
