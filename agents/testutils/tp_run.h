// Starting the unit's programs from an agent: the one way every agent runs a
// program (an argument list, no shell) and waits for it.
#pragma once

#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

// argv[0] is the program: a bare name is looked up in PATH, a relative path
// is taken from the working directory given.
struct TpRunOptions {
    const char *directory = nullptr;  // its working directory
    const char *outputFile = nullptr; // its standard output and error, created afresh
    std::string *output = nullptr;    // its standard output, collected
    // How long the agent waits before it kills the program; negative: until
    // it ends (only for a program that another command ends).
    int timeoutSeconds = 300;
};

// Starts the program without waiting: its process id, or -1 when it could
// not be started (with errno set).
pid_t tp_spawn(const std::vector<const char *> &argv, const TpRunOptions &options = {});

// Runs the program and waits for it: its exit status, or -1 when it could
// not be started, was ended by a signal or ran past its time (it is then
// killed).
int tp_run(const std::vector<const char *> &argv, const TpRunOptions &options = {});
int tp_run(std::initializer_list<const char *> argv, const TpRunOptions &options = {});
