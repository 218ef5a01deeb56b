// A network namespace of the calling process's own with an "eth0" (one end of
// a veth pair, whose other end is up, so eth0 has carrier) in a chosen state, for front-end code that asks about eth0. Root
// only; the host's interfaces are never touched.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>

namespace vosttest {

enum class Eth0 { Missing, Down, UpWithoutAddress, UpWithAddress };

// Moves the process into a fresh network namespace and makes eth0 as asked
// (the address is 198.18.0.20/24). Fails the calling test on error.
inline void privateEth0(Eth0 state)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        return;
    }
    std::string command = "ip link set lo up";
    if (state != Eth0::Missing)
        command += " && ip link add eth0 type veth peer name eth0peer && ip link set eth0peer up";
    if (state == Eth0::UpWithoutAddress || state == Eth0::UpWithAddress)
        command += " && ip link set eth0 up";
    if (state == Eth0::UpWithAddress)
        command += " && ip addr add 198.18.0.20/24 dev eth0";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace vosttest
