/*
 * Gives callers one set of I2C calls over two back ends, choosing by what the descriptor is. On a
 * socket, a call packs its arguments into one request packet, sends it through exchange() and
 * unpacks the answer; on anything else it goes straight to the system call. No table of
 * descriptors is kept: the type is asked again with fstat on each call, and the selected slave
 * lives at the other end of the connection. The simulated paths check sizes before sending and
 * payload lengths before copying, so a malformed answer becomes EIO and leaves the caller's
 * buffers as they were.
 */
#include "i2c_access.h"

#include "i2c_wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The simulator answers at once; this only bounds a simulator that hangs.
constexpr int AnswerTimeoutMs = 5000;

// A failed fstat counts as not simulated, so a bad descriptor goes on to the real system call,
// which reports its own errno.
bool is_simulated(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int connect_simulated(const char *path)
{
    struct sockaddr_un addr {};
    // The comparison is >= because strcpy below also needs room for the terminating zero.
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    // SOCK_SEQPACKET keeps packet boundaries: one send is one whole request and one recv is one
    // whole answer, so the protocol needs no length prefix around packets.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, so the reason connect() failed is kept across it.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Sends one request and receives its answer. The answer's result (a negative
// errno) becomes -1 with errno set; `payload` holds what followed it.
int exchange(int fd, const i2cwire::Writer &request, std::vector<uint8_t> &payload)
{
    const std::vector<uint8_t> &out = request.bytes();
    if (out.size() > i2cwire::MaxPacket) {
        errno = EINVAL;
        return -1;
    }
    // MSG_NOSIGNAL turns a vanished simulator into an EPIPE error instead of a SIGPIPE that would
    // by default end the calling program.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return -1;

    // A signal during the wait restarts poll() with the full timeout. Zero ready descriptors means
    // the time ran out, and since poll() sets no errno for that, ETIMEDOUT is filled in below.
    struct pollfd p = {fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&p, 1, AnswerTimeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        errno = ready == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    std::vector<uint8_t> in(i2cwire::MaxPacket);
    ssize_t got = recv(fd, in.data(), in.size(), 0);
    if (got < 0)
        return -1;
    // A closed connection gives got == 0, which fails the four-byte read below and so ends as EIO.
    i2cwire::Reader answer(in.data(), static_cast<size_t>(got));
    uint32_t raw;
    if (!answer.u32(raw)) {
        errno = EIO;
        return -1;
    }
    // The result travels as a two's complement word: 0xFFFFFFFA reads back as -6, so errno becomes
    // 6 (ENXIO on Linux).
    int32_t result = static_cast<int32_t>(raw);
    if (result < 0) {
        errno = -result;
        return -1;
    }
    payload.resize(answer.remaining());
    answer.raw(payload.data(), payload.size());
    return result;
}

// Packs all messages into one request: operation, count, then address, flags and length for each,
// with data bytes following only for writes. A one-byte write followed by a 16-byte read makes a
// 15-byte request (2 + 6 + 1 + 6) and expects 16 bytes back.
int simulated_transfer(int fd, struct i2c_rdwr_ioctl_data *transfer)
{
    if (!transfer || transfer->nmsgs == 0 || transfer->nmsgs > i2cwire::MaxMessages) {
        errno = EINVAL;
        return -1;
    }
    i2cwire::Writer request;
    request.u8(i2cwire::Transfer);
    request.u8(static_cast<uint8_t>(transfer->nmsgs));
    size_t readLength = 0;
    for (uint32_t i = 0; i < transfer->nmsgs; ++i) {
        const struct i2c_msg &m = transfer->msgs[i];
        if (m.len > i2cwire::MaxMessageLength) {
            errno = EINVAL;
            return -1;
        }
        request.u16(m.addr);
        request.u16(m.flags);
        request.u16(m.len);
        if (m.flags & I2C_M_RD)
            readLength += m.len;
        else
            request.raw(m.buf, m.len);
    }
    std::vector<uint8_t> payload;
    int result = exchange(fd, request, payload);
    if (result < 0)
        return -1;
    // The answer holds the bytes of all read messages run together without lengths. Their total
    // must match exactly before the loop below splits them, or memcpy could run past the payload.
    if (payload.size() != readLength) {
        errno = EIO;
        return -1;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < transfer->nmsgs; ++i) {
        struct i2c_msg &m = transfer->msgs[i];
        if (m.flags & I2C_M_RD) {
            std::memcpy(m.buf, payload.data() + at, m.len);
            at += m.len;
        }
    }
    return result;
}

// Carries a single data byte each way. The size field is passed on unchanged, leaving it to the
// simulator to refuse kinds of transaction it does not serve.
int simulated_smbus(int fd, struct i2c_smbus_ioctl_data *request)
{
    if (!request || !request->data) {
        errno = EINVAL;
        return -1;
    }
    i2cwire::Writer out;
    out.u8(i2cwire::Smbus);
    out.u8(request->read_write);
    out.u8(request->command);
    out.u32(request->size);
    out.u8(request->read_write == I2C_SMBUS_WRITE ? request->data->byte : 0);
    std::vector<uint8_t> payload;
    if (exchange(fd, out, payload) < 0)
        return -1;
    // One byte comes back for writes too; it is copied out only for a read.
    if (payload.size() != 1) {
        errno = EIO;
        return -1;
    }
    if (request->read_write == I2C_SMBUS_READ)
        request->data->byte = payload[0];
    return 0;
}

} // namespace

int platform_i2c_open(const char *path, int flags)
{
    struct stat st;
    // stat() follows symbolic links, so a link to a socket also selects the simulator. The flags
    // apply only to open(); if stat() fails, open() still runs and supplies the errno.
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        return connect_simulated(path);
    return open(path, flags | O_CLOEXEC);
}

int platform_i2c_select_slave(int fd, unsigned address)
{
    if (!is_simulated(fd))
        return ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address));
    i2cwire::Writer request;
    request.u8(i2cwire::SelectSlave);
    request.u16(static_cast<uint16_t>(address));
    std::vector<uint8_t> payload;
    return exchange(fd, request, payload) < 0 ? -1 : 0;
}

int platform_i2c_select_slave_force(int fd, unsigned address)
{
    if (!is_simulated(fd))
        return ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(address));
    // The simulated bus binds no drivers: forcing selects as plainly.
    return platform_i2c_select_slave(fd, address);
}

ssize_t platform_i2c_write(int fd, const void *data, size_t length)
{
    if (!is_simulated(fd))
        return write(fd, data, length);
    // Checked before the length is narrowed to 16 bits for the wire.
    if (length > i2cwire::MaxMessageLength) {
        errno = EINVAL;
        return -1;
    }
    i2cwire::Writer request;
    request.u8(i2cwire::Write);
    request.u16(static_cast<uint16_t>(length));
    request.raw(static_cast<const uint8_t *>(data), length);
    std::vector<uint8_t> payload;
    return exchange(fd, request, payload);
}

ssize_t platform_i2c_read(int fd, void *data, size_t length)
{
    if (!is_simulated(fd))
        return read(fd, data, length);
    if (length > i2cwire::MaxMessageLength) {
        errno = EINVAL;
        return -1;
    }
    i2cwire::Writer request;
    request.u8(i2cwire::Read);
    request.u16(static_cast<uint16_t>(length));
    std::vector<uint8_t> payload;
    int result = exchange(fd, request, payload);
    if (result < 0)
        return -1;
    // The announced count must equal the bytes received and fit the caller's buffer, because
    // memcpy trusts this size. A shorter read than asked for is accepted.
    if (payload.size() != static_cast<size_t>(result) || payload.size() > length) {
        errno = EIO;
        return -1;
    }
    std::memcpy(data, payload.data(), payload.size());
    return result;
}

int platform_i2c_functionality(int fd, unsigned long *functionality)
{
    if (!is_simulated(fd))
        return ioctl(fd, I2C_FUNCS, functionality);
    i2cwire::Writer request;
    request.u8(i2cwire::Functionality);
    std::vector<uint8_t> payload;
    if (exchange(fd, request, payload) < 0)
        return -1;
    i2cwire::Reader answer(payload.data(), payload.size());
    uint32_t mask;
    if (!answer.u32(mask)) {
        errno = EIO;
        return -1;
    }
    *functionality = mask;
    return 0;
}

int platform_i2c_smbus(int fd, struct i2c_smbus_ioctl_data *request)
{
    return is_simulated(fd) ? simulated_smbus(fd, request) : ioctl(fd, I2C_SMBUS, request);
}

int platform_i2c_transfer(int fd, struct i2c_rdwr_ioctl_data *transfer)
{
    return is_simulated(fd) ? simulated_transfer(fd, transfer) : ioctl(fd, I2C_RDWR, transfer);
}
