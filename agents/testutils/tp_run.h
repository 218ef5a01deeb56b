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
    // Its standard output, collected until the program ends: what it wrote
    // by then, and what comes within 2 s after. A process it left holding
    // its output past that is named on standard error and left running; the
    // answer is the program's own. Only the first 64 KiB are kept: the rest
    // is dropped (moved into /dev/null without being copied), and one line
    // on standard error says so.
    std::string *output = nullptr;
    // How long the agent waits before it kills the program; negative: until
    // it ends (only for a program that another command ends).
    int timeoutSeconds = 300;
    // For a step that must never be cut off halfway, such as one that writes
    // flash: no limit (timeoutSeconds is not used) and it is never killed,
    // not even when the agent itself is ended. The step runs in a session of
    // its own. tp_run waits for the step itself to its end, then for what it
    // left running in that session, in its group or in groups of their own,
    // for at most 5 minutes: what still runs then is named on standard error
    // and left running, so a writer still at work after 5 minutes meets
    // whatever comes next (the upgrade's reboot). Only a process that made a
    // session of its own (a daemon, setsid) escapes that wait. A step
    // stopped by SIGSTOP is answered at once and left stopped; SIGTSTP,
    // SIGTTIN and SIGTTOU do not stop it (no terminal job control reaches a
    // session of its own).
    bool runToEnd = false;
};

// Starts the program without waiting, in the caller's process group: its
// process id, or -1 when it could not be started (with errno set).
pid_t tp_spawn(const std::vector<const char *> &argv, const TpRunOptions &options = {});

// What tp_run answers when the program gave no exit status of its own; each
// is also logged on standard error with the program's name.
constexpr int TP_RUN_NOT_STARTED = -1; // no such program, no process or pipe, or 32 already running
constexpr int TP_RUN_SIGNALLED = -2;   // killed by a signal it did not catch
constexpr int TP_RUN_TIMED_OUT = -3;   // ran past its time and was killed
constexpr int TP_RUN_LOST = -4;        // its status was taken before us (SIGCHLD ignored)
constexpr int TP_RUN_STOPPED = -5;     // stopped by a signal (SIGSTOP, SIGTSTP...), answered at once

// Runs the program in a process group of its own and waits for it, woken at
// its end (not by looks at intervals): its exit status (0 to 255), or one of
// the negative results above. A program that ends before it is killed is
// answered with its own status, even past its limit: its output stays open
// until the kill, so nothing of the agent's can have ended it. One still
// running at its limit is timed out, whatever it does after.
// At its limit, or once it has been stopped, its whole group is killed (the
// program and whatever it started that stayed in the group), and the answer
// comes once all of them have ended, or 5 s after the kill: a process that a
// kill cannot end then (one asleep in the kernel, as in a hung flash or USB
// write) is named on standard error and left. An agent ended by SIGHUP,
// SIGINT, SIGQUIT or SIGTERM while programs run kills their groups first,
// unless it handles or ignores that signal itself. When the agent's standard
// input is a terminal, the program's is /dev/null (tp_spawn's too): from a
// group of its own it could not read the terminal without being stopped.
int tp_run(const std::vector<const char *> &argv, const TpRunOptions &options = {});
int tp_run(std::initializer_list<const char *> argv, const TpRunOptions &options = {});

// Sends a killed program's group its signal (kill(-group, signal)). Tests
// put one here that delivers nothing, standing in for processes that no
// signal ends.
extern int (*tp_run_kill_group)(pid_t group, int signal);
