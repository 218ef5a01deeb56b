/*
 * Gives the tests their view of the simulated units: local files, permission inputs, and shell
 * commands run through the same SSH calls as real operations. The helpers that read from a unit
 * build on onUnit, which opens and ends a Session of its own for each command, so nothing carries
 * over between calls but what is on the unit. Failures there are recorded as test expectations.
 */
#include "sim_units.h"

#include "result_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace uctest {

std::string unitFile(const char *name)
{
    return std::string(UNITCONTROL_TEST_UNIT_FILES) + "/" + name;
}

PermissionInputs asManager(const char *mac)
{
    PermissionInputs inputs;
    inputs.manager = true;
    inputs.myMac = QString::fromLatin1(mac);
    return inputs;
}

std::string readLocal(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeLocal(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string onUnit(const char *address, const std::string &command)
{
    Session unit(address);
    EXPECT_TRUE(unit.ok()) << address;
    // EXPECT_TRUE records the failure but does not leave the function, so exec must be kept from
    // an unusable session here.
    if (!unit.ok())
        return std::string();
    EXPECT_EQ(unit.exec(command), REMOTE_OK) << command;
    return unit.output();
}

std::string fileOnUnit(const char *address, const std::string &path)
{
    // The fallback makes the line succeed for an absent file, so onUnit reports no failure; an
    // existing empty file gives an empty string instead.
    return onUnit(address, "cat " + path + " 2>/dev/null || echo MISSING");
}

std::vector<SyncCall> syncCalls(const char *address)
{
    std::vector<SyncCall> calls;
    // Folders are expected to be numbered from 0 without gaps: a count of 3 reads 0, 1 and 2.
    // Without /tmp/syncs the count is 0.
    const int count = std::stoi(onUnit(address, "ls /tmp/syncs 2>/dev/null | wc -l"));
    for (int i = 0; i < count; ++i) {
        const std::string folder = "/tmp/syncs/" + std::to_string(i);
        SyncCall call;
        call.args = fileOnUnit(address, folder + "/args");
        std::istringstream names(onUnit(address, "ls -A " + folder));
        for (std::string name; std::getline(names, name);) {
            if (name != "args")
                call.files[name] = fileOnUnit(address, folder + "/" + name);
        }
        calls.push_back(call);
    }
    return calls;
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

// connectResult_ tells what is still owned: session and socket after success, the socket alone
// when no session could be created. Otherwise nothing is left, since SSHConnect has already
// released both.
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
