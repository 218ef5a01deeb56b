// soak_txagent: reports the transmitter's free memory to the test computer
// (port 32003 for commands).
#include "soak.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int Figures = 25;
// The lines of /proc/meminfo (counted from 1) whose values are kept, in order.
constexpr int Lines[Figures] = {1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 17, 18, 23,
                                24, 25, 26, 27, 28, 29, 30, 34, 35, 36, 37, 38};
long figures[Figures];

// Reads the figures by line position; a short file leaves the missing ones
// at 0. False when the file cannot be opened.
bool readMemory()
{
    const char path[] = "/proc/meminfo";
    FILE *in = std::fopen(path, "r");
    if (!in) {
        std::fprintf(stderr, "Cannot open %s\n", path);
        return false;
    }
    long values[39] = {};
    char line[256];
    for (int n = 1; n <= 38 && std::fgets(line, sizeof line, in); ++n) {
        const char *colon = std::strchr(line, ':');
        values[n] = colon ? std::strtol(colon + 1, nullptr, 10) : 0;
    }
    std::fclose(in);
    for (int i = 0; i < Figures; ++i)
        figures[i] = values[Lines[i]];
    return true;
}

int check_commands(int code, char *argument)
{
    if (code != 1)
        return 0;
    char address[16];
    if (!soak::dottedQuad(argument, address))
        return 0;
    bool read = readMemory();
    char text[24];
    std::snprintf(text, sizeof text, "%ld", read ? figures[1] : 0L);
    tp_send_command("0004", TP_MESSAGE_VERSION, "3000", text, address, soak::ResultPort);
    return 0;
}

} // namespace

int main()
{
    tp_print_received(1);
    return tp_run_agent(soak::TxAgentPort, check_commands) == 0 ? 0 : 1;
}
