// A test agent for the link's own tests: command 10 answers "0060 Passed"
// to the test computer named in its argument (port 32000), command 11 ends
// the agent through its own server. One instance at a time.
#include "testutils.h"

#include <cstdio>

namespace {

int check_commands(int code, char *argument)
{
    switch (code) {
    case 10:
        tp_send_command("0002", TP_MESSAGE_VERSION, "0060", "Passed", argument, TP_PRODUCTION_PORT);
        break;
    case 11:
        kill_self();
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

int main(int, char **argv)
{
    _check_process_running(argv[0]);
    std::printf("Test Utils Version %s\n", TP_VERSION);
    std::fflush(stdout);
    int result = tp_run_agent(TP_PRODUCTION_PORT, check_commands);
    std::printf("agent finished\n");
    return result;
}
