/*
 * Waits for one UDP datagram on a fixed multicast group and hands back its sender's address and
 * the netmask text inside it. The receive function opens, binds and joins the socket in sequence,
 * blocks in a single receive with a time limit, then passes the bytes to the netmask parser. Both
 * outputs go through a bounded copy into the caller's buffers. The progress callback runs on the
 * calling thread, between the blocking steps.
 */
#include "transmitter_announcement.h"

#include "kestal_syslog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const ANNOUNCE_GROUP = "225.0.0.37";
constexpr unsigned short ANNOUNCE_PORT = 12345;

// Offset of the netmask value from the start of the word.
constexpr size_t NETMASK_VALUE_OFFSET = 8;

// The source needs no terminator, because the length is given. With a size of 70 at most 69
// characters are kept, and the last byte is left for the terminator.
void copyText(char *to, size_t size, const char *from, size_t length)
{
    if (size == 0)
        return;
    if (length > size - 1)
        length = size - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
}

} // namespace

void announcedNetmask(const char *datagram, size_t length, char *netmask, size_t netmaskSize)
{
    static const char word[] = "netmask";
    const size_t wordLength = sizeof word - 1;
    for (size_t at = 0; at + wordLength <= length; ++at) {
        if (std::memcmp(datagram + at, word, wordLength) != 0)
            continue;
        if (at + NETMASK_VALUE_OFFSET >= length)
            break;
        size_t start = at + NETMASK_VALUE_OFFSET;
        copyText(netmask, netmaskSize, datagram + start, length - start);
        return;
    }
    copyText(netmask, netmaskSize, "NULL", 4);
}

int receiveTransmitterAnnouncement(char *address, char *netmask, const AnnouncementWaits &waits,
                                   const std::function<void(int)> &progress)
{
    auto step = [&](int value) {
        if (progress)
            progress(value);
    };
    std::this_thread::sleep_for(waits.settle);

    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts while
    // the wait is running.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        step(80);
        kestal_syslog(3, "SSH2: Socket Error\n");
        return 3;
    }
    // Usable only once the socket is open, since it closes it. Callers run perror first, because
    // close may change errno.
    auto fail = [&](int code, int priority, const char *text) {
        ::close(fd);
        if (text)
            kestal_syslog(priority, "%s", text);
        return code;
    };
    step(2);
    int yes = 1;
    // Has to precede bind to have an effect on it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) < 0) {
        std::perror("Reusing ADDR failed");
        return fail(16, 3, "SSH2: set Socket option Error in Function ListenForIPAddress.\n");
    }
    step(3);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(ANNOUNCE_PORT);
    step(4);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        std::perror("bind");
        step(80);
        return fail(17, 7, "SSH2: Socket BIND error in Function ListenForIPAddress.\n");
    }
    step(5);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr(ANNOUNCE_GROUP);
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
        std::perror("setsockopt");
        return fail(16, 3, "SSH2: set Socket option Error in Function ListenForIPAddress.\n");
    }
    timeval timeout{};
    // Whole seconds only; a count of 0 would mean no time limit at all to the socket layer.
    timeout.tv_sec = static_cast<time_t>(waits.receive.count());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
        std::perror("Error");
        return fail(-1, 0, nullptr);
    }

    step(40);
    // One byte more than a datagram is taken, for the terminator.
    char buffer[ANNOUNCEMENT_MAX_BYTES + 1];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t got;
    // A signal is no failure: the call is repeated, and the time limit then starts afresh. An
    // expired limit ends the loop with a negative result, like other errors.
    do {
        got = ::recvfrom(fd, buffer, ANNOUNCEMENT_MAX_BYTES, 0, reinterpret_cast<sockaddr *>(&sender), &senderLength);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        std::perror("recvfrom");
        step(80);
        return fail(18, 7, "SSH2: recvfrom error in Function ListenForIPAddress.\n");
    }
    buffer[got] = '\0';
    char senderText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, senderText, sizeof senderText);
    copyText(address, ANNOUNCED_ADDRESS_SIZE, senderText, std::strlen(senderText));
    step(60);

    if (got > 0) {
        std::printf("buffer is not NULL: \"%s\"\n", buffer);
        // This search serves the log output only; announcedNetmask does its own.
        const char *word = static_cast<const char *>(memmem(buffer, static_cast<size_t>(got), "netmask", 7));
        if (word)
            std::printf("p1 => %s\n", word);
        announcedNetmask(buffer, static_cast<size_t>(got), netmask, ANNOUNCED_NETMASK_SIZE);
        if (word)
            std::printf("netMask => %s\n", netmask);
    } else {
        std::printf("buffer is NULL: \"%s\"\n", buffer);
    }
    std::printf("IPAddress = %s\n", address);
    std::printf("got packet from %s\n", senderText);
    std::printf("packet is %d bytes long\n", static_cast<int>(got));
    std::printf("packet contains \"%s\"\n", buffer);
    std::fflush(stdout);
    ::close(fd);
    // The progress value 80 marks the end of the job, whether it succeeded or failed in bind or
    // receive.
    step(80);
    return 0;
}
