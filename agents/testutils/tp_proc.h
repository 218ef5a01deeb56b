// The running processes as /proc shows them: the one reader of
// "/proc/<pid>/stat" for the single-instance check and for the program
// runner's waits on a process group.
#pragma once

#include <functional>
#include <string>

struct TpProcess {
    long pid;
    std::string name; // the command name, at most 15 characters
    char state;       // 'R', 'S', ...; 'Z' once it has ended and awaits its parent
    long group;       // its process group
    long session;     // its session
};

// Hands `visit` each process in /proc's order until it answers false;
// nothing when /proc cannot be read.
void tp_each_process(const std::function<bool(const TpProcess &)> &visit);

// The first process, in /proc's order, that `match` accepts: its id, or -1
// when there is none or /proc cannot be read.
long tp_find_process(const std::function<bool(const TpProcess &)> &match);
