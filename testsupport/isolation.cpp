#include "isolation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace vosttest {

void mountTmpfs(const std::string &dir)
{
    std::error_code ec;
    // A folder made here would be made on the host's own disk: a mount
    // namespace shares the files beneath its mounts. /mnt holds only mount
    // points, so a missing one there is made on a tmpfs hiding /mnt instead
    // (unless /mnt already is one).
    const fs::path path = fs::path(dir).lexically_normal();
    struct statfs mnt;
    if (path.parent_path() == "/mnt" && !fs::exists(path, ec) &&
        (::statfs("/mnt", &mnt) != 0 || mnt.f_type != TMPFS_MAGIC) &&
        ::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0)
        FAIL() << "mount tmpfs on /mnt: " << std::strerror(errno);
    fs::create_directories(dir, ec);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
        FAIL() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
}

bool hideTmpKeepingTrees()
{
    // Held open across the mount: the paths themselves vanish under it.
    std::vector<std::pair<int, std::string>> trees;
    for (const char *tree : {VOST_SOURCE_DIR, VOST_BINARY_DIR}) {
        const std::string path = fs::path(tree).lexically_normal().string();
        if (path.rfind("/tmp/", 0) != 0)
            continue;
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            trees.emplace_back(fd, path);
    }
    bool ok = ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    for (const auto &[fd, path] : trees) {
        std::error_code ec;
        fs::create_directories(path, ec);
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (ok && ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            ok = false;
        ::close(fd);
    }
    return ok;
}

void hideFrontEndFiles(bool keepTmp)
{
    if (!keepTmp && fs::is_directory("/tmp") && !hideTmpKeepingTrees()) {
        std::fprintf(stderr, "private /tmp: %s\n", std::strerror(errno));
        std::exit(1);
    }
    for (const char *dir : {"/mnt", "/usr/local"}) {
        // Never made on the host: a folder that is not there holds nothing to hide.
        if (!fs::is_directory(dir))
            continue;
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
            std::fprintf(stderr, "mount tmpfs on %s: %s\n", dir, std::strerror(errno));
            std::exit(1);
        }
    }
    // The permanent partition every unit has.
    std::error_code ec;
    fs::create_directory("/mnt/perm", ec);
}

void bindMount(const std::string &source, const std::string &target)
{
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::create_directories(fs::path(target).parent_path(), ec);
        if (fs::is_directory(source, ec))
            fs::create_directory(target, ec);
        else
            std::ofstream(target).flush();
    }
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        FAIL() << "bind " << source << " on " << target << ": " << std::strerror(errno);
}

void writeFile(const std::string &path, const std::string &text)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TempDir::TempDir()
{
    char templ[] = "/tmp/vosttest.XXXXXX";
    const char *made = ::mkdtemp(templ);
    path_ = made ? made : "";
    if (path_.empty())
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

bool waitFor(const std::function<bool()> &condition, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace vosttest
