// A medium that fails where a test says: the process's own fsync, close and
// rename report EIO for a file whose path ends as given. A close or a rename
// so failed has taken effect all the same, as on a medium that reports its
// write-back failing, or a rename it did make; a RefusedRename has not.
// It can also note the flushes, renames and removals a step makes, in order.
#pragma once

#include <QString>

#include <string>
#include <vector>

namespace iofault {

enum class Call { Fsync, Close, Rename, RefusedRename };

// The next `times` calls of `call` on a path ending with `suffix` fail; all
// later ones when `times` is negative.
void failOn(Call call, const QString &suffix, int times = 1);

// The next call of `call` on a path that contains `fragment` kills the
// process (SIGKILL) before it is made: a step cut short there.
void killOn(Call call, const QString &fragment);

// Calls made since failOn that it failed.
int failed();

// Every call works again.
void clear();

// While on, notes the process's own fsync, rename and unlink calls in their
// order, as "fsync <path>", "rename <from> <to>" and "unlink <path>";
// turning it on forgets the earlier notes.
void record(bool on);
std::vector<std::string> recorded();

} // namespace iofault
