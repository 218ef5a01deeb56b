// Runs one of the unit's scripts or programs by path, with an argument list
// (no shell), and waits for it.
#pragma once

#include <initializer_list>

// The program's exit status, or -1 when it could not be run or was killed.
int board_run(std::initializer_list<const char *> argv);
