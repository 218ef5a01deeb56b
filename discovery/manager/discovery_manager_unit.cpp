// The management unit's own eth0 address and MAC, which every request
// carries, and the simulation redirect of unicast requests.
#include "discovery_manager.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery_mgr {

namespace {

constexpr const char *INTERFACE = "eth0";
constexpr int SIMULATOR_LINE = 200;

// Network byte order, as the kernel returns it. A single word can be atomic; the six-byte MAC
// needs the mutex to be read and written whole.
std::atomic<uint32_t> ulIPAddress{0};
std::mutex macLock;
uint8_t mac[DISCOVERY_MAC_SIZE];

std::atomic<bool> simulation{false};
std::atomic<uint32_t> simulationAddress{0};

void interface_request(ifreq *request)
{
    std::memset(request, 0, sizeof *request);
    // Copies at most IFNAMSIZ - 1 characters into the zeroed structure, so the name stays
    // terminated.
    std::strncpy(request->ifr_name, INTERFACE, IFNAMSIZ - 1);
}

// eth0's IPv4 address, 0 when it has none.
uint32_t read_address(int sock)
{
    ifreq request;
    interface_request(&request);
    request.ifr_addr.sa_family = AF_INET;
    if (::ioctl(sock, SIOCGIFADDR, &request) != 0)
        return 0;
    sockaddr_in address;
    // Copied out instead of cast, which avoids reading a sockaddr through a pointer to another
    // type.
    std::memcpy(&address, &request.ifr_addr, sizeof address);
    return address.sin_addr.s_addr;
}

// Parses one line of the simulator file: KEY=VALUE pairs separated by commas;
// the value of key "IP" is kept in `ipText`.
void parse_simulator_line(char *line, char (&ipText)[SIMULATOR_LINE])
{
    char *cursor = line;
    while (*cursor != '\0') {
        char *equals = std::strchr(cursor, '=');
        if (equals == nullptr)
            break;
        *equals = '\0';
        char *value = equals + 1;
        char *comma = std::strchr(value, ',');
        if (comma != nullptr)
            *comma = '\0';
        // Drops the line ending that fgets keeps. Without one, strcspn gives the full length and
        // the write lands on the existing terminator.
        value[std::strcspn(value, "\r\n")] = '\0';
        std::printf("%s\n", cursor);
        std::printf("%s\n", value);
        if (std::strcmp(cursor, "IP") == 0) {
            std::printf("IP Address: %s\n", value);
            std::snprintf(ipText, sizeof ipText, "%s", value);
        }
        if (comma == nullptr)
            break;
        cursor = comma + 1;
    }
}

} // namespace

// Reads MAC and address through one socket, which serves only as a handle for ioctl. If the MAC
// cannot be read the previous one is kept, whereas an unreadable address is stored as 0.
void discovery_manager_utils_retrieve_MACAddress()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("socket");
        return;
    }
    ifreq request;
    interface_request(&request);
    if (::ioctl(sock, SIOCGIFHWADDR, &request) == 0) {
        std::lock_guard<std::mutex> hold(macLock);
        std::memcpy(mac, request.ifr_hwaddr.sa_data, DISCOVERY_MAC_SIZE);
    }
    ulIPAddress = read_address(sock);
    ::close(sock);
}

// Follows changes of the address only; the MAC is not read again. Losing the address counts as a
// change to 0, and requests built afterwards carry 0.
void discovery_manager_utils_checkIPAddress()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("socket");
        return;
    }
    const uint32_t current = read_address(sock);
    ::close(sock);
    const uint32_t known = ulIPAddress;
    if (current != known) {
        std::printf("discovery_mgr::IP Address Change, New %d, Old %d.\n", static_cast<int>(current),
                    static_cast<int>(known));
        ulIPAddress = current;
    }
}

uint32_t discovery_manager_local_address()
{
    return ulIPAddress;
}

void discovery_manager_local_mac(uint8_t (&out)[DISCOVERY_MAC_SIZE])
{
    // Copies under the lock, so the caller cannot get a MAC that is half old and half new.
    std::lock_guard<std::mutex> hold(macLock);
    std::memcpy(out, mac, DISCOVERY_MAC_SIZE);
}

int discovery_manager_utils_compareMACAddress(const uint8_t a[DISCOVERY_MAC_SIZE], const uint8_t b[DISCOVERY_MAC_SIZE])
{
    return std::memcmp(a, b, DISCOVERY_MAC_SIZE) == 0 ? 1 : 0;
}

void discovery_manager_utils_print_discoverydata(const DiscoveryData &) {}

// The simulator file's presence turns simulation on and its absence turns it off; the result says
// which. The parsed address is stored for use by unicast sends.
int discovery_manager_getApplianceSimIP()
{
    FILE *file = std::fopen(DISCOVERY_SIMULATOR_FILE, "r");
    if (file == nullptr) {
        simulation = false;
        return 0;
    }
    char line[SIMULATOR_LINE];
    // Lives outside the loop, so an address found on one line survives later lines that have no IP
    // key, even though the address is stored again after each line.
    char ipText[SIMULATOR_LINE] = "";
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::printf("String %s.\n", line);
        parse_simulator_line(line, ipText);
        in_addr address{};
        if (::inet_pton(AF_INET, ipText, &address) != 1)
            address.s_addr = 0;
        std::printf("IP Address: 0x%x\n", address.s_addr);
        discovery_manager_setSimIP(address.s_addr);
    }
    std::fclose(file);
    // Switched on only after the address is stored, so a sender that sees simulation turn on also
    // finds the address read from the file.
    simulation = true;
    return 1;
}

void discovery_manager_setSimIP(uint32_t address)
{
    simulationAddress = address;
}

uint32_t discovery_manager_getSimIP()
{
    return simulationAddress;
}

// Chooses the destination of unicast requests. During simulation they all go to the one simulator
// address, while the record inside still names the real device. Multicast requests do not pass
// through here.
uint32_t discovery_manager_unicast_address(uint32_t deviceAddress)
{
    return simulation ? simulationAddress.load() : deviceAddress;
}

} // namespace discovery_mgr
