// The remote job "UpgradeTxUnit": installs an upgrade package from this
// unit's USB stick on one transmitter and checks, once the transmitter has
// rebooted, that it runs the package's version.
#pragma once

#include "remote_session.h"
#include "upgrade_package.h"

// Unmounts the USB stick the package came from. The front end installs its
// own (UmountUsbFromGUI); without one nothing is unmounted.
using UpgradeStickUnmount = void (*)();
void setUpgradeStickUnmount(UpgradeStickUnmount unmount);
void unmountUpgradeStick();

// 0, or: 1 (package or address missing), 2, 3, 4, 5, 6 / 29 (kind), 27,
// 19, 20, 22, 23, 24 (compatibility), 8 (LED), 14 (destination name), 9
// (copy), 10, 11, 12 (installation failed or gave no exit status), 13
// (reboot), 3, 4, 5 after the reboot, 19, 7 (version not the package's).
int UpgradeTxUnit(const char *address, const char *packagePath, LsmData lsmData, bool manager, const QString &myMac,
                  bool managed, const QString &managerToken, const char *kind);
