// What a remote unit is and what it runs, read over a logged-in session
// (ssh_session.h). `output` is the caller's SSH_OUTPUT_BUFFER_SIZE buffer,
// which holds the answer afterwards.
#pragma once

#include "unit_output.h"

#include <QString>
#include <libssh2.h>


// Number N of the unit's "/dev/mtdN" that holds its flash environment.
int mtd_find_environment_part_name(LIBSSH2_SESSION *session, int sock, char *output);

// The "model=" value of the unit's environment, line feed kept, and the
// environment's partition number when `mtdNumber` is given. 0, 30 when a
// command failed, 1 when the unit has no model. Logs nothing of its own.
int readRemoteModel(LIBSSH2_SESSION *session, int sock, char *output, QString &model, int *mtdNumber = nullptr);

// 0 transmitter or receiver, 29 neither (a manager, an unknown model),
// 30 command failed, 1 model empty.
int deviceCheck(LIBSSH2_SESSION *session, int sock);

// 0 transmitter, 6 not a transmitter, 30 command failed, 1 model empty.
int TXUnitCheck(LIBSSH2_SESSION *session, int sock);

// Line 2 (managed state) and line 1 (manager token) of the unit's discovery
// state file, after "=". 0 (`output` may be empty) or 30.
int GetManagedState(LIBSSH2_SESSION *session, int sock, char *output);
int GetSSHManagerToken(LIBSSH2_SESSION *session, int sock, char *output);

// First line of "/VERSION" (0, 30, or 1 when empty) and of "/COMPATIBILITY"
// (0, 30, or 20 when empty), line feed kept.
int GetCurrentSoftwareVersion(LIBSSH2_SESSION *session, int sock, char *output);
int GetCompatibility(LIBSSH2_SESSION *session, int sock, char *output);

// Size of each text that GetDeviceInfo fills.
constexpr int DEVICE_INFO_TEXT_SIZE = 64;

// Model ("model=" value), version and compatibility texts, each cut to fit
// its 64-byte buffer and terminated. 0, 19 (one came back empty or could not
// be read), 30 (the model command failed).
int GetDeviceInfo(LIBSSH2_SESSION *session, int sock, char *model, char *version, char *compatibility);
