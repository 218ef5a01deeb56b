// Drives the discovery manager inside a simulated management unit for the
// end-to-end tests: runs the manager, takes commands from a FIFO and keeps a
// snapshot of both tables in a file that the test reads from outside.
//
//   discovery_e2e_manager <command-fifo> <tables-file>
//
// Commands, one a line: "discover", "audit", "configure MAC IP NETMASK
// GATEWAY", "manage IP MAC", "unmanage MAC", "quit". The snapshot is
// rewritten whole (renamed into place) several times a second:
//   A <index> <state> <mac> <ip> <netmask> <gateway> <model> <version> <serial> <mgr-mac>
//   U <index> <state> <audit-state> <mac> <ip> <retries>
// Exits 0 once the manager's threads are stopped and joined after "quit".
#include "discovery_args.h"
#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace discovery_mgr;

namespace {

constexpr int SNAPSHOT_INTERVAL_USEC = 200000;

std::string mac_text(const uint8_t *mac)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

std::string address_text(uint32_t address)
{
    char text[DISCOVERY_ADDRESS_TEXT_SIZE];
    return discovery_address_text(address, text);
}

void write_snapshot(const std::string &path)
{
    std::string text;
    char line[256];
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        ApplianceRecord entry{};
        if (!discovery_ds_getApplianceRecordData(i, &entry) || entry.state == 0)
            continue;
        std::snprintf(line, sizeof line, "A %d %u %s %s %s %s %u-%u-%u V%u.%u.%u_r%u %.12s %s\n", i, entry.state,
                      mac_text(entry.applianceMAC).c_str(), address_text(entry.ipAddress).c_str(),
                      address_text(entry.netmask).c_str(), address_text(entry.gateway).c_str(), entry.model[0],
                      entry.model[1], entry.model[2], entry.softwareVersion[0], entry.softwareVersion[1],
                      entry.softwareVersion[2], entry.softwareVersion[3], entry.serialNo,
                      mac_text(entry.mgrMAC).c_str());
        text += line;
    }
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
        AuditRecord entry{};
        if (!discovery_audit_ds_getApplianceRecordData(i, &entry) || entry.state == 0)
            continue;
        std::snprintf(line, sizeof line, "U %d %u %u %s %s %u\n", i, entry.state, entry.auditState,
                      mac_text(entry.applianceMAC).c_str(), address_text(entry.ipAddress).c_str(),
                      entry.auditRetries);
        text += line;
    }
    const std::string temporary = path + ".tmp";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return;
    std::fputs(text.c_str(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
}

// Returns false for "quit".
bool run_command(DiscoveryManager *manager, const char *command)
{
    char word[32] = "";
    char a[64] = "";
    char b[64] = "";
    char c[64] = "";
    char d[64] = "";
    const int fields = std::sscanf(command, "%31s %63s %63s %63s %63s", word, a, b, c, d);
    uint8_t mac[DISCOVERY_MAC_SIZE];
    uint32_t ip = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
    if (std::strcmp(word, "quit") == 0)
        return false;
    if (std::strcmp(word, "discover") == 0)
        discovery_manager_send_discover_event(manager);
    else if (std::strcmp(word, "audit") == 0)
        discovery_manager_send_audit_event(manager);
    else if (std::strcmp(word, "configure") == 0 && fields == 5 && parse_mac(a, mac) && parse_address(b, &ip) &&
             parse_address(c, &netmask) && parse_address(d, &gateway))
        discovery_manager_send_configure_event(manager, ip, mac, netmask, gateway);
    else if (std::strcmp(word, "manage") == 0 && fields == 3 && parse_address(a, &ip) && parse_mac(b, mac))
        discovery_manager_send_manage_event(manager, ip, mac);
    else if (std::strcmp(word, "unmanage") == 0 && fields == 2 && parse_mac(a, mac))
        discovery_manager_send_unmanage_event(manager, mac);
    else
        std::fprintf(stderr, "unknown command: %s\n", command);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: discovery_e2e_manager <command-fifo> <tables-file>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string tables = argv[2];
    if (::mkfifo(argv[1], 0600) != 0 && errno != EEXIST) {
        std::perror(argv[1]);
        return 1;
    }
    // Held open for writing too, so the FIFO never reads as ended.
    const int commands = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (commands < 0) {
        std::perror(argv[1]);
        return 1;
    }
    DiscoveryManager *manager = discovery_manager_new();
    if (manager == nullptr || discovery_manager_run(manager) != 0) {
        std::fprintf(stderr, "discovery manager did not start\n");
        return 1;
    }

    std::string pending;
    bool running = true;
    while (running) {
        write_snapshot(tables);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(commands, &readable);
        timeval wait{0, SNAPSHOT_INTERVAL_USEC};
        if (::select(commands + 1, &readable, nullptr, nullptr, &wait) <= 0)
            continue;
        char buffer[512];
        const ssize_t got = ::read(commands, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while (running && (end = pending.find('\n')) != std::string::npos) {
            running = run_command(manager, pending.substr(0, end).c_str());
            pending.erase(0, end + 1);
        }
    }
    discovery_manager_free(manager);
    ::close(commands);
    std::printf("manager stopped\n");
    return 0;
}
