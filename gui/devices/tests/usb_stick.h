// The USB stick of the simulated receiver the upgrade tests run in: a shell
// command run there, and the stick filled for a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace devtest {

inline int sh(const std::string &command)
{
    return std::system(command.c_str());
}

// Whether the unit has the stick mounted at /mnt/usb.
inline bool stickMounted()
{
    return sh("grep -q ' /mnt/usb ' /proc/mounts") == 0;
}

// Puts what `fill` writes under /mnt/usb on the stick, and takes it out again.
inline void onStick(const std::string &fill)
{
    ASSERT_EQ(sh("mkdir -p /mnt/usb && umount -l /mnt/usb 2>/dev/null; mount /dev/sda1 /mnt/usb && "
                 "rm -rf /mnt/usb/* && " + fill + " ; sync; umount /mnt/usb"),
              0);
}

} // namespace devtest
