// Peers that take the TCP connection and then say nothing, or never take it:
// the session layer gives up within its bounds. The program works in a
// network namespace of its own, where it can listen on port 22 of the
// loopback address without meeting the host's services.
#include "result_codes.h"
#include "ssh_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class PrivateNetwork : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno) << " (needs root)";
        int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        ifreq request {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(sock, SIOCGIFFLAGS, &request), 0);
        request.ifr_flags |= IFF_UP;
        ASSERT_EQ(::ioctl(sock, SIOCSIFFLAGS, &request), 0);
        ::close(sock);
    }
};

const testing::Environment *const privateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Listens on 127.0.0.1:22 with the given backlog.
int listenOnPort22(int backlog)
{
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(22);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(sock, backlog) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(unitcontrol_SilentPeer, HandshakeWithAPeerThatSaysNothingFailsAfterOneMinute)
{
    int listener = listenOnPort22(8);
    ASSERT_GE(listener, 0);
    std::atomic<int> accepted{-1};
    std::thread peer([&] { accepted = ::accept(listener, nullptr, nullptr); });

    ASSERT_EQ(SSHInit(), 0);
    int sock = SSHGetSocket("127.0.0.1");
    ASSERT_GE(sock, 0);
    LIBSSH2_SESSION *session = SSHCreateSession();
    ASSERT_NE(session, nullptr);
    auto start = Clock::now();
    EXPECT_EQ(SSHConnect(session, sock, "127.0.0.1", "root", "password"), REMOTE_HANDSHAKE_FAILED);
    double seconds = secondsSince(start);
    EXPECT_GE(seconds, 59.0);
    EXPECT_LE(seconds, 70.0);
    // The failed connect ended the session and closed the socket itself.
    EXPECT_FALSE(isOpen(sock));

    peer.join();
    char byte;
    EXPECT_GT(::read(accepted, &byte, 1), 0) << "our side spoke first, as SSH clients do";
    ::close(accepted);
    ::close(listener);
}

TEST(unitcontrol_SilentPeer, ConnectToAPeerThatNeverAcceptsGivesUpWithinSeconds)
{
    // With a backlog of 0 the one queued connection fills the queue, and the
    // kernel drops every further connection request unanswered.
    int listener = listenOnPort22(0);
    ASSERT_GE(listener, 0);
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(22);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address);
        queued.push_back(sock);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ASSERT_EQ(SSHInit(), 0);
    auto start = Clock::now();
    EXPECT_EQ(SSHGetSocket("127.0.0.1"), -1);
    double seconds = secondsSince(start);
    EXPECT_GE(seconds, 4.5);
    EXPECT_LE(seconds, 8.0);

    for (int sock : queued)
        ::close(sock);
    ::close(listener);
}

TEST(unitcontrol_SilentPeer, RefusedConnectFailsAtOnce)
{
    ASSERT_EQ(SSHInit(), 0);
    auto start = Clock::now();
    EXPECT_EQ(SSHGetSocket("127.0.0.1"), -1);
    EXPECT_LT(secondsSince(start), 1.0);
}

} // namespace
