// The system log as a test sees it: a datagram socket bound at /dev/log in
// the test's private mount namespace (a tmpfs is mounted on /dev first, so the
// host's /dev is never touched).
#pragma once

#include <optional>
#include <string>

namespace rdmtest {

struct SyslogLine {
    int priority;        // the <N> header: facility bits plus level
    std::string message; // everything after "tag: "
};

class SyslogSink {
public:
    // Mounts the tmpfs on /dev and binds the socket.
    SyslogSink();
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;

    // The next line received, or nothing after `timeoutMs`.
    std::optional<SyslogLine> next(int timeoutMs = 5000);

    // Waits until a line whose message contains `text` arrives; lines before it
    // are skipped. Nothing after `timeoutMs` in total.
    std::optional<SyslogLine> waitFor(const std::string &text, int timeoutMs = 10000);

private:
    int fd_ = -1;
};

} // namespace rdmtest
