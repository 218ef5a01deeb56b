#include "session_world.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace rdmtest {

// A writable /etc that still shows the host's files (the dynamic linker and
// the C library read some), with the area's key file added.
static void makeKeyFile(const std::string &scratch)
{
    vosttest::mountTmpfs(scratch);
    ::mkdir((scratch + "/upper").c_str(), 0755);
    ::mkdir((scratch + "/work").c_str(), 0755);
    const std::string options = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        FAIL() << "overlay on /etc: " << std::strerror(errno);
    vosttest::writeFile(RDM_KEY_FILE, "display session area key\n");
}

SessionWorld::SessionWorld()
{
    // /dev is the sink's own tmpfs: the ring FIFO and the few nodes children use.
    if (::mkfifo(RDM_EVRING_DEVICE, 0666) != 0)
        ADD_FAILURE() << "mkfifo " << RDM_EVRING_DEVICE << ": " << std::strerror(errno);
    ::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3));
    makeKeyFile(dir_ / "etc");
}

SessionWorld::~SessionWorld()
{
    if (area_)
        ::shmdt(area_);
    ::umount2("/etc", MNT_DETACH);
    ::umount2((dir_ / "etc").c_str(), MNT_DETACH);
}

rdm_shared_area *SessionWorld::area()
{
    if (area_)
        return area_;
    const key_t key = ::ftok(RDM_KEY_FILE, RDM_KEY_ID);
    const int id = ::shmget(key, 0, 0);
    if (id < 0)
        return nullptr;
    void *at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1))
        return nullptr;
    area_ = static_cast<rdm_shared_area *>(at);
    return area_;
}

void SessionWorld::setReady(uint32_t value)
{
    __atomic_store_n(&area()->pd.ready, value, __ATOMIC_RELEASE);
}

uint32_t SessionWorld::ready()
{
    return area() ? __atomic_load_n(&area()->pd.ready, __ATOMIC_ACQUIRE) : 0;
}

} // namespace rdmtest
