// The appliance's record and the files that hold part of it: the state file
// (manager MAC, state, debug level; read over SSH by the manager's front end,
// which takes its lines by number), the manager address file, and the undo
// file of a Set_Req in progress.
#include "discovery_appl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery_appl {

namespace {

// fgets stores at most 69 characters of a line, so a longer one arrives in pieces and each piece
// is parsed as a line of its own. The longest MGR line written here, six two-digit bytes, has 21
// characters.
constexpr int STATE_FILE_LINE = 70;
constexpr int MALFORMED_RETRY_SECONDS = 1;

// The one copy of the record, reached from other files through the accessors below. It has no lock
// because the daemon runs on one thread.
ApplianceData applianceData;

// Returns int so that -1 stays distinct from every byte value: 0xff comes back as 255. A negative
// position also gives -1.
int byte_at(const uint8_t *bytes, int size, int position)
{
    return position >= 0 && position < size ? bytes[position] : -1;
}

// One MAC byte: one or two hexadecimal digits.
bool parse_mac_byte(const char *text, uint8_t *byte)
{
    const std::size_t length = std::strlen(text);
    // The digit check comes before strtoul, which would accept a sign, leading blanks or "0x" and
    // would stop quietly at the first bad character, reading "1g" as 1.
    if (length == 0 || length > 2 || std::strspn(text, "0123456789abcdefABCDEF") != length)
        return false;
    *byte = static_cast<uint8_t>(std::strtoul(text, nullptr, 16));
    return true;
}

// "MGR": exactly six bytes become the manager MAC.
bool read_mgr(char *value)
{
    // Parsed into a local array first, so a malformed line leaves the MAC already in the record
    // untouched.
    uint8_t mac[DISCOVERY_MAC_SIZE];
    int count = 0;
    char *save = nullptr;
    // strtok_r cuts up the caller's line buffer in place and skips empty parts, so "0:1b::2:3:4:5"
    // still counts as six bytes.
    for (char *part = strtok_r(value, ":", &save); part != nullptr; part = strtok_r(nullptr, ":", &save)) {
        // The count is tested before the byte is parsed, so a seventh part is refused instead of
        // being written past the end of mac.
        if (count == DISCOVERY_MAC_SIZE || !parse_mac_byte(part, &mac[count]))
            return false;
        ++count;
    }
    if (count != DISCOVERY_MAC_SIZE)
        return false;
    std::memcpy(applianceData.mgrMAC, mac, sizeof mac);
    return true;
}

// "STaTE": matched by containment, in this order.
bool read_state(char *value)
{
    static constexpr struct {
        const char *name;
        uint32_t state;
    } states[] = {{"Idle", DISCOVERY_STATE_IDLE},
                  {"Discovered", DISCOVERY_STATE_DISCOVERED},
                  {"Configuring", DISCOVERY_STATE_CONFIGURING},
                  {"Configured", DISCOVERY_STATE_CONFIGURED},
                  {"Managed", DISCOVERY_STATE_MANAGED}};
    char *save = nullptr;
    const char *first = strtok_r(value, ":", &save);
    for (const auto &entry : states) {
        // Only the text before the first colon is searched, and a name may sit anywhere in it. No
        // name in the table contains another, so "Configuring" cannot be taken for "Configured".
        if (first != nullptr && std::strstr(first, entry.name) != nullptr) {
            applianceData.state = entry.state;
            return true;
        }
    }
    // An unknown or empty value sets Idle as well as reporting failure, so the state from before
    // the read does not survive it.
    applianceData.state = DISCOVERY_STATE_IDLE;
    return false;
}

void read_debug(const char *value)
{
    std::printf("%s\n", value);
    applianceData.debug = DISCOVERY_DEBUG_OFF;
    // The index of a name in discoveryDebug is also its level: "DECODE" is found at index 3, which
    // is DISCOVERY_DEBUG_DECODE. Text that matches no name leaves the level OFF and does not make
    // the file malformed.
    for (uint32_t level = 0; level < sizeof discoveryDebug / sizeof discoveryDebug[0]; ++level) {
        if (std::strstr(value, discoveryDebug[level]) != nullptr) {
            applianceData.debug = level;
            return;
        }
    }
}

// Serves the address, netmask and broadcast requests alike: ifreq keeps all three answers in the
// same union, so each can be read through ifr_addr. The result is in network order, and 0 when the
// ioctl fails, as it does for an interface without an address.
uint32_t interface_address(int sock, unsigned long request)
{
    ifreq query{};
    std::strncpy(query.ifr_name, DISCOVERY_INTERFACE, IFNAMSIZ - 1);
    query.ifr_addr.sa_family = AF_INET;
    if (::ioctl(sock, request, &query) != 0)
        return 0;
    sockaddr_in address;
    std::memcpy(&address, &query.ifr_addr, sizeof address);
    return address.sin_addr.s_addr;
}

// Fills the record from what the kernel reports for eth0. Without a socket it returns early and
// leaves the MAC, addresses and gateway as they were, which is zero during initialisation.
void read_interface()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("socket");
        return;
    }
    ifreq query{};
    std::strncpy(query.ifr_name, DISCOVERY_INTERFACE, IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFHWADDR, &query) == 0)
        std::memcpy(applianceData.mac, query.ifr_hwaddr.sa_data, DISCOVERY_MAC_SIZE);
    applianceData.ipAddress = interface_address(sock, SIOCGIFADDR);
    applianceData.netmask = interface_address(sock, SIOCGIFNETMASK);
    applianceData.broadcast = interface_address(sock, SIOCGIFBRDADDR);
    ::close(sock);
    applianceData.gateway = discovery_ds_get_default_route(DISCOVERY_INTERFACE);
}

} // namespace

bool discovery_appl_replaceFile(const char *path, const std::string &text)
{
    // The temporary file lies in the same directory because rename replaces a file atomically only
    // within one file system. One left by an earlier run is truncated and reused.
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(temporary.c_str());
        return false;
    }
    std::size_t written = 0;
    // write may take only part of the text, so the loop goes on from the count reached. An
    // interrupted call is repeated; a result of 0 or another error ends the loop, and the short
    // count then marks the file incomplete.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename. In the other order a power loss could leave the final
    // name on a file whose contents never reached the medium.
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), path) != 0) {
        std::perror(path);
        ::unlink(temporary.c_str());
        return false;
    }
    std::string directory(path);
    // Keeps the path up to and including its last slash: "/usr/local/discovery" becomes
    // "/usr/local/".
    directory.resize(directory.rfind('/') + 1);
    // Flushing the directory makes the rename itself last through a power loss. By now the new
    // file is in place, so a failure here does not change the result.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Appends to the text without clearing it, so callers should pass an empty string. After a read
// error the part read so far stays in it, and only the return value tells that it is incomplete.
bool discovery_appl_readFile(const char *path, std::string *text)
{
    FILE *file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    char chunk[512];
    std::size_t length;
    while ((length = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text->append(chunk, length);
    // fread returns 0 both at the end of the file and on an error; ferror tells the two apart.
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read;
}

void discovery_ds_init_applianceData()
{
    // Zeroing comes first because the steps after it fill in only what they can read; whatever
    // they miss stays 0.
    applianceData = ApplianceData{};
    read_interface();
    applianceData.state = DISCOVERY_STATE_IDLE;
    int result = discovery_ds_readDiscoveryData();
    // A malformed file gets one more reading after a pause. If it is still malformed, the daemon
    // starts with whatever lines could be used.
    if (result == 2) {
        ::sleep(MALFORMED_RETRY_SECONDS);
        result = discovery_ds_readDiscoveryData();
    }
    if (result == 0)
        std::printf("Discovery: Mgr MAC Address not configured.\n");
}

ApplianceData discovery_ds_getApplianceData()
{
    return applianceData;
}

uint32_t discovery_ds_getState() { return applianceData.state; }
// Changes the record only. The state survives a restart only once discovery_ds_writeDiscoveryData
// has been called.
void discovery_ds_setState(uint32_t state) { applianceData.state = state; }
uint32_t discovery_ds_getMgrIPAddress() { return applianceData.mgrIPAddress; }

// Unlike the other setters this one also writes a file. The write's result is not passed on, and
// the record keeps the new address even when the write fails.
void discovery_ds_setMgrIPAddress(uint32_t address)
{
    applianceData.mgrIPAddress = address;
    discovery_ds_writeMgrIPAddress(address);
}

int discovery_ds_getMgrMAC(int position) { return byte_at(applianceData.mgrMAC, DISCOVERY_MAC_SIZE, position); }
void discovery_ds_setMgrMAC(const uint8_t mac[DISCOVERY_MAC_SIZE]) { std::memcpy(applianceData.mgrMAC, mac, DISCOVERY_MAC_SIZE); }
int discovery_ds_getMAC(int position) { return byte_at(applianceData.mac, DISCOVERY_MAC_SIZE, position); }
void discovery_ds_setMAC(const uint8_t mac[DISCOVERY_MAC_SIZE]) { std::memcpy(applianceData.mac, mac, DISCOVERY_MAC_SIZE); }
uint32_t discovery_ds_getIPAddress() { return applianceData.ipAddress; }
void discovery_ds_setIPAddress(uint32_t address) { applianceData.ipAddress = address; }
uint32_t discovery_ds_getConfigIPAddress() { return applianceData.configIPAddress; }
void discovery_ds_setConfigIPAddress(uint32_t address) { applianceData.configIPAddress = address; }
uint32_t discovery_ds_getNetmask() { return applianceData.netmask; }
void discovery_ds_setNetmask(uint32_t netmask) { applianceData.netmask = netmask; }
uint32_t discovery_ds_getBroadcast() { return applianceData.broadcast; }
void discovery_ds_setBroadcast(uint32_t broadcast) { applianceData.broadcast = broadcast; }
uint32_t discovery_ds_getGateway() { return applianceData.gateway; }
void discovery_ds_setGateway(uint32_t gateway) { applianceData.gateway = gateway; }
uint32_t discovery_ds_getDebug() { return applianceData.debug; }
void discovery_ds_setDebug(uint32_t level) { applianceData.debug = level; }

int discovery_ds_getSerialNo(int position)
{
    // The cast keeps a character of 0x80 or more from turning negative where char is signed, which
    // could be mistaken for the -1 of a bad position.
    return position >= 0 && position < static_cast<int>(DISCOVERY_SERIAL_SIZE)
               ? static_cast<unsigned char>(applianceData.serialNo[position])
               : -1;
}

void discovery_ds_setUnitFacts(const uint16_t model[3], const uint16_t version[4], uint32_t dns1, uint32_t dns2,
                               const char serial[DISCOVERY_SERIAL_SIZE])
{
    // Sizes come from the record's fields because array parameters are really pointers, and sizeof
    // on them would give the pointer's size.
    std::memcpy(applianceData.model, model, sizeof applianceData.model);
    std::memcpy(applianceData.softwareVersion, version, sizeof applianceData.softwareVersion);
    applianceData.dns1 = dns1;
    applianceData.dns2 = dns2;
    std::memcpy(applianceData.serialNo, serial, DISCOVERY_SERIAL_SIZE);
}

int discovery_ds_readDiscoveryData()
{
    FILE *file = std::fopen(DISCOVERY_STATE_FILE, "re");
    if (file == nullptr)
        return 0;
    // A bad MGR or STaTE line is remembered but does not end the reading, so good lines after it
    // still take effect. Unknown tokens are only printed.
    bool malformed = false;
    char line[STATE_FILE_LINE];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            continue;
        char *equals = std::strchr(line, '=');
        // A line without "=" gets an empty value: a bare "MGR" or "STaTE" is therefore malformed,
        // while a bare "DEBUG" means OFF.
        char *value = equals != nullptr ? equals + 1 : line + std::strlen(line);
        if (equals != nullptr)
            *equals = '\0';
        if (std::strcmp(line, "MGR") == 0)
            malformed |= !read_mgr(value);
        else if (std::strcmp(line, "STaTE") == 0)
            malformed |= !read_state(value);
        else if (std::strcmp(line, "DEBUG") == 0)
            read_debug(value);
        else
            std::printf("Unknown token %s\n", line);
    }
    std::fclose(file);
    return malformed ? 2 : 1;
}

int discovery_ds_writeDiscoveryData()
{
    const uint8_t *mac = applianceData.mgrMAC;
    // The level indexes discoveryDebug, so one beyond its four names is written as OFF.
    const uint32_t debug = applianceData.debug < 4 ? applianceData.debug : DISCOVERY_DEBUG_OFF;
    char text[160];
    // Bytes are written without leading zeros, 0x0a as "a", which is why parse_mac_byte accepts a
    // single digit.
    std::snprintf(text, sizeof text, "MGR=%x:%x:%x:%x:%x:%x\nSTaTE=%s\nDEBUG=%s\n", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5], discovery_state_name(applianceData.state), discoveryDebug[debug]);
    return discovery_appl_replaceFile(DISCOVERY_STATE_FILE, text) ? 1 : 0;
}

int discovery_ds_writeMgrIPAddress(uint32_t address)
{
    char dotted[DISCOVERY_ADDRESS_TEXT_SIZE];
    return discovery_appl_replaceFile(DISCOVERY_MGR_IP_FILE, std::string("MGR_IP=") + discovery_address_text(address, dotted) + "\n")
               ? 1
               : 0;
}

int discovery_ds_writeSetUndo(const SetUndo &undo)
{
    char configured[DISCOVERY_ADDRESS_TEXT_SIZE];
    char address[4][DISCOVERY_ADDRESS_TEXT_SIZE];
    // The interfaces text goes last and needs no end mark, as it may hold any number of lines. The
    // three lines before it must keep the order and wording that discovery_ds_readSetUndo expects.
    const std::string text = std::string("STaTE=") + discovery_state_name(undo.state) + "\nCONFIGURED=" +
                             discovery_address_text(undo.configured, configured) + "\nADDRESS=" +
                             discovery_address_text(undo.before.address, address[0]) + " " +
                             discovery_address_text(undo.before.netmask, address[1]) + " " +
                             discovery_address_text(undo.before.broadcast, address[2]) + " " +
                             discovery_address_text(undo.before.gateway, address[3]) + "\n" + undo.interfaces;
    return discovery_appl_replaceFile(DISCOVERY_UNDO_FILE, text) ? 1 : 0;
}

int discovery_ds_readSetUndo(SetUndo *undo)
{
    std::string text;
    if (!discovery_appl_readFile(DISCOVERY_UNDO_FILE, &text))
        return 0;
    // Three lines, then the interfaces file to the end.
    std::size_t at = 0;
    std::string line[3];
    for (std::string &each : line) {
        const std::size_t end = text.find('\n', at);
        // Each of the three lines must end in a newline, so a file cut short within them is
        // refused.
        if (end == std::string::npos)
            return 0;
        each = text.substr(at, end - at);
        at = end + 1;
    }
    // Everything is gathered here and copied out at the end, so a failed read leaves the caller's
    // undo unchanged.
    SetUndo read{};
    bool known = false;
    for (uint32_t state = DISCOVERY_STATE_IDLE; state <= DISCOVERY_STATE_MANAGED; ++state) {
        // The whole line must match, unlike the containment test for the state file.
        if (line[0] == std::string("STaTE=") + discovery_state_name(state)) {
            read.state = state;
            known = true;
            break;
        }
    }
    char address[4][DISCOVERY_ADDRESS_TEXT_SIZE];
    char configured[DISCOVERY_ADDRESS_TEXT_SIZE];
    if (!known || std::sscanf(line[1].c_str(), "CONFIGURED=%15s", configured) != 1 ||
        std::sscanf(line[2].c_str(), "ADDRESS=%15s %15s %15s %15s", address[0], address[1], address[2],
                    address[3]) != 4)
        return 0;
    // The same order as on the ADDRESS line: address, netmask, broadcast, gateway.
    uint32_t *fields[] = {&read.before.address, &read.before.netmask, &read.before.broadcast, &read.before.gateway};
    if (::inet_pton(AF_INET, configured, &read.configured) != 1)
        return 0;
    for (int i = 0; i < 4; ++i) {
        if (::inet_pton(AF_INET, address[i], fields[i]) != 1)
            return 0;
    }
    read.interfaces = text.substr(at);
    // The interfaces text is the file's tail: a damaged medium cuts it short
    // and leaves the lines above readable. Written back, a fragment brings
    // eth0 up without the address, so it is taken only whole: giving the
    // address and netmask the undo names, and its broadcast and gateway
    // where it names one (eth0 may have had none while the file named one),
    // or DHCP as the unit had it. Else the file is made from that
    // addressing, as for a unit that could not read its own.
    Addressing given{};
    const Addressing &named = read.before;
    if (!discovery_appl_interfacesDhcp(read.interfaces) &&
        !(discovery_appl_interfacesAddressing(read.interfaces, &given) && given.address == named.address &&
          given.netmask == named.netmask && (named.broadcast == 0 || given.broadcast == named.broadcast) &&
          (named.gateway == 0 || given.gateway == named.gateway))) {
        std::printf("Discovery:: The undo file's interfaces text does not give %s, made from its addressing.\n",
                    address[0]);
        read.interfaces = discovery_appl_interfacesText(read.before.address, read.before.netmask,
                                                        read.before.broadcast, read.before.gateway);
    }
    *undo = read;
    return 1;
}

void discovery_ds_removeSetUndo()
{
    // No undo file is the normal case when no Set_Req was in progress, so ENOENT is not reported.
    if (::unlink(DISCOVERY_UNDO_FILE) != 0 && errno != ENOENT)
        std::perror(DISCOVERY_UNDO_FILE);
}

} // namespace discovery_appl
