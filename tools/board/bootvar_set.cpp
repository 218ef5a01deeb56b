// bootvar_set name value: sets one variable of the flash environment
// ("nand-environment", written back as a 128 KB block).
#include "env.h"

#include <cstdio>
#include <cstdlib>

namespace {

void toStandardError(int, const char *line)
{
    std::fputs(line, stderr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::printf("Usage is : update <parameter> <value> ");
        std::exit(1);
    }
    env_set_log(toStandardError);
    return env_set(argv[1], argv[2], ENV_LAYOUT_UPDATE_TOOL) == 0 ? 0 : -1;
}
