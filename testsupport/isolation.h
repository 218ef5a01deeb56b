// Helpers for tests that run in private namespaces (see isolated_main.cpp).
#pragma once

#include <functional>
#include <string>

namespace vosttest {

// Creates `dir` (and its parents) and mounts an empty tmpfs on it, hiding
// whatever the host has there. A missing folder of /mnt (such as /mnt/perm)
// is made on a tmpfs hiding /mnt, never on the host's disk. Only valid in a test linked with
// vost_isolated_main. Fails the calling test on error.
void mountTmpfs(const std::string &dir);

// Mounts an empty tmpfs on /tmp (mode 1777) and shows the project's source
// and build trees again at their paths when they lie under /tmp (a clone
// there is common), so test programs, plug-ins and data stay reachable.
// Only valid in a private mount namespace. Returns false (errno set) when
// a mount fails.
bool hideTmpKeepingTrees();

// Hides the host's /mnt, /usr/local and (unless `keepTmp`) /tmp behind empty
// tmpfs mounts, with an empty /mnt/perm: the front end's database, settings, hand-over and marker
// files then start absent, and whatever a test writes there stays in its
// namespace. Only valid in a private mount namespace.
void hideFrontEndFiles(bool keepTmp = false);

// Makes `target` (created if missing, as an empty file) show `source`.
void bindMount(const std::string &source, const std::string &target);

// Writes `text` to `path`, creating parent directories.
void writeFile(const std::string &path, const std::string &text);

// Polls `condition` every 200 ms until it holds (true) or `seconds` have
// passed (false), on a monotonic clock.
bool waitFor(const std::function<bool()> &condition, int seconds);

// `text` without its trailing newlines and spaces (a command's output line).
std::string trimmed(std::string text);

// Whole contents of `path`; empty when it cannot be read.
std::string readFile(const std::string &path);

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace vosttest
