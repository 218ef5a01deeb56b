// Runs a program of the build tree with an argument list and collects its
// standard output, standard error and exit status (bounded wait); for tests
// whose /dev is a private tmpfs without /dev/null.
#pragma once

#include <string>
#include <vector>

namespace boardtest {

struct Result {
    int status;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
};

// Kills the program after `timeoutSec` seconds (status 128 + SIGKILL).
Result run(const std::vector<std::string> &argv, int timeoutSec = 20);

} // namespace boardtest
