// inputattach_notify ACTION DEVICE: tells DirectFB that a keyboard or mouse
// came or went, with one 150-byte datagram "ACTION@DEVICE" to the abstract
// socket "/org/kernel/udev/monitor".
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t NoticeSize = 150;
constexpr char SocketName[] = "/org/kernel/udev/monitor";

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: inputattach_notify <action> <device>\n");
        return 1;
    }
    // The text, "@" and its terminating zero must fit in the datagram: a
    // notice cut short would name another device.
    if (std::strlen(argv[1]) + 1 + std::strlen(argv[2]) + 1 > NoticeSize) {
        std::fprintf(stderr, "inputattach_notify: notice longer than %zu bytes refused\n", NoticeSize);
        return 1;
    }
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, SocketName, sizeof SocketName - 1);
    socklen_t addressLength = static_cast<socklen_t>(sizeof SocketName - 1 + 3);

    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        std::perror("Inputwatch_notify -: socket() failed");
    else if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), addressLength) < 0)
        std::printf("Error (0x%x) Connecting error to socket /org/kernel/udev/monitor \n", errno);

    char notice[NoticeSize];
    std::memset(notice, 0, sizeof notice);
    std::snprintf(notice, sizeof notice, "%s@%s", argv[1], argv[2]);
    std::printf("inputattach_notify: - Sending (%s) to DirectFB Socket \n", notice);
    if (fd >= 0) {
        if (write(fd, notice, sizeof notice) != static_cast<ssize_t>(sizeof notice))
            std::perror("inputattach_notify: write");
        close(fd);
    }
    return 0;
}
