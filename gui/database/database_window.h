// What the database object (`xmldata`) and the shared database interface
// (`xmlinterface`) need of the main window: its database, the device being
// edited and the two slots of the Devices tab that they answer. MainWindow
// implements it; tests give a small window of their own.
#pragma once

#include "database_files.h"
#include "device_record.h"

#include <QString>
#include <QStringList>

namespace vostdb {

class DatabaseWindow {
public:
    // Unbinds the shared database interface from this window, if it is
    // bound to it: the interface would otherwise call a window that is gone.
    virtual ~DatabaseWindow();

    // The settings database with its document `dbDocument` and its files.
    virtual DatabaseFiles &databaseFiles() = 0;

    // The main window's `currentDev`.
    virtual const DeviceRecord &currentDevice() const = 0;

    // Rebuilds the all-devices table: the first `numRxItems` entries of every
    // list are receivers, the rest transmitters, `totalItems` in all.
    virtual void retSearchAllDevSlot(int numRxItems, int totalItems, QStringList nameList, QStringList IPList,
                                     QStringList MACList, QStringList modelList, QStringList typeList,
                                     QStringList swVersionList) = 0;

    // Opens the device edit dialog on one stored unit (15 values for "rx",
    // 9 for "tx").
    virtual void searchDevByNameSlot(QString dType, QStringList devAttr) = 0;
};

} // namespace vostdb
