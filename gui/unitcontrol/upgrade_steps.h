// Steps of a remote upgrade inside the caller's logged-in session: the
// destination path and name of the package on the unit, removing upgrade
// leftovers, and the unit's LED flashing while it upgrades.
#pragma once

#include <libssh2.h>

#include <cstddef>

// The version slot of a destination path template.
constexpr const char *UPGRADE_VERSION_SLOT = "X.X.X_rXXXX";

// Board class argument of UpdateDestFilePath.
constexpr int UPGRADE_BOARD_CLASS_TRANSMITTER = 0;
constexpr int UPGRADE_BOARD_CLASS_RECEIVER = 1;

// Rewrites `destPath` (a template holding the version slot, in a buffer of
// `destSize` bytes) from the slot onwards with the version text and extension
// of `fileName`: for board class 0 the text 9 characters after the second
// "_V" of the name (the first when there is one only), for class 1 the text
// after the second "V" (the first when there is one only). 0; 14 when the
// name has no such mark, the template no slot, the text a "/", or the result
// does not fit (`destPath` is then left alone).
int UpdateDestFilePath(const char *fileName, char *destPath, size_t destSize, int boardClass);

// The file name of `path` without its directory and without ".run" (or
// ".vbu" when it holds no ".run") and what follows, into `name` of
// `nameSize` bytes. 0; 14 when the name has neither or does not fit.
int GetDestFileName(const char *path, char *name, size_t nameSize);

// Removes earlier packages, releases and the LED script from "/usr/local".
// 0 or 30.
int UpgradeCleanUp(LIBSSH2_SESSION *session, int sock, char *output);

// Writes and starts "/usr/local/Flash_LED.sh", which blinks the LED line of
// the board that `deviceType` names (line 1 for "Kestal" and "Manager", 158
// for "Fennic"). 0, 30 when a command failed, 29 for another board.
int StartLEDFlash(LIBSSH2_SESSION *session, int sock, char *output, const char *deviceType);

// Stops the blinking and leaves the LED on. 0 or 30.
int EndLEDFlash(LIBSSH2_SESSION *session, int sock, char *output, const char *deviceType);
