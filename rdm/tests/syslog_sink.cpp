/*
 * Receives what the process under test sends to syslog. The constructor binds a datagram socket at
 * /dev/log, next() takes one datagram and splits it into priority and message, and waitFor()
 * repeats next() until a text turns up. The C library's log connection is closed at both ends of
 * the object's life, so that the following syslog call connects afresh.
 */
#include "syslog_sink.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace rdmtest {

SyslogSink::SyslogSink()
{
    vosttest::mountTmpfs("/dev");
    // The process may already hold a connection to the host's log socket.
    ::closelog();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        ADD_FAILURE() << "bind /dev/log: " << std::strerror(errno);
}

SyslogSink::~SyslogSink()
{
    if (fd_ >= 0)
        ::close(fd_);
    ::closelog();
}

// Datagrams look like "<14>Dec 12 09:56:27 tag[pid]: message".
static std::optional<SyslogLine> parse(const std::string &datagram)
{
    if (datagram.size() < 3 || datagram[0] != '<')
        return std::nullopt;
    const size_t close = datagram.find('>');
    // The search wants a colon followed by a space, so the colons within the time do not match.
    // For "<14>Dec 12 09:56:27 tag[pid]: message" the priority is 14 and the text starts after "]:
    // ".
    const size_t body = datagram.find(": ", close);
    if (close == std::string::npos || body == std::string::npos)
        return std::nullopt;
    return SyslogLine{std::stoi(datagram.substr(1, close - 1)), datagram.substr(body + 2)};
}

std::optional<SyslogLine> SyslogSink::next(int timeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, timeoutMs) != 1)
        return std::nullopt;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
        return std::nullopt;
    return parse(std::string(buf, static_cast<size_t>(n)));
}

std::optional<SyslogLine> SyslogSink::waitFor(const std::string &text, int timeoutMs)
{
    // One deadline covers the whole wait: each skipped line shortens the time left for the next,
    // so steady unrelated logging cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        auto line = next(static_cast<int>(left));
        if (!line)
            return std::nullopt;
        if (line->message.find(text) != std::string::npos)
            return line;
    }
}

} // namespace rdmtest
