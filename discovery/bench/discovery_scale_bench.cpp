// Discovery at full scale, measured from a management unit: one discovery
// cycle must find every appliance on the LAN, each in the appliance table
// once; every one of them is then managed, and their audits must go on
// without a lost answer while the manager's CPU time and memory are taken.
//
//   discovery_scale_bench <appliances> <audit-seconds>
//
// Runs inside a simulated management unit whose LAN holds exactly
// <appliances> appliances running their daemon. Prints the figures; exit
// status 0 when every appliance was discovered once and no audit was lost.
#include "discovery_audit_ds.h"
#include "discovery_ds.h"
#include "discovery_manager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace discovery_mgr;

namespace {

// A discovery cycle sends its request three times over two seconds; the
// answers of the last one need a little longer to arrive.
constexpr double DISCOVERY_LIMIT_SECONDS = 30;
// A managed unit is first audited at the tick after the manage event.
constexpr double FIRST_AUDIT_LIMIT_SECONDS = 30;
constexpr int SAMPLE_MS = 100;
// The receive thread binds its socket as it starts: at once, unless the
// machine is very busy.
constexpr double RECEIVE_SOCKET_LIMIT_SECONDS = 30;
// An answer comes within milliseconds; one missing for this many audit timer
// ticks (seconds) counts as lost.
constexpr int UNANSWERED_AFTER_TICKS = 4;

double monotonicSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A "Vm...:" line of /proc/self/status, in kB; -1 when absent.
long statusKilobytes(const char *field)
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            value = std::strtol(line + length + 1, nullptr, 10);
    std::fclose(status);
    return value;
}

// Datagrams this network namespace dropped because a UDP socket's receive
// buffer was full (the "RcvbufErrors" of /proc/net/snmp); -1 when unknown.
long udpReceiveBufferDrops()
{
    FILE *snmp = std::fopen("/proc/net/snmp", "r");
    if (snmp == nullptr)
        return -1;
    char names[1024];
    char values[1024];
    long drops = -1;
    while (drops < 0 && std::fgets(names, sizeof names, snmp) != nullptr) {
        if (std::strncmp(names, "Udp:", 4) != 0 || std::fgets(values, sizeof values, snmp) == nullptr)
            continue;
        char *nameSave = nullptr;
        char *valueSave = nullptr;
        for (char *name = strtok_r(names, " \n", &nameSave), *value = strtok_r(values, " \n", &valueSave);
             name != nullptr && value != nullptr;
             name = strtok_r(nullptr, " \n", &nameSave), value = strtok_r(nullptr, " \n", &valueSave))
            if (std::strcmp(name, "RcvbufErrors") == 0)
                drops = std::strtol(value, nullptr, 10);
    }
    std::fclose(snmp);
    return drops;
}

// Whether a UDP socket of this network namespace is bound to the discovery
// port (the unit runs no other user of it).
bool discoveryPortBound()
{
    FILE *udp = std::fopen("/proc/net/udp", "r");
    if (udp == nullptr)
        return false;
    char line[512];
    bool bound = false;
    // "  sl  local_address ...", then "   0: 00000000:98EE 00000000:0000 ...".
    while (!bound && std::fgets(line, sizeof line, udp) != nullptr) {
        unsigned port = 0;
        bound = std::sscanf(line, " %*u: %*x:%x", &port) == 1 && port == DISCOVERY_PORT;
    }
    std::fclose(udp);
    return bound;
}

std::string macKey(const uint8_t *mac)
{
    return std::string(reinterpret_cast<const char *>(mac), DISCOVERY_MAC_SIZE);
}

struct TableCount {
    int entries = 0;
    int distinctMacs = 0;
};

TableCount countAppliances()
{
    TableCount count;
    std::set<std::string> macs;
    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        ApplianceRecord record{};
        if (discovery_ds_getApplianceRecordData(i, &record) == 1 && record.state != 0) {
            ++count.entries;
            macs.insert(macKey(record.applianceMAC));
        }
    }
    count.distinctMacs = static_cast<int>(macs.size());
    return count;
}

struct AuditSample {
    int managed = 0;
    int online = 0;
    int unanswered = 0; // entries whose last request went unanswered
};

AuditSample sampleAudits()
{
    AuditSample sample;
    for (int i = 0; i < DISCOVERY_AUDIT_ENTRIES; ++i) {
        AuditRecord record{};
        if (discovery_audit_ds_getApplianceRecordData(i, &record) != 1 || record.state != DISCOVERY_STATE_MANAGED)
            continue;
        ++sample.managed;
        if (record.auditState == DISCOVERY_AUDIT_ONLINE)
            ++sample.online;
        // A request is counted when it is sent and forgotten when it is
        // answered, so a count that outlives a few seconds of the count-down
        // (or reaches two) is a request that went unanswered.
        if (record.auditRetries >= 2 ||
            (record.auditRetries == 1 && record.auditCountDown <= DISCOVERY_AUDIT_COUNT_DOWN - UNANSWERED_AFTER_TICKS))
            ++sample.unanswered;
    }
    return sample;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: %s <appliances 1..%d> <audit-seconds>\n"
                    "The management unit's side of discovery/bench/scale: discovers the appliances\n"
                    "on its LAN, manages them all, audits them for audit-seconds and prints the\n"
                    "times, CPU and memory. Run by the scale script inside a simulated unit.\n",
                    argv[0], DISCOVERY_TABLE_ENTRIES);
        return 0;
    }
    if (argc != 3 || std::atoi(argv[1]) <= 0 || std::atoi(argv[1]) > DISCOVERY_TABLE_ENTRIES || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: %s <appliances 1..%d> <audit-seconds>\n", argv[0], DISCOVERY_TABLE_ENTRIES);
        return 2;
    }
    const int appliances = std::atoi(argv[1]);
    const int auditSeconds = std::atoi(argv[2]);
    // The library's own messages go to a log; the figures stay readable.
    FILE *report = fdopen(dup(STDOUT_FILENO), "w");
    if (report == nullptr || freopen("/tmp/discovery_scale_manager.log", "w", stdout) == nullptr) {
        std::perror("discovery_scale_bench: output");
        return 2;
    }
    std::setvbuf(report, nullptr, _IOLBF, 0);

    DiscoveryManager *manager = discovery_manager_new();
    if (manager == nullptr || discovery_manager_run(manager) != 0) {
        std::fprintf(report, "FAIL: the discovery manager did not start\n");
        return 1;
    }
    // The receive thread binds its socket as it starts; answers that come
    // before would be lost.
    const double bindStart = monotonicSeconds();
    while (!discoveryPortBound()) {
        if (monotonicSeconds() - bindStart > RECEIVE_SOCKET_LIMIT_SECONDS) {
            std::fprintf(report, "FAIL: the receive thread did not bind port %u within %.0f s\n", DISCOVERY_PORT,
                         RECEIVE_SOCKET_LIMIT_SECONDS);
            return 1;
        }
        sleepMs(SAMPLE_MS);
    }

    const long dropsBeforeDiscovery = udpReceiveBufferDrops();
    const double discoverStart = monotonicSeconds();
    discovery_manager_send_discover_event(manager);
    TableCount found;
    // When a quarter, half, nine tenths and all of the appliances were in.
    const int shares[] = {25, 50, 90, 100};
    double foundAfter[4] = {-1, -1, -1, -1};
    double &allFoundAfter = foundAfter[3];
    while (monotonicSeconds() - discoverStart < DISCOVERY_LIMIT_SECONDS) {
        found = countAppliances();
        for (int i = 0; i < 4; ++i)
            if (foundAfter[i] < 0 && found.entries * 100 >= appliances * shares[i])
                foundAfter[i] = monotonicSeconds() - discoverStart;
        // Late answers of the cycle's repeated requests must not add entries:
        // keep looking until the cycle is over.
        if (allFoundAfter >= 0 && monotonicSeconds() - discoverStart > 4)
            break;
        sleepMs(SAMPLE_MS);
    }
    bool ok = true;
    std::fprintf(report, "discovery: %d of %d appliances in the table, %d distinct MACs\n", found.entries,
                 appliances, found.distinctMacs);
    if (allFoundAfter < 0) {
        std::fprintf(report, "FAIL: not every appliance was discovered within %.0f s\n", DISCOVERY_LIMIT_SECONDS);
        ok = false;
    } else {
        std::fprintf(report, "discovery: all %d appliances discovered in %.2f s (25%% in %.2f s, 50%% in %.2f s, "
                             "90%% in %.2f s)\n",
                     appliances, allFoundAfter, foundAfter[0], foundAfter[1], foundAfter[2]);
    }
    std::fprintf(report, "discovery: %ld answers dropped by a full receive buffer\n",
                 udpReceiveBufferDrops() - dropsBeforeDiscovery);
    if (found.entries != found.distinctMacs || found.entries > appliances) {
        std::fprintf(report, "FAIL: an appliance appears in the table more than once\n");
        ok = false;
    }

    for (int i = 0; i < DISCOVERY_TABLE_ENTRIES; ++i) {
        ApplianceRecord record{};
        if (discovery_ds_getApplianceRecordData(i, &record) == 1 && record.state != 0)
            discovery_manager_send_manage_event(manager, record.ipAddress, record.applianceMAC);
    }
    const double manageStart = monotonicSeconds();
    AuditSample sample;
    while (monotonicSeconds() - manageStart < FIRST_AUDIT_LIMIT_SECONDS) {
        sample = sampleAudits();
        if (sample.managed == found.entries && sample.online == sample.managed)
            break;
        sleepMs(SAMPLE_MS);
    }
    std::fprintf(report, "audit: %d managed, %d on line %.1f s after the manage events\n", sample.managed,
                 sample.online, monotonicSeconds() - manageStart);
    if (sample.managed != found.entries || sample.online != sample.managed) {
        std::fprintf(report, "FAIL: not every managed appliance answered its first audit\n");
        ok = false;
    }

    const long dropsBeforeAudit = udpReceiveBufferDrops();
    const double auditStart = monotonicSeconds();
    const double cpuStart = cpuSeconds();
    int worstOnline = sample.online;
    int unansweredSamples = 0;
    while (monotonicSeconds() - auditStart < auditSeconds) {
        sleepMs(SAMPLE_MS * 10);
        sample = sampleAudits();
        worstOnline = std::min(worstOnline, sample.online);
        if (sample.unanswered > 0 || sample.online != sample.managed)
            ++unansweredSamples;
    }
    const double wall = monotonicSeconds() - auditStart;
    const double cpu = cpuSeconds() - cpuStart;
    std::fprintf(report, "audit: %d managed units over %.0f s (%d audit periods), fewest on line %d, "
                         "samples with an unanswered audit %d\n",
                 sample.managed, wall, static_cast<int>(wall / DISCOVERY_AUDIT_COUNT_DOWN), worstOnline,
                 unansweredSamples);
    std::fprintf(report, "audit: %ld answers dropped by a full receive buffer\n",
                 udpReceiveBufferDrops() - dropsBeforeAudit);
    std::fprintf(report, "manager while auditing: CPU %.2f s in %.0f s (%.2f%% of one core), "
                         "resident %ld kB, peak resident %ld kB, virtual %ld kB\n",
                 cpu, wall, 100.0 * cpu / wall, statusKilobytes("VmRSS"), statusKilobytes("VmHWM"),
                 statusKilobytes("VmSize"));
    if (unansweredSamples > 0) {
        std::fprintf(report, "FAIL: audits were lost\n");
        ok = false;
    }

    discovery_manager_free(manager);
    std::fprintf(report, ok ? "PASS\n" : "FAIL\n");
    return ok ? 0 : 1;
}
