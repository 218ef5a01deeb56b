/*
 * Replaces a file by way of a temporary beside it: write and flush the temporary, rename it over
 * the target, then flush the directory. That order matters, because the target's name must not
 * point at bytes that have yet to reach the medium. The in-place writer truncates its target at
 * once, so it gives no such protection to old contents. The step hook is one pointer shared by the
 * whole process and set without locking.
 */
#include "atomic_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vostdb {

namespace {

FileStepHook stepHook = nullptr;

void stepDone(FileStep step, const QString &path)
{
    if (stepHook)
        stepHook(step, path);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is repeated with the same range.
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

// The rename is only durable once the directory entry itself is on the medium.
bool syncParentDirectory(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
    const QByteArray dir = slash > 0 ? path.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when the flush
    // failed.
    return ::close(fd) == 0 && synced;
}

// Device and inode number together identify a file, whatever name it is reached by.
bool isFile(const QByteArray &path, const struct stat &expected)
{
    struct stat now;
    return ::stat(path.constData(), &now) == 0 && now.st_dev == expected.st_dev && now.st_ino == expected.st_ino;
}

} // namespace

bool syncDirectoryOf(const QString &path)
{
    return syncParentDirectory(QFile::encodeName(path));
}

bool syncFileOf(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

void setFileStepHook(FileStepHook hook)
{
    stepHook = hook;
}

// The suffix keeps the temporary in the target's own directory, since rename cannot cross file
// systems.
QString temporaryPathOf(const QString &path)
{
    return path + QStringLiteral(".tmp");
}

bool writeTemporaryFile(const QString &path, const QByteArray &bytes)
{
    if (path.isEmpty())
        return false;
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = QFile::encodeName(temporaryPathOf(path));

    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat old;
    bool ok = true;
    // The umask trims the mode given to open but not fchmod, so the old permission bits are
    // carried over exactly. With no regular file at the target, the mode from open stands.
    if (::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode))
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temporary.constData());
        return false;
    }
    stepDone(FileStep::TemporaryWritten, path);
    return true;
}

bool renameDurably(const QString &from, const QString &to, bool *replaced)
{
    bool ignored = false;
    bool &isNew = replaced ? *replaced : ignored;
    isNew = false;
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    struct stat moved;
    // The inode is noted before the rename, as the source name may be gone afterwards.
    if (::stat(source.constData(), &moved) != 0)
        return false;
    if (::rename(source.constData(), target.constData()) != 0) {
        // A rename that reports an error may have replaced the file all the
        // same: the target then is the source's inode.
        const int error = errno;
        isNew = isFile(target, moved);
        errno = error;
        return false;
    }
    // Set before the directory flush: if that fails, the caller gets false but still learns that
    // the target is the new file.
    isNew = true;
    const bool synced = syncParentDirectory(target);
    // The hook may change errno, so the flush's value is kept across the call.
    const int error = errno;
    stepDone(FileStep::Renamed, to);
    errno = error;
    return synced;
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes, bool *replaced)
{
    bool ignored = false;
    bool &isNew = replaced ? *replaced : ignored;
    isNew = false;
    if (!writeTemporaryFile(path, bytes))
        return false;
    const QString temporary = temporaryPathOf(path);
    const bool renamed = renameDurably(temporary, path, &isNew);
    // After a rename that took effect the temporary's name is gone; only one that was not moved
    // needs removing.
    if (!isNew)
        ::unlink(QFile::encodeName(temporary).constData());
    return renamed;
}

bool writeFileDurably(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // A medium may report a failed write-back only as the file is closed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && syncParentDirectory(name);
    // Opening has already emptied any earlier file, so its old bytes cannot be kept here. A failed
    // open returns before this and removes nothing.
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

} // namespace vostdb
