// The HID gadget nodes for a test: runs hidg-sim with its tree in `root`,
// links "hidg0" and "hidg1" at the given paths (say /dev/hidg0 in a test
// with a private /dev) and stops it (by its process id) when destroyed.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace hidgtest {

class HidgSim {
public:
    // `links`: {"hidg1", "/dev/hidg1"} pairs. Fails the calling test when the
    // nodes and taps are not up within 5 seconds.
    HidgSim(const std::string &root, const std::vector<std::pair<std::string, std::string>> &links = {});
    ~HidgSim();
    HidgSim(const HidgSim &) = delete;
    HidgSim &operator=(const HidgSim &) = delete;

    std::string node(int gadget) const; // root/dev/hidgN
    std::string tap(int gadget) const;  // root/hidgN.tap
    std::string logPath() const;        // root/reports.log, the decoded record
    std::string log() const;
    // The USB host suspends (the gadgets take no report), resumes (takes
    // the waiting reports, then every report again) or disconnects (writes
    // fail with ESHUTDOWN); each returns once hidg-sim has recorded it, and
    // fails the calling test when it does not within 5 seconds.
    void suspendHost();
    void resumeHost();
    void disconnectHost();

private:
    void changeHost(int signal_number, const std::string &line);
    std::string root_;
    pid_t pid_ = -1;
};

} // namespace hidgtest
