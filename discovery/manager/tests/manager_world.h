// A world for the manager's tests: a network namespace of the test's own with
// a dummy "eth0" (the unit's interface: its MAC, an address, the route of the
// discovery groups), a tmpfs on /usr/local, a capture of every request that
// leaves through eth0, and a way to hand the receive thread responses.
#pragma once

#include "discovery_message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace manager_test {

inline constexpr const char *kManagerAddress = "10.9.0.1";
inline constexpr uint8_t kManagerMac[DISCOVERY_MAC_SIZE] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A request seen leaving eth0, deciphered.
struct SentRequest {
    std::string destination;  // dotted
    std::size_t imageLength;
    DiscoveryData record;
};

// Sets up the namespace, the interface and /usr/local. Fails the test on error.
void enterWorld();

// Captures UDP datagrams to port 39150 that leave through eth0.
class RequestCapture {
public:
    RequestCapture();
    ~RequestCapture();
    RequestCapture(const RequestCapture &) = delete;
    RequestCapture &operator=(const RequestCapture &) = delete;

    // Every request seen within `milliseconds`.
    std::vector<SentRequest> collect(int milliseconds);

private:
    int fd_;
};

// Sends a response's 128-byte image to the manager's receive socket.
void sendResponse(const DiscoveryData &response);
// Sends raw bytes to the manager's receive socket.
void sendBytes(const std::vector<uint8_t> &bytes);

// A response of an appliance with the MAC's last byte `id`, at 10.9.0.<id>.
DiscoveryData applianceResponse(uint16_t msgType, uint8_t id, uint16_t state);
uint32_t address(const char *dotted);

} // namespace manager_test
