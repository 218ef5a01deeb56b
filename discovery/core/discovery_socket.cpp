/*
 * Builds a bound UDP socket in fixed steps and hands it over only when every step has worked.
 * discovery_socket_open sets address reuse before the bind, joins the optional group after it and
 * sets the receive timeout last. A step that fails after the socket exists goes through failed,
 * which closes the descriptor, so the caller has nothing to release.
 */
#include "discovery_socket.h"

#include "discovery_message.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Callers print with perror first, because close may change errno.
discovery_socket_result failed(int sock, discovery_socket_result step)
{
    ::close(sock);
    return step;
}

} // namespace

discovery_socket_result discovery_socket_open(const discovery_socket_options &options, int *sock)
{
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return DISCOVERY_SOCKET_NO_SOCKET;
    }
    const int on = 1;
    if (options.reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        std::perror("Reusing ADDR failed");
        return failed(fd, DISCOVERY_SOCKET_NO_REUSE);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(DISCOVERY_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::perror("bind");
        return failed(fd, DISCOVERY_SOCKET_NO_BIND);
    }
    if (options.group) {
        ip_mreq membership{};
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::inet_pton(AF_INET, options.group, &membership.imr_multiaddr) != 1 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            std::perror("setsockopt");
            std::printf("setsockopt Error Status %i.\n", 1);
            return failed(fd, DISCOVERY_SOCKET_NO_GROUP);
        }
    }
    // The kernel takes a zero timeout as no limit, so 0 seconds makes receives block indefinitely.
    timeval timeout{options.receiveTimeoutSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        std::perror("Error");
        return failed(fd, DISCOVERY_SOCKET_NO_TIMEOUT);
    }
    *sock = fd;
    return DISCOVERY_SOCKET_OPENED;
}

void discovery_socket_close(int *sock)
{
    // Descriptor 0 counts as open; the -1 left behind makes a second call harmless.
    if (*sock >= 0)
        ::close(*sock);
    *sock = -1;
}
