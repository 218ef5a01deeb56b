// A managed receiver takes its manager's live database copy when the two
// checksums differ: the manager's address from the file the discovery daemon
// keeps, one echo request, then over SSH the manager's checksum, its copy A
// and its checksum file. Runs in the GUI thread and blocks it.
#pragma once

#include "database_files.h"

#include <QString>

namespace vostdb {

inline const QString managerAddressPath = QStringLiteral("/usr/local/mgr_ip");

// 0 when the local copy A now equals the manager's (already, or fetched);
// otherwise 1 (no usable manager address, a silent manager, the checksum
// command failed), 2, 3, 4, 5 (SSH initialisation, socket, session, log-in),
// 9 (a fetch failed, the fetched copy does not match the fetched checksum,
// or it is no copy the load would take: too large, too deep, not XML),
// 10 (the permission command failed) or 19 (the manager has no checksum).
// Local files change only on 0, and then only copy A and its checksum file,
// but for a checksum file that could not follow its installed copy (9): it
// then waits beside copy A for the next check to install it, copy B is made
// copy A's twin, and the database `files` holds is the one the next start
// loads, the pulled one. A pull killed part of the way leaves nothing that
// the next pull or the next check does not remove or install.
// A fetched copy is read while the database `files` holds is set aside;
// once installed, its document is the one `files` holds, which the load
// that follows takes as it is (no second parse), otherwise the held one is
// put back.
int pullDatabase(DatabaseFiles &files);

// Installs the fetched copy and checksum file waiting at pulledCopyPath and
// pulledChecksumPath as copy A and checksum A, when the checksum is sound
// for the copy and the copy is one the load takes and a save could write
// back; true when installed. The fetched files are left for the caller,
// but for a checksum file whose copy went in and that could not follow it.
bool installPulledCopy(DatabaseFiles &files);

} // namespace vostdb
