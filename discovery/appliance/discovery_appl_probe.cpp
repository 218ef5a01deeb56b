// The unit's claim to a new address on the LAN, in RFC 5227's way: ARP
// probes that carry no sender address first, as a DHCP client checks an
// offered address; any host that holds the address answers them, and a host
// probing for it at the same time wants it too. Then, until the unit holds
// the address, another host that announces it takes it first, and one that
// probes for it later is told that it is taken. Once the unit holds it, it
// announces it, and its kernel answers for it.
#include "discovery_appl.h"

#include <arpa/inet.h>
#include <cerrno>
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

// Three probes in the first half of the wait: one lost frame does not hide a
// host, and the last probe's answer still has half the wait to come.
constexpr int PROBE_COUNT = 3;
constexpr std::chrono::milliseconds PROBE_INTERVAL{200};
constexpr std::chrono::milliseconds PROBE_WAIT{DISCOVERY_ARP_PROBE_WAIT_MS};
static_assert((PROBE_COUNT - 1) * PROBE_INTERVAL <= PROBE_WAIT / 2);
// A host's probes come PROBE_INTERVAL apart: one answer in each interval
// tells every prober, however many probes a flood sends.
constexpr std::chrono::milliseconds DEFEND_INTERVAL = PROBE_INTERVAL;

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

// A request for `address` from our MAC: a probe when `sender` is 0.0.0.0, an
// announcement when it is the address itself. The target MAC stays zero.
void build_request(uint8_t (&packet)[ARP_PACKET_SIZE], const uint8_t (&ownMac)[DISCOVERY_MAC_SIZE], uint32_t sender,
                   uint32_t address)
{
    std::memset(packet, 0, sizeof packet);
    put_u16be(packet, AT_HARDWARE_TYPE, ARP_ETHERNET);
    put_u16be(packet, AT_PROTOCOL_TYPE, ARP_IPV4);
    packet[AT_HARDWARE_LENGTH] = DISCOVERY_MAC_SIZE;
    packet[AT_PROTOCOL_LENGTH] = sizeof address;
    put_u16be(packet, AT_OPERATION, ARP_REQUEST);
    std::memcpy(packet + AT_SENDER_MAC, ownMac, DISCOVERY_MAC_SIZE);
    std::memcpy(packet + AT_SENDER_IP, &sender, sizeof sender);
    std::memcpy(packet + AT_TARGET_IP, &address, sizeof address);
}

enum class Heard { NOTHING, HOLDER, PROBER };

// What another host's ARP packet says of the address: it holds it (it
// answers or announces it: the sender address), or it probes for it (a
// request from 0.0.0.0 for it).
Heard heard(const uint8_t *packet, std::size_t length, const uint8_t (&ownMac)[DISCOVERY_MAC_SIZE], uint32_t address)
{
    if (length < ARP_PACKET_SIZE || get_u16be(packet, AT_HARDWARE_TYPE) != ARP_ETHERNET ||
        get_u16be(packet, AT_PROTOCOL_TYPE) != ARP_IPV4 || packet[AT_HARDWARE_LENGTH] != DISCOVERY_MAC_SIZE ||
        packet[AT_PROTOCOL_LENGTH] != sizeof address)
        return Heard::NOTHING;
    const uint16_t operation = get_u16be(packet, AT_OPERATION);
    if (operation != ARP_REQUEST && operation != ARP_REPLY)
        return Heard::NOTHING;
    if (std::memcmp(packet + AT_SENDER_MAC, ownMac, DISCOVERY_MAC_SIZE) == 0)
        return Heard::NOTHING;
    const uint32_t sender = get_address(packet, AT_SENDER_IP);
    if (sender == address)
        return Heard::HOLDER;
    if (operation == ARP_REQUEST && sender == 0 && get_address(packet, AT_TARGET_IP) == address)
        return Heard::PROBER;
    return Heard::NOTHING;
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

} // namespace

AddressClaim::AddressClaim(const char *interface, uint32_t address) : interface_(interface), address_(address)
{
    // No protocol until it is bound to the interface: nothing of another
    // interface is queued meanwhile.
    sock_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        std::perror("socket");
        return;
    }
    int index = 0;
    sockaddr_ll link{};
    if (interface_of(sock_, interface, &index, mac_)) {
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ARP);
        link.sll_ifindex = index;
        if (::bind(sock_, reinterpret_cast<const sockaddr *>(&link), sizeof link) == 0) {
            broadcast_ = link;
            broadcast_.sll_halen = ETH_ALEN;
            std::memset(broadcast_.sll_addr, 0xff, ETH_ALEN);
            return;
        }
        std::perror(interface);
    }
    ::close(sock_);
    sock_ = -1;
}

AddressClaim::~AddressClaim()
{
    if (sock_ >= 0)
        ::close(sock_);
}

bool AddressClaim::send(uint32_t sender)
{
    uint8_t packet[ARP_PACKET_SIZE];
    build_request(packet, mac_, sender, address_);
    if (::sendto(sock_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(&broadcast_),
                 sizeof broadcast_) != static_cast<ssize_t>(sizeof packet)) {
        std::perror(interface_);
        return false;
    }
    return true;
}

int AddressClaim::take(int timeoutMs)
{
    pollfd readable{sock_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        std::perror(interface_);
        return -1;
    }
    while (ready > 0) {
        uint8_t packet[256];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(sock_, packet, sizeof packet, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (length < 0)
            break;
        // Our own frames come back to us as outgoing ones.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        switch (heard(packet, static_cast<std::size_t>(length), mac_, address_)) {
        case Heard::HOLDER:
            conflict_ = true;
            break;
        case Heard::PROBER:
            if (!probed_) {
                conflict_ = true;
            } else if (!conflict_ && Clock::now() >= lastDefence_ + DEFEND_INTERVAL) {
                // Ours since our probes: the prober learns it is taken, as
                // from a host that holds it.
                lastDefence_ = Clock::now();
                send(address_);
            }
            break;
        case Heard::NOTHING:
            break;
        }
    }
    return 0;
}

int AddressClaim::probe()
{
    if (sock_ < 0)
        return -1;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + PROBE_WAIT;
    int sent = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (sent < PROBE_COUNT && now >= start + sent * PROBE_INTERVAL) {
            if (!send(0))
                return -1;
            ++sent;
            continue;
        }
        if (now >= deadline)
            break;
        const Clock::time_point until = sent < PROBE_COUNT ? start + sent * PROBE_INTERVAL : deadline;
        // Rounded up: a wake-up before the moment would only spin.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (take(static_cast<int>(wait.count())) != 0)
            return -1;
        if (conflict_)
            return 1;
    }
    probed_ = true;
    return 0;
}

void AddressClaim::watch()
{
    if (sock_ >= 0)
        take(0);
}

bool AddressClaim::announce()
{
    return sock_ >= 0 && send(address_);
}

} // namespace discovery_appl
