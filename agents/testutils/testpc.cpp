// testpc: the test computer's end of the test command link, for tests and
// for a person at a rig.
//
//   testpc send [--from ID] HOST PORT CODE [TEXT]   one command to an agent
//   testpc kill HOST PORT                           the kill message
//   testpc listen PORT [--count N] [--timeout SEC]  prints the results that
//       agents send, one line each: "<sender> <version> <code> <text>"
#include "testutils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char Usage[] =
    "usage: testpc send [--from ID] HOST PORT CODE [TEXT]\n"
    "       testpc kill HOST PORT\n"
    "       testpc listen PORT [--count N] [--timeout SECONDS]\n"
    "The test computer's end of the test command link: sends one command to a\n"
    "test agent (sender id ID, default 0000; CODE is 4 digits), or the message\n"
    "that ends an agent's server, or receives results on PORT and prints each as\n"
    "\"<sender> <version> <code> <text>\" (after N results or SECONDS, default\n"
    "no limit). The exit status of send is tp_send_command's result.\n";

// Returns the status for a wrong command line, so callers can write "return usage()"; asked-for
// help goes to stdout with status 0 instead.
int usage()
{
    std::fputs(Usage, stderr);
    return 2;
}

// Sets port only when it returns true. An empty text parses as 0 and an overflowing one as the
// largest long, so the range check refuses both.
bool validPort(const char *text, int &port)
{
    char *end;
    long value = std::strtol(text, &end, 10);
    if (*end || value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// Checks the sender id of --from as well as CODE: both fill fixed four-character places in the
// message head, so "60" must be given as "0060".
bool validCode(const char *text)
{
    if (std::strlen(text) != 4)
        return false;
    for (const char *c = text; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// Reads one masked message of a connection (up to its NUL, end of file or
// 99 bytes, 2 s at most) and unmasks it.
std::string receive(int connection)
{
    char buffer[TP_SLOT_SIZE] = {};
    size_t got = 0;
    // One deadline covers the whole message rather than each read, so a sender that trickles bytes
    // cannot hold the listener longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Only the bytes received so far are searched, since the zero-filled rest of the buffer would
    // match at once. The search works on the still masked bytes, so the ending NUL is expected
    // unmasked.
    while (got < TP_MAX_MESSAGE && std::memchr(buffer, '\0', got) == nullptr) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {connection, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t n = read(connection, buffer + got, TP_MAX_MESSAGE - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // The reads stop at TP_MAX_MESSAGE, which leaves room for this NUL. Masking is its own
    // inverse, so the same call that masks a message restores it; whatever follows the first NUL
    // is left out of the returned string.
    buffer[got] = '\0';
    mask_characters(buffer);
    return buffer;
}

int listenForResults(int port, long count, long timeoutSec)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets a new listener bind the port while connections of an earlier one are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 ||
        listen(listener, 8) < 0) {
        std::fprintf(stderr, "testpc: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("listening on %d\n", port);
    // Flushed so that a script reading through a pipe can wait for this line before it has results
    // sent.
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    // A count of 0 or less means no limit. Only printed messages raise received; a failed poll or
    // accept or a short message just starts another pass, which checks the deadline again.
    for (long received = 0; count <= 0 || received < count;) {
        int wait = -1;
        if (timeoutSec > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            wait = static_cast<int>(left.count());
        }
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0)
            continue;
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::string message = receive(connection);
        close(connection);
        // A connection without a whole head, such as one that only tests whether the port is open,
        // is neither printed nor counted.
        if (message.size() < TP_HEADER_LENGTH)
            continue;
        // The head is cut at fixed offsets 0, 4 and 10: "0002V1.0.00060Passed" prints as "0002
        // V1.0.0 0060 Passed".
        std::printf("%.4s %.6s %.4s %s\n", message.c_str(), message.c_str() + 4, message.c_str() + 10,
                    message.c_str() + TP_HEADER_LENGTH);
        std::fflush(stdout);
        ++received;
    }
    close(listener);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    int port;
    if (command == "send") {
        int at = 2;
        const char *from = "0000";
        if (at + 1 < argc && std::strcmp(argv[at], "--from") == 0) {
            from = argv[at + 1];
            at += 2;
        }
        // The argument count is tested first, so the later checks index only arguments that exist.
        // With "send --from 0002 HOST 32000 0060 Passed", at is 4 and argc - at is 4: host, port,
        // code and text.
        if (argc - at < 3 || argc - at > 4 || !validCode(from) || !validPort(argv[at + 1], port) ||
            !validCode(argv[at + 2]))
            return usage();
        const char *text = argc - at == 4 ? argv[at + 3] : "";
        return tp_send_command(from, TP_MESSAGE_VERSION, argv[at + 2], text, argv[at], port);
    }
    if (command == "kill") {
        if (argc != 4 || !validPort(argv[3], port))
            return usage();
        // An agent's server ends only on this exact sender, code and text together; with any one
        // of them different the message is queued as an ordinary command.
        return tp_send_command("0000", TP_MESSAGE_VERSION, "0000", "Kill", argv[2], port);
    }
    if (command == "listen") {
        if (argc < 3 || !validPort(argv[2], port))
            return usage();
        long count = 0, timeoutSec = 0;
        // Options are taken in pairs, so a last one without its value never enters the loop; the
        // parity check below refuses it, as for "listen 32000 --count", where argc - 3 is 1.
        for (int i = 3; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--count") == 0)
                count = std::strtol(argv[i + 1], nullptr, 10);
            else if (std::strcmp(argv[i], "--timeout") == 0)
                timeoutSec = std::strtol(argv[i + 1], nullptr, 10);
            else
                return usage();
        }
        if ((argc - 3) % 2 != 0)
            return usage();
        return listenForResults(port, count, timeoutSec);
    }
    return usage();
}
