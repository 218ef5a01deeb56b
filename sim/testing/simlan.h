// Test fixture for the unit simulator: a simulated LAN with units, driven
// through sim/simctl. The LAN exists from construction to destruction; a LAN
// of the same name left over by a killed test is removed first.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct UnitSpec {
    std::string name;
    std::string kind = "receiver";   // manager, receiver or transmitter
    int gen = 2;
    std::string ip;                  // empty: next free address of the LAN
    std::vector<std::string> extra;  // further `simctl unit-up` arguments
};

struct ExecResult {
    int status;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
};

// The LAN name a test's base name stands for in this build tree: the base
// with a tag drawn from the build directory, so build trees that test at the
// same time on one machine never share (or remove) each other's LANs.
std::string lanName(const std::string &base);

class Lan {
public:
    // Brings up the LAN lanName(base).
    explicit Lan(const std::string &base);
    ~Lan();
    Lan(const Lan &) = delete;
    Lan &operator=(const Lan &) = delete;

    // Brings the unit up; it is ready (sshd listening) on return. Throws
    // std::runtime_error with simctl's message on failure, as do the other
    // calls that change the LAN.
    void addUnit(const UnitSpec &spec);

    // Runs argv inside the unit and waits at most timeoutSec seconds; a
    // program still running then is killed and reported as killed by SIGKILL.
    ExecResult exec(const std::string &unit, const std::vector<std::string> &argv,
                    int timeoutSec = 60, const std::string &stdinText = "");

    // Background program inside the unit, output in the unit's /tmp/<name>.log.
    void start(const std::string &unit, const std::string &name, const std::vector<std::string> &argv);
    void stop(const std::string &unit, const std::string &name);

    std::string root(const std::string &unit) const;  // host path of the unit's writable layer
    std::string ip(const std::string &unit) const;
    const std::string &name() const { return name_; }

private:
    std::string target(const std::string &unit) const { return name_ + "/" + unit; }
    std::string name_;
};

// Runs `simctl` with the given arguments (stdin from stdinText) and collects
// its output. Exposed for tests that need a command the class does not wrap.
ExecResult simctl(const std::vector<std::string> &args, int timeoutSec = 120,
                  const std::string &stdinText = "");

} // namespace sim
