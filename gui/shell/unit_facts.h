// What unit the front end runs on. Nothing is cached: every call reads its
// source again. MainWindow::isManager tells the unit's role.
#pragma once

#include <QString>

// Placeholder for a fact that cannot be read.
extern const char UNIT_FACT_UNKNOWN[];  // "Null"

// Hardware address of "eth0", "00:1A:0B:00:00:01" form; empty when there is no eth0.
QString localMacAddress();
// The flash environment's "model" (part number) and "serial", at most 255
// characters, or "Null".
QString localModelNumber();
QString localSerialNumber();
// First line of "/VERSION" and of "/COMPATIBILITY" (possibly empty), or "Null".
QString getBoardSwVersion();
QString getBoardCompatibility();
// The 128-byte EDID block of the monitor on DVI port 0 into `buffer`: 0, or -1.
int readMonitorEdid(unsigned char *buffer);
