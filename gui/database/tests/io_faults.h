// A medium that fails where a test says: the process's own fsync, close and
// rename report EIO for a file whose path ends as given. A close or a rename
// so failed has taken effect all the same, as on a medium that reports its
// write-back failing, or a rename it did make.
#pragma once

#include <QString>

namespace iofault {

enum class Call { Fsync, Close, Rename };

// The next `times` calls of `call` on a path ending with `suffix` fail; all
// later ones when `times` is negative.
void failOn(Call call, const QString &suffix, int times = 1);

// Calls made since failOn that it failed.
int failed();

// Every call works again.
void clear();

} // namespace iofault
