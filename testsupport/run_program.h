// Runs a program with an argument list and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace vosttest {

struct ProgramResult {
    int status;       // exit code, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] (a path) with argv, standard input from /dev/null, and waits
// at most timeoutSec seconds; a program still running then is killed and
// reported as killed by SIGKILL.
ProgramResult runProgram(const std::vector<std::string> &argv, int timeoutSec = 30);

} // namespace vosttest
