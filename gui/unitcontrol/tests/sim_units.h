// The simulated units of the unitcontrol tests (brought up by the CTest
// fixture in CMakeLists.txt, whose addresses must match), and a session to one
// of them as every remote operation opens it.
#pragma once

#include "ssh_command.h"
#include "ssh_session.h"

#include <string>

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
