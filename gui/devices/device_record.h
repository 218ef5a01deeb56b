// The receiver or transmitter that a device dialog or remote operation works
// on, as texts: filled by the device dialogs, read by the shared database
// interface, emptied by MainWindow::clearEditedDevice after an edit.
#pragma once

#include <QString>

struct DeviceRecord {
    QString devType;    // "rx" or "tx"
    QString oldName;    // name the record is stored under; empty for a unit not yet stored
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
