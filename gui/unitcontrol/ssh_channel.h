// Channel steps shared by commands and copies.
#pragma once

#include "ssh_wait.h"

#include <libssh2.h>

// Opens a "session" channel, waiting while the library would block, until
// `deadline`. nullptr when none could be opened.
LIBSSH2_CHANNEL *sshOpenSessionChannel(LIBSSH2_SESSION *session, int sock, SshClock::time_point deadline);

// Frees a channel without waiting. One whose close the unit has not answered
// yet stays with its session, which frees it in SSHDisconnect.
void sshReleaseChannel(LIBSSH2_CHANNEL *channel);
