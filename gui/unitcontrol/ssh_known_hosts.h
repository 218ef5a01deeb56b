// The units' host keys, kept in SSH_KNOWN_HOSTS_FILE.
#pragma once

#include <libssh2.h>

// Checks the unit's host key against the file and adds it on first contact.
// A changed key is logged as an error but does not stop the login: units are
// re-flashed in the field and get new keys. Returns 0, 2 when no known-hosts
// store can be made, 3 when the unit offered no host key.
int sshCheckHostKey(LIBSSH2_SESSION *session, const char *address);
