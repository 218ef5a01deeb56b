// One fully populated record and its wire form written out by hand from the
// protocol's layout, shared by the tests of the codec, the cipher and the
// manager's sends.
#pragma once

#include "discovery_message.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

inline uint32_t address_of(const char *dotted)
{
    return ::inet_addr(dotted);
}

inline DiscoveryData sample_record()
{
    DiscoveryData record{};
    record.msgType = Discover_Resp;
    record.version = DISCOVERY_VERSION_FACTS;
    record.length = DISCOVERY_RECORD_SIZE;
    record.origin = DISCOVERY_ORIGIN_APPLIANCE;
    record.msgStatus = 1;
    record.mgrIPAddress = address_of("10.1.2.3");
    const uint8_t mgrMAC[] = {0x00, 0x1c, 0x00, 0x00, 0x0a, 0xff};
    std::memcpy(record.mgrMAC, mgrMAC, sizeof mgrMAC);
    record.deviceIPAddress = address_of("192.168.7.42");
    const uint8_t deviceMAC[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(record.deviceMAC, deviceMAC, sizeof deviceMAC);
    record.netmask = address_of("255.255.255.0");
    record.gateway = address_of("192.168.7.1");
    record.state = DISCOVERY_STATE_MANAGED;
    record.model[0] = 100;
    record.model[1] = 2;
    record.model[2] = 3;
    record.softwareVersion[0] = 2;
    record.softwareVersion[1] = 1;
    record.softwareVersion[2] = 0;
    record.softwareVersion[3] = 1234;
    record.dns1 = address_of("8.8.8.8");
    record.dns2 = address_of("1.0.0.1");
    std::memcpy(record.serialNo, "VX1234567890", DISCOVERY_SERIAL_SIZE);
    return record;
}

inline std::vector<uint8_t> sample_wire()
{
    return {
        0x01, 0x80, 0x02, 0x00, 0x50, 0x00, 0x02, 0x00, // msgType, version, length, origin
        0x01, 0x00, 0x00, 0x00,                         // msgStatus, reserved
        0x0a, 0x01, 0x02, 0x03,                         // mgrIPAddress 10.1.2.3
        0x00, 0x1c, 0x00, 0x00, 0x0a, 0xff, 0x00, 0x00, // mgrMAC, reserved
        0xc0, 0xa8, 0x07, 0x2a,                         // deviceIPAddress 192.168.7.42
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00, // deviceMAC, reserved
        0xff, 0xff, 0xff, 0x00,                         // netmask
        0xc0, 0xa8, 0x07, 0x01,                         // gateway
        0x05, 0x00,                                     // state Managed
        0x64, 0x00, 0x02, 0x00, 0x03, 0x00,             // model 100-2-3
        0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xd2, 0x04, // V2.1.0_r1234
        0x08, 0x08, 0x08, 0x08,                         // dns1
        0x01, 0x00, 0x00, 0x01,                         // dns2
        'V', 'X', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
    };
}
