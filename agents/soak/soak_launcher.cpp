// soak_launcher: starts the overnight agents on command (port 32002), and
// soak_inspector again after the capturing board rebooted on command.
#include "soak.h"

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void start(const char *program, const char *argument)
{
    char address[16];
    // The argument goes on to the agent: an address, or the word for none.
    const char *given = std::strcmp(argument, "Undefined") == 0 || soak::dottedQuad(argument, address)
                            ? argument : "Undefined";
    // Not waited for here: the main loop reaps it.
    if (tp_spawn({program, given}) < 0) {
        std::printf("ERROR: execv() failed!\n");
        std::fflush(stdout);
    }
}

int check_commands(int code, char *argument)
{
    switch (code) {
    case 1: start("/usr/bin/soak_rxagent", argument); break;
    case 2: start("/usr/bin/soak_inspector", argument); break;
    case 3: start("/usr/bin/soak_txagent", argument); break;
    default: break;
    }
    return 0;
}

} // namespace

int main(int, char **argv)
{
    _check_process_running(argv[0]);
    soak::handleStopSignals("Signal %d Received\n");
    tp_print_received(1);
    TpAgent *agent = tp_agent_start(soak::LauncherPort, check_commands);
    if (!agent)
        return 1;
    if (access("/usr/local/NIGHTLY/nightly.REBOOTED", F_OK) == 0)
        start("/usr/bin/soak_inspector", "Undefined");
    // Reaps the agents it started until its own server has ended.
    for (;;) {
        int status;
        pid_t child = waitpid(-1, &status, WNOHANG);
        if (child > 0) {
            std::printf("Process %d exited with status %d\n", static_cast<int>(child), status);
            std::fflush(stdout);
            continue;
        }
        if (tp_agent_finished(agent))
            break;
        sleep(child == 0 ? 1 : 5);
    }
    tp_agent_join(agent);
    return 0;
}
