// Named remote operations that maintain a unit: factory restore, reboot,
// transmitter diagnostics, video quality and HID audio mode.
#pragma once

#include "reboot_wait.h"
#include "remote_session.h"

#include <chrono>

// Size of the video setting and HID audio texts that getTxVideoQuality fills.
constexpr int VIDEO_SETTING_TEXT_SIZE = 64;

// Runs "/sbin/reboot" on the unit. 0 once the unit has taken the command (a
// unit that drops the connection before it reports how the command ended is
// rebooting); 30 when it could not be started or reported a failure.
int sendRebootCommand(LIBSSH2_SESSION *session, int sock);

// Runs the unit's restore script for its kind ("TX" admits only a
// transmitter). 0, 2, 3, 4, 5, 6/29, 27, 19, 14, 30.
int restoreUnit(const char *address, const PermissionInputs &permission, const char *kind);

// Reboots the unit and waits until it has gone away and come back. 0, 2, 3,
// 4, 5, 6/29, 27, 30; 3 also when the unit is not back REBOOT_PAUSE plus
// REBOOT_BACK_LIMIT after the reboot was sent, 30 when it never went away.
int RebootTXUnit(const char *address, const PermissionInputs &permission, const char *kind);

// Runs the transmitter's diagnostics script and fetches its report to
// "/usr/local/diagnosticsTX.enc". 0, 2, 3, 4, 5, 6, 27, 14, 30, 9.
int txDiagnostics(const char *address, const PermissionInputs &permission);

// Reads a second-generation transmitter's video setting and HID audio mode
// into `videoSetting` and `audioValue` (64 bytes each). 0, 2, 3, 4, 5, 6, 27,
// 1, 20, 30.
int getTxVideoQuality(const char *address, char *videoSetting, char *audioValue, bool &hidEnabled,
                      const PermissionInputs &permission);

// How long setTxVideoQuality may take in all: the screen waits for it.
constexpr std::chrono::seconds VIDEO_QUALITY_LIMIT{60};

// Sets the transmitter's video quality level "1" to "5", within
// VIDEO_QUALITY_LIMIT (a command still running then is ended on the unit).
// 0, 2, 3, 4, 5, 6, 30 (also for any other level, before connecting).
int setTxVideoQuality(const char *address, const char *level);

// Sets the transmitter's HID audio mode ("audio=0" or "audio=1"), reboots it
// and checks the setting once it is back. 0, 2, 3, 4, 5, 6, 30 (also for any
// other setting, before connecting), 1.
int setTxHIDSettings(const char *address, const char *setting);
