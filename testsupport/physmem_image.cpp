/*
 * Creates a sparse file on a fresh tmpfs, shows it as /dev/mem through an overlay mounted over
 * /dev, and takes both mounts down again when the object is destroyed. Reads and writes do not go
 * through that mount or a mapping: they use pread and pwrite on the file's own descriptor, with
 * the physical address as the file offset. The sized accessors all pass through readBytes and
 * writeBytes, where a short or failed transfer becomes a test failure instead of a return value.
 */
#include "physmem_image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vosttest {

namespace {
// 4294967296 bytes, so each 32-bit address is an offset inside the file. The cast comes before the
// shift because shifting a 32-bit int by 32 is undefined.
constexpr off_t kImageSize = off_t(1) << 32;
}

// /dev gets an overlay whose upper layer (on the private tmpfs) holds the
// image as "mem": the host's nodes stay usable through it, and a host that
// has a /dev/mem of its own keeps it out of sight. The mounts below /dev
// (pts, shm) are shown again on top.
PhysMemImage::PhysMemImage() : path_(dir_ / "upper/mem")
{
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "mode=0700") != 0) {
        ADD_FAILURE() << "mount tmpfs on " << dir_.path() << ": " << std::strerror(errno);
        return;
    }
    ::mkdir((dir_ / "upper").c_str(), 0755);
    ::mkdir((dir_ / "work").c_str(), 0700);
    // ftruncate only sets the length and allocates no data blocks, so the image takes up space
    // just where something is written.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::ftruncate(fd_, kImageSize) != 0) {
        ADD_FAILURE() << "make " << path_ << ": " << std::strerror(errno);
        return;
    }
    // These descriptors must be opened before the overlay covers /dev, since afterwards the same
    // paths lead into the overlay.
    std::vector<std::pair<int, std::string>> below;
    for (const char *sub : {"/dev/pts", "/dev/shm", "/dev/mqueue", "/dev/hugepages"}) {
        struct stat here, parent;
        // A device number that differs from that of /dev marks a separate mount, which an overlay
        // does not carry through from its lower layer.
        if (::stat(sub, &here) == 0 && ::stat("/dev", &parent) == 0 && here.st_dev != parent.st_dev) {
            const int fd = ::open(sub, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0)
                below.emplace_back(fd, sub);
        }
    }
    const std::string options = "lowerdir=/dev,upperdir=" + dir_ / "upper" + ",workdir=" + dir_ / "work";
    if (::mount("vosttest-dev", "/dev", "overlay", 0, options.c_str()) != 0)
        ADD_FAILURE() << "overlay on /dev: " << std::strerror(errno);
    for (const auto &[fd, sub] : below) {
        // The descriptor still refers to the covered mount, so its /proc link can serve as the
        // bind source.
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (::mount(source.c_str(), sub.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            ADD_FAILURE() << "show " << sub << " again: " << std::strerror(errno);
        ::close(fd);
    }
}

// The overlay goes first because its upper and work directories lie on the tmpfs. MNT_DETACH lets
// each unmount succeed while something still uses the mount.
PhysMemImage::~PhysMemImage()
{
    ::umount2("/dev", MNT_DETACH);
    if (fd_ >= 0)
        ::close(fd_);
    ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void PhysMemImage::writeBytes(uint64_t address, const void *data, size_t length)
{
    EXPECT_EQ(::pwrite(fd_, data, length, off_t(address)), ssize_t(length)) << "seed 0x" << std::hex << address;
}

void PhysMemImage::readBytes(uint64_t address, void *data, size_t length) const
{
    EXPECT_EQ(::pread(fd_, data, length, off_t(address)), ssize_t(length)) << "read 0x" << std::hex << address;
}

// Values are stored in the host's byte order: on a little-endian machine write32(0x10, 0x11223344)
// puts 0x44 at 0x10 and 0x11 at 0x13.
void PhysMemImage::write32(uint64_t address, uint32_t value) { writeBytes(address, &value, sizeof value); }
void PhysMemImage::write16(uint64_t address, uint16_t value) { writeBytes(address, &value, sizeof value); }
void PhysMemImage::write8(uint64_t address, uint8_t value) { writeBytes(address, &value, sizeof value); }

uint32_t PhysMemImage::read32(uint64_t address) const
{
    uint32_t v = 0;
    readBytes(address, &v, sizeof v);
    return v;
}

uint16_t PhysMemImage::read16(uint64_t address) const
{
    uint16_t v = 0;
    readBytes(address, &v, sizeof v);
    return v;
}

uint8_t PhysMemImage::read8(uint64_t address) const
{
    uint8_t v = 0;
    readBytes(address, &v, sizeof v);
    return v;
}

uint64_t PhysMemImage::allocatedBytes() const
{
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes.
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

} // namespace vosttest
