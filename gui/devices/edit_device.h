// The dialog in which the management unit's user works on one managed
// receiver or transmitter of the database: its identity, a reboot, a restore
// to factory defaults (which also takes it off the device list), a new name,
// and a new static address in two steps (the unit is re-addressed, stored,
// moved in the discovery manager's audit list and, for a receiver, given the
// database at its new address).
//
// Every remote action is one job of the dialog's own worker; the dialog reads
// the result of the job it started, never what another job left behind.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class MainWindow;
class QKeyEvent;
class QProcess;
class QProgressDialog;
class QTimer;
class VostThr;
class xmlinterface;

namespace Ui {
class EditDevice;
}

class EditDevice : public QDialog {
    Q_OBJECT
public:
    // Entries a stored record must have: a receiver's 13 attributes and its
    // two name servers, a transmitter's 9.
    static constexpr int RECEIVER_ATTRIBUTES = 15;
    static constexpr int TRANSMITTER_ATTRIBUTES = 9;

    // False (with the reason logged) when `devAttr` is too short for `dType`:
    // such a record opens no dialog.
    static bool recordComplete(const QString &dType, const QStringList &devAttr);

    // The tick interval of the reboot's progress bar by device-type key.
    static int rebootTickMs(const QString &deviceTypeKey);

    EditDevice(QString dType, QStringList devAttr, MainWindow *parent);
    ~EditDevice() override;

private slots:
    void on_pushButtonCancel_clicked();
    void on_toolButtonReboot_clicked();
    void on_toolButtonRestore_clicked();
    void on_toolButtonChangeIP_clicked();
    void on_pushButtonBack_clicked();
    void on_pushButtonApplyNewIP_clicked();
    void recv_EndOfProc(int i);
    void recv_EndOfProcCombi1(int i);
    void progress_timer_ovf();
    void on_toolButtonCancelNameChange_clicked();
    void on_toolButtonChangeName_clicked();
    void on_pushButtonSaveDeviceName_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Yes (true) or anything else from a question with a title bar only.
    bool ask(const QString &title, const QString &text, bool yesNo);
    void setPermissionInputs();
    void startJob(const QString &functionName, const QString &tag, int tickMs, const QString &title,
                  const QString &label);
    void closeProgress();
    // Saves the current device through the database interface; false (the
    // user told, the document as before) when the save failed.
    bool saveCurrentDevice();
    // The unit is no longer managed: its record goes (after the connections
    // question for a transmitter) and the discovery manager forgets its MAC.
    // `restored`: after a successful restore, not an unreachable unit.
    void forgetDevice(bool restored);
    // Between the network change's steps: ping the new address (at most six
    // tries a second apart, without blocking the window), then the audit
    // request at the new address and step 2.
    void pingOnce();
    void pingAnswered(int exitCode);
    void startStep2();
    QString resolverText() const;

    MainWindow *parent;
    Ui::EditDevice *ui;
    xmlinterface *db;
    QTimer *progressTimer;
    QProgressDialog *progressDialog = nullptr;
    VostThr *worker;
    QProcess *ping = nullptr;
    int pingTries = 0;
    QString jobTag;
    int progressCeiling = 100;
    QString previousAddress;  // the unit's address before a network change
    QString oldTxAddress;
    QString newTxAddress;
    QString newNetMask;
    QString newGateway;
};
