// SSH sessions to units: TCP to port 22, a libssh2 session logged in as root,
// ended by SSHDisconnect. Every remote operation calls, in this order:
// SSHInit, SSHGetSocket, SSHCreateSession, SSHConnect, any number of commands
// and copies (ssh_command.h, ssh_scp.h), SSHDisconnect. A failed SSHConnect
// has already ended the session and closed the socket.
#pragma once

#include "ssh_wait.h"

#include <libssh2.h>

// Host keys of the units, added on first contact. It sits on the permanent
// partition so that keys survive reboots and upgrades of this unit.
#define SSH_KNOWN_HOSTS_FILE "/mnt/perm/known_hosts"

// Initialises the SSH library for the whole process (done once, whatever the
// number of calls); returns the library's result, 0 on success.
int SSHInit();

// A TCP socket connected to port 22 of the dotted IPv4 `address` (read as
// decimal, leading zeros allowed: address_text.h), or -1.
int SSHGetSocket(const char *address);

// SSHGetSocket, with the connection given up at `deadline` when that comes
// sooner than the connect's own limit: for waits that end by the clock.
int SSHGetSocketBefore(const char *address, SshClock::time_point deadline);

// A new session with the library's default allocators, or nullptr.
LIBSSH2_SESSION *SSHCreateSession();

// Handshake, host key check and login of `user`. A non-empty `password`
// selects password login with the stored root passwords (its own text is not
// sent); an empty one selects the public-key files. Returns 0 when logged in;
// otherwise the session is already ended and the result is 28 (handshake),
// 2 (no known-hosts store), 3 (no host key) or 5 (login).
int SSHConnect(LIBSSH2_SESSION *session, int sock, const char *address, const char *user,
               const char *password);

// The `password` of SSHConnect with which the named operations and the
// upgrades log in to units: it selects the stored passwords and is never sent.
constexpr const char *SSH_PASSWORD_LOGIN = "password";

// Says goodbye to the unit, frees the session and closes the socket. Returns 0.
int SSHDisconnect(LIBSSH2_SESSION *session, int sock);

// Waits up to 60 seconds for the socket in the directions the session is
// blocked on: >0 ready, 0 time-out, <0 error.
int SSHWaitSocket(int sock, LIBSSH2_SESSION *session);
