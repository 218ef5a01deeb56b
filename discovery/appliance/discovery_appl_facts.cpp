// The unit facts an appliance reports: model and serial number from the flash
// environment, software version from "/VERSION", DNS servers from the
// unit's resolver file.
#include "discovery_appl.h"

#include "env.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace discovery_appl {

namespace {

constexpr int KESTAL_ENV_PARTITION = 8;
constexpr int FENNIC_ENV_PARTITION = 2;
constexpr int FACT_LINE = 512;
constexpr const char *NAMESERVER = "nameserver";
// "nameserver " is cut off the front of a resolver line.
constexpr std::size_t NAMESERVER_PREFIX = 11;

// Numbers of `text` separated by any of `separators`, at most `count`.
template <std::size_t N>
void parse_numbers(const char *text, const char *separators, uint16_t (&numbers)[N], std::size_t first,
                   std::size_t count)
{
    const char *cursor = text;
    for (std::size_t i = first; i < first + count && i < N && *cursor != '\0'; ++i) {
        numbers[i] = static_cast<uint16_t>(std::strtoul(cursor, nullptr, 10));
        const std::size_t skip = std::strcspn(cursor, separators);
        cursor += skip;
        cursor += std::strspn(cursor, separators);
    }
}

// First line of `path` that contains `needle` (without its line feed).
bool find_line(const char *path, const char *needle, char (&line)[FACT_LINE])
{
    FILE *file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        found = std::strstr(line, needle) != nullptr;
    }
    std::fclose(file);
    return found;
}

// The first two name servers of the resolver file, 0 for each one missing.
void read_name_servers(uint32_t *dns1, uint32_t *dns2)
{
    *dns1 = 0;
    *dns2 = 0;
    FILE *file = std::fopen(DISCOVERY_RESOLV_FILE, "re");
    if (file == nullptr)
        return;
    uint32_t *next[] = {dns1, dns2};
    std::size_t taken = 0;
    char line[FACT_LINE];
    while (taken < 2 && std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (std::strstr(line, NAMESERVER) == nullptr || std::strlen(line) <= NAMESERVER_PREFIX)
            continue;
        in_addr address{};
        if (::inet_pton(AF_INET, line + NAMESERVER_PREFIX, &address) == 1)
            *next[taken] = address.s_addr;
        ++taken;
    }
    std::fclose(file);
}

} // namespace

int discovery_appl_getEnvPartition()
{
    if (mtd_find_part("nand-environment") == KESTAL_ENV_PARTITION)
        return KESTAL_ENV_PARTITION;
    if (mtd_find_part("Environment") == FENNIC_ENV_PARTITION)
        return FENNIC_ENV_PARTITION;
    std::printf("Discovery:: Error, envMTDNo not found, using MTD8 (Kestal).\n");
    return KESTAL_ENV_PARTITION;
}

void discovery_appl_getModel(const char *text, uint16_t (&model)[3])
{
    std::memset(model, 0, sizeof model);
    parse_numbers(text, "-", model, 0, 3);
}

void discovery_appl_getVersion(const char *text, uint16_t (&version)[4])
{
    std::memset(version, 0, sizeof version);
    if (*text == '\0')
        return;
    const char *numbers = text + 1;
    parse_numbers(numbers, ".", version, 0, 2);
    // The third number follows the second ".", the fourth "_r".
    const char *dot = std::strchr(numbers, '.');
    dot = dot != nullptr ? std::strchr(dot + 1, '.') : nullptr;
    if (dot != nullptr)
        parse_numbers(dot + 1, "_r", version, 2, 2);
}

void discovery_appl_getApplianceInfo()
{
    const env_layout &layout =
        discovery_appl_getEnvPartition() == FENNIC_ENV_PARTITION ? ENV_LAYOUT_BOARD_TOOL : ENV_LAYOUT_FRONT_END;
    char modelText[FACT_LINE] = "";
    char serialText[FACT_LINE] = "";
    if (env_read(layout) == 0) {
        env_get("model", modelText, sizeof modelText);
        env_get("serial", serialText, sizeof serialText);
    }
    env_free();

    char versionText[FACT_LINE] = "";
    find_line(DISCOVERY_VERSION_FILE, "V", versionText);

    uint16_t model[3];
    uint16_t version[4];
    discovery_appl_getModel(modelText, model);
    discovery_appl_getVersion(versionText, version);
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    read_name_servers(&dns1, &dns2);
    char serial[DISCOVERY_SERIAL_SIZE] = {};
    std::memcpy(serial, serialText, std::min(std::strlen(serialText), sizeof serial));
    discovery_ds_setUnitFacts(model, version, dns1, dns2, serial);
}

} // namespace discovery_appl
