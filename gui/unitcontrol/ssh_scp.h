// File copies to and from a unit over a logged-in session (ssh_session.h).
#pragma once

#include <libssh2.h>

#include <string>
#include <vector>

// Sends the local file to `remotePath` with its permission bits. Returns 0
// once the unit has confirmed the whole file; 14 when the local file cannot
// be read; 9 when the unit refuses it or the transfer fails part-way.
int SSHSCPSend(LIBSSH2_SESSION *session, int sock, const char *localPath, const char *remotePath);

// Fetches `remotePath` into `localPath`, which is replaced only once the
// whole file has arrived. Returns 0; 14 when the unit cannot send the file;
// 1 when the local file cannot be created; 9 when the transfer fails part-way
// (nothing is left behind then), or when the unit announces a file larger
// than `maxBytes` (a negative bound: any size), which is refused before a
// byte is written.
int SSHSCPGet(LIBSSH2_SESSION *session, int sock, const char *remotePath, const char *localPath,
              long long maxBytes = -1);

// A fetch writes "<localPath>.part<pid>-<n>" beside `localPath` until the
// whole file has arrived; a process killed meanwhile leaves it behind.
// Removes every file of that name beside `localPath` and returns the paths
// removed. For a caller that knows no fetch into `localPath` is running.
std::vector<std::string> SSHSCPRemovePartials(const char *localPath);
