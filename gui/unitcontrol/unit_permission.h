// Whether this unit may act on a remote unit, from the remote unit's
// discovery state (manager token and managed state) and model.
#pragma once

#include <QString>
#include <libssh2.h>

// Sets `permit` to true when this unit may operate the remote unit; never
// sets it to false (callers clear it first). `myMac` is this unit's eth0
// address, `myToken` the manager token of its own discovery state. Returns 0
// when the check was made (whatever its outcome), 30 when a query failed,
// 19 when the remote model came back empty.
int getPermission(LIBSSH2_SESSION *session, int sock, bool &permit, bool iAmManager, const QString &myMac,
                  bool iAmManaged, const QString &myToken);
