// The dialog through which the management unit takes a receiver or a
// transmitter under management: by a typed address (mode 0: the unit's
// identity is read over SSH) or as the appliance picked in the discovery
// table (mode 1). Save stores the unit, pushes the database to a receiver
// and has the discovery manager audit the unit; a failed push removes the
// stored record again.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QStringList>

class MainWindow;
class QKeyEvent;
class QProgressDialog;
class QTimer;
class VostThr;

namespace Ui {
class AddDevice;
}

// Device search helpers of the add device dialog. DeviceStatusThread
// holds one text and reports success; ProgressThread shows the "Device
// Search" busy window for about three seconds.
class DeviceStatusThread : public QObject {
    Q_OBJECT
public:
    QString text;
public slots:
    int process();
};

class ProgressThread : public QObject {
    Q_OBJECT
public slots:
    int process();
};

class AddDevice : public QDialog {
    Q_OBJECT
public:
    AddDevice(MainWindow *parent, int mode);
    ~AddDevice() override;

    // The value after `key` on the last line of `lines` whose first word is
    // exactly `key`, spaces removed; empty when no line has it.
    static QString parseInfoValue(const QStringList &lines, const char *key);

private slots:
    void on_pushButtonNext_clicked();
    void on_pushButtonSave_clicked();
    void on_pushButtonCancel_clicked();
    void on_pushButtonCancel_2_clicked();
    void on_pushButtonNotSave_clicked();
    void on_pushButtonCancel_5_clicked();
    void recv_EndOfProc(int i);
    void progress_timer_ovf();
    void recv_GetInfoEnd(int i);

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    void addDeviceToDB();
    void removeDeviceFromDB();
    // The live copy on flash holds the database as it is in memory: the
    // save of the new record went through.
    bool storedOnFlash();
    // Fills page 2 with what is known of the unit.
    void showDeviceInfo(const QString &kind, const QString &address, const QString &mac, const QString &model,
                        const QString &serial, const QString &version);
    void startProgress(const QString &title, const QString &label, int intervalMs);
    void endProgress();
    // The manage (audit) request for the saved unit; false when its address
    // or MAC cannot be formed (the record is then removed).
    bool sendAuditRequest();

    MainWindow *parent;
    QTimer *progressTimer;
    QProgressDialog *progressDialog = nullptr;
    VostThr *worker;
    int mode;
    Ui::AddDevice *ui;
    int progressFloor = 0;
    int progressCeiling = 100;
    // The job this dialog started last ("addDeviceGetInfo" or "manageUnit"):
    // the progress words of other dialogs' jobs are not this one's.
    QString runningJob;
};
