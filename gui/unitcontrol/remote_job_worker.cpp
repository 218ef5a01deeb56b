/*
 * Runs named remote operations for a dialog in a thread that each worker keeps for itself. start()
 * copies the fields and queues run() on that thread; run() looks the name up in JOB_TABLE, calls
 * the operation on the copy and picks the end signal; answer(), queued back through home_ to the
 * dialog's thread, writes the outputs into the worker's fields and emits the signal. pending_,
 * released_ and deletePosted_ have no lock, so start() and release() must be called from the
 * dialog's thread. Deletion waits until the started jobs have answered.
 */
#include "remote_job_worker.h"

#include "database_push.h"
#include "release_import.h"
#include "kestal_syslog.h"
#include "remote_session.h"
#include "result_codes.h"
#include "transmitter_upgrade.h"
#include "unit_information.h"
#include "unit_maintenance.h"

#include <QDebug>
#include <QProcess>
#include <atomic>

#include <cstdio>
#include <cstring>

namespace {

// Result of a job name that no row of the job table has.
constexpr int NO_SUCH_JOB = 99;

// How long the local diagnostics script may run.
constexpr int DIAGNOSTICS_LIMIT_MS = 120000;

// N is deduced from the field, so this takes an array and not a pointer. snprintf terminates the
// text and cuts what does not fit: 300 characters in a 255-byte field keep the first 254.
template <size_t N>
void copyField(char (&field)[N], const QString &text)
{
    std::snprintf(field, N, "%s", text.toLatin1().constData());
}

const char *yesNo(bool value)
{
    return value ? "true" : "false";
}

// Setters that take only an address leave these four inputs alone, so such a job runs with
// whatever the worker's fields held at start().
PermissionInputs permissionOf(const RemoteJobFields &job)
{
    PermissionInputs inputs;
    inputs.manager = job.manager;
    inputs.myMac = job.myMac;
    inputs.managed = job.managed;
    inputs.managerToken = job.managerToken;
    return inputs;
}

// Shared body of the two information jobs, which differ only in the kind they ask for. The
// initialisers go by position and must keep the order UnitDeviceInfo expects.
int deviceInfo(RemoteJobFields &job, const char *kind)
{
    UnitDeviceInfo info{job.modelNumber,      job.serialNumber,  job.macAddress,      job.softwareVersion,
                        job.multicastAddress, job.multicastPort, job.networkSettings, job.dnsSettings};
    return GetTXUnitDeviceInfo(job.hostname, info, permissionOf(job), kind);
}

int jobGetTXUnitDeviceInfo(RemoteJobFields &job)
{
    return deviceInfo(job, "TX");
}

int jobAddDeviceGetInfo(RemoteJobFields &job)
{
    return deviceInfo(job, "anyDevice");
}

// The requested type is used twice: here as the kind handed to restoreUnit(), and in run() to
// choose the end signal that carries the result.
int jobRestoreUnit(RemoteJobFields &job)
{
    qDebug() << "Thread call restoreUnit with args:";
    qDebug().nospace().noquote() << "hostname: " << job.hostname << ", manager: " << yesNo(job.manager)
                                 << ", myMac: \"" << job.myMac << "\", managed: " << yesNo(job.managed)
                                 << ", managerToken: \"" << job.managerToken << "\", deviceTypeRequest: \""
                                 << job.deviceTypeRequest << "\"";
    int result = restoreUnit(job.hostname, permissionOf(job), job.deviceTypeRequest.toLatin1().constData());
    qDebug().nospace() << "Thread call restoreUnit return: " << result;
    return result;
}

int jobTxDiagnostics(RemoteJobFields &job)
{
    int result = txDiagnostics(job.hostname, permissionOf(job));
    qDebug().nospace().noquote() << "Vostthr managerToken = \"" << job.managerToken << "\"";
    return result;
}

// Runs the unit's own diagnostics script here; its status as the shell
// command runner gives it (the wait status: exit code 1 is 256), or -1 when
// it could not be run, was killed or did not end in time.
int runRxDiagnostics(RemoteJobFields &)
{
    // The waits below block only the worker's thread, so the dialog stays responsive for the two
    // minutes the script may take.
    QProcess script;
    script.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("/opt/vostrane/diagnostics.sh")});
    int status = -1;
    if (script.waitForStarted() && script.waitForFinished(DIAGNOSTICS_LIMIT_MS)
        && script.exitStatus() == QProcess::NormalExit)
        status = (script.exitCode() & 0xff) << 8;
    // Still running here means that the time limit has passed. The script is killed and waited for
    // before the QProcess goes out of scope.
    if (script.state() != QProcess::NotRunning) {
        script.kill();
        script.waitForFinished();
    }
    if (status != 0)
        kestal_syslog(3, "GUI: Failed to run /opt/vostrane/diagnostics.sh.\n");
    return status;
}

// Sends "null" as the resolver text, whatever dnsAddress holds; editDevNetwSet_step1 is the job
// that passes that field on.
int jobSetTXUnitNetworkSettings(RemoteJobFields &job)
{
    return SetTXUnitNetworkSettings(job.hostname, job.newIpAddress, job.netMask, job.gateway, job.ipType, job.manage,
                                    "null", permissionOf(job), "TX");
}

// Video quality index 0 to 4 for the levels "1" to "5" in the unit's text,
// the highest level found first; 5 when the text names none.
int videoSettingIndex(const char *text)
{
    // Counting down lets the highest digit win: a text with both 2 and 4 gives index 3. The digit
    // is matched anywhere, even inside a longer number, so "15" counts as level 5 and gives 4.
    for (int level = 5; level >= 1; --level) {
        char digit[2] = {static_cast<char>('0' + level), '\0'};
        if (std::strstr(text, digit))
            return level - 1;
    }
    return 5;
}

int jobGetVideoSetting(RemoteJobFields &job)
{
    // Reset first, because the copied fields may still hold an earlier job's results and answer()
    // writes these three back whatever the outcome.
    job.setting = 5;
    job.hid_audio = 1;
    job.hid_enabled = false;
    int result = getTxVideoQuality(job.hostname, job.videoQualityText, job.audioText, job.hid_enabled,
                                   permissionOf(job));
    if (result == REMOTE_OK) {
        job.setting = videoSettingIndex(job.videoQualityText);
        // A '0' anywhere in the audio text selects mode 0; otherwise the 1 set above stands.
        if (std::strchr(job.audioText, '0'))
            job.hid_audio = 0;
    } else {
        job.setting = 5;
    }
    return result;
}

int jobRebootTXUnit(RemoteJobFields &job)
{
    return RebootTXUnit(job.hostname, permissionOf(job), "TX");
}

int jobRebootUnit(RemoteJobFields &job)
{
    return RebootTXUnit(job.hostname, permissionOf(job), "anyDevice");
}

int jobManageUnit(RemoteJobFields &job)
{
    return manageUnit(job.hostname, job.deviceType.toLatin1().constData(), permissionOf(job));
}

int jobEditDevNetwSetStep1(RemoteJobFields &job)
{
    qDebug() << "VostThr: Running  editDevNetwSet_step1 = SetTXUnitNetworkSettings";
    int result = SetTXUnitNetworkSettings(job.hostname, job.newIpAddress, job.netMask, job.gateway, job.ipType,
                                          job.manage, job.dnsAddress, permissionOf(job), "anyDevice");
    qDebug().nospace() << "VostThr: SetTXUnitNetworkSettings Returned " << result;
    return result;
}

// The push goes to newIpAddress and not to hostname, so that field must still hold the address
// that step 1 was given.
int jobEditDevNetwSetStep2(RemoteJobFields &job)
{
    qDebug() << "VostThr: Running  editDevNetwSet_step2 = pushDB";
    int result = pushDB(job.newIpAddress, job.deviceType.toLatin1().constData(), permissionOf(job));
    qDebug().nospace() << "VostThr: pushDB Returned " << result;
    return result;
}

int jobSetTxHIDSettings(RemoteJobFields &job)
{
    return setTxHIDSettings(job.hostname, job.hidSetting.toLatin1().constData());
}

int jobImportRelease(RemoteJobFields &job)
{
    return importCombiUpgradeRelease(job.releaseFileName);
}

// The metadata comes from lsmData, which upgradeTxUnitArgs() does not fill; the dialog has to set
// that public field itself before start().
int jobUpgradeTxUnit(RemoteJobFields &job)
{
    qDebug().nospace() << "Thread: manager = " << yesNo(job.manager) << " managed = " << yesNo(job.managed);
    return UpgradeTxUnit(job.hostname, job.upgradeFilePath, job.lsmData, job.manager, job.myMac, job.managed,
                         job.managerToken, "TX");
}

// The family of end signals a job answers with; run() turns it into one Answer, for some tags by
// looking at the job's name as well. None does not mean silence: it leaves the choice to the
// requested device type.
enum class ReplyTag { None, TxSettings, EditDevice, AddDevice, DebugDialog, FileDialog };

struct JobRow {
    const char *name;
    int (*operation)(RemoteJobFields &);
    ReplyTag tag;
};

// Names are matched exactly, case included. Because run() also compares some names, a renamed or
// added row may need a change there: a new AddDevice row, for instance, would answer with
// addDeviceGetInfoEnd.
const JobRow JOB_TABLE[] = {
    {"GetTXUnitDeviceInfo", jobGetTXUnitDeviceInfo, ReplyTag::TxSettings},
    {"restoreUnit", jobRestoreUnit, ReplyTag::None}, // tag from the requested type
    {"txDiagnostics", jobTxDiagnostics, ReplyTag::TxSettings},
    {"RxDiagnostics", runRxDiagnostics, ReplyTag::DebugDialog},
    {"SetTXUnitNetworkSettings", jobSetTXUnitNetworkSettings, ReplyTag::TxSettings},
    {"GetVideoSetting", jobGetVideoSetting, ReplyTag::TxSettings},
    {"RebootTXUnit", jobRebootTXUnit, ReplyTag::TxSettings},
    {"manageUnit", jobManageUnit, ReplyTag::AddDevice},
    {"editDevNetwSet_step1", jobEditDevNetwSetStep1, ReplyTag::EditDevice},
    {"editDevNetwSet_step2", jobEditDevNetwSetStep2, ReplyTag::EditDevice},
    {"RebootUnit", jobRebootUnit, ReplyTag::EditDevice},
    {"addDeviceGetInfo", jobAddDeviceGetInfo, ReplyTag::AddDevice},
    {"setTxHIDSettings", jobSetTxHIDSettings, ReplyTag::TxSettings},
    {"fileDialogCopyRelToMgr", jobImportRelease, ReplyTag::FileDialog},
    {"UpgradeTxUnit", jobUpgradeTxUnit, ReplyTag::TxSettings},
};

void printUnknownResult()
{
    std::printf("Error, Unknown return error code\n");
    std::fflush(stdout);
}

void buildDeviceInformation(RemoteJobFields &job)
{
    bool noMulticast = job.multicastAddress[0] == '\0';
    QString address = noMulticast ? QStringLiteral("239.1.1.1") : QString::fromLatin1(job.multicastAddress);
    QString port = noMulticast ? QStringLiteral("6003") : QString::fromLatin1(job.multicastPort);
    job.infoText = QStringLiteral("The device with IP Address ") + QString::fromLatin1(job.hostname)
                   + QStringLiteral(" is reachable.\n") + QStringLiteral("MPN: ") + QString::fromLatin1(job.modelNumber)
                   + QStringLiteral("Serial Number: ") + QString::fromLatin1(job.serialNumber)
                   + QStringLiteral("MAC: ") + QString::fromLatin1(job.macAddress)
                   + QStringLiteral("Software Version: ") + QString::fromLatin1(job.softwareVersion)
                   + QStringLiteral("Multicast Address: ") + address + QStringLiteral("\n")
                   + QStringLiteral("Multicast Port: ") + port;
    job.infoTitle = QStringLiteral("Device Information");
}

} // namespace

// The signal run() has chosen, handed to answer() as a value because the signal itself has to be
// emitted in the dialog's thread.
enum class VostThr::Answer {
    None,
    EndOfProcess,
    RetVideoSetting,
    AddDeviceProcessEnd,
    EditDeviceProcessEnd,
    EditDeviceCombi1End,
    AddDeviceGetInfoEnd,
    RxDiagnosticsEnd,
    FileDialogCopyRelToMgrEnd,
};

namespace {
std::atomic<int> livingWorkers{0};
}

// Must run in the dialog's thread: home_ is created here and stays there as the way back, while
// the worker moves to thread_. The worker has no parent, as moveToThread() requires. The thread
// itself starts with the first job.
VostThr::VostThr() : thread_(new QThread), home_(new QObject)
{
    moveToThread(thread_);
    ++livingWorkers;
}

// Reached from deleteWhenIdle() after the thread has ended. thread_ and home_ are not deleted here
// because that function still needs them afterwards.
VostThr::~VostThr()
{
    --livingWorkers;
}

int VostThr::living()
{
    return livingWorkers;
}

void VostThr::setFunctionName(const QString &name)
{
    functionName = name;
}

void VostThr::rebootUnitArgs(const QString &ip)
{
    copyField(hostname, ip);
}

void VostThr::getVideoSettingArgs(const QString &ip)
{
    copyField(hostname, ip);
}

void VostThr::txDiagnosticsArgs(const QString &ip)
{
    copyField(hostname, ip);
}

void VostThr::upgradeTxUnitArgs(const QString &ip, const QString &packagePath)
{
    copyField(hostname, ip);
    copyField(upgradeFilePath, packagePath);
}

void VostThr::getTXUnitDeviceInfoArgs(const QString &ip, const QString &model, const QString &serial,
                                      const QString &mac, const QString &version, const QString &mcastAddress,
                                      const QString &mcastPort)
{
    copyField(hostname, ip);
    copyField(modelNumber, model);
    copyField(serialNumber, serial);
    copyField(macAddress, mac);
    copyField(softwareVersion, version);
    copyField(multicastAddress, mcastAddress);
    copyField(multicastPort, mcastPort);
}

// Sets neither myMac nor managerToken, which the job also reads through permissionOf(); both keep
// their earlier values.
void VostThr::manageUnitArgs(const QString &ip, bool manageFlag, bool managedFlag, bool managerFlag,
                             const QString &type)
{
    copyField(hostname, ip);
    manage = manageFlag;
    managed = managedFlag;
    manager = managerFlag;
    deviceType = type;
    qDebug() << "manageUnitArgs()..";
    qDebug().nospace() << "manage: " << yesNo(manage);
    qDebug().nospace() << "managed: " << yesNo(managed);
    qDebug().nospace() << "manager: " << yesNo(manager);
}

void VostThr::restoreUnitArgs(const QString &ip, bool managerFlag, const QString &mac, bool managedFlag,
                              const QString &token, const QString &requestedType)
{
    copyField(hostname, ip);
    manager = managerFlag;
    myMac = mac;
    managed = managedFlag;
    managerToken = token;
    deviceTypeRequest = requestedType;
}

void VostThr::setTxHIDSettingsArgs(const QString &ip, const QString &settingText)
{
    copyField(hostname, ip);
    hidSetting = settingText;
}

// Leaves deviceType alone, which editDevNetwSet_step2 reads together with the new address set
// here.
void VostThr::setTXUnitNetworkSettingsArgs(const QString &ip, const QString &newIp, const QString &mask,
                                           const QString &gw, int type, bool manageFlag, const QString &dns)
{
    copyField(hostname, ip);
    copyField(newIpAddress, newIp);
    copyField(netMask, mask);
    copyField(gateway, gw);
    ipType = type;
    manage = manageFlag;
    copyField(dnsAddress, dns);
}

void VostThr::fileDialogCopyRelToMgrArgs(const QString &fileName)
{
    releaseFileName = fileName;
}

int VostThr::importCombiUpgradeRelease(const QString &fileName)
{
    // The leading :: picks the free function; without it the method would call itself without end.
    return ::importCombiUpgradeRelease(fileName);
}

void VostThr::start(QThread::Priority priority)
{
    // The deletion of a released worker may already be queued, so a job accepted now could find
    // its worker gone.
    if (released_) {
        qWarning() << "VostThr: job" << functionName << "started after release, not run";
        return;
    }
    // Copies just the RemoteJobFields part of the worker, so the dialog may fill the fields for
    // the next job at once.
    RemoteJobFields job = *this;
    // Counted before the job is queued and taken back only in answer(), so a release() in between
    // cannot delete the worker under its job.
    ++pending_;
    // The first job starts the thread, which then keeps running; a priority given with a later
    // start() has no effect.
    if (!thread_->isRunning())
        thread_->start(priority);
    // The worker lives in thread_, whose event loop runs the queued jobs one after another in the
    // order of the start() calls.
    QMetaObject::invokeMethod(this, [this, job] { run(job); }, Qt::QueuedConnection);
}

// Runs in the worker's thread and must go through job for every field: a bare hostname or
// functionName would be the worker's own member, which the dialog may be changing meanwhile.
void VostThr::run(RemoteJobFields job)
{
    qDebug().nospace().noquote() << "VostThr: Running \"" << job.functionName << "\"";
    const JobRow *row = nullptr;
    for (const JobRow &candidate : JOB_TABLE) {
        if (job.functionName == QLatin1String(candidate.name)) {
            row = &candidate;
            break;
        }
    }
    // A name without a row keeps both values. No signal follows then, but answer() still runs, so
    // that pending_ comes down and a released worker can be deleted.
    Answer reply = Answer::None;
    int result = NO_SUCH_JOB;
    if (!row) {
        std::printf("Function %s does not exist, IP is: %s\n", job.functionName.toLatin1().constData(), job.hostname);
        std::fflush(stdout);
    } else {
        result = row->operation(job);
        ReplyTag tag = row->tag;
        // restoreUnit is the row without a fixed tag: the requested type "TX" ends in
        // EndOfProcess, anything else, such as "AnyDevice", in editDeviceProcessEnd.
        if (tag == ReplyTag::None)
            tag = job.deviceTypeRequest == QLatin1String("TX") ? ReplyTag::TxSettings : ReplyTag::EditDevice;
        // REMOTE_NO_CHANNEL prints no unknown-error line, but the end signal still carries it as
        // the result.
        bool plainFailure = result != REMOTE_OK && result != REMOTE_NO_CHANNEL;
        switch (tag) {
        case ReplyTag::TxSettings:
            // Leaves before the messages below; its own signal carries the settings along with the
            // status.
            if (job.functionName == QLatin1String("GetVideoSetting")) {
                reply = Answer::RetVideoSetting;
                break;
            }
            if (result == REMOTE_OK && job.functionName == QLatin1String("GetTXUnitDeviceInfo"))
                buildDeviceInformation(job);
            if (result == REMOTE_OK && job.functionName == QLatin1String("setTxHIDSettings"))
                qDebug() << "vostthr SSH_OK for setTxHIDSettings";
            if (plainFailure)
                printUnknownResult();
            reply = Answer::EndOfProcess;
            break;
        case ReplyTag::DebugDialog:
            reply = Answer::RxDiagnosticsEnd;
            break;
        case ReplyTag::FileDialog:
            reply = Answer::FileDialogCopyRelToMgrEnd;
            break;
        case ReplyTag::AddDevice:
            if (plainFailure)
                printUnknownResult();
            reply = job.functionName == QLatin1String("manageUnit") ? Answer::AddDeviceProcessEnd
                                                                    : Answer::AddDeviceGetInfoEnd;
            break;
        case ReplyTag::EditDevice:
            if (job.functionName == QLatin1String("editDevNetwSet_step1")) {
                reply = Answer::EditDeviceCombi1End;
                break;
            }
            // RebootUnit has this tag too, but reports a failure by the signal alone.
            if (plainFailure && job.functionName == QLatin1String("restoreUnit"))
                printUnknownResult();
            reply = Answer::EditDeviceProcessEnd;
            break;
        case ReplyTag::None:
            break;
        }
    }
    // The lambda holds its own copy of job, since the one in run() may be gone by the time the
    // dialog's event loop gets to the answer.
    QMetaObject::invokeMethod(home_, [this, job, reply, result] { answer(job, reply, result); },
                              Qt::QueuedConnection);
}

void VostThr::answer(const RemoteJobFields &job, Answer reply, int result)
{
    // Outputs only: inputs such as hostname keep what the dialog has set since the start.
    std::memcpy(modelNumber, job.modelNumber, sizeof modelNumber);
    std::memcpy(serialNumber, job.serialNumber, sizeof serialNumber);
    std::memcpy(macAddress, job.macAddress, sizeof macAddress);
    std::memcpy(softwareVersion, job.softwareVersion, sizeof softwareVersion);
    std::memcpy(multicastAddress, job.multicastAddress, sizeof multicastAddress);
    std::memcpy(multicastPort, job.multicastPort, sizeof multicastPort);
    std::memcpy(networkSettings, job.networkSettings, sizeof networkSettings);
    std::memcpy(dnsSettings, job.dnsSettings, sizeof dnsSettings);
    std::memcpy(videoQualityText, job.videoQualityText, sizeof videoQualityText);
    std::memcpy(audioText, job.audioText, sizeof audioText);
    infoText = job.infoText;
    infoTitle = job.infoTitle;
    hid_enabled = job.hid_enabled;
    setting = job.setting;
    hid_audio = job.hid_audio;
    // Lowered before the signal, so a slot that asks isRunning() no longer counts this job, and
    // one that starts the next job raises the count again before deleteWhenIdle() looks at it.
    --pending_;

    // This already runs in the dialog's thread, so slots of objects living there are called
    // directly by default and find the outputs in place.
    switch (reply) {
    case Answer::EndOfProcess:
        emit EndOfProcess(result);
        break;
    case Answer::RetVideoSetting:
        emit retVideoSettingSig(result, setting, hid_audio, hid_enabled);
        break;
    case Answer::AddDeviceProcessEnd:
        emit addDeviceProcessEnd(result);
        break;
    case Answer::EditDeviceProcessEnd:
        emit editDeviceProcessEnd(result);
        break;
    case Answer::EditDeviceCombi1End:
        emit editDeviceCombi1End(result);
        break;
    case Answer::AddDeviceGetInfoEnd:
        emit addDeviceGetInfoEnd(result);
        break;
    case Answer::RxDiagnosticsEnd:
        emit RxDiagnosticsEnd(result);
        break;
    case Answer::FileDialogCopyRelToMgrEnd:
        emit fileDialogCopyRelToMgrEnd(result);
        break;
    case Answer::None:
        break;
    }
    deleteWhenIdle();
}

// With jobs pending this only sets the flag, and the answer() of the last one triggers the
// deletion. The caller must not use the worker afterwards.
void VostThr::release()
{
    released_ = true;
    deleteWhenIdle();
}

void VostThr::deleteWhenIdle()
{
    // A slot may call release() from within the last answer(), which then gets here a second time;
    // deletePosted_ keeps the deletion from being queued twice.
    if (!released_ || pending_ > 0 || deletePosted_)
        return;
    deletePosted_ = true;
    // Later, from the event loop: the caller may be a slot of this worker's
    // own signal.
    QMetaObject::invokeMethod(
        home_,
        [this] {
            // Taken into locals because the members are gone after "delete this".
            QThread *thread = thread_;
            QObject *home = home_;
            // The worker lives in this thread, so the thread must have finished before the worker
            // is deleted. No job is left by now, and for a thread that was never started wait()
            // returns at once.
            thread->quit();
            thread->wait();
            delete this;
            delete thread;
            // This call is being delivered to home_ itself, so it can only be deleted later, from
            // the event loop.
            home->deleteLater();
        },
        Qt::QueuedConnection);
}
