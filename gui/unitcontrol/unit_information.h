// Reading a unit's facts and giving it new static network settings.
#pragma once

#include "remote_session.h"

#include <libssh2.h>

// Size of the network and DNS settings texts that GetTXUnitDeviceInfo fills.
constexpr int UNIT_SETTINGS_TEXT_SIZE = 512;

// Text of the unit's "/etc/network/interfaces": 0, 30, or 1 when empty.
int GetCurrentNetworkSettings(LIBSSH2_SESSION *session, int sock, char *buffer);

// Text of the unit's "/usr/local/resolv.conf": 0 (empty is fine) or 30.
int GetCurrentDNSSettings(LIBSSH2_SESSION *session, int sock, char *buffer);

// Outputs of GetTXUnitDeviceInfo; each text is terminated and cut to fit.
struct UnitDeviceInfo {
    char *model;              // 64 bytes
    char *serialNumber;       // 64 bytes
    char *macAddress;         // 64 bytes
    char *softwareVersion;    // 64 bytes, one trailing line feed dropped
    char *multicastAddress;   // 64 bytes; read from a transmitter only
    char *multicastPort;      // 64 bytes; read from a transmitter only
    char *networkSettings;    // UNIT_SETTINGS_TEXT_SIZE bytes
    char *dnsSettings;        // UNIT_SETTINGS_TEXT_SIZE bytes
};

// Reads the unit's software version, network and resolver files, model,
// serial number, MAC address and, with kind "TX", its multicast settings.
// 0, 2, 3, 4, 5, 6 or 29, 27, 19, 14, 30.
int GetTXUnitDeviceInfo(const char *address, const UnitDeviceInfo &info, const PermissionInputs &permission,
                        const char *kind);

// Gives the unit a static address: its interfaces file is replaced whole,
// its resolver file too unless `dns` is "null", a transmitter gets the
// manager's "/tmp/VostDataTx.xml" unless `manage` is set, and the unit's
// network is restarted. `dns` is "null" or lines "nameserver <address>".
// 0, 2, 3, 4, 5, 6 or 29, 27, 19, 30, 9; 30 also, before connecting, for an
// address, netmask, gateway or DNS text that is not well formed, and for an
// addressing word other than 0 (static).
int SetTXUnitNetworkSettings(const char *address, const char *newAddress, const char *netmask, const char *gateway,
                             int ipType, bool manage, const char *dns, const PermissionInputs &permission,
                             const char *kind);
