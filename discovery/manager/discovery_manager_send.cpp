/*
 * Enciphers the manager's requests and sends them over UDP to the multicast group or to one
 * appliance, and deciphers the responses. Sending and receiving share one pair of key schedules,
 * prepared by whichever thread needs them first. Each send opens its own socket and closes it
 * before returning, so no socket outlives a call. A successful multicast also holds its caller
 * until the next whole second; a unicast returns at once.
 */
#include "discovery_manager_send.h"

#include "discovery_cipher.h"
#include "discovery_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery_mgr {

discovery_group ubMulticastGroup{{}, "224.0.1.249"};

namespace {

constexpr long NANOSECONDS_PER_SECOND = 1000000000L;

std::once_flag cipher_once;
bool cipher_ready = false;
discovery_cipher manager_cipher{};

// Prepared on first use, so that a response arriving before the manager
// thread's own preparation still finds the schedules.
discovery_cipher *prepared_cipher()
{
    // The manager and receive threads may both get here first; call_once lets one prepare while
    // the other waits. A failed preparation is remembered too: it is not tried again, and later
    // calls keep getting nullptr.
    std::call_once(cipher_once, [] { cipher_ready = discovery_cipher_init(&manager_cipher) == 1; });
    return cipher_ready ? &manager_cipher : nullptr;
}

// Expects the address in network byte order, as inet_pton and the records supply it; only the port
// is converted.
sockaddr_in destination(uint32_t address)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCOVERY_PORT);
    to.sin_addr.s_addr = address;
    return to;
}

// Monotonic time at which the time of day reaches its next whole second.
timespec next_whole_second()
{
    timespec wall{};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec at = now;
    // Adds what is left of the wall-clock second to the monotonic time. With the wall clock at x.3
    // s and the monotonic clock at 100.9 s, 0.9 + 0.7 gives 1.6, carried below to 101.6 s, which
    // is 0.7 s ahead. Exactly on a second, the wait is a full second.
    at.tv_nsec += NANOSECONDS_PER_SECOND - wall.tv_nsec;
    at.tv_sec += at.tv_nsec / NANOSECONDS_PER_SECOND;
    at.tv_nsec %= NANOSECONDS_PER_SECOND;
    return at;
}

void sleep_until(const timespec &at)
{
    // The deadline is absolute, so a wait interrupted by a signal resumes towards the same instant
    // and does not grow longer.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int send_image(int sock, const uint8_t *image, std::size_t length, const sockaddr_in &to)
{
    const ssize_t sent =
        ::sendto(sock, image, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent < 0) {
        std::perror("sendto");
        return -1;
    }
    return 0;
}

} // namespace

int discovery_manager_init_aes()
{
    return prepared_cipher() != nullptr ? 1 : 0;
}

int discovery_manager_send_multicast(const DiscoveryData &request)
{
    discovery_group_text group;
    discovery_group_get(&ubMulticastGroup, group);
    in_addr groupAddress{};
    // The group text can be changed at run time, so it is checked on each send. This and the
    // cipher check come before the socket is opened, which leaves their early returns nothing to
    // close.
    if (::inet_pton(AF_INET, group, &groupAddress) != 1) {
        std::fprintf(stderr, "discovery: multicast group \"%s\" is not a dotted address\n", group);
        return -1;
    }
    discovery_cipher *cipher = prepared_cipher();
    if (cipher == nullptr)
        return -1;

    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("socket");
        return -1;
    }
    const sockaddr_in to = destination(groupAddress.s_addr);
    const int ttl = DISCOVERY_MULTICAST_TTL;
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        std::perror("Error");
        ::close(sock);
        return -1;
    }
    // Taken before enciphering and sending, so the time these take counts towards the pause.
    const timespec boundary = next_whole_second();

    const std::size_t length = discovery_multicast_image_length(request.msgType);
    // Sized for the unicast image, the longest one, so the shorter multicast images fit as well.
    uint8_t image[DISCOVERY_UNICAST_IMAGE];
    // Evaluated left to right: if enciphering fails, nothing is sent.
    if (!discovery_image_encipher(cipher, request, length, image) || send_image(sock, image, length, to) != 0) {
        ::close(sock);
        return -1;
    }
    // Consecutive multicast requests leave at least a second boundary apart.
    sleep_until(boundary);
    ::close(sock);
    return 0;
}

int discovery_manager_send_unicast(const DiscoveryData &request)
{
    discovery_cipher *cipher = prepared_cipher();
    if (cipher == nullptr)
        return -1;
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("socket");
        return -1;
    }
    uint8_t image[DISCOVERY_UNICAST_IMAGE];
    // Stays -1 unless both enciphering and sending succeed, so one close below serves every
    // outcome.
    int result = -1;
    if (discovery_image_encipher(cipher, request, sizeof image, image))
        result = send_image(sock, image, sizeof image,
                            destination(discovery_manager_unicast_address(request.deviceIPAddress)));
    ::close(sock);
    return result;
}

int discovery_manager_decipher(const uint8_t *datagram, std::size_t length, DiscoveryData *record)
{
    discovery_cipher *cipher = prepared_cipher();
    if (cipher == nullptr)
        return 0;
    return discovery_image_decipher(cipher, datagram, length, record);
}

uint32_t discovery_manager_utils_ConvertIPAddress(uint32_t address)
{
    // Each byte moves to its mirrored place: 0x0100a8c0 becomes 0xc0a80001, which is 192.168.0.1.
    return ((address & 0x000000ffu) << 24) | ((address & 0x0000ff00u) << 8) | ((address & 0x00ff0000u) >> 8) |
           ((address & 0xff000000u) >> 24);
}

void discovery_manager_utils_printNetworkSetting(const char *label, uint32_t address)
{
    char text[DISCOVERY_ADDRESS_TEXT_SIZE];
    std::printf("%s         %s\n", label, discovery_address_text(address, text));
}

void print_data(const char *label, const uint8_t *data, std::size_t length)
{
    discovery_message_print_hex(label, data, length);
}

} // namespace discovery_mgr
