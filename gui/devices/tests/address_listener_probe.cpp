// Runs ListenForIPAddress inside a simulated unit and prints its answer on
// one line: "ANSWER <result> <address> <netmask>", the netmask's line ends
// and tabs written as \n and \t.
//   address_listener_probe <settle ms> <receive s>
#include "transmitter_address_listener.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <settle ms> <receive s>\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AnnouncementWaits waits;
    waits.settle = std::chrono::milliseconds(std::atoi(argv[1]));
    waits.receive = std::chrono::seconds(std::atoi(argv[2]));
    char address[ANNOUNCED_ADDRESS_SIZE] = "unset";
    char netmask[ANNOUNCED_NETMASK_SIZE] = "unset";
    int result = ListenForIPAddress(address, netmask, waits);
    std::string shown;
    for (const char *c = netmask; *c; ++c) {
        if (*c == '\n')
            shown += "\\n";
        else if (*c == '\t')
            shown += "\\t";
        else
            shown += *c;
    }
    std::printf("ANSWER %d %s %s\n", result, address, shown.c_str());
    return 0;
}
