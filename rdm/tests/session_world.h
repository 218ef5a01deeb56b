// A unit's display session world inside the test's private namespaces: the
// system log socket, the message ring FIFO "/dev/evring", the key file
// "/etc/rdmshm.key" (on a writable overlay of the host's /etc) and, on
// demand, the session daemon stand-in as a real process. Client code runs in
// child processes (ChildProcess), so every registration is a process's own.
#pragma once

#include "syslog_sink.h"

#include "isolation.h"
#include "rdm.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace rdmtest {

// A forked child running `body`; its exit status is the body's result.
class ChildProcess {
public:
    // `body` may call notify() to tell the parent it reached a point.
    using Body = std::function<int(ChildProcess &self)>;
    explicit ChildProcess(const Body &body);
    ~ChildProcess(); // kills the child if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void notify();                    // in the child
    bool waitNotified(int timeoutMs); // in the parent
    void proceed();                   // in the parent
    bool waitProceed(int timeoutMs);  // in the child
    // Exit status, 128 + signal, or -1 when it has not ended within timeoutMs
    // (the child is then killed).
    int wait(int timeoutMs = 30000);
    // What the child wrote on standard output (complete after wait()).
    const std::string &output() const { return output_; }

private:
    void drainOutput();
    pid_t pid_ = -1;
    int outFd_ = -1;
    int notifyRead_ = -1;
    int notifyWrite_ = -1;
    int proceedRead_ = -1;
    int proceedWrite_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::string output_;
};

class SessionWorld {
public:
    SessionWorld();
    ~SessionWorld();
    SessionWorld(const SessionWorld &) = delete;
    SessionWorld &operator=(const SessionWorld &) = delete;

    SyslogSink &log() { return sink_; }

    // Starts the stand-in and waits until it has made the area ready.
    void startDaemon();
    // SIGTERM; the daemon's exit status (-1 if it did not end in time).
    int stopDaemon();
    pid_t daemonPid() const { return daemon_; }

    // The area as this test process sees it, attached at any address
    // (without registering); null when it does not exist yet.
    rdm_shared_area *area();
    void setReady(uint32_t value);
    uint32_t ready();

private:
    SyslogSink sink_;
    vosttest::TempDir dir_;
    pid_t daemon_ = -1;
    rdm_shared_area *area_ = nullptr;
};

// Waits up to `timeoutMs` for `condition`, checking every 5 ms.
bool eventually(const std::function<bool()> &condition, int timeoutMs = 10000);

} // namespace rdmtest
