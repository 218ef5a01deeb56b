// The shared database interface: direct calls on the settings database from
// the device pages and dialogs, the main window and the broker settings
// dialog, each finished (document edited, both copies and their checksum
// files written, the device table rebuilt) before it returns.
//
// One instance per process, bound to the main window by the first
// getInstance call for as long as that window lives (the front end has one
// main window for its whole run). GUI thread only.
#pragma once

#include "broker_settings.h"
#include "database_edit.h"
#include "database_window.h"

#include <QObject>
#include <QString>

class xmlinterface : public QObject {
    Q_OBJECT
public:
    // The shared instance; the first call creates it for `mainWindow`, later
    // calls return it whatever they pass. Once the window it is bound to is
    // destroyed, the next call binds it to the window that call passes.
    static xmlinterface *getInstance(vostdb::DatabaseWindow *mainWindow);
    // Unbinds the shared instance from `mainWindow`, which is being
    // destroyed, so that no call reaches a window that is gone.
    static void windowDestroyed(vostdb::DatabaseWindow *mainWindow);

    void testFunction();
    // Saves both copies. A save that fails puts `before` (the document as it
    // was before the caller's edit) back, tells the user and returns false.
    bool saveDatabase(const vostdb::DatabaseSnapshot &before);

    vostdb::BrokerSettings readBrokerSettings();
    // True when both copies were written; otherwise nothing changed.
    bool saveBrokerSettings(const vostdb::BrokerSettings &values);

    // True when a receiver or a transmitter is stored under `name` (exact);
    // the unit being edited counts too.
    bool checkDuplicateName(const QString &name);

    // Hand the device lists, receivers first, to the main window's table.
    void loadDeviceLists();
    void reloadDeviceLists();

    // Hands the stored attributes of every `dType` ("rx" or "tx") unit named
    // `name` to the main window's edit dialog. When no unit matches, the
    // dialog is not opened and false is returned: the caller tells the user
    // the device was not found.
    bool findDeviceByName(const QString &dType, const QString &name);

    // Stores the receiver described by the main window's current device:
    // a new record when its old name is empty, else a change of every record
    // stored under that name, non-empty fields only. False when the copies
    // could not be written: the document is then as it was before.
    bool saveUpdateRXData();

public slots:
    // The same for a transmitter.
    bool saveUpdateTXDataSlot();

private:
    explicit xmlinterface(vostdb::DatabaseWindow *mainWindow);
    bool saveDevice(bool receiver);
    QDomDocument &document();
    vostdb::DatabaseSnapshot snapshot();

    vostdb::DatabaseWindow *mainWindow;
};
