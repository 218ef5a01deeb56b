// Commands run on a unit over a logged-in session (ssh_session.h), and the
// record of how the last command of the calling thread ended.
#pragma once

#include <libssh2.h>

// Size of the caller's output buffer handed to every command.
constexpr int SSH_OUTPUT_BUFFER_SIZE = 16384;

// How the last command of this thread ended (SSHGetCommandStatus).
constexpr int COMMAND_STATUS_NONE = 0;      // none finished yet, or still running
constexpr int COMMAND_STATUS_SIGNALLED = 1; // ended by a signal
constexpr int COMMAND_STATUS_EXITED = 2;    // exited; SSHGetExitCode has its status

// Runs `command` and keeps its standard output in `output` (16384 bytes,
// always terminated; longer output is cut). Returns 0 once the command has
// run, whatever its exit status; 30 when it could not be started or read to
// its end in time; 31 when no channel could be opened.
int SSHExecCommand(LIBSSH2_SESSION *session, int sock, const char *command, char *output);

// Starts a command that may take the unit's network down with it (network
// restart, restore): returns 0 once the request has left this unit, without
// waiting for the command; 31 when no channel could be opened. Reads no output.
int SSHFlushEth0Command(LIBSSH2_SESSION *session, int sock, const char *command, char *output);

int SSHGetCommandStatus();
void SSHSetCommandStatus(int status);
int SSHGetExitCode();
void SSHSetExitCode(int code);
