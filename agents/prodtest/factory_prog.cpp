// factory-prog: the factory programming agent, driven by the test computer
// over the test command link (port 32000).
#include "hal.h"
#include "prodtest.h"

namespace {

using prodtest::result;

int check_commands(int code, char *argument)
{
    switch (code) {
    case 33: prodtest::setMac(argument); break;
    case 34: prodtest::setModel(argument); break;
    case 35: prodtest::setSerial(argument); break;
    case 36: prodtest::writeIdentity(argument); break;
    case 37: prodtest::writeWorkOrder(argument); break;
    case 41: prodtest::stay(); break;
    case 43:
        prodtest::appendTestLog(argument, {{0x002, "Connection"}, {0x004, "Frame"}, {0x008, "Keystrokes"},
                                           {0x010, "Edids"}, {0x080, "Hotplug"}},
                                false);
        break;
    case 47: prodtest::setTesterName(argument); break;
    case 48: hal_negate_dvi_0_hotplug(); result("0049", "Negated DVI 0"); break;
    case 50: hal_assert_dvi_0_hotplug(); result("0051", "Asserted DVI 0"); break;
    case 52: hal_negate_dvi_1_hotplug(); result("0053", "Negated DVI 1"); break;
    case 54: hal_assert_dvi_1_hotplug(); result("0055", "Asserted DVI 1"); break;
    case 200: hal_flash_dvi_0_edid(); break;
    case 201: hal_flash_dvi_1_edid(); break;
    case 400: prodtest::setDate(argument); break;
    default: break;
    }
    return 0;
}

} // namespace

int main(int, char **argv)
{
    return prodtest::run(argv[0], "0003", "0009", check_commands) == 0 ? 0 : 1;
}
