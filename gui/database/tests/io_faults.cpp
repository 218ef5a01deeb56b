/*
 * Defines the process's own fsync, fdatasync, close, rename and unlink, which the dynamic linker
 * finds before the C library's, and passes calls on to the real ones. Around the real call the
 * wrappers consult the state set by failOn, killOn and record, to kill the process, report EIO or
 * take a note. One mutex guards that state, and atomic flags let calls skip it while nothing is
 * armed.
 */
#include "io_faults.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace iofault {

namespace {

std::atomic<bool> armed{false};
std::mutex lock;
Call faultCall = Call::Fsync;
std::string faultSuffix;
// Above zero it counts down, below zero it never runs out, and at zero nothing fails.
int timesLeft = 0;
int failures = 0;
std::atomic<bool> killArmed{false};
Call killCall = Call::Fsync;
std::string killFragment;
std::atomic<bool> recording{false};
std::vector<std::string> notes;

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool endsWith(const std::string &path, const std::string &suffix)
{
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool takes(Call call, const std::string &path)
{
    std::lock_guard<std::mutex> guard(lock);
    if (call != faultCall || timesLeft == 0 || !endsWith(path, faultSuffix))
        return false;
    // With `times` at 2, the first match leaves 1 and the second leaves 0 and disarms; a negative
    // count is left alone.
    if (timesLeft > 0 && --timesLeft == 0)
        armed = false;
    ++failures;
    return true;
}

void killIfAsked(Call call, const std::string &path)
{
    if (!killArmed)
        return;
    std::lock_guard<std::mutex> guard(lock);
    if (call == killCall && path.find(killFragment) != std::string::npos)
        ::raise(SIGKILL);
}

// Gives the name the open file has now, so one renamed since it was opened matches under its new
// name; empty if the link cannot be read.
std::string pathOf(int fd)
{
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

void note(const std::string &call)
{
    if (!recording)
        return;
    std::lock_guard<std::mutex> guard(lock);
    notes.push_back(call);
}

bool failsOnDescriptor(Call call, int fd)
{
    if (!armed && !killArmed)
        return false;
    const std::string path = pathOf(fd);
    killIfAsked(call, path);
    return armed && !path.empty() && takes(call, path);
}

} // namespace

void failOn(Call call, const QString &suffix, int times)
{
    std::lock_guard<std::mutex> guard(lock);
    faultCall = call;
    faultSuffix = QFile::encodeName(suffix).toStdString();
    timesLeft = times;
    failures = 0;
    armed = times != 0;
}

void killOn(Call call, const QString &fragment)
{
    std::lock_guard<std::mutex> guard(lock);
    killCall = call;
    killFragment = QFile::encodeName(fragment).toStdString();
    killArmed = true;
}

int failed()
{
    std::lock_guard<std::mutex> guard(lock);
    return failures;
}

void clear()
{
    // failOn takes the lock itself and the mutex is not recursive, so it must not be held here.
    // Recording goes on as before.
    failOn(Call::Fsync, QString(), 0);
    killArmed = false;
}

void record(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    // Turning recording off empties the notes too, so recorded() has to be read before that.
    notes.clear();
    recording = on;
}

std::vector<std::string> recorded()
{
    std::lock_guard<std::mutex> guard(lock);
    return notes;
}

} // namespace iofault

using iofault::Call;

namespace {

int flushOrFail(int (*flush)(int), int fd)
{
    // Noted before the outcome is known, so a flush that is made to fail appears as well, and
    // fdatasync appears as fsync.
    if (iofault::recording)
        iofault::note("fsync " + iofault::pathOf(fd));
    if (iofault::failsOnDescriptor(Call::Fsync, fd)) {
        errno = EIO;
        return -1;
    }
    return flush(fd);
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto next = iofault::real<int (*)(int)>("fsync");
    return flushOrFail(next, fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto next = iofault::real<int (*)(int)>("fdatasync");
    return flushOrFail(next, fd);
}

extern "C" int close(int fd)
{
    static const auto next = iofault::real<int (*)(int)>("close");
    // Asked before the real close, because afterwards the descriptor no longer leads to a path.
    const bool fails = iofault::failsOnDescriptor(Call::Close, fd);
    const int result = next(fd);
    if (!fails)
        return result;
    errno = EIO;
    return -1;
}

extern "C" int rename(const char *from, const char *to)
{
    static const auto next = iofault::real<int (*)(const char *, const char *)>("rename");
    iofault::killIfAsked(Call::Rename, to);
    if (iofault::armed && iofault::takes(Call::RefusedRename, to)) {
        errno = EIO;
        return -1;
    }
    const int result = next(from, to);
    if (result == 0)
        iofault::note(std::string("rename ") + from + ' ' + to);
    // Asked only after a real success, so a rename that failed by itself uses up none of the
    // times. One reported as failed here has already been noted.
    if (result != 0 || !iofault::armed || !iofault::takes(Call::Rename, to))
        return result;
    errno = EIO;
    return -1;
}

extern "C" int unlink(const char *path)
{
    static const auto next = iofault::real<int (*)(const char *)>("unlink");
    const int result = next(path);
    if (result == 0)
        iofault::note(std::string("unlink ") + path);
    return result;
}
