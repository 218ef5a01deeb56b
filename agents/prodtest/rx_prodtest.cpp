// rx-prodtest: the receiver's production test agent, driven by the test
// computer over the test command link (port 32000).
#include "hal.h"
#include "prodtest.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

using prodtest::result;

void hotplugState(int port, const char *asserted, const char *negated, const char *error)
{
    int state = hal_get_hotplug_state(port);
    if (state == 1)
        result(asserted, "Asserted");
    else if (state == 0)
        result(negated, "Negated");
    else
        result(error, "Error");
}

void powerMode()
{
    prodtest::runProgram({"/usr/bin/dutyprofile_write", "DESKTOP"});
    sleep(1);
    // The read tool's text names the mode; its status is not relied on.
    FILE *read = popen("/usr/bin/dutyprofile_read", "r");
    bool desktop = false;
    if (read) {
        char line[128];
        while (std::fgets(line, sizeof line, read))
            desktop = desktop || std::strstr(line, "DESKTOP") != nullptr;
        pclose(read);
    }
    FILE *out = std::fopen("/tmp/power_mode_result.txt", "w");
    if (out) {
        std::fputs(desktop ? "Pass\n" : "Fail\n", out);
        std::fclose(out);
    }
    result(desktop ? "0065" : "0064", desktop ? "Passed" : "Failed");
}

int check_commands(int code, char *argument)
{
    switch (code) {
    case 28: prodtest::setMac(argument); break;
    case 29: prodtest::setModel(argument); break;
    case 30: prodtest::setSerial(argument); break;
    case 31: prodtest::writeIdentity(argument); break;
    case 32: prodtest::writeWorkOrder(argument); break;
    case 40: prodtest::stay(); break;
    case 43: {
        bool pcb = std::strtoul(argument, nullptr, 10) & 0x100;
        std::vector<prodtest::TestBit> tests = {pcb ? prodtest::TestBit{0x200, "Power"}
                                                    : prodtest::TestBit{0x001, "Splashscreen"},
                                                {0x002, "Connection"}, {0x004, "Frame"}, {0x008, "Keystrokes"},
                                                {0x010, "Edids"}, {0x020, "Audio"}, {0x040, "USB"},
                                                {0x080, "Hotplug"}};
        prodtest::appendTestLog(argument, tests, true);
        break;
    }
    case 47: prodtest::setTesterName(argument); break;
    case 56: hotplugState(0, "0177", "0178", "0179"); break;
    case 58: hotplugState(1, "0187", "0188", "0189"); break;
    case 70: {
        int checksum = hal_get_edid0_checksum();
        std::printf("edid0 Checksum - 0x%02x\n", checksum);
        std::fflush(stdout);
        result(checksum == 0x4D ? "0060" : "0061", checksum == 0x4D ? "Passed" : "Failed");
        break;
    }
    case 71: {
        int checksum = hal_get_edid1_checksum();
        std::printf("edid1 Checksum - 0x%02x\n", checksum);
        std::fflush(stdout);
        result(checksum == 0x4C ? "0062" : "0063", checksum == 0x4C ? "Passed" : "Failed");
        break;
    }
    case 72: powerMode(); break;
    case 400: prodtest::setDate(argument); break;
    default: break;
    }
    return 0;
}

} // namespace

int main(int, char **argv)
{
    return prodtest::run(argv[0], "0002", "0004", check_commands) == 0 ? 0 : 1;
}
