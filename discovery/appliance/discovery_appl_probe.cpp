// Whether another host already answers for an address, asked on the LAN
// before the unit takes it: ARP probes that carry no sender address, as a
// DHCP client checks an offered address (RFC 5227). Any host that holds the
// address answers them; a host probing for the same address at the same time
// wants it too.
#include "discovery_appl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery_appl {

namespace {

using Clock = std::chrono::steady_clock;

// Three probes in the first half of the wait: one lost frame does not hide a
// host, and the last probe's answer still has half the wait to come.
constexpr int PROBE_COUNT = 3;
constexpr std::chrono::milliseconds PROBE_INTERVAL{200};
constexpr std::chrono::milliseconds PROBE_WAIT{DISCOVERY_ARP_PROBE_WAIT_MS};
static_assert((PROBE_COUNT - 1) * PROBE_INTERVAL <= PROBE_WAIT / 2);

// The ARP packet for IPv4 over Ethernet (the link header is the kernel's: the
// socket is of the cooked kind).
enum ArpOffset : std::size_t {
    AT_HARDWARE_TYPE = 0,
    AT_PROTOCOL_TYPE = 2,
    AT_HARDWARE_LENGTH = 4,
    AT_PROTOCOL_LENGTH = 5,
    AT_OPERATION = 6,
    AT_SENDER_MAC = 8,
    AT_SENDER_IP = 14,
    AT_TARGET_MAC = 18,
    AT_TARGET_IP = 24,
    ARP_PACKET_SIZE = 28,
};
constexpr uint16_t ARP_ETHERNET = 1;
constexpr uint16_t ARP_IPV4 = 0x0800;
constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

void put_u16be(uint8_t *packet, std::size_t at, uint16_t value)
{
    packet[at] = static_cast<uint8_t>(value >> 8);
    packet[at + 1] = static_cast<uint8_t>(value & 0xff);
}

uint16_t get_u16be(const uint8_t *packet, std::size_t at)
{
    return static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
}

// Addresses stay in network order, as the record keeps them.
uint32_t get_address(const uint8_t *packet, std::size_t at)
{
    uint32_t address;
    std::memcpy(&address, packet + at, sizeof address);
    return address;
}

void build_probe(uint8_t (&packet)[ARP_PACKET_SIZE], const uint8_t (&ownMac)[DISCOVERY_MAC_SIZE], uint32_t address)
{
    std::memset(packet, 0, sizeof packet);
    put_u16be(packet, AT_HARDWARE_TYPE, ARP_ETHERNET);
    put_u16be(packet, AT_PROTOCOL_TYPE, ARP_IPV4);
    packet[AT_HARDWARE_LENGTH] = DISCOVERY_MAC_SIZE;
    packet[AT_PROTOCOL_LENGTH] = sizeof address;
    put_u16be(packet, AT_OPERATION, ARP_REQUEST);
    std::memcpy(packet + AT_SENDER_MAC, ownMac, DISCOVERY_MAC_SIZE);
    // Sender address 0.0.0.0 and target MAC zero: a probe, which no host
    // takes into its cache.
    std::memcpy(packet + AT_TARGET_IP, &address, sizeof address);
}

// Another host speaks for the address: it answers or announces it (sender
// address), or probes for it as we do (a request from 0.0.0.0 for it).
bool claims(const uint8_t *packet, std::size_t length, const uint8_t (&ownMac)[DISCOVERY_MAC_SIZE],
            uint32_t address)
{
    if (length < ARP_PACKET_SIZE || get_u16be(packet, AT_HARDWARE_TYPE) != ARP_ETHERNET ||
        get_u16be(packet, AT_PROTOCOL_TYPE) != ARP_IPV4 || packet[AT_HARDWARE_LENGTH] != DISCOVERY_MAC_SIZE ||
        packet[AT_PROTOCOL_LENGTH] != sizeof address)
        return false;
    const uint16_t operation = get_u16be(packet, AT_OPERATION);
    if (operation != ARP_REQUEST && operation != ARP_REPLY)
        return false;
    if (std::memcmp(packet + AT_SENDER_MAC, ownMac, DISCOVERY_MAC_SIZE) == 0)
        return false;
    const uint32_t sender = get_address(packet, AT_SENDER_IP);
    if (sender == address)
        return true;
    return operation == ARP_REQUEST && sender == 0 && get_address(packet, AT_TARGET_IP) == address;
}

// The interface's index and MAC; false (with the reason printed) when it has
// none.
bool interface_of(int sock, const char *interface, int *index, uint8_t (&mac)[DISCOVERY_MAC_SIZE])
{
    ifreq query{};
    std::strncpy(query.ifr_name, interface, IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFINDEX, &query) != 0) {
        std::perror(interface);
        return false;
    }
    *index = query.ifr_ifindex;
    if (::ioctl(sock, SIOCGIFHWADDR, &query) != 0) {
        std::perror(interface);
        return false;
    }
    std::memcpy(mac, query.ifr_hwaddr.sa_data, DISCOVERY_MAC_SIZE);
    return true;
}

int probe_on(int sock, const char *interface, uint32_t address)
{
    int index = 0;
    uint8_t ownMac[DISCOVERY_MAC_SIZE];
    if (!interface_of(sock, interface, &index, ownMac))
        return -1;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ARP);
    link.sll_ifindex = index;
    if (::bind(sock, reinterpret_cast<const sockaddr *>(&link), sizeof link) != 0) {
        std::perror(interface);
        return -1;
    }
    sockaddr_ll broadcast = link;
    broadcast.sll_halen = ETH_ALEN;
    std::memset(broadcast.sll_addr, 0xff, ETH_ALEN);
    uint8_t probe[ARP_PACKET_SIZE];
    build_probe(probe, ownMac, address);

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + PROBE_WAIT;
    int sent = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (sent < PROBE_COUNT && now >= start + sent * PROBE_INTERVAL) {
            if (::sendto(sock, probe, sizeof probe, 0, reinterpret_cast<const sockaddr *>(&broadcast),
                         sizeof broadcast) != static_cast<ssize_t>(sizeof probe)) {
                std::perror(interface);
                return -1;
            }
            ++sent;
            continue;
        }
        if (now >= deadline)
            return 0;
        const Clock::time_point until = sent < PROBE_COUNT ? start + sent * PROBE_INTERVAL : deadline;
        // Rounded up: a wake-up before the moment would only spin.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        pollfd readable{sock, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            std::perror(interface);
            return -1;
        }
        if (ready <= 0)
            continue;
        uint8_t packet[256];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(sock, packet, sizeof packet, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Our own probes come back to us as outgoing frames.
        if (length > 0 && from.sll_pkttype != PACKET_OUTGOING &&
            claims(packet, static_cast<std::size_t>(length), ownMac, address))
            return 1;
    }
}

} // namespace

int discovery_appl_probeAddress(const char *interface, uint32_t address)
{
    // No protocol until it is bound to the interface: nothing of another
    // interface is queued meanwhile.
    const int sock = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("socket");
        return -1;
    }
    const int result = probe_on(sock, interface, address);
    ::close(sock);
    return result;
}

} // namespace discovery_appl
