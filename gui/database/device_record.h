// The receiver or transmitter that a device dialog or remote operation works
// on: the main window's `currentDev`. The device pages fill it; the database
// reads it when it stores the unit.
#pragma once

#include <QString>

namespace vostdb {

struct DeviceRecord {
    QString devType; // "rx" or "tx"
    QString oldName; // name under which the unit is stored; empty for a new unit
    QString newName;
    QString ipType;
    QString ipAddr;
    QString netMask;
    QString defGW;
    QString mcPort;
    QString broadCst;
    QString screenRes;
    QString autoLogUsr;
    QString hotKey;
    QString swVersion;
    QString modelNum;
    QString serialNum;
    QString mac;
    QString DNS1;
    QString DNS2;
};

} // namespace vostdb
