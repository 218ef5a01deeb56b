// The power-mode controller (slave 0x4E of "/dev/i2c-0"): the mode is set by
// three 3-byte register writes and read back from registers 3 and 6.
#pragma once

enum PowerMode { PowerModeSignage = 0, PowerModeDesktop = 1, PowerModeNotSet = 2 };

// Sends the mode's three writes to an opened bus (slave selected), each
// followed by the 5 ms pause. 0, or the number (0 to 2) of the write that
// failed plus one.
int powermode_write(int fd, PowerMode mode);

// The mode read back, opening the bus itself. When the bus cannot be opened
// the power-mode tools answer "not set" and the key watcher takes DESKTOP.
// `busOpened`, when given, tells whether the bus opened. What it prints is
// flushed at once (the watcher's output is a log file).
PowerMode checkPowerMode(bool *busOpened = nullptr);
