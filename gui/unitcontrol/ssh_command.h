// Commands run on a unit over a logged-in session (ssh_session.h), and the
// record of how the last command of the calling thread ended.
#pragma once

#include "ssh_wait.h"

#include <libssh2.h>

#include <chrono>

// Size of the caller's output buffer handed to every command.
constexpr int SSH_OUTPUT_BUFFER_SIZE = 16384;

// How the last command of this thread ended (SSHGetCommandStatus).
constexpr int COMMAND_STATUS_NONE = 0;      // none finished yet, or still running
constexpr int COMMAND_STATUS_SIGNALLED = 1; // ended by a signal
constexpr int COMMAND_STATUS_EXITED = 2;    // exited; SSHGetExitCode has its status

// How long a command may run in all, however steadily it prints: long
// enough for any ordinary step; a caller with a longer step (an upgrade's
// install) asks for more with SSHExecCommandWithin.
constexpr std::chrono::seconds SSH_COMMAND_LIMIT{30 * 60};

// Runs `command` and keeps its standard output in `output` (16384 bytes,
// always terminated; longer output is cut). Returns 0 once the command has
// run, whatever its exit status; 30 when it could not be started or read to
// its end in time (a stall of 60 s, or SSH_COMMAND_LIMIT in all); 31 when no
// channel could be opened.
int SSHExecCommand(LIBSSH2_SESSION *session, int sock, const char *command, char *output);

// The same with the caller's overall bound (or the thread's SshOverallBound
// when that ends first). A command still running when it passes, printing or
// silent, is ended on the unit (SIGTERM to its process group, sent by a
// second command on the same session, which needs "pgrep" on the unit), its
// channel is closed (a command that writes again then meets a closed pipe),
// and the result is 30 with the output so far kept. `stall` is how long the
// command may stay silent before its channel is closed: a step's 60 s for
// ordinary commands; a long silent step (an installation) passes its whole
// bound.
int SSHExecCommandWithin(LIBSSH2_SESSION *session, int sock, const char *command, char *output,
                         std::chrono::seconds limit, std::chrono::seconds stall = SSH_STEP_LIMIT);

// Starts a command that may take the unit's network down with it (network
// restart, restore): returns 0 once the request has left this unit, without
// waiting for the command; 31 when no channel could be opened. Reads no output.
int SSHFlushEth0Command(LIBSSH2_SESSION *session, int sock, const char *command, char *output);

int SSHGetCommandStatus();
void SSHSetCommandStatus(int status);
int SSHGetExitCode();
void SSHSetExitCode(int code);
