// The simulated units of the unitcontrol tests (brought up by the CTest
// fixture in CMakeLists.txt, whose addresses must match), and a session to one
// of them as every remote operation opens it.
#pragma once

#include "remote_session.h"
#include "ssh_command.h"
#include "ssh_session.h"

#include <map>
#include <string>
#include <vector>

namespace uctest {

constexpr const char *RECEIVER = "198.18.0.21";         // 740-013, general work
constexpr const char *TRANSMITTER = "198.18.0.22";      // first generation, 740-011
constexpr const char *OTHER_MANAGER = "198.18.0.23";    // 740-030
constexpr const char *SECOND_PASSWORD = "198.18.0.24";  // root has the second stored password
constexpr const char *KEY_CHANGES = "198.18.0.25";      // host key test
constexpr const char *PERMISSION = "198.18.0.26";       // discovery state rewritten by tests
constexpr const char *FROZEN = "198.18.0.27";           // sessions stopped by tests
constexpr const char *LINK_DROPS = "198.18.0.28";       // eth0 taken down by a test
constexpr const char *UNKNOWN_MODEL = "198.18.0.29";    // 740-099
constexpr const char *NO_MODEL = "198.18.0.30";         // "model=" empty
constexpr const char *THREADS_A = "198.18.0.31";        // many sessions at once
constexpr const char *THREADS_B = "198.18.0.32";
constexpr const char *EMPTY_FILES = "198.18.0.33";      // empty "/VERSION" and "/COMPATIBILITY"

// Units of the remote operations; those with the seeded network, resolver
// and multicast files (units/) are marked "files".
constexpr const char *OP_TX = "198.18.0.34";            // 740-015, files; read only
constexpr const char *OP_RX = "198.18.0.35";            // 740-013, files; restores recorded
constexpr const char *OP_DB = "198.18.0.36";            // 740-013; receives databases; its sync notes what it flushes, its mv cuts
constexpr const char *OP_CLAIMED = "198.18.0.37";       // 740-015, files; managed by 2:56:53:0:0:99
constexpr const char *OP_NET = "198.18.0.38";           // 740-015, files; re-addressed to OP_NET_MOVED and back
constexpr const char *OP_NET_MOVED = "198.18.0.48";
constexpr const char *OP_REBOOT = "198.18.0.39";        // 740-013; rebooted
constexpr const char *OP_STAYS_DOWN = "198.18.0.41";    // 740-013; never back from a reboot, its link down
constexpr const char *OP_LATE = "198.18.0.49";          // 740-013; back 70 s after a reboot, its link down till then
constexpr const char *OP_HID = "198.18.0.42";           // 740-015; HID setting changed and rebooted
constexpr const char *OP_BARE = "198.18.0.43";          // 740-015, files; scripts removed by the test
constexpr const char *OP_VIDEO = "198.18.0.44";         // 740-015; video quality changed
constexpr const char *OP_NO_REBOOT = "198.18.0.45";     // 740-013; its reboot is made to do nothing
constexpr const char *OP_QUICK = "198.18.0.50";        // 740-013; its reboot is made to be away 0.3 s
constexpr const char *OP_GRACE = "198.18.0.51";        // 740-013; its SSH server's log-in grace shortened by a test
constexpr const char *OP_SYNC = "198.18.0.52";          // 740-015, files; its sync notes what it flushes
constexpr const char *OP_CHATTY = "198.18.0.46";        // 740-015; its video script prints for ever
constexpr const char *OP_SILENT = "198.18.0.47";        // 740-015; its video script hangs silently
constexpr const char *ABSENT = "198.18.0.99";           // no unit there

// Host path of a file of units/, as the units were seeded with it.
std::string unitFile(const char *name);

// This manager's role as the tests present it; the units' discovery state
// says "Idle", so they may be operated, except OP_CLAIMED.
PermissionInputs asManager(const char *mac = "02:56:53:12:00:14");

// The manager whose token OP_CLAIMED carries.
constexpr const char *CLAIMING_MAC = "02:56:53:00:00:99";

// A file of this (the manager) unit, whole; empty when it cannot be read.
std::string readLocal(const std::string &path);
void writeLocal(const std::string &path, const std::string &content);

// Runs a shell line on a unit; its output. A unit that cannot be reached or
// a command that fails is a test failure.
std::string onUnit(const char *address, const std::string &command);

// A unit's file, or "MISSING\n".
std::string fileOnUnit(const char *address, const std::string &path);

// What a unit's sync was given and the files it saw (units/sync_snapshots),
// call by call.
struct SyncCall {
    std::string args;
    std::map<std::string, std::string> files; // by name in /usr/local or /mnt/perm
};
std::vector<SyncCall> syncCalls(const char *address);

// A logged-in session; ended when it goes out of scope.
class Session {
public:
    explicit Session(const char *address, const char *password = "password", const char *user = "root");
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int connectResult() const { return connectResult_; }
    bool ok() const { return connectResult_ == 0; }
    LIBSSH2_SESSION *session() const { return session_; }
    int sock() const { return sock_; }

    // SSHExecCommand; the output lands in output().
    int exec(const std::string &command);
    const char *output() const { return output_; }

private:
    LIBSSH2_SESSION *session_ = nullptr;
    int sock_ = -1;
    int connectResult_ = -1;
    char output_[SSH_OUTPUT_BUFFER_SIZE] = {};
};

} // namespace uctest
