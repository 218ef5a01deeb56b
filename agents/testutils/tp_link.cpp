// The message format, masking, the command server and the sender.
#include "testutils.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The same 16 bytes at both ends of the link. All lie below the printable
// range, so printable text never masks to NUL.
constexpr unsigned char Mask[16] = {0x13, 0x07, 0x1C, 0x05, 0x0B, 0x19, 0x02, 0x11,
                                    0x0E, 0x16, 0x03, 0x1A, 0x09, 0x14, 0x06, 0x1D};

// A sender that stops writing without closing is not waited for longer.
constexpr int ReadTimeoutMs = 2000;

// The port last bound by server() in this process, where kill_self() sends its message. Atomic
// because the two may run on different threads.
std::atomic<int> ownPort{TP_PRODUCTION_PORT};

// Reads one message: until its NUL, end of file, 99 bytes or the time-out.
size_t readMessage(int fd, char *buffer)
{
    size_t got = 0;
    // One deadline for the whole message: a sender that trickles single bytes cannot extend it, as
    // a time-out per read would allow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadTimeoutMs);
    while (got < TP_MAX_MESSAGE && std::memchr(buffer, '\0', got) == nullptr) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(fd, buffer + got, TP_MAX_MESSAGE - got);
        if (n < 0 && errno == EINTR)
            continue;
        // An error after some bytes have come is treated like end of file: what was read is kept.
        if (n < 0 && got == 0) {
            std::printf("Test Utilities - Error reading from socket.\n");
            buffer[0] = '\0';
            return 0;
        }
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    buffer[got] = '\0';
    return got;
}

// The kill message by its fields: sender "0000", code "0000", text "Kill".
bool isKill(const char *message)
{
    size_t length = std::strlen(message);
    return length == TP_HEADER_LENGTH + 4 && std::strncmp(message, "0000", 4) == 0 &&
           std::strncmp(message + 10, "0000", 4) == 0 && std::strcmp(message + 14, "Kill") == 0;
}

// Pads a short field with NULs, but the masking and the receiver both stop at the first NUL. A
// header field must therefore fill its width, or the server drops the message as too short.
void putField(char *out, const char *field, size_t width)
{
    size_t length = field ? strnlen(field, width) : 0;
    std::memset(out, 0, width);
    std::memcpy(out, field, length);
}

} // namespace

// Masks in place, and a second call restores the text, since XOR with the same byte undoes itself:
// a leading '0' (0x30) becomes 0x30 ^ 0x13 = 0x23, '#', and then '0' again. The position counts
// from the start of `text`, so pass a whole message, not a part of it.
int mask_characters(char *text)
{
    for (size_t i = 0; i < std::strlen(text); ++i)
        text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ Mask[i % 16]);
    return static_cast<int>(std::strlen(text));
}

// Blocks its caller and serves one connection at a time, one message each. After a successful bind
// only the kill message ends it.
int server(MessageQueue *queue, int port)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        std::printf("Test Utilities - Error opening socket.\n");
    std::printf("Test Utilities - Socket Opened!\n");
    std::fflush(stdout);
    if (listener < 0) {
        // Nothing to bind: the server ends as on any binding failure.
        std::printf("Test Utilities - Error on binding!\n");
        std::fflush(stdout);
        return -1;
    }
    int on = 1;
    // Lets a restarted server bind while connections of the previous one linger in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 ||
        listen(listener, 1) < 0) {
        std::printf("Test Utilities - Error on binding!\n");
        std::fflush(stdout);
        return close(listener);
    }
    ownPort = port;
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            std::printf("Test Utilities - Error on accept.\n");
            std::fflush(stdout);
            // Keeps a lasting failure, such as having no descriptors left, from spinning the loop.
            usleep(100 * 1000);
            continue;
        }
        char buffer[TP_SLOT_SIZE];
        readMessage(connection, buffer);
        close(connection);
        mask_characters(buffer);
        // A connection closed early (or a stray probe) carries no command.
        if (std::strlen(buffer) < TP_HEADER_LENGTH)
            continue;
        // Judged from the buffer, not the queue, so the kill ends the server even when there is no
        // queue or it is full. It is queued like any other message, so a handler can see it as
        // code 0 with "Kill".
        bool kill = isKill(buffer);
        if (queue)
            enqueue(queue, buffer);
        else
            std::printf("No Queue.\n");
        std::fflush(stdout);
        if (kill)
            return close(listener);
    }
}

int StartServer(MessageQueue *queue, int port)
{
    return server(queue, port);
}

int tp_start_server(MessageQueue *queue)
{
    return server(queue, TP_PRODUCTION_PORT);
}

// Answers 0 once the message is written, 5 when it cannot connect, 6 for an unknown host, 7
// without a socket, and 8 when memory or the write fails. The text is not limited here, but
// server() reads at most TP_MAX_MESSAGE bytes, header included, so the end of a longer one is
// lost.
int tp_send_command(const char *senderId, const char *version, const char *code, const char *text,
                    const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("Test Utilities - Error opening socket\n");
        return 7;
    }
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        std::printf("Test Utilities - Error, no such host\n");
        close(fd);
        return 6;
    }
    struct sockaddr_in address;
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    // The lookup was given no service, so the port has to be filled in here.
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        close(fd);
        return 5;
    }
    size_t textLength = text ? std::strlen(text) : 0;
    char *message = static_cast<char *>(std::malloc(TP_HEADER_LENGTH + textLength + 1));
    if (!message) {
        close(fd);
        return 8;
    }
    putField(message, senderId, 4);
    putField(message + 4, version, 6);
    putField(message + 10, code, 4);
    if (textLength)
        std::memcpy(message + TP_HEADER_LENGTH, text, textLength);
    message[TP_HEADER_LENGTH + textLength] = '\0';
    // Printed before the masking, which overwrites the message in place.
    std::printf("Data - %s\n", message);
    std::fflush(stdout);
    mask_characters(message);
    // Counts the closing NUL, which tells the reader that the message is complete.
    size_t length = TP_HEADER_LENGTH + textLength + 1;
    bool written = write(fd, message, length) == static_cast<ssize_t>(length);
    std::free(message);
    close(fd);
    if (!written) {
        std::printf("Test Utilities - Error writing to socket\n");
        return 8;
    }
    return 0;
}

// Calls `handler` on the caller's thread. Sender and version are skipped: code "0042" with text
// "on" gives handler(42, "on"), read as decimal despite the leading zeros, and a code that is no
// number gives 0. The argument is a local buffer, valid only during the call.
void parse_data(tp_handler handler, const char *message)
{
    if (!message || std::strlen(message) < TP_HEADER_LENGTH)
        return;
    char code[5];
    std::memcpy(code, message + 10, 4);
    code[4] = '\0';
    char argument[TP_SLOT_SIZE];
    std::snprintf(argument, sizeof argument, "%s", message + TP_HEADER_LENGTH);
    handler(static_cast<int>(std::strtol(code, nullptr, 10)), argument);
}

// `address` needs room for 16 bytes, the longest dotted IPv4 address and its NUL. It is left empty
// when eth0 has no address to give.
void get_self_address(char *address)
{
    address[0] = '\0';
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    int result = ioctl(fd, SIOCGIFADDR, &request);
    close(fd);
    if (result < 0)
        return;
    struct sockaddr_in in;
    std::memcpy(&in, &request.ifr_addr, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, address, 16);
}

// Only sends the request and does not wait for the server to end. The server listens on every
// interface, so the loopback address serves when eth0 has none.
void kill_self()
{
    char address[16];
    get_self_address(address);
    if (address[0] == '\0')
        std::strcpy(address, "127.0.0.1");
    tp_send_command("0000", TP_MESSAGE_VERSION, "0000", "Kill", address, ownPort);
}
