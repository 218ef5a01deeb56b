#include "prodtest.h"

#include "identity_eeprom.h"
#include "i2c_access.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace prodtest {

const char *senderId = "0000";

namespace {

// 1 until the stay command arrives: the agent then ends after its window.
std::atomic<int> kill{1};
std::string tester_name;
bool testerNameSet = false;
std::string date;

const char Factory[] = "/opt/vostrane/hw_scripts/factory/";

bool matches(const char *text, const char *pattern)
{
    // Pattern letters: 'h' hex digit, 'd' digit, 'A' capital letter, others literal.
    size_t n = std::strlen(pattern);
    if (std::strlen(text) != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (pattern[i]) {
        case 'h': if (!std::isxdigit(c)) return false; break;
        case 'd': if (!std::isdigit(c)) return false; break;
        case 'A': if (!std::isupper(c) && !std::isdigit(c)) return false; break;
        default: if (c != static_cast<unsigned char>(pattern[i])) return false;
        }
    }
    return true;
}

bool validModel(const char *text)
{
    size_t n = std::strlen(text);
    if (n == 0 || n > 11)
        return false;
    for (const char *c = text; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-')
            return false;
    return true;
}

bool refused(const char *what, const char *argument)
{
    std::printf("Refused %s: %s\n", what, argument);
    std::fflush(stdout);
    return false;
}

bool factory(const char *program, std::initializer_list<const char *> arguments)
{
    std::string path = std::string(Factory) + program;
    std::string line = path;
    for (const char *a : arguments)
        line += std::string(" ") + a;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::vector<const char *> argv = {path.c_str()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tp_run(argv) >= 0;
}

std::string softwareVersion()
{
    FILE *in = std::fopen("/VERSION", "r");
    if (!in)
        return "Error";
    char version[13] = {};
    size_t n = std::fread(version, 1, 12, in);
    std::fclose(in);
    version[n] = '\0';
    return version;
}

} // namespace

int run(const char *program, const char *sender, const char *startupCode, tp_handler check_commands)
{
    senderId = sender;
    std::printf("\n******************************************************\n* %s - Compiled %s - %s *\n"
                "******************************************************\n\n",
                program, __DATE__, __TIME__);
    std::printf("%s Version - %s\nHAL Version - %s\nTest Utils Version - %s\n", program, "V1.0.0", "0.0.1",
                TP_VERSION);
    std::fflush(stdout);
    TpAgent *agent = tp_agent_start(TP_PRODUCTION_PORT, check_commands);
    if (!agent)
        return -1;
    result(startupCode, "Booted");
    sleep(StaySeconds);
    if (kill)
        kill_self();
    tp_agent_join(agent);
    return 0;
}

void stay()
{
    kill = 0;
}

void result(const char *code, const char *text)
{
    tp_send_command(senderId, TP_MESSAGE_VERSION, code, text, TestComputer, PORTNO);
}

bool setMac(const char *argument)
{
    if (!matches(argument, "hh:hh:hh:hh:hh:hh"))
        return refused("MAC address", argument);
    return factory("bootvar_set.elf", {"ethaddr", argument});
}

bool setModel(const char *argument)
{
    if (!validModel(argument))
        return refused("model", argument);
    return factory("bootvar_set.elf", {"model", argument});
}

bool setSerial(const char *argument)
{
    if (!matches(argument, "AAAAAAAAAAAA"))
        return refused("serial number", argument);
    return factory("bootvar_set.elf", {"serial", argument});
}

bool writeIdentity(const char *argument)
{
    const char *space = std::strchr(argument, ' ');
    if (!space || space - argument != 11)
        return refused("MPN and serial number", argument);
    std::string mpn(argument, 11);
    std::string serial = space + 1;
    if (!matches(mpn.c_str(), "ddd-ddd-ddd") || !matches(serial.c_str(), "AAAAAAAAAAAA"))
        return refused("MPN and serial number", argument);
    return factory("boardid_write.elf", {mpn.c_str(), serial.c_str()});
}

bool writeWorkOrder(const char *argument)
{
    if (!matches(argument, "W-dddddd"))
        return refused("work order", argument);
    return factory("boardid_jobno_write.elf", {argument});
}

void setTesterName(const char *argument)
{
    if (testerNameSet)
        std::printf("Old Tester Name - %s\n", tester_name.c_str());
    std::printf("Received Tester Name - %s\n", argument);
    std::printf("Length - %d\n", static_cast<int>(std::strlen(argument)));
    std::fflush(stdout);
    tester_name = argument;
    testerNameSet = true;
}

void setDate(const char *argument)
{
    std::printf("Received Date - %s\n", argument);
    date = std::string(argument).substr(0, 19);
    std::printf("Date now set to - %s\n", date.c_str());
    std::fflush(stdout);
}

std::string workOrder()
{
    int fd = platform_i2c_open("/dev/i2c-0", O_RDWR);
    if (fd < 0)
        return "Error";
    uint8_t address = boardid::WorkOrderAddress;
    char field[boardid::WorkOrderLength + 1] = {};
    bool read = platform_i2c_select_slave_force(fd, boardid::Slave) == 0 &&
                platform_i2c_write(fd, &address, 1) == 1 &&
                platform_i2c_read(fd, field, boardid::WorkOrderLength) ==
                    static_cast<ssize_t>(boardid::WorkOrderLength);
    close(fd);
    if (!read || field[0] != 'W')
        return "Error";
    return std::string(field, strnlen(field, boardid::WorkOrderLength));
}

void appendTestLog(const char *argument, const std::vector<TestBit> &tests, bool clearName)
{
    unsigned long mask = std::strtoul(argument, nullptr, 10);
    std::string passed, failed;
    for (const TestBit &t : tests) {
        std::string &list = (mask & t.bit) ? passed : failed;
        list += (list.empty() ? "" : ", ") + std::string(t.name);
    }
    std::string order = workOrder();
    std::string version = softwareVersion();
    FILE *log = std::fopen("/usr/local/test.LOG", "a");
    if (!log) {
        std::printf("Couldn't Write to File!");
        std::fflush(stdout);
    } else {
        std::fprintf(log,
                     "\n\nTest Passed: %s\nPassed: %s\nFailed: %s\nWork Order: %s\nSoftware-Version: %s\n"
                     "Tester Name: %s\nDate: %s\nTest Type: %s\n",
                     failed.empty() ? "Yes" : "No", passed.c_str(), failed.c_str(), order.c_str(), version.c_str(),
                     tester_name.c_str(), date.c_str(), (mask & 0x100) ? "PCB" : "Box");
        std::fclose(log);
    }
    if (clearName) {
        tester_name.clear();
        testerNameSet = false;
    }
}

} // namespace prodtest
