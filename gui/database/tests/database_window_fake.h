// A main window as the database object and the shared database interface see
// it: its database and current device, and the two Devices-tab slots, which
// record what they were handed.
#pragma once

#include "database_window.h"

#include <QList>

namespace dbtest {

struct DeviceTable {
    int numRxItems = 0;
    int totalItems = 0;
    QStringList names, addresses, macs, models, types, versions;
};

class FakeWindow : public vostdb::DatabaseWindow {
public:
    explicit FakeWindow(vostdb::DatabaseHost host) : files(std::move(host)) {}

    vostdb::DatabaseFiles &databaseFiles() override { return files; }
    const vostdb::DeviceRecord &currentDevice() const override { return currentDev; }
    void retSearchAllDevSlot(int numRxItems, int totalItems, QStringList nameList, QStringList IPList,
                             QStringList MACList, QStringList modelList, QStringList typeList,
                             QStringList swVersionList) override
    {
        tables << DeviceTable{numRxItems, totalItems, nameList, IPList, MACList, modelList, typeList, swVersionList};
    }
    void searchDevByNameSlot(QString dType, QStringList devAttr) override
    {
        editDialogs << qMakePair(dType, devAttr);
    }

    vostdb::DatabaseFiles files;
    vostdb::DeviceRecord currentDev;
    QList<DeviceTable> tables;
    QList<QPair<QString, QStringList>> editDialogs;
};

} // namespace dbtest
