// Prints the value of one flash environment variable of the unit it runs on.
//   shell_env_print NAME     exit 0 when found, 1 when not, 2 on bad usage
#include "env.h"

#include <cstdio>

namespace {

void logToStderr(int, const char *line)
{
    std::fputs(line, stderr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: shell_env_print NAME\n");
        return 2;
    }
    env_set_log(logToStderr);
    char value[256];
    int found = env_read() == 0 && env_get(argv[1], value, sizeof value) == 0;
    env_free();
    if (!found)
        return 1;
    std::printf("%s\n", value);
    return 0;
}
