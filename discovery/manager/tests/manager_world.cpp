/*
 * Builds the network surroundings the manager tests run in and plays both ends of the wire: what
 * leaves eth0 is captured and deciphered, what the manager should hear is enciphered and sent over
 * loopback. enterWorld has to run first, because the capture looks eth0 up by name and sockets
 * belong to the namespace they were created in. Requests and responses go through one shared
 * cipher context. A typical response starts in applianceResponse, may be altered by the test, and
 * leaves through sendResponse.
 */
#include "manager_world.h"

#include "discovery_cipher.h"
#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace manager_test {

namespace {

discovery_cipher &testCipher()
{
    // Built on first use and then kept, so the context is initialised once and both directions
    // work from the same one.
    static discovery_cipher cipher = [] {
        discovery_cipher c{};
        discovery_cipher_init(&c);
        return c;
    }();
    return cipher;
}

// Returns void because ASSERT_GE leaves the function with a plain return. The datagram goes to
// loopback, so it does not cross eth0 and cannot appear among the captured requests.
void sendTo39150(const uint8_t *bytes, std::size_t length)
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCOVERY_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(sock, bytes, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(length));
    ::close(sock);
}

} // namespace

uint32_t address(const char *dotted)
{
    return ::inet_addr(dotted);
}

void enterWorld()
{
    // unshare moves only the calling thread; threads it starts later inherit the namespace, while
    // threads and sockets that already exist stay in the old one. So this belongs before the code
    // under test starts.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
    // Without ARP on eth0, requests to appliances that do not exist still
    // leave (and are captured) at once.
    ASSERT_EQ(std::system("ip link set lo up && ip link add eth0 type veth peer name lan0 && ip link set lan0 up && "
                          "ip link set eth0 address 02:00:00:00:00:01 arp off multicast on up && "
                          "ip addr add 10.9.0.1/24 dev eth0 && ip route add 224.0.0.0/4 dev eth0"),
              0);
    vosttest::mountTmpfs("/usr/local");
}

// SOCK_DGRAM on a packet socket strips the link header, so collect finds the IP header at offset
// 0. ETH_P_ALL is needed because Linux shows outgoing frames only to sockets bound to all
// protocols.
RequestCapture::RequestCapture() : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)))
{
    EXPECT_GE(fd_, 0);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    // if_nametoindex gives 0 for an unknown name, and binding to index 0 would mean every
    // interface, hence the need for eth0 to exist by now.
    at.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
}

RequestCapture::~RequestCapture()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Takes the whole window even when requests arrive early, so a test can also rely on it to show
// that nothing more was sent. The monotonic deadline is fixed at the start, so unrelated packets
// do not prolong it.
std::vector<SentRequest> RequestCapture::collect(int milliseconds)
{
    std::vector<SentRequest> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // the loop ends.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t packet[2048];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length =
            ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        // The smallest acceptable packet is 20 bytes of IP header plus 8 of UDP. The socket also
        // sees frames coming in on eth0; PACKET_OUTGOING keeps those out.
        if (length < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) || from.sll_protocol != htons(ETH_P_IP) ||
            from.sll_pkttype != PACKET_OUTGOING)
            continue;
        iphdr ip;
        std::memcpy(&ip, packet, sizeof ip);
        // ihl counts 32-bit words: 5 means 20 bytes, 6 means 24 with options. The length is
        // checked again below, since the first check allowed only for the shortest header.
        const std::size_t ipLength = ip.ihl * 4u;
        if (ip.protocol != IPPROTO_UDP || static_cast<std::size_t>(length) < ipLength + sizeof(udphdr))
            continue;
        udphdr udp;
        std::memcpy(&udp, packet + ipLength, sizeof udp);
        if (ntohs(udp.dest) != DISCOVERY_PORT)
            continue;
        SentRequest request{};
        char dotted[INET_ADDRSTRLEN];
        in_addr destination{ip.daddr};
        request.destination = ::inet_ntop(AF_INET, &destination, dotted, sizeof dotted);
        // What remains after both headers is the image: a 156-byte packet with a 20-byte IP header
        // leaves 156 - 20 - 8 = 128.
        request.imageLength = static_cast<std::size_t>(length) - ipLength - sizeof udp;
        discovery_image_decipher(&testCipher(), packet + ipLength + sizeof udp, request.imageLength,
                                 &request.record);
        seen.push_back(request);
    }
    return seen;
}

void sendResponse(const DiscoveryData &response)
{
    uint8_t image[DISCOVERY_UNICAST_IMAGE];
    ASSERT_EQ(discovery_image_encipher(&testCipher(), response, sizeof image, image), 1);
    sendTo39150(image, sizeof image);
}

// Bypasses the cipher, so a test can deliver images of odd lengths or contents that sendResponse
// cannot produce.
void sendBytes(const std::vector<uint8_t> &bytes)
{
    sendTo39150(bytes.data(), bytes.size());
}

DiscoveryData applianceResponse(uint16_t msgType, uint8_t id, uint16_t state)
{
    DiscoveryData response{};
    response.msgType = msgType;
    response.version = DISCOVERY_VERSION_FACTS;
    response.length = DISCOVERY_RECORD_SIZE;
    response.origin = DISCOVERY_ORIGIN_APPLIANCE;
    response.msgStatus = 1;
    // These two fields name the manager and must agree with the address and MAC that enterWorld
    // gives eth0.
    response.mgrIPAddress = address(kManagerAddress);
    std::memcpy(response.mgrMAC, kManagerMac, DISCOVERY_MAC_SIZE);
    const std::string dotted = "10.9.0." + std::to_string(id);
    response.deviceIPAddress = address(dotted.c_str());
    const uint8_t mac[DISCOVERY_MAC_SIZE] = {0x02, 0x56, 0x53, 0x00, 0x00, id};
    std::memcpy(response.deviceMAC, mac, DISCOVERY_MAC_SIZE);
    response.netmask = address("255.255.255.0");
    response.state = state;
    response.model[0] = 740;
    response.model[1] = 13;
    // Copies a fixed count without looking for a terminator, so the literal must supply at least
    // DISCOVERY_SERIAL_SIZE bytes.
    std::memcpy(response.serialNo, "SIM000000042", DISCOVERY_SERIAL_SIZE);
    return response;
}

} // namespace manager_test
