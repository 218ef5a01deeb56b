/*
 * Keeps a fixed table of network settings and lends its entries out one at a time. Loading parses
 * the pool file line by line, checks each candidate against the entries already accepted and
 * stores the good ones as Available from index 0 up; allocating turns one Available entry into
 * Allocated, and freeing turns it back. The getters answer only for Allocated entries, so a caller
 * allocates first and then reads by the index it got. Loading does not clear entries it does not
 * overwrite, so the initialisation that empties the table belongs before it. One mutex guards the
 * table for all of these.
 */
#include "discovery_networkstore.h"

#include "discovery_manager_send.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

namespace discovery_mgr {

namespace {

// The pool file is read with a 70-byte line buffer: at most 69 characters.
constexpr int POOL_LINE_BUFFER = 70;

// Not recursive: rejection() and print_pool() read the pool without locking because their callers
// already hold this, and locking again there would deadlock.
std::mutex pool_lock;
// Addresses are stored in network byte order, as inet_pton gives them. A zeroed entry is an unused
// one, since NETWORK_RECORD_NONE is 0.
NetworkRecord pool[DISCOVERY_NETWORK_ENTRIES];

bool in_pool(int index)
{
    return index >= 0 && index < DISCOVERY_NETWORK_ENTRIES;
}

// The value texts of one pool line. GW, NM and BC carry over from line to
// line; the address belongs to its own line only.
struct PoolTexts {
    std::string ip;
    std::string gw;
    std::string nm;
    std::string bc;
};

// Also removes the line's own '\n' or "\r\n", which would otherwise stay on the last value and
// make inet_pton refuse it.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Reads the KEY:VALUE pairs of a line over `texts`; unknown keys are skipped.
void read_pairs(const std::string &line, PoolTexts *texts)
{
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(',', start);
        if (end == std::string::npos)
            end = line.size();
        const std::string pair = line.substr(start, end - start);
        const std::size_t colon = pair.find(':');
        // A piece without a colon is ignored. A key with an empty value does overwrite, so "GW:"
        // wipes the gateway carried over and later lines are invalid until one gives it again.
        if (colon != std::string::npos) {
            const std::string key = trimmed(pair.substr(0, colon));
            const std::string value = trimmed(pair.substr(colon + 1));
            if (key == "IP")
                texts->ip = value;
            else if (key == "GW")
                texts->gw = value;
            else if (key == "NM")
                texts->nm = value;
            else if (key == "BC")
                texts->bc = value;
        }
        start = end + 1;
    }
}

bool to_address(const std::string &text, uint32_t *address)
{
    in_addr in{};
    if (::inet_pton(AF_INET, text.c_str(), &in) != 1)
        return false;
    *address = in.s_addr;
    return true;
}

// Why a line's settings cannot join the pool as entries 0..`used`-1 stand,
// or null when they can.
const char *rejection(const PoolTexts &texts, int used, NetworkRecord *entry)
{
    if (texts.ip.empty())
        return "no address";
    // May leave `entry` half filled when a later text fails, so the caller must drop the entry on
    // any rejection.
    if (!to_address(texts.ip, &entry->ipAddress) || !to_address(texts.gw, &entry->gateway) ||
        !to_address(texts.nm, &entry->netmask) || !to_address(texts.bc, &entry->broadcast))
        return "invalid address";
    const uint32_t ip = ntohl(entry->ipAddress);
    const uint32_t hostBits = ~ntohl(entry->netmask);
    if (ip == 0 || ip == 0xffffffffu || entry->ipAddress == entry->broadcast)
        return "broadcast or unspecified address";
    // With two or more host bits, the all-zero and all-one hosts are the
    // network and its broadcast.
    if (hostBits >= 3 && ((ip & hostBits) == 0 || (ip & hostBits) == hostBits))
        return "broadcast or network address";
    // Looks only at the `used` entries accepted in this load, so of two lines with the same
    // address the first one wins.
    for (int i = 0; i < used; ++i) {
        if (pool[i].ipAddress == entry->ipAddress)
            return "address already in the pool";
    }
    return nullptr;
}

// Reads one line into `line`; false at the end of the file. A line longer
// than the buffer is consumed whole and reported through `tooLong`.
bool next_line(FILE *file, std::string *line, bool *tooLong)
{
    char buffer[POOL_LINE_BUFFER];
    if (std::fgets(buffer, sizeof buffer, file) == nullptr)
        return false;
    *line = buffer;
    *tooLong = false;
    // back() must not run on an empty string, which fgets can yield when the line begins with a
    // NUL byte.
    if (line->empty() || line->back() == '\n')
        return true;
    // The buffer filled up without a newline. Exactly 69 characters still fit: the next character
    // is then the newline, consumed here so that it is not read as an empty line of its own, or
    // the end of the file.
    int c = std::fgetc(file);
    if (c == '\n' || c == EOF)
        return true;
    *tooLong = true;
    while (c != '\n' && c != EOF)
        c = std::fgetc(file);
    return true;
}

void print_pool()
{
    for (int i = 0; i < DISCOVERY_NETWORK_ENTRIES; ++i) {
        const NetworkRecord &entry = pool[i];
        if (entry.status == NETWORK_RECORD_NONE)
            continue;
        std::printf("-------------------------------\n");
        std::printf("Index:             %d\n", i);
        // The status is a plain uint32_t, so it is checked against the name table's size before it
        // serves as an index.
        std::printf("Status:            %s\n",
                    entry.status < std::size(networkRecordStatus) ? networkRecordStatus[entry.status]
                                                                  : DISCOVERY_UNKNOWN_NAME);
        discovery_manager_utils_printNetworkSetting("IPAddress:", entry.ipAddress);
        discovery_manager_utils_printNetworkSetting("Gateway:  ", entry.gateway);
        discovery_manager_utils_printNetworkSetting("Netmask:  ", entry.netmask);
        discovery_manager_utils_printNetworkSetting("Broadcast:", entry.broadcast);
        std::printf("-------------------------------\n");
    }
}

// Shared body of the four getters; the member pointer selects the field. `value` is written only
// on success, and the -1 of a failed allocation is turned away by the range check.
int get_allocated(uint32_t NetworkRecord::*field, uint32_t *value, int index)
{
    if (!in_pool(index))
        return -1;
    std::lock_guard<std::mutex> hold(pool_lock);
    if (pool[index].status != NETWORK_RECORD_ALLOCATED)
        return -1;
    *value = pool[index].*field;
    return 1;
}

} // namespace

void discovery_networkstore_initNetworkStore()
{
    std::lock_guard<std::mutex> hold(pool_lock);
    std::memset(pool, 0, sizeof pool);
}

void discovery_networkstore_loadNetworkData()
{
    // Opened before the lock is taken; when it fails, the pool stays as it was.
    FILE *file = std::fopen(DISCOVERY_POOL_FILE, "r");
    if (file == nullptr) {
        std::perror("discovery.dat");
        return;
    }
    std::lock_guard<std::mutex> hold(pool_lock);
    PoolTexts kept;
    std::string line;
    bool tooLong = false;
    int used = 0;
    for (int lineNumber = 1; next_line(file, &line, &tooLong); ++lineNumber) {
        // Tested after a line has been read, so a file with exactly 250 usable lines ends without
        // this message.
        if (used == DISCOVERY_NETWORK_ENTRIES) {
            std::printf("discovery.dat: the pool is full, line %d and after skipped\n", lineNumber);
            break;
        }
        if (tooLong) {
            std::printf("discovery.dat: line %d skipped, longer than %d characters\n", lineNumber,
                        POOL_LINE_BUFFER - 1);
            continue;
        }
        kept.ip.clear();
        // Runs before the line is judged, so GW, NM and BC of a line that is then rejected still
        // carry over to the next. An overlong line never gets here and changes nothing.
        read_pairs(line, &kept);
        NetworkRecord entry{};
        if (const char *why = rejection(kept, used, &entry)) {
            std::printf("discovery.dat: line %d skipped, %s\n", lineNumber, why);
            continue;
        }
        entry.status = NETWORK_RECORD_AVAILABLE;
        pool[used++] = entry;
    }
    std::fclose(file);
    print_pool();
}

int discovery_networkstore_allocateNetworkRecord()
{
    std::lock_guard<std::mutex> hold(pool_lock);
    for (int i = 0; i < DISCOVERY_NETWORK_ENTRIES; ++i) {
        // The lowest Available index wins. Test and change happen under one lock, so two callers
        // cannot get the same entry.
        if (pool[i].status == NETWORK_RECORD_AVAILABLE) {
            pool[i].status = NETWORK_RECORD_ALLOCATED;
            std::printf("mcast: Allocated NwStore index %d\n", i);
            return i;
        }
    }
    return -1;
}

int discovery_networkstore_freeNetworkRecord(uint32_t ipAddress)
{
    std::lock_guard<std::mutex> hold(pool_lock);
    for (NetworkRecord &entry : pool) {
        // An unused entry holds no address to give back.
        if (entry.status != NETWORK_RECORD_NONE && entry.ipAddress == ipAddress) {
            // An entry that is already Available also matches and gives 1.
            entry.status = NETWORK_RECORD_AVAILABLE;
            return 1;
        }
    }
    return -1;
}

int discovery_networkstore_getIPAddress(uint32_t *value, int index)
{
    return get_allocated(&NetworkRecord::ipAddress, value, index);
}

int discovery_networkstore_getGateway(uint32_t *value, int index)
{
    return get_allocated(&NetworkRecord::gateway, value, index);
}

int discovery_networkstore_getNetmask(uint32_t *value, int index)
{
    return get_allocated(&NetworkRecord::netmask, value, index);
}

int discovery_networkstore_getBroadcast(uint32_t *value, int index)
{
    return get_allocated(&NetworkRecord::broadcast, value, index);
}

void discovery_networkstore_printNetworkStore()
{
    std::lock_guard<std::mutex> hold(pool_lock);
    print_pool();
}

} // namespace discovery_mgr
