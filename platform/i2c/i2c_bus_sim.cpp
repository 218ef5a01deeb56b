// i2c-bus-sim: serves a simulated I2C bus on a UNIX socket placed where the
// bus's i2c-dev node would be (for example "/dev/i2c-0"), for programs that
// open it through platform_i2c_open.
//
//   i2c-bus-sim SOCKET [--eeprom ADDR:WRITE_ENABLE_GPIO[:FILE]]...
//                      [--hotplug ADDR:HOTPLUG_GPIO]... [--eeprom-stops-after N]
//                      [--powerctl ADDR[:FILE]] [--powerctl-locked]
//
// Ends on SIGTERM or SIGINT, removing the socket.
#include "i2c_sim_devices.h"
#include "i2c_wire.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Bus = std::map<uint16_t, std::unique_ptr<i2csim::Device>>;

// One connection. The selected slave belongs to it, so clients cannot disturb each other's
// selection; it is 0 until SelectSlave succeeds. An fd of -1 marks a closed client waiting to be
// erased.
struct Client {
    int fd;
    uint16_t slave = 0;
};

// The bus keeps ownership of the device; null means nothing sits at the address, which the
// handlers report as ENXIO.
i2csim::Device *deviceAt(Bus &bus, uint16_t address)
{
    auto found = bus.find(address);
    return found == bus.end() ? nullptr : found->second.get();
}

// Takes a positive errno and sends it negated in the result word, so ENXIO (6) goes out as
// 0xFFFFFFFA. Handlers call this before writing anything else, since the result must come first in
// the answer.
void answerError(i2cwire::Writer &answer, int error)
{
    answer.u32(static_cast<uint32_t>(-error));
}

void handleSmbus(Bus &bus, const Client &client, i2cwire::Reader &request, i2cwire::Writer &answer)
{
    uint8_t readWrite, command, byte;
    uint32_t size;
    if (!request.u8(readWrite) || !request.u8(command) || !request.u32(size) || !request.u8(byte))
        return answerError(answer, EINVAL);
    // Only the command-plus-one-byte form is modelled, which is also the only SMBus kind that the
    // Functionality answer announces.
    if (size != I2C_SMBUS_BYTE_DATA)
        return answerError(answer, EOPNOTSUPP);
    i2csim::Device *device = deviceAt(bus, client.slave);
    if (!device)
        return answerError(answer, ENXIO);
    int result;
    uint8_t value = 0;
    if (readWrite == I2C_SMBUS_READ) {
        // A read takes two device messages: writing the command alone sets the register address,
        // then one byte is read from there. If the first fails, the second is skipped and its
        // error is returned.
        result = device->write(&command, 1);
        if (result == 0)
            result = device->read(&value, 1);
    } else {
        const uint8_t message[2] = {command, byte};
        result = device->write(message, 2);
    }
    if (result < 0)
        return answerError(answer, -result);
    // The value byte is sent for writes as well, as 0, because the client expects a payload of
    // exactly one byte.
    answer.u32(0);
    answer.u8(value);
}

// Parses and runs the messages one at a time, in order. A failure at the third message therefore
// leaves the effects of the first two on their devices, while the answer carries only the error
// and the bytes read so far are dropped.
void handleTransfer(Bus &bus, i2cwire::Reader &request, i2cwire::Writer &answer)
{
    uint8_t count;
    if (!request.u8(count) || count == 0 || count > i2cwire::MaxMessages)
        return answerError(answer, EINVAL);
    std::vector<uint8_t> readBytes;
    for (uint8_t i = 0; i < count; ++i) {
        uint16_t address, flags, length;
        // The order of these tests matters: each field is consumed in wire order, and length is
        // compared only once it has been read.
        if (!request.u16(address) || !request.u16(flags) || !request.u16(length) ||
            length > i2cwire::MaxMessageLength)
            return answerError(answer, EINVAL);
        std::vector<uint8_t> data(length);
        // A read message has only its header in the request, so taking data for it would eat the
        // next message's header.
        if (!(flags & I2C_M_RD) && !request.raw(data.data(), length))
            return answerError(answer, EINVAL);
        i2csim::Device *device = deviceAt(bus, address);
        if (!device)
            return answerError(answer, ENXIO);
        int result = (flags & I2C_M_RD) ? device->read(data.data(), length)
                                        : device->write(data.data(), length);
        if (result < 0)
            return answerError(answer, -result);
        if (flags & I2C_M_RD)
            readBytes.insert(readBytes.end(), data.begin(), data.end());
    }
    // The result is the message count, as I2C_RDWR returns it, followed by the read bytes joined
    // in message order; the client splits them by the lengths it asked for.
    answer.u32(count);
    answer.raw(readBytes.data(), readBytes.size());
}

// A plain read() or write() on the bus node: one message to or from the
// client's selected slave.
void handlePlain(Bus &bus, const Client &client, bool isRead, i2cwire::Reader &request, i2cwire::Writer &answer)
{
    uint16_t length;
    if (!request.u16(length) || length > i2cwire::MaxMessageLength)
        return answerError(answer, EINVAL);
    std::vector<uint8_t> data(length);
    if (!isRead && !request.raw(data.data(), length))
        return answerError(answer, EINVAL);
    i2csim::Device *device = deviceAt(bus, client.slave);
    if (!device)
        return answerError(answer, ENXIO);
    int result = isRead ? device->read(data.data(), length) : device->write(data.data(), length);
    if (result < 0)
        return answerError(answer, -result);
    // Devices report 0 for a whole message or a negative errno, so success always means the full
    // length was transferred.
    answer.u32(length);
    if (isRead)
        answer.raw(data.data(), data.size());
}

// Turns one request packet into one answer that begins with a result word, including for an empty
// packet or an unknown operation. Only SelectSlave changes the client; the other operations act on
// the bus or just report.
i2cwire::Writer handle(Bus &bus, Client &client, const uint8_t *packet, size_t length)
{
    i2cwire::Reader request(packet, length);
    i2cwire::Writer answer;
    uint8_t op;
    uint16_t address;
    if (!request.u8(op)) {
        answerError(answer, EINVAL);
        return answer;
    }
    switch (op) {
    case i2cwire::SelectSlave:
        // Addresses are 7-bit. The selection changes only after the check, so a refused request
        // keeps the previous one. Whether a device exists is not tested here: selecting an empty
        // address succeeds and the next read or write gets ENXIO.
        if (!request.u16(address) || address > 0x7F) {
            answerError(answer, EINVAL);
            break;
        }
        client.slave = address;
        answer.u32(0);
        break;
    case i2cwire::Functionality:
        answer.u32(0);
        answer.u32(I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA);
        break;
    case i2cwire::Smbus:
        handleSmbus(bus, client, request, answer);
        break;
    case i2cwire::Transfer:
        handleTransfer(bus, request, answer);
        break;
    case i2cwire::Write:
    case i2cwire::Read:
        handlePlain(bus, client, op == i2cwire::Read, request, answer);
        break;
    default:
        // ENOTTY is what an ioctl gives for a request the device does not know.
        answerError(answer, ENOTTY);
    }
    return answer;
}

bool parsePair(const char *text, unsigned long &address, long &line, std::string &rest)
{
    char *end;
    address = std::strtoul(text, &end, 0);
    if (*end != ':' || address > 0x7F)
        return false;
    line = std::strtol(end + 1, &end, 10);
    if (*end != '\0' && *end != ':')
        return false;
    rest = *end == ':' ? end + 1 : "";
    return true;
}

const char USAGE[] =
    "usage: i2c-bus-sim SOCKET [--eeprom ADDR:WRITE_ENABLE_GPIO[:FILE]]... "
    "[--hotplug ADDR:HOTPLUG_GPIO]... [--eeprom-stops-after N] [--powerctl ADDR[:FILE]] "
    "[--powerctl-locked]\n"
    "Serves a simulated I2C bus on the UNIX socket SOCKET, placed where the bus's\n"
    "i2c-dev node would be (for example /dev/i2c-0). Ends on SIGTERM or SIGINT.\n"
    "  --eeprom ADDR:GPIO[:FILE]  a 128-byte EEPROM at ADDR, writable while GPIO is 0\n"
    "                             (always, when GPIO is -1); its contents kept in FILE\n"
    "  --hotplug ADDR:GPIO        hot-plug registers at ADDR, reading line GPIO\n"
    "  --eeprom-stops-after N     the EEPROMs stop answering after N writes\n"
    "  --powerctl ADDR[:FILE]     the power-mode controller at ADDR, its registers in FILE\n"
    "  --powerctl-locked          the controller acknowledges writes but keeps its registers\n";

// Returns the exit status, so main can end with it directly.
int usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

int listenAt(const char *path)
{
    struct sockaddr_un addr {};
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "i2c-bus-sim: socket path too long: %s\n", path);
        return -1;
    }
    struct stat st;
    // bind() fails on an existing path, so a socket left by an earlier run is removed first.
    // lstat() looks at the path itself: a symbolic link, a regular file or a real device node is
    // refused rather than deleted.
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "i2c-bus-sim: %s exists and is not a socket\n", path);
            return -1;
        }
        unlink(path);
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The tests stop at the first failure, so errno in the message belongs to the call that
    // failed. It is printed before close() can change it.
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0) {
        std::fprintf(stderr, "i2c-bus-sim: cannot serve %s: %s\n", path, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    const char *socketPath = argv[1];
    // Negative means no limit, which is what the EEPROMs get when the option is absent.
    long answeredWrites = -1;
    bool powerLocked = false;
    std::string powerFile;
    long powerAddress = -1;
    // EEPROMs are only noted while options are parsed, because --eeprom-stops-after may follow
    // them on the command line and applies to each one.
    struct EepromSpec { unsigned long address; long line; std::string file; };
    std::vector<EepromSpec> eeproms;
    Bus bus;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        // This option has no value, so it is handled before the check that another argument
        // follows.
        if (option == "--powerctl-locked") {
            powerLocked = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const char *value = argv[++i];
        unsigned long address;
        long line;
        std::string rest;
        // When parsePair fails, the chain falls through to the final else and prints the usage.
        if (option == "--eeprom" && parsePair(value, address, line, rest)) {
            eeproms.push_back({address, line, rest});
        } else if (option == "--hotplug" && parsePair(value, address, line, rest) && rest.empty()) {
            bus[static_cast<uint16_t>(address)] = std::make_unique<i2csim::HotplugRegisters>(static_cast<int>(line));
        } else if (option == "--powerctl") {
            char *end;
            powerAddress = std::strtol(value, &end, 0);
            if ((*end != '\0' && *end != ':') || powerAddress < 0 || powerAddress > 0x7F)
                return usage();
            powerFile = *end == ':' ? end + 1 : "";
        } else if (option == "--eeprom-stops-after") {
            answeredWrites = std::strtol(value, nullptr, 10);
        } else {
            return usage();
        }
    }
    // Assignment replaces whatever is already at the address. Hot-plug registers were placed
    // during parsing, EEPROMs come next and the power controller last, so with a shared address
    // the later of these stages wins.
    for (const EepromSpec &e : eeproms)
        bus[static_cast<uint16_t>(e.address)] =
            std::make_unique<i2csim::Eeprom>(static_cast<int>(e.line), e.file, answeredWrites);
    if (powerAddress >= 0)
        bus[static_cast<uint16_t>(powerAddress)] = std::make_unique<i2csim::PowerController>(powerFile, powerLocked);

    // The signals must be blocked for signalfd to receive them; otherwise their default action
    // would end the process before the socket is removed.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    int listenFd = listenAt(socketPath);
    if (stopFd < 0 || listenFd < 0)
        return 1;

    std::vector<Client> clients;
    std::vector<uint8_t> packet(i2cwire::MaxPacket);
    for (;;) {
        // Slot 0 is the stop signal, slot 1 the listening socket, and clients[k] sits in slot k +
        // 2. The list is rebuilt each round because clients come and go.
        std::vector<struct pollfd> fds = {{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        for (const Client &c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        // After an interrupted poll() the revents are still 0, so the round does nothing and the
        // loop polls again.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            // A new client is appended after fds was built. It has no slot this round, and the
            // existing slots still match their clients.
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients.push_back({fd});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            Client &client = clients[i - 2];
            ssize_t got = recv(client.fd, packet.data(), packet.size(), 0);
            // Zero means the peer closed the connection. The client is only marked here: erasing
            // it now would shift the later ones away from their slots.
            if (got <= 0) {
                close(client.fd);
                client.fd = -1;
                continue;
            }
            i2cwire::Writer answer = handle(bus, client, packet.data(), static_cast<size_t>(got));
            if (send(client.fd, answer.bytes().data(), answer.bytes().size(), MSG_NOSIGNAL) < 0) {
                close(client.fd);
                client.fd = -1;
            }
        }
        // Marked clients are removed only once the slots of this round are no longer used.
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client &c) { return c.fd < 0; }),
                      clients.end());
    }
    for (const Client &c : clients)
        close(c.fd);
    close(listenFd);
    // Removes the node that bind() created, so the path does not outlive the server.
    unlink(socketPath);
    return 0;
}
