// Client code of the display session runs in forked child processes, so that
// every registration and every lock is a real process's own.
#pragma once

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

// Waits up to `timeoutMs` for `condition`, checking every 5 ms.
bool eventually(const std::function<bool()> &condition, int timeoutMs = 10000);

} // namespace rdmtest
