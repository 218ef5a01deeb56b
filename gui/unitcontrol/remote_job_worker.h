// The remote job worker: a dialog fills the worker's fields, names a job and
// starts it; the job runs one named remote operation in the worker's own
// thread and the dialog receives the result by one end signal.
//
// The worker lives in a thread of its own. start() takes a copy of the
// fields, so the job reads the inputs as they were when it was started; the
// outputs are written back into the fields, in the dialog's thread, just
// before the end signal is emitted there. A job started while another runs
// waits until that one has answered. A dialog never deletes its worker: it
// calls release(), and the worker deletes itself (and ends its thread) once
// its last job has answered, or at once when none runs.
#pragma once

#include "upgrade_package.h"

#include <QObject>
#include <QString>
#include <QThread>

// The fields of a job, in the order the dialogs know them. Text fields are
// zero-terminated ASCII; character fields hold at most 254 characters.
struct RemoteJobFields {
    char hostname[255] = {};          // dotted address of the unit the job works on
    char upgradeFilePath[255] = {};   // package path for "UpgradeTxUnit"
    char newIpAddress[255] = {};      // new address; the unit "editDevNetwSet_step2" pushes to
    char netMask[255] = {};
    char gateway[255] = {};
    int ipType = 0;                   // 0: static address
    char modelNumber[255] = {};       // device information (in and out)
    char serialNumber[255] = {};
    char macAddress[255] = {};
    char softwareVersion[255] = {};
    char multicastAddress[255] = {};
    char multicastPort[255] = {};
    char dnsAddress[255] = {};        // resolver text for "editDevNetwSet_step1", "null" for none
    char networkSettings[512] = {};   // out: the unit's interfaces file
    char dnsSettings[512] = {};       // out: the unit's resolver file
    bool manage = false;              // a device-management dialog asks (no transmitter settings push)
    bool managed = false;             // permission input: this unit is a managed receiver
    bool manager = false;             // permission input: this unit is a management unit
    QString deviceType;               // "RX" or "TX" for "manageUnit" and "editDevNetwSet_step2"
    QString managerToken;             // permission input: this unit's manager token
    QString deviceTypeRequest;        // kind "restoreUnit" must find: "TX" or "AnyDevice"
    QString functionName;             // the job name
    QString infoText;                 // out: device information message of "GetTXUnitDeviceInfo"
    QString infoTitle;                // out: its title
    QString releaseFileName;          // release file for "fileDialogCopyRelToMgr"
    char videoQualityText[64] = {};   // out: video setting read by "GetVideoSetting"
    char audioText[64] = {};          // out: HID audio value read by "GetVideoSetting"
    bool hid_enabled = false;         // out: the transmitter has the HID audio setting
    int setting = 5;                  // out: video quality index 0 to 4, 5 when none was read
    int hid_audio = 1;                // out: HID audio mode
    QString myMac;                    // permission input: this unit's eth0 MAC address
    QString hidSetting;               // "audio=0" or "audio=1" for "setTxHIDSettings"
    LsmData lsmData;                  // metadata of the package for "UpgradeTxUnit"
};

class VostThr : public QObject, public RemoteJobFields {
    Q_OBJECT
public:
    VostThr();
    ~VostThr() override;

    void setFunctionName(const QString &name);
    void rebootUnitArgs(const QString &ip);
    void getVideoSettingArgs(const QString &ip);
    void txDiagnosticsArgs(const QString &ip);
    void upgradeTxUnitArgs(const QString &ip, const QString &packagePath);
    void getTXUnitDeviceInfoArgs(const QString &ip, const QString &model, const QString &serial, const QString &mac,
                                 const QString &version, const QString &mcastAddress, const QString &mcastPort);
    void manageUnitArgs(const QString &ip, bool manage, bool managed, bool manager, const QString &type);
    void restoreUnitArgs(const QString &ip, bool manager, const QString &mac, bool managed, const QString &token,
                         const QString &requestedType);
    void setTxHIDSettingsArgs(const QString &ip, const QString &setting);
    void setTXUnitNetworkSettingsArgs(const QString &ip, const QString &newIp, const QString &mask,
                                      const QString &gw, int type, bool manage, const QString &dns);
    void fileDialogCopyRelToMgrArgs(const QString &fileName);

    // The body of "fileDialogCopyRelToMgr": the release file `fileName` from
    // the stick into the store; 0, or 1 on failure. Runs in the caller's thread.
    int importCombiUpgradeRelease(const QString &fileName);

    // Starts the named job with the fields as they are now. Call from the
    // dialog's thread; ignored after release().
    void start(QThread::Priority priority = QThread::InheritPriority);

    // A job was started and has not answered yet.
    bool isRunning() const { return pending_ > 0; }

    // The dialog is done with the worker: it deletes itself once no job runs.
    void release();

    // Workers not deleted yet, released ones whose job still runs among
    // them: once none is left, every job started has answered.
    static int living();

signals:
    void EndOfProcess(int result);
    void retVideoSettingSig(int status, int setting, int hid_audio, bool hid_enabled);
    void addDeviceProcessEnd(int result);
    void editDeviceProcessEnd(int result);
    void editDeviceCombi1End(int result);
    void addDeviceGetInfoEnd(int result);
    void fileDialogCopyRelToMgrEnd(int result);
    void RxDiagnosticsEnd(int result);

private:
    enum class Answer;

    void run(RemoteJobFields job);
    void answer(const RemoteJobFields &job, Answer answer, int result);
    void deleteWhenIdle();

    QThread *thread_;
    QObject *home_;          // lives in the dialog's thread; answers run there
    int pending_ = 0;        // dialog's thread only
    bool released_ = false;
    bool deletePosted_ = false;
};
