/*
 * Loads a file into memory and multicasts it unchanged as single datagrams, paced by the wall
 * clock. The reader enforces the size limit, so the sending loop can hand the whole text to one
 * sendto. The announcer relies on options that sender_parse_options has already checked. Failures
 * are printed here, and callers only see the return code.
 */
#include "sender_announce.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A datagram cannot carry more than this over IPv4.
constexpr std::size_t SENDER_MAX_PAYLOAD = 65507;

time_t sender_time_of_day_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Sleeps until the whole seconds elapsed since `start` differ from
// `previous`. Each sleep ends at the next boundary of the time of day, so a
// clock that is stepped only makes the wait shorter, never endless.
time_t sender_wait_next_second(time_t start, time_t previous)
{
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const time_t elapsed = now.tv_sec - start;
        // Compares for inequality, so a clock set back also ends the wait, with a smaller or even
        // negative count. With start 100 and previous 0, a call at 100.7 sleeps 0.3 seconds and
        // returns 1.
        if (elapsed != previous)
            return elapsed;
        timespec rest{0, 1000000000L - now.tv_nsec};
        nanosleep(&rest, nullptr);
    }
}

} // namespace

int sender_read_interfaces(const char *path, std::string *text)
{
    text->clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "Error reading file: %s: %s\n", path, std::strerror(errno));
        return 0;
    }
    char buffer[4096];
    ssize_t got = 0;
    // The size test stops an oversized or endless file soon after the limit; the text can pass
    // 65507 by at most one buffer, which is enough for the check below to refuse it.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text->size() <= SENDER_MAX_PAYLOAD)
        text->append(buffer, static_cast<std::size_t>(got));
    // Saved before close, which may overwrite errno.
    const int readError = got < 0 ? errno : 0;
    close(fd);
    if (readError != 0) {
        std::fprintf(stderr, "Error reading file: %s: %s\n", path, std::strerror(readError));
        return 0;
    }
    if (text->empty()) {
        std::fprintf(stderr, "Error reading file: %s is empty\n", path);
        return 0;
    }
    if (text->size() > SENDER_MAX_PAYLOAD) {
        std::fprintf(stderr, "Error reading file: %s is larger than one datagram\n", path);
        return 0;
    }
    return 1;
}

int sender_announce(const sender_options &options, const std::string &text)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(options.portNumber);
    // The result needs no check: the parser accepts a group only if inet_pton can read it, and the
    // default is a valid address.
    inet_pton(AF_INET, options.multicastAddress.c_str(), &destination.sin_addr);
    // The parser keeps the TTL within 1 to 255, so the narrowing loses nothing.
    const unsigned char ttl = static_cast<unsigned char>(options.ttl);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
        std::perror("Error");
        close(fd);
        return -1;
    }

    const time_t start = sender_time_of_day_seconds();
    time_t elapsed = 0;
    // The wait follows the last datagram too. Three datagrams started at 100.3 leave at about
    // 100.3, 101.0 and 102.0, and the function returns at about 103.0.
    for (int sent = 0; sent < options.transmitCount; ++sent) {
        if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&destination),
                   sizeof destination) < 0) {
            std::perror("sendto");
            close(fd);
            return -1;
        }
        elapsed = sender_wait_next_second(start, elapsed);
    }
    close(fd);
    return 0;
}
