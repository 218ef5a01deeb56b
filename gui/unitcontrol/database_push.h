// Putting the manager's live settings database onto a receiver, and taking
// a receiver under management.
#pragma once

#include "remote_session.h"

#include <libssh2.h>

// Replaces the receiver's database copies with the manager's copy A and its
// checksum file: both are sent beside the receiver's files first, then moved
// into place in one command that also removes the receiver's B copy and any
// copies under "/usr/local/gui_files/". A failed send leaves the receiver's
// database as it was. 0, 30, 9.
int pushDBToRx(LIBSSH2_SESSION *session, int sock);

// pushDBToRx in a session of its own, once the permission check allows it:
// the unit at the address may be another manager's. A kind other than "RX"
// does nothing and answers 0. 0, 2, 3, 4, 5, 27, 30, 9.
int pushDB(const char *address, const char *kind, const PermissionInputs &permission);

// pushDBToRx, then the receiver's front end is restarted so that it loads
// the new database, once the permission check allows it: a receiver another
// manager manages answers 27 and is left as it was. A kind other than "RX"
// answers 0 at once. 0, 2, 3, 4, 5, 27, 30, 9.
int manageUnit(const char *address, const char *kind, const PermissionInputs &permission);
