#include "sim_units.h"

#include "result_codes.h"

namespace uctest {

std::string unitFile(const char *name)
{
    return std::string(UNITCONTROL_TEST_UNIT_FILES) + "/" + name;
}

Session::Session(const char *address, const char *password, const char *user)
{
    if (SSHInit() != 0) {
        connectResult_ = REMOTE_SSH_INIT_FAILED;
        return;
    }
    sock_ = SSHGetSocket(address);
    if (sock_ < 0) {
        connectResult_ = REMOTE_NO_SOCKET;
        return;
    }
    session_ = SSHCreateSession();
    if (!session_) {
        connectResult_ = REMOTE_NO_SESSION;
        return;
    }
    connectResult_ = SSHConnect(session_, sock_, address, user, password);
}

Session::~Session()
{
    if (connectResult_ == 0)
        SSHDisconnect(session_, sock_);
    else if (connectResult_ == REMOTE_NO_SESSION)
        SSHDisconnect(nullptr, sock_);
}

int Session::exec(const std::string &command)
{
    return SSHExecCommand(session_, sock_, command.c_str(), output_);
}

} // namespace uctest
