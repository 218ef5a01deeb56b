// Multicast probe run inside simulated units.
//   sim_mcast send <group> <port> <text>
//   sim_mcast recv <group> <port> <seconds>   prints "joined", then the first
//                                             datagram; exit 1 if none came
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// The first argument picks one action on one UDP socket, and the result becomes the exit status: 0
// for done, 1 for a receive that ended without a datagram, 2 for a usage or socket error. A
// sender's 0 means only that the kernel took the datagram, not that a listener got it.
static int sendDatagram(const char *group, int port, const char *text)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group, &to.sin_addr);
    // The terminating zero is not sent; the receiver adds its own.
    const ssize_t sent = sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
    if (sent < 0) {
        perror("sendto");
        return 2;
    }
    return 0;
}

static int receiveDatagram(const char *group, int port, int seconds)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 2;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    inet_pton(AF_INET, group, &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    timeval timeout{seconds, 0};
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        perror("socket set-up");
        close(fd);
        return 2;
    }
    // The socket is bound and joined by now, so a datagram arriving after this word is queued even
    // before recv runs. Without the flush, output to a log file would stay buffered and a caller
    // waiting for the word would miss it.
    printf("joined\n");
    fflush(stdout);
    char buffer[1024];
    // One byte is kept for the terminator, so text beyond 1023 bytes is cut off.
    const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    close(fd);
    // A timeout also ends here, as -1; an empty datagram gives 0 and prints a blank line.
    if (n < 0)
        return 1;
    buffer[n] = '\0';
    printf("%s\n", buffer);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "send") == 0)
        return sendDatagram(argv[2], atoi(argv[3]), argv[4]);
    if (argc == 5 && strcmp(argv[1], "recv") == 0)
        return receiveDatagram(argv[2], atoi(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: sim_mcast send <group> <port> <text> | recv <group> <port> <seconds>\n");
    return 2;
}
