// The dialog through which a user at a receiver or at the management unit
// works on one transmitter named by its address: its information, a reboot
// and a factory restore, a new static address with its multicast settings,
// its preferences (video quality, HID audio mode), its diagnostics file
// exported to the USB stick,
// each a job of the dialog's own worker under a
// progress window. The dialog reads the result of the job it started, never
// the progress words another job left behind.
#pragma once

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;
class QLineEdit;
class QProgressDialog;
class QTimer;
class VostThr;

namespace Ui {
class TXSettings;
}

class TXSettings : public QDialog {
    Q_OBJECT
public:
    // The progress window's state between two ticks.
    struct Progress {
        int floor = 0;
        int ceiling = 100;
        int value = 0;
        QString label;
    };
    // One tick of the progress bar for the job `job`, from the running
    // operation's step and texts. After a jump to a step's start the bar
    // shows that start on this tick (it creeps from the next one).
    static void progressTick(const QString &job, int step, const QString &statusText, const QString &progressText,
                             Progress &progress);

    // "/tmp/VostDataTx.xml" as the transmitter reads it: one space of indent
    // per level, the two leaf elements empty, Address before Port.
    static QByteArray multicastSettingsText(const QString &address, const QString &port);
    // The message of a discovered address, with the mask and gateway the
    // announcement's netmask text gives (as far as it gives them).
    static QString discoveryMessage(const QString &address, const QString &netmaskText);

    TXSettings(MainWindow *parent, bool localUnitManaged, const QString &privilege);
    ~TXSettings() override;

    QString txIpAddress();
    // 0 and the first line of "/usr/local/discovery" (this unit's state
    // file) in `text`; 1, `text` unchanged, when it cannot be read.
    int readManagerToken(QString &text);

private slots:
    void on_networkButtonTX_clicked();
    void on_connectToTXButton_clicked();
    void on_DiscoverTxIPButton_clicked();
    void on_txApplyButton_clicked();
    void on_txInfoButton_clicked();
    void on_txUpgradeButton_clicked();
    void on_txRestoreButton_clicked();
    void on_txRebootButton_clicked();
    void disableButtons();
    void recv_EndOfProc(int i);
    void progress_timer_ovf();
    void on_txIPLineEdit_editingFinished();
    void on_buttonSaveVideoQuality_clicked();
    void on_txButtonPreferences_clicked();
    void on_buttonCancelTxPreferences_clicked();
    void on_pushButtonNetBack_clicked();
    void retVideoSettingSlot(int status, int setting, int hid_audio, bool hid_enabled);
    void on_txDiagnosticsButton_clicked();
    void on_txCancelButton_clicked();
    void on_buttonSaveHIDaudio_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Copies the diagnostics file the job fetched to the stick under a name
    // the user chooses; every path ends with the stick unmounted and the
    // fetched files gone.
    void exportTxDiagnostics();
    void startJob(const QString &job, const QString &title, const QString &label, int intervalMs);
    void closeProgress();
    QString managerToken();
    // Yes (true) to a "Discover" step with Cancel and "Next >>".
    bool discoverStep(const QString &text);
    // Refuses a field: its message, the focus on it with its text selected.
    void refuse(QLineEdit *field, const QString &title, const QString &text);

    MainWindow *parent;
    Ui::TXSettings *ui;
    QString txIp;
    bool localUnitManaged;
    VostThr *worker;
    QTimer *progressTimer;
    QProgressDialog *progressDialog = nullptr;
    QString runningJob;
    Progress progress;
};
