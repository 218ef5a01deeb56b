#include "isolation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mount.h>

namespace fs = std::filesystem;

namespace vosttest {

void mountTmpfs(const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
        FAIL() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
}

void hideFrontEndFiles(bool keepTmp)
{
    for (const char *dir : {"/mnt", "/usr/local", "/tmp"}) {
        if (keepTmp && std::strcmp(dir, "/tmp") == 0)
            continue;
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

} // namespace vosttest
