// Listener run inside a simulated unit by the sender tests: joins a group,
// then logs each datagram that arrives on the port with its arrival time
// (milliseconds of the time of day), TTL, source address and bytes.
//   discovery_sender_listen <group> <port> <count> <seconds>
// Prints "joined" once listening, then per datagram
// "datagram <ms> <ttl> <source> <length>\n<bytes>\n", and "end <n>" when
// <count> datagrams came, when SIGTERM asked it to end (after the datagrams
// already queued for it), or when <seconds> passed: that last is the bound of
// the test that runs it, not a window the test decides by.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

long long nowMs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int joinGroup(const char *group, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    inet_pton(AF_INET, group, &membership.imr_multiaddr);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
        perror("listener set-up");
        return -1;
    }
    return fd;
}

volatile sig_atomic_t ending = 0;

void endSoon(int)
{
    ending = 1;
}

// Logs the next datagram; false when none could be read (with MSG_DONTWAIT:
// none is queued).
bool logOne(int fd, int flags)
{
    char payload[65536];
    char control[CMSG_SPACE(sizeof(int))];
    sockaddr_in source{};
    iovec vector{payload, sizeof payload};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(fd, &message, flags);
    if (length < 0)
        return false;
    const long long arrival = nowMs(CLOCK_REALTIME);
    int ttl = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            ttl = *reinterpret_cast<int *>(CMSG_DATA(c));
    char sourceText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, sourceText, sizeof sourceText);
    printf("datagram %lld %d %s %zd\n", arrival, ttl, sourceText, length);
    fwrite(payload, 1, static_cast<size_t>(length), stdout);
    printf("\n");
    fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s <group> <port> <count> <seconds>\n", argv[0]);
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = endSoon;
    sigaction(SIGTERM, &stop, nullptr);
    const int fd = joinGroup(argv[1], atoi(argv[2]));
    if (fd < 0)
        return 2;
    const int wanted = atoi(argv[3]);
    const long long deadline = nowMs(CLOCK_MONOTONIC) + atoll(argv[4]) * 1000;
    printf("joined\n");
    fflush(stdout);

    int received = 0;
    while (received < wanted && !ending) {
        const long long left = deadline - nowMs(CLOCK_MONOTONIC);
        pollfd waiting{fd, POLLIN, 0};
        if (left <= 0)
            break;
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !logOne(fd, 0))
            break;
        ++received;
    }
    // What had arrived when the end was asked for is still logged.
    while (ending && received < wanted && logOne(fd, MSG_DONTWAIT))
        ++received;
    printf("end %d\n", received);
    close(fd);
    return 0;
}
