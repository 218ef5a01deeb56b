/*
 * Tries the MEMERASE ioctl first; only if that fails and fstat reports a regular file does it
 * write 0xFF bytes, and other failures keep the ioctl's result.
 */
#include "mtd_erase.h"

#include <cerrno>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int fillErased(int fd, size_t length)
{
    std::vector<unsigned char> erased(length, 0xFF);
    size_t done = 0;
    while (done < length) {
        // Short writes resume: after 100 of 256 bytes, the next call writes 156 at offset 100.
        ssize_t n = pwrite(fd, erased.data() + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int mtd_erase(int fd, size_t length)
{
    struct erase_info_user erase = {0, static_cast<__u32>(length)};
    int result = ioctl(fd, MEMERASE, &erase);
    if (result >= 0)
        return result;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return fillErased(fd, length);
    return result;
}
