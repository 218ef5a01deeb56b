// The appliance's network side: the socket on the discovery group, the
// responses, the unit's default route and address, and the restart of eth0
// with a new static configuration. Programs are run with argument lists,
// never through a shell: every argument is a dotted address we formatted.
#include "discovery_appl.h"

#include "discovery_cipher.h"
#include "discovery_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace discovery_appl {

discovery_group ubMulticastGroup{{}, "224.0.1.249"};

namespace {

constexpr int RECEIVE_TIMEOUT_SECONDS = 30;
constexpr const char *PING_OUTPUT = "/tmp/discovery_ping.out";
constexpr const char *HOST_NETMASK = "255.255.255.255";
constexpr const char *ROUTE_FILE = "/proc/net/route";
constexpr unsigned ROUTE_UP = 0x1;
constexpr unsigned ROUTE_GATEWAY = 0x2;

// ifup and ifdown may wait on the network; none of them may hold the daemon.
constexpr std::chrono::seconds PROGRAM_TIME_LIMIT{60};
constexpr std::chrono::milliseconds PROGRAM_POLL{10};
// How long a killed program, or a stopped DHCP client, is given to be gone.
constexpr std::chrono::seconds END_WAIT{5};

// The DHCP clients ifup starts for eth0, by the PID file it gives them.
constexpr struct {
    const char *pidFile;
    const char *name;
} DHCP_CLIENTS[] = {{"/run/udhcpc.eth0.pid", "udhcpc"}, {"/run/dhclient.eth0.pid", "dhclient"}};

int sockfd = -1;
discovery_cipher applianceCipher{};
bool cipherReady = false;

using Clock = std::chrono::steady_clock;

// Whether the process `pid` is the DHCP client `name` run for eth0: the
// kernel's name for it, and an argument naming eth0 as its interface (alone,
// as dhclient and udhcpc's -i take it, "-ieth0" or "--interface=eth0"). A
// stale PID file may give the number of another interface's client, or of
// anything else. A zombie, whose arguments are gone, is none.
bool is_eth0_client(pid_t pid, const char *name)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    std::string comm;
    if (!discovery_appl_readFile(path, &comm) || comm != std::string(name) + "\n")
        return false;
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    std::string arguments;
    if (!discovery_appl_readFile(path, &arguments))
        return false;
    const std::string interface = DISCOVERY_INTERFACE;
    for (std::size_t at = 0; at < arguments.size();) {
        const std::size_t end = std::min(arguments.find('\0', at), arguments.size());
        const std::string argument = arguments.substr(at, end - at);
        if (argument == interface || argument == "-i" + interface || argument == "--interface=" + interface)
            return true;
        at = end + 1;
    }
    return false;
}

// A DHCP client found running for eth0, held so that no signal meant for it
// reaches a process that took its number after it ended: by a pidfd where
// the kernel has them (Linux 5.3), else looked at again before each signal.
struct DhcpClient {
    pid_t pid = 0; // 0: none
    const char *name = nullptr;
    int pidfd = -1;
};

// Whether the client has ended, waiting for it until `until`.
bool client_ended(const DhcpClient &client, Clock::time_point until)
{
    for (;;) {
        const Clock::duration left = std::max(until - Clock::now(), Clock::duration::zero());
        if (client.pidfd >= 0) {
            pollfd ended{client.pidfd, POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            const int ready = ::poll(&ended, 1, static_cast<int>(wait));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        } else {
            if (!is_eth0_client(client.pid, client.name))
                return true;
            std::this_thread::sleep_for(std::min<Clock::duration>(PROGRAM_POLL, left));
        }
        if (left == Clock::duration::zero())
            return false;
    }
}

// Sends `signal` to the client found, and to no other process; false when
// it has gone.
bool signal_client(const DhcpClient &client, int signal)
{
    if (client.pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, client.pidfd, signal, nullptr, 0) == 0;
    return is_eth0_client(client.pid, client.name) && ::kill(client.pid, signal) == 0;
}

// The client `pidFile` names when that process is `name` run for eth0, with
// its pidfd (closed by the caller); none otherwise.
DhcpClient find_client(const char *pidFile, const char *name)
{
    std::string text;
    if (!discovery_appl_readFile(pidFile, &text))
        return {};
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 1 || pid > INT32_MAX)
        return {};
    DhcpClient client{static_cast<pid_t>(pid), name, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (client.pidfd < 0 && errno == ESRCH)
        return {};
    // Looked at once the pidfd holds the process: when it still runs after
    // the look, what /proc showed was that process.
    if (is_eth0_client(client.pid, name) && (client.pidfd < 0 || !client_ended(client, Clock::now())))
        return client;
    if (client.pidfd >= 0)
        ::close(client.pidfd);
    return {};
}

// A DHCP client that a restart of eth0 left running renews its lease and
// puts that address back on eth0 over whatever we put there: it is ended,
// and gone, first. Only the client eth0's PID file names, and only while
// that process still is eth0's client.
void stop_dhcp_client()
{
    for (const auto &known : DHCP_CLIENTS) {
        const DhcpClient client = find_client(known.pidFile, known.name);
        if (client.pid == 0)
            continue;
        std::printf("Discovery:: stopping %s %d left on eth0.\n", client.name, static_cast<int>(client.pid));
        if (signal_client(client, SIGTERM) && !client_ended(client, Clock::now() + END_WAIT))
            signal_client(client, SIGKILL);
        if (client.pidfd >= 0)
            ::close(client.pidfd);
    }
}

std::string dotted(uint32_t address)
{
    char text[DISCOVERY_ADDRESS_TEXT_SIZE];
    return discovery_address_text(address, text);
}

// Runs a step of a network change; false, with a line saying so, when it
// fails.
bool run_step(const char *const argv[], Clock::time_point deadline = Clock::time_point::max())
{
    const int status = discovery_appl_runProgram(argv, nullptr, deadline);
    if (status == 0)
        return true;
    std::string command;
    for (const char *const *arg = argv; *arg != nullptr; ++arg)
        command += (command.empty() ? "" : " ") + std::string(*arg);
    std::printf("Discovery:: %s failed, status %d.\n", command.c_str(), status);
    return false;
}

// ip addr flush, ifdown and ifup of eth0, ended by `deadline`: whether ifup
// succeeded (whatever went wrong before it, eth0 is as ifup leaves it).
bool restart_interface(Clock::time_point deadline = Clock::time_point::max())
{
    const char *const flush[] = {"ip", "addr", "flush", "dev", DISCOVERY_INTERFACE, nullptr};
    const char *const down[] = {"ifdown", DISCOVERY_INTERFACE, nullptr};
    const char *const up[] = {"ifup", DISCOVERY_INTERFACE, nullptr};
    run_step(flush, deadline);
    run_step(down, deadline);
    return run_step(up, deadline);
}

// The address eth0 is to hold, with its netmask, broadcast and gateway, put
// on by ip as ifup would, once no DHCP client can take it away again.
bool put_on_by_hand(const Addressing &expected)
{
    const std::string address = dotted(expected.address) + "/" + dotted(expected.netmask);
    const std::string broadcast = dotted(expected.broadcast);
    const std::string gateway = dotted(expected.gateway);
    const char *const flush[] = {"ip", "addr", "flush", "dev", DISCOVERY_INTERFACE, nullptr};
    const char *const add[] = {"ip", "addr", "add", address.c_str(), "broadcast", broadcast.c_str(), "dev",
                               DISCOVERY_INTERFACE, nullptr};
    const char *const up[] = {"ip", "link", "set", "dev", DISCOVERY_INTERFACE, "up", nullptr};
    const char *const route[] = {"ip", "route", "add", "default", "via", gateway.c_str(), "dev",
                                 DISCOVERY_INTERFACE, nullptr};
    stop_dhcp_client();
    run_step(flush);
    if (!run_step(add) || !run_step(up))
        return false;
    if (expected.gateway != 0)
        run_step(route);
    return true;
}

// Whether eth0 holds the address, or does within `grace`.
bool shows_address(uint32_t address, Clock::duration grace)
{
    const auto until = Clock::now() + grace;
    for (;;) {
        if (discovery_appl_readInterfaceAddress() == address)
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(PROGRAM_POLL);
    }
}

} // namespace

int discovery_appl_runProgram(const char *const argv[], const char *outputPath,
                              std::chrono::steady_clock::time_point deadline)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputPath != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // A group of its own, so that what it starts ends with it at its limit.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::fflush(stdout);
    pid_t child = 0;
    const int spawned =
        ::posix_spawnp(&child, argv[0], &actions, &attributes, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(spawned));
        return -1;
    }
    deadline = std::min(deadline, Clock::now() + PROGRAM_TIME_LIMIT);
    bool killed = false;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR)
            return -1;
        const Clock::time_point now = Clock::now();
        if (!killed && now > deadline) {
            std::fprintf(stderr, "%s: no end in the time it had, killed\n", argv[0]);
            ::kill(-child, SIGKILL);
            killed = true;
            deadline = now + END_WAIT;
        } else if (killed && now > deadline) {
            // Stuck in the kernel: left to end on its own, unreaped.
            std::fprintf(stderr, "%s: still not gone after it was killed\n", argv[0]);
            return -1;
        }
        std::this_thread::sleep_for(PROGRAM_POLL);
    }
    return WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
}

uint32_t discovery_appl_readInterfaceAddress()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("socket");
        return 0;
    }
    ifreq query{};
    std::strncpy(query.ifr_name, DISCOVERY_INTERFACE, IFNAMSIZ - 1);
    query.ifr_addr.sa_family = AF_INET;
    uint32_t address = 0;
    if (::ioctl(sock, SIOCGIFADDR, &query) == 0) {
        sockaddr_in in;
        std::memcpy(&in, &query.ifr_addr, sizeof in);
        address = in.sin_addr.s_addr;
    }
    ::close(sock);
    return address;
}

namespace {

// An address whose last three octets are all zero is no unit's address.
bool is_host_address(uint32_t address)
{
    return (ntohl(address) & 0x00ffffffu) != 0;
}

} // namespace

int discovery_appl_init_aes()
{
    if (!cipherReady)
        cipherReady = discovery_cipher_init(&applianceCipher) == 1;
    return cipherReady ? 1 : 0;
}

int discovery_appl_initSocket()
{
    discovery_group_text group;
    discovery_group_get(&ubMulticastGroup, group);
    switch (discovery_socket_open({true, group, RECEIVE_TIMEOUT_SECONDS}, &sockfd)) {
    case DISCOVERY_SOCKET_OPENED:
        return 0;
    case DISCOVERY_SOCKET_NO_SOCKET:
        return 3;
    case DISCOVERY_SOCKET_NO_BIND:
        return 17;
    case DISCOVERY_SOCKET_NO_REUSE:
    case DISCOVERY_SOCKET_NO_GROUP:
        return 16;
    case DISCOVERY_SOCKET_NO_TIMEOUT:
        break;
    }
    return -1;
}

void discovery_appl_closeSocket()
{
    discovery_socket_close(&sockfd);
}

void discovery_appl_recvLoop()
{
    discovery_appl_waitRecvMulticast();
    discovery_utils_checkIPAddress();
}

void discovery_appl_waitRecvMulticast()
{
    uint8_t datagram[DISCOVERY_RECEIVE_BUFFER] = {};
    const ssize_t received = ::recv(sockfd, datagram, sizeof datagram - 1, 0);
    if (received <= 0)
        return;
    discovery_appl_processDatagram(datagram, static_cast<std::size_t>(received));
}

void discovery_appl_processDatagram(const uint8_t *datagram, std::size_t length)
{
    if (!cipherReady || length > DISCOVERY_RECEIVE_BUFFER)
        return;
    DiscoveryData request{};
    if (!discovery_image_decipher(&applianceCipher, datagram, length, &request))
        return;
    const bool decode = discovery_ds_getDebug() == DISCOVERY_DEBUG_DECODE;
    if (decode) {
        std::printf("Received %d Bytes.\n", static_cast<int>(length));
        print_data("\n Encrypted ", datagram, length);
        // The plaintext of the whole datagram, as far as whole blocks go.
        uint8_t plain[DISCOVERY_RECEIVE_BUFFER] = {};
        const std::size_t blocks = length - length % DISCOVERY_BLOCK_SIZE;
        if (blocks > 0 && discovery_cipher_decipher(&applianceCipher, datagram, blocks, plain))
            print_data("\n Original ", plain, blocks);
    }
    // A request shorter than the image the manager sends for its type would
    // be read with zeros for the fields it lacks (the manager's MAC among
    // them): it is not a manager's.
    const std::size_t image = discovery_request_image_length(request.msgType);
    if (image == 0 || length < image) {
        if (discovery_ds_getDebug() != DISCOVERY_DEBUG_OFF)
            std::printf("Discovery:: Ignoring a datagram of %zu bytes.\n", length);
        return;
    }
    discovery_utils_print_discoverydata(request);
    discovery_appl_processMulticastMsg(request);
}

int discovery_appl_PingGateway(uint32_t gateway)
{
    if (gateway == 0)
        return 0;
    const std::string address = dotted(gateway);
    std::printf("PingGateway:: gateway %s\n", address.c_str());
    const char *const argv[] = {"ping", "-c1", "-W1", address.c_str(), nullptr};
    const int status = discovery_appl_runProgram(argv, PING_OUTPUT);
    struct stat output {};
    const long size = ::stat(PING_OUTPUT, &output) == 0 ? static_cast<long>(output.st_size) : 0;
    std::printf("total size is %ld bytes\n", size);
    if (status == 0) {
        std::printf("PingGateway:: Device Ping Success %d!!\n", status);
        return 1;
    }
    std::printf("PingGateway:: Error, Unable to Ping Device %d.\n", status);
    return 0;
}

void discovery_appl_AddMgrRoute(uint32_t manager)
{
    const std::string address = dotted(manager);
    std::printf("PingGateway:: mgr %s\n", address.c_str());
    const char *const argv[] = {"route", "add", "-net", address.c_str(), "netmask", HOST_NETMASK, "dev",
                                DISCOVERY_INTERFACE, nullptr};
    discovery_appl_runProgram(argv);
}

void discovery_appl_DeleteMgrRoute(uint32_t manager)
{
    const std::string address = dotted(manager);
    std::printf("PingGateway:: mgr %s\n", address.c_str());
    const char *const argv[] = {"route", "delete", "-net", address.c_str(), "netmask", HOST_NETMASK, "dev",
                                DISCOVERY_INTERFACE, nullptr};
    discovery_appl_runProgram(argv);
}

void discovery_appl_SendUnicast(const DiscoveryData &response, uint32_t address)
{
    const bool routeAdded = discovery_appl_PingGateway(discovery_ds_getGateway()) == 0;
    if (routeAdded)
        discovery_appl_AddMgrRoute(discovery_ds_getMgrIPAddress());

    uint8_t image[DISCOVERY_UNICAST_IMAGE];
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("socket");
    } else {
        if (cipherReady && discovery_image_encipher(&applianceCipher, response, sizeof image, image)) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(DISCOVERY_PORT);
            to.sin_addr.s_addr = address;
            if (::sendto(sock, image, sizeof image, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
                std::perror("sendto");
        }
        ::close(sock);
    }

    if (routeAdded) {
        std::printf("Discovery:: About to remove Mgr Route!!!\n");
        discovery_appl_DeleteMgrRoute(discovery_ds_getMgrIPAddress());
    }
}

std::string discovery_appl_interfacesText(uint32_t address, uint32_t netmask, uint32_t broadcast, uint32_t gateway)
{
    return "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
           "\taddress " + dotted(address) + "\n\tnetmask " + dotted(netmask) + "\n\tbroadcast " + dotted(broadcast) +
           "\n\tgateway " + dotted(gateway) + "\n";
}

bool discovery_appl_interfacesAddressing(const std::string &text, Addressing *addressing)
{
    struct Key {
        const char *name;
        uint32_t *value;
        bool found;
    } keys[] = {{"address", &addressing->address, false},
                {"netmask", &addressing->netmask, false},
                {"broadcast", &addressing->broadcast, false},
                {"gateway", &addressing->gateway, false}};
    *addressing = Addressing{};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, value;
        if (!(words >> name >> value))
            continue;
        for (Key &key : keys) {
            if (!key.found && name == key.name)
                key.found = ::inet_pton(AF_INET, value.c_str(), key.value) == 1;
        }
    }
    return keys[0].found && keys[1].found;
}

bool discovery_appl_interfacesDhcp(const std::string &text)
{
    // Only whole lines: a text cut inside this one says nothing.
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::istringstream words(text.substr(at, end - at));
        std::string iface, interface, family, method, more;
        if (words >> iface >> interface >> family >> method && !(words >> more) && iface == "iface" &&
            interface == DISCOVERY_INTERFACE && family == "inet" && method == "dhcp")
            return true;
    }
    return false;
}

int discovery_appl_writeInterfacesFile()
{
    const uint32_t gateway = discovery_ds_getGateway();
    if (gateway != 0) {
        const char *const argv[] = {"route", "delete", "default", nullptr};
        discovery_appl_runProgram(argv);
    }
    if (!discovery_appl_replaceFile(DISCOVERY_INTERFACES_FILE,
                                    discovery_appl_interfacesText(discovery_ds_getConfigIPAddress(),
                                                                  discovery_ds_getNetmask(),
                                                                  discovery_ds_getBroadcast(), gateway)))
        return 0;
    return restart_interface() ? 1 : -1;
}

int discovery_appl_restoreInterfacesFile(const std::string &text, const Addressing &expected)
{
    // One that cannot be written leaves the file the unit had: ours never
    // took its place, or it is the one that cannot be replaced.
    discovery_appl_replaceFile(DISCOVERY_INTERFACES_FILE, text);
    return discovery_appl_bringBackAddress(expected);
}

int discovery_appl_bringBackAddress(const Addressing &expected)
{
    const std::string address = dotted(expected.address);
    const Clock::time_point deadline = Clock::now() + DISCOVERY_RESTORE_TIME;
    for (int restart = 1; restart <= DISCOVERY_RESTORE_RESTARTS && Clock::now() < deadline; ++restart) {
        if (restart_interface(deadline) && shows_address(expected.address, DISCOVERY_RESTORE_PAUSE)) {
            std::printf("Discovery:: %s back on eth0 by network restart %d.\n", address.c_str(), restart);
            return 1;
        }
        std::printf("Discovery:: network restart %d of %d did not bring back %s.\n", restart,
                    DISCOVERY_RESTORE_RESTARTS, address.c_str());
    }
    if (put_on_by_hand(expected) && shows_address(expected.address, DISCOVERY_RESTORE_PAUSE)) {
        std::printf("Discovery:: %s put back on eth0 by ip.\n", address.c_str());
        return 1;
    }
    std::printf("Discovery:: %s could not be put back on eth0.\n", address.c_str());
    return 0;
}

uint32_t discovery_ds_get_default_route(const char *interface)
{
    FILE *file = std::fopen(ROUTE_FILE, "re");
    if (file == nullptr)
        return 0;
    char line[256];
    uint32_t gateway = 0;
    if (std::fgets(line, sizeof line, file) != nullptr) {
        while (std::fgets(line, sizeof line, file) != nullptr) {
            char name[64];
            unsigned destination = 0;
            unsigned via = 0;
            unsigned flags = 0;
            int references = 0;
            int use = 0;
            int metric = 0;
            unsigned mask = 0;
            int mtu = 0;
            int window = 0;
            int irtt = 0;
            if (std::sscanf(line, "%63s%X%X%X%d%d%d%X%d%d%d", name, &destination, &via, &flags, &references, &use,
                            &metric, &mask, &mtu, &window, &irtt) != 11)
                break;
            if ((flags & ROUTE_UP) && (flags & ROUTE_GATEWAY) && destination == 0 &&
                std::strcmp(name, interface) == 0) {
                gateway = via;
                break;
            }
        }
    }
    std::fclose(file);
    return gateway;
}

void discovery_utils_checkIPAddress()
{
    const uint32_t current = discovery_appl_readInterfaceAddress();
    const uint32_t known = discovery_ds_getIPAddress();
    if (current == known)
        return;
    if (is_host_address(current)) {
        std::printf("discovery::IP Address Change, New %d, Old %d.\n", static_cast<int>(current),
                    static_cast<int>(known));
        discovery_ds_setIPAddress(current);
        return;
    }
    std::printf("ERROR::discovery:IP Address Change Failure, New %d, Old %d.\n", static_cast<int>(current),
                static_cast<int>(known));
    // An eth0 left with no address at all cuts the unit off. The interfaces
    // file must still give the address: else the unit's network is being
    // changed by someone else.
    std::string text;
    Addressing configured{};
    if (current == 0 && is_host_address(known) && discovery_appl_readFile(DISCOVERY_INTERFACES_FILE, &text) &&
        discovery_appl_interfacesAddressing(text, &configured) && configured.address == known)
        discovery_appl_bringBackAddress(configured);
}

void discovery_utils_retrieve_MACAddress()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("socket");
        return;
    }
    ifreq query{};
    std::strncpy(query.ifr_name, DISCOVERY_INTERFACE, IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFHWADDR, &query) == 0)
        discovery_ds_setMAC(reinterpret_cast<const uint8_t *>(query.ifr_hwaddr.sa_data));
    ::close(sock);
}

void discovery_appl_restoreIPConfiguration()
{
    const char *const copy[] = {"cp", "/opt/vostrane/interfaces.static", DISCOVERY_INTERFACES_FILE, nullptr};
    const char *const reboot[] = {"reboot", nullptr};
    discovery_appl_runProgram(copy);
    discovery_appl_runProgram(reboot);
}

} // namespace discovery_appl
