// The upgrade worker of a remote upgrade batch: upgrades one unit in a
// thread of its own and reports progress and one result by signal. The
// manager fills every field, moves the worker to its thread and connects
// the thread's started() to process().
#pragma once

#include "upgrade_package.h"

#include <QObject>
#include <QString>

class UpgradeThread : public QObject {
    Q_OBJECT
public:
    UpgradeThread();
    ~UpgradeThread() override;

    QString ip;             // the unit (the test host in simulation mode)
    QString mac;            // MAC text of the device's row; passed back
    int status = 0;         // result of the upgrade
    QString device;         // "rx" or "tx"
    QString deviceType;     // "Fennic_TW", "Fennic_VO", "Kestal_TW", "Kestal_VO" or "Null"
    int row = 0;            // row of the device in the all-devices table; passed back
    QString upgradeFile;    // the package on this unit
    LsmData lsmData;        // its metadata
    bool simulation = false;
    QString simUName;       // SSH user, password text and destination template in simulation mode
    QString simPassword;
    QString simTargetPath;

signals:
    void upgradeProgress(QString progressVal, int row);
    void finished(QString ip, int status, int row, QString device, QString swVersion, QString mac);

public slots:
    // Runs the whole upgrade once and emits finished exactly once.
    int process();

private:
    int upgrade(QString &swVersion);
};
