/*
 * Runs upkeep jobs on a unit: restore, reboot, diagnostics, and reading or setting video quality
 * and HID audio. A public job creates a RemoteSession, the session is opened and the unit's kind
 * checked, and then scripts on the unit do the work; the first result that is not REMOTE_OK ends
 * the job and is returned. The commands share the session's output buffer, so an answer must be
 * used or copied before the next command. Jobs that reboot the unit create a RebootWatch before
 * the command is sent, close the session, and then wait for the unit to go away and come back.
 */
#include "unit_maintenance.h"

#include "kestal_syslog.h"
#include "part_numbers.h"
#include "reboot_wait.h"
#include "remote_progress.h"
#include "result_codes.h"
#include "ssh_channel.h"
#include "ssh_scp.h"
#include "ssh_session.h"
#include "unit_identity.h"

#include <QDebug>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// Puts the same words in the progress text and the status text, so the two cannot drift apart
// during a restore.
void reportBoth(int step, const QString &text)
{
    reportProgress(step, text);
    setRemoteStatusText(text);
}

// REMOTE_OK means the kind was accepted; another result is a refusal or a check that failed, and
// is returned unchanged. Both texts are used as formats with one %s for the address. Jobs that ask
// for "TX" pass an empty `neitherText`.
int kindRefused(RemoteSession &unit, const char *kind, const char *notTransmitterText, const char *neitherText)
{
    int rc = unit.checkKind(kind);
    if (rc == REMOTE_NOT_TRANSMITTER)
        kestal_syslog(3, notTransmitterText, unit.address());
    else if (rc == REMOTE_NOT_TX_OR_RX)
        kestal_syslog(3, neitherText, unit.address());
    return rc;
}

// 0 with the unit's device-type key, else 30 or `emptyCode` after logging.
int remoteDeviceType(RemoteSession &unit, const char *failureText, const char *emptyText, int emptyCode,
                     QString &deviceType)
{
    QString model;
    // The model command uses the session's output buffer, so an earlier answer kept there is gone
    // after this call.
    int rc = readRemoteModel(unit.session(), unit.sock(), unit.output(), model);
    if (rc == REMOTE_COMMAND_FAILED) {
        kestal_syslog(3, failureText, unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    // The caller picks the code for an empty model: restore() reports REMOTE_INFO_EMPTY,
    // videoQuality() REMOTE_REPLY_EMPTY.
    if (rc != REMOTE_OK) {
        kestal_syslog(3, emptyText, unit.address());
        return emptyCode;
    }
    std::printf("Model Number => %s\n", model.toLatin1().constData());
    // The line feed must go before the lookup, which works on the bare model. `deviceType` is set
    // just on success.
    if (model.endsWith(QLatin1Char('\n')))
        model.chop(1);
    deviceType = lookupDeviceType(model);
    return REMOTE_OK;
}

// After a reboot was sent and its session ended: 0 once the unit has gone
// away and come back, 30 when it never went away, 3 when it was not back
// REBOOT_PAUSE plus REBOOT_BACK_LIMIT from now. Going away counts within
// that time too.
int waitForReboot(RebootWatch &watch, const char *address, const char *notBackText)
{
    watch.start(RebootWaitTiming{});
    // Going away has to be seen first. A unit that is still shutting down may accept a connection,
    // and without this step it would be taken for one that is already back.
    if (!watch.gone()) {
        kestal_syslog(3, "SSH2: Device did not go down after reboot for device IP %s.\n", address);
        return REMOTE_COMMAND_FAILED;
    }
    // The socket shows that the unit accepts connections again and is of no further use; it is
    // closed below, and a caller that needs the unit opens a session of its own.
    int sock = watch.back();
    if (sock < 0) {
        kestal_syslog(3, notBackText, address);
        return REMOTE_NO_SOCKET;
    }
    ::close(sock);
    return REMOTE_OK;
}

// Runs "ls /opt/vostrane/ |grep <script>": 0 with the listing in output(),
// 30 when the command failed.
int listScript(RemoteSession &unit, const char *command)
{
    // Zero does not mean that the script exists, just that the listing ran. Callers look at
    // outputEmpty() next, to tell a missing script from a failed command.
    return unit.exec(command) == REMOTE_OK ? REMOTE_OK : REMOTE_COMMAND_FAILED;
}

// What differs between the transmitter's and the receiver's restore, so that runRestoreScript can
// serve both. The three fields ending in "Text" are log formats with one %s for the address; the
// two ending in "Debug" are printed as they stand.
struct RestoreScript {
    // A whole shell command for listScript, not a file name.
    const char *listing;
    const char *path;
    const char *listFailedText;
    const char *notFoundDebug;
    const char *notFoundText;
    // Printed directly in front of the listing, which is why the text ends in a colon and a space.
    const char *foundDebug;
    const char *runFailedText;
};

// The strings are matched to the fields by position. They all have the same type, so two swapped
// entries would still compile and put a log text where a command belongs.
const RestoreScript TX_RESTORE = {
    "ls /opt/vostrane/ |grep TX_restore.sh", "/opt/vostrane/TX_restore.sh",
    "SSH2: Can not run TX_restore.sh on remote Transmitter for device IP %s.\n",
    "SSH2: restoreUnit TX_restore.sh not running", "SSH2: TX_restore.sh not found on TX for device IP %s.\n",
    "grep TX_restore.sh is not NULL. BufferPtr is: ",
    "SSH2: Error Flushing /opt/vostrane/TX_restore.sh for device IP %s.\n"};

// Chosen by restore() for device types that start with "RX_" and do not contain "Manager".
const RestoreScript RX_RESTORE = {
    "ls /opt/vostrane/ |grep RX_restore.sh", "/opt/vostrane/RX_restore.sh",
    "SSH2: Can not run RX_restore.sh on remote Receiver for device IP %s.\n",
    "SSH2: restoreUnit RX_restore.sh not running", "SSH2: RX_restore.sh not found on RX for device IP %s.\n",
    "grep RX_restore.sh is not NULL. BufferPtr is: ",
    "SSH2: Error Flushing /opt/vostrane/RX_restore.sh for device IP %s.\n"};

// Looks for the script before running it, so that a unit without it gives REMOTE_FILE_MISSING and
// its own log line instead of a general command failure.
int runRestoreScript(RemoteSession &unit, const RestoreScript &script)
{
    if (listScript(unit, script.listing) != REMOTE_OK) {
        kestal_syslog(3, script.listFailedText, unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    if (unit.outputEmpty()) {
        qDebug() << script.notFoundDebug;
        kestal_syslog(3, script.notFoundText, unit.address());
        return REMOTE_FILE_MISSING;
    }
    // The listing is printed now, while the output buffer still holds it.
    qDebug().nospace().noquote() << script.foundDebug << unit.output();
    if (unit.flush(script.path) != REMOTE_OK) {
        kestal_syslog(3, script.runFailedText, unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    return REMOTE_OK;
}

// Opens the session, checks kind and permission, and runs the restore script that fits the unit.
// The session is left open on success; restoreUnit closes it.
int restore(RemoteSession &unit, const PermissionInputs &permission, const char *kind)
{
    reportBoth(1, QStringLiteral("Attempting to connect to Device..."));
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    reportBoth(2, QStringLiteral("Connection success. Checking device type..."));
    rc = kindRefused(unit, kind, "SSH2: Remote device is NOT TX. Device IP %s.\n",
                     "SSH2: Remote device is NOT TX or RX. Device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;
    reportBoth(3, QStringLiteral("Seek permission to connect to device"));
    rc = unit.checkPermission(permission, "SSH2: Permission reatricted for device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;

    // The kind check can let through a transmitter or a receiver, and these need different
    // scripts, so the model is read to find out which one this is.
    reportBoth(4, QStringLiteral("Checking device configurations..."));
    QString deviceType;
    rc = remoteDeviceType(unit, "SSH2: SSH Exec Command error getting model for device IP %s.\n",
                          "SSH2: Remote device Model Number string returned empty for device IP %s.\n",
                          REMOTE_INFO_EMPTY, deviceType);
    if (rc != REMOTE_OK)
        return rc;
    qDebug().nospace().noquote() << "SSH2: restoreUnit devType: " << deviceType;

    reportBoth(5, QStringLiteral("Restore in progress. Please wait..."));
    // The device type's prefix picks the script: "TX_" the transmitter's, "RX_" the receiver's
    // unless the type contains "Manager". For other types no script runs and `rc` keeps the
    // REMOTE_OK of the model lookup.
    if (deviceType.startsWith(QLatin1String("TX_")))
        rc = runRestoreScript(unit, TX_RESTORE);
    else if (deviceType.startsWith(QLatin1String("RX_")) && !deviceType.contains(QLatin1String("Manager")))
        rc = runRestoreScript(unit, RX_RESTORE);
    return rc;
}

// Sends the reboot and then blocks until the unit is back or the wait has run out. On success the
// session is already closed when this returns.
int reboot(RemoteSession &unit, const PermissionInputs &permission, const char *kind)
{
    reportProgress(0, QStringLiteral("Device reboot in progress. Please wait.."));
    reportProgress(1, QStringLiteral("Attempting to connect to Unit. Please wait.."));
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(2, QStringLiteral("Connection success. Checking device type..."));
    rc = unit.checkKind(kind);
    if (rc == REMOTE_NOT_TRANSMITTER)
        kestal_syslog(3, "SSH2: Remote device is NOT TX.\n");
    else if (rc == REMOTE_NOT_TX_OR_RX)
        kestal_syslog(3, "SSH2: Remote device is NOT TX or RX for device IP %s.\n", unit.address());
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(3, QStringLiteral("Seek permission to connect to device"));
    rc = unit.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(4, QStringLiteral("Sending reboot request..."));
    // Made while the unit is still up, before the command goes out; its timing starts later, in
    // waitForReboot.
    RebootWatch watch(unit.address());
    if (sendRebootCommand(unit.session(), unit.sock()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command /sbin/reboot error for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    reportProgress(5, QStringLiteral("Device rebooting. Please wait..."));
    // The session is given up before the wait because the unit is about to drop it. The address
    // stays readable after close() and is used in the next call.
    unit.close();
    return waitForReboot(watch, unit.address(),
                         "SSH2: Socket Error after reboot. Timeout Reached for device IP %s.\n");
}

// The kind is fixed to "TX" here. The steps depend on each other: the script makes the encrypted
// file, the file is fetched, and then the unit's copies are removed.
int diagnostics(RemoteSession &unit, const PermissionInputs &permission)
{
    reportProgress(1, QStringLiteral("Transmitter Diagnostics in progress..."));
    reportProgress(2, QStringLiteral("Attempting connect to Unit."));
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(3, QStringLiteral("Checking if remote device is Transmitter"));
    rc = kindRefused(unit, "TX", "SSH2: Remote device is NOT TX for device IP %s.\n", "");
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(4, QStringLiteral("Seek permission to connect to Transmitter"));
    rc = unit.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;

    reportProgress(5, QStringLiteral("Diagnostics in progress. Please wait..."));
    if (listScript(unit, "ls /opt/vostrane/ |grep diagnostics.sh") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error, grep diagnostics.sh for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    // Empty output after a listing that ran means the script is not on the unit.
    if (unit.outputEmpty()) {
        kestal_syslog(3, "SSH2: SSH Diagnostics.sh not found on TX for device IP %s.\n", unit.address());
        return REMOTE_FILE_MISSING;
    }
    if (unit.exec("/opt/vostrane/diagnostics.sh") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec diagnostics script error for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    reportProgress(6, QStringLiteral("Diagnostics in progress. Please wait...."));
    // The file has the same path on the unit and on this machine, so a file from an earlier run at
    // that place is the one being replaced.
    if (SSHSCPGet(unit.session(), unit.sock(), "/usr/local/diagnosticsTX.enc", "/usr/local/diagnosticsTX.enc")
        != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH File Get encrypted diagnostics file Error for device IP %s.\n", unit.address());
        return REMOTE_TRANSFER_FAILED;
    }
    reportProgress(7, QStringLiteral("Diagnostics in progress. Please wait....."));
    // Must come after the fetch, since the pattern also matches diagnosticsTX.enc on the unit. If
    // the fetch fails, this is not reached and the unit keeps its files. If the removal fails, the
    // job reports a failure although the file has already arrived.
    if (unit.exec("rm -r /usr/local/diagnostics*") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Remove diagnostics directory from remote Tx failed for device IP %s.\n",
                      unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    reportProgress(8, QStringLiteral("Diagnostics in progress. Please wait......"));
    return REMOTE_OK;
}

// Reads the HID audio mode when the transmitter has the custom settings
// script. 0 or 30.
int readHidAudio(RemoteSession &unit, char *audioValue, bool &hidEnabled)
{
    // The defaults are set before anything can fail, so the early returns below leave "1" and
    // false behind, not whatever the caller had there.
    std::snprintf(audioValue, VIDEO_SETTING_TEXT_SIZE, "1");
    hidEnabled = false;
    if (listScript(unit, "ls /opt/vostrane/ | grep get_custom_config.sh") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error, grep kestal-tx.cfg for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    qDebug().nospace().noquote() << "DEBUG grep /opt/vostrane/get_custom_config.sh result (BufferPtr) is: "
                                 << unit.output();
    // Without the script there is no HID setting to ask for, which is a normal result: the
    // defaults stand and the video quality read still succeeds.
    if (unit.outputEmpty())
        return REMOTE_OK;
    qDebug() << "DEBUG sending /opt/vostrane/get_custom_config.sh";
    if (unit.exec("/opt/vostrane/get_custom_config.sh ") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSHExecCommand Error. Unable To Get (HID) audio settings form TX for device IP %s.\n",
                      unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    if (unit.outputEmpty()) {
        kestal_syslog(7, "SSH2: HID Settings string returned empty for device IP %s.\n", unit.address());
        return REMOTE_OK;
    }
    if (!std::strstr(unit.output(), "audio")) {
        qDebug() << "audio settings not found";
        return REMOTE_OK;
    }
    // True means that the transmitter reports an audio setting, not that audio is on: the answer
    // "audio=0" gives true together with "0".
    hidEnabled = true;
    // Just "audio=0" gives "0". Any other answer that got this far, such as "audio=1", gives "1".
    std::snprintf(audioValue, VIDEO_SETTING_TEXT_SIZE, "%s", std::strstr(unit.output(), "audio=0") ? "0" : "1");
    return REMOTE_OK;
}

// Fills `videoSetting` first and the two HID results after it, so a failure in the HID part
// returns an error with the video setting already written. Both text buffers must hold
// VIDEO_SETTING_TEXT_SIZE bytes.
int videoQuality(RemoteSession &unit, char *videoSetting, char *audioValue, bool &hidEnabled,
                 const PermissionInputs &permission)
{
    setRemoteProgressStep(1);
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(2, QStringLiteral("Connection success. Checking device type..."));
    rc = kindRefused(unit, "TX", "SSH2: Remote device is NOT TX for device IP %s.\n", "");
    if (rc != REMOTE_OK)
        return rc;
    setRemoteProgressText(QStringLiteral("Seek permission to connect to device"));
    rc = unit.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;
    setRemoteProgressText(QStringLiteral("Reading Transmitter settings..."));

    QString deviceType;
    rc = remoteDeviceType(unit, "SSH2: SSH Exec Command error for device IP %s.\n",
                          "SSH2: Model Number string returned empty for device IP %s.\n", REMOTE_REPLY_EMPTY,
                          deviceType);
    if (rc != REMOTE_OK)
        return rc;
    // Being a transmitter is not enough: the type must start with "TX_Kestal", and other types are
    // turned away before the quality script is called.
    if (!deviceType.startsWith(QLatin1String("TX_Kestal"))) {
        kestal_syslog(3, "SSH2: Get video quality from incompattible device not possible for device IP %s.\n",
                      unit.address());
        return REMOTE_NOT_APPLICABLE;
    }

    setRemoteProgressStep(3);
    if (unit.exec("/opt/vostrane/getVideoQuality.sh ") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec quantization error for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    if (unit.outputEmpty()) {
        kestal_syslog(3, "SSH2: Video setting string returned empty for device IP %s.\n", unit.address());
        return REMOTE_REPLY_EMPTY;
    }
    // Copied before readHidAudio runs, because its commands overwrite the output buffer. A longer
    // answer is cut to fit.
    std::snprintf(videoSetting, VIDEO_SETTING_TEXT_SIZE, "%s", unit.output());
    return readHidAudio(unit, audioValue, hidEnabled);
}

// The level becomes part of a shell command, so it must be exactly one digit from 1 to 5: "3"
// passes, while "0", "6", "12", an empty text and null do not. The null test has to stay in front
// of strlen.
bool isVideoLevel(const char *level)
{
    return level && std::strlen(level) == 1 && level[0] >= '1' && level[0] <= '5';
}

// Accepts two exact words and nothing else, null included. hidSettings puts the word into a shell
// command and later searches for it in the unit's answer, so both uses rely on this check.
bool isHidSetting(const char *setting)
{
    return setting && (std::strcmp(setting, "audio=0") == 0 || std::strcmp(setting, "audio=1") == 0);
}

// Applies the setting, reboots the unit, connects again and compares what the unit now reports.
// `setting` must have passed isHidSetting. The same RemoteSession is opened twice, before and
// after the reboot.
int hidSettings(RemoteSession &unit, const char *setting)
{
    QByteArray command = QByteArray("/opt/vostrane/set_custom_config.sh ") + setting;
    reportProgress(2, QStringLiteral("Attempting connect to Unit."));
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(3, QStringLiteral("Connection success. Checking device type..."));
    rc = kindRefused(unit, "TX", "SSH2: Board ID Error for device IP %s.\n", "");
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(4, QStringLiteral("Please wait. Device configuration in progress..."));
    if (unit.execSucceeded(command) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec command error setting HID  for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    reportProgress(5, QStringLiteral("Please wait. Device configuration in progress....."));
    RebootWatch watch(unit.address());
    if (sendRebootCommand(unit.session(), unit.sock()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    // Needed before the wait, and also because this same object is opened again once the unit is
    // back.
    unit.close();
    rc = waitForReboot(watch, unit.address(), "SSH2: Socket Error. Timeout Reached for device IP %s.\n");
    // Shown before the wait's result is looked at, so this step also appears when the unit did not
    // come back.
    reportProgress(6, QStringLiteral("Please wait. Reconnecting to device..."));
    if (rc != REMOTE_OK)
        return rc;
    // The first connection ended with the reboot, so the check below needs a new one.
    rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;

    reportProgress(7, QStringLiteral("Reconnection to Transmitter successful. Checking HID configurations..."));
    if (listScript(unit, "ls /opt/vostrane/ | grep get_custom_config.sh") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error, grep kestal-tx.cfg for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    // A transmitter without the reading script gives nothing to compare with, and the change then
    // counts as done.
    if (!unit.outputEmpty()) {
        if (unit.exec("/opt/vostrane/get_custom_config.sh ") != REMOTE_OK) {
            kestal_syslog(3,
                          "SSH2: SSHExecCommand Error. Unable To Get (HID) audio settings form TX for device IP %s.\n",
                          unit.address());
            return REMOTE_COMMAND_FAILED;
        }
        if (unit.outputEmpty()) {
            kestal_syslog(3, "SSH2: HID Settings string returned empty for device IP %s.\n", unit.address());
            return REMOTE_REPLY_EMPTY;
        }
        // Searches for the whole word, number included: after "audio=0" was set, an answer with
        // "audio=1" does not match. A differing value gives the same code as an empty answer; the
        // log line tells them apart.
        if (!std::strstr(unit.output(), setting)) {
            kestal_syslog(3,
                          "SSH2: HID Settings string returned value different from applied by user for device IP %s.\n",
                          unit.address());
            return REMOTE_REPLY_EMPTY;
        }
    }
    reportProgress(8, QStringLiteral(" HID configurations completed."));
    return REMOTE_OK;
}

} // namespace

// Asks the unit to reboot. 0 once the unit has taken the command: a unit
// that drops the connection before it reports how the command ended is
// rebooting. 30 when the command could not be started or reported a failure.
int sendRebootCommand(LIBSSH2_SESSION *session, int sock)
{
    // One deadline covers opening the channel and starting the command together; reading the
    // answer gets a new one further down.
    auto deadline = sshDeadline();
    LIBSSH2_CHANNEL *channel = sshOpenSessionChannel(session, sock, deadline);
    if (!channel)
        return REMOTE_COMMAND_FAILED;
    int rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_exec(channel, "/sbin/reboot"); });
    // The request has left: a link that goes before the unit's answer went
    // with the reboot.
    if (rc == LIBSSH2_ERROR_SOCKET_RECV || rc == LIBSSH2_ERROR_SOCKET_DISCONNECT) {
        sshReleaseChannel(channel);
        return REMOTE_OK;
    }
    // Other errors mean that the command was not started, so the unit is not expected to go down.
    if (rc != 0) {
        sshReleaseChannel(channel);
        return REMOTE_COMMAND_FAILED;
    }
    char discard[1024];
    // A new deadline, so that time spent on starting the command is not taken from the wait for
    // its end.
    deadline = sshDeadline();
    // The output is thrown away but has to be read to its end, because libssh2 can wait for the
    // channel's close only after the remote side has sent end of file. The loop goes on after
    // data, or when the socket became ready in time; end of output, an error or a passed deadline
    // stops it.
    for (;;) {
        ssize_t n = libssh2_channel_read(channel, discard, sizeof discard);
        if (n > 0)
            continue;
        if (n == LIBSSH2_ERROR_EAGAIN && sshWaitSocketUntil(sock, session, deadline) > 0)
            continue;
        break;
    }
    // Closing and waiting for the other side's close come before the exit status is read, so that
    // the status has had time to arrive.
    rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_close(channel); });
    if (rc == 0)
        rc = sshRepeatUntil(session, sock, deadline, [&] { return libssh2_channel_wait_closed(channel); });
    // If the close did not go through, the status counts as 0, since a unit that is rebooting may
    // drop the link at this point. Example: a lost link gives REMOTE_OK, while a clean close with
    // exit status 1 gives REMOTE_COMMAND_FAILED. The status must be read before the channel is
    // released.
    int status = rc == 0 ? libssh2_channel_get_exit_status(channel) : 0;
    sshReleaseChannel(channel);
    return status == 0 ? REMOTE_OK : REMOTE_COMMAND_FAILED;
}

// Wraps restore() with the log line, the job name and the closing texts. A failure returns before
// the success texts are set.
int restoreUnit(const char *address, const PermissionInputs &permission, const char *kind)
{
    kestal_syslog(7, "SSH2: Function restoreUnit for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("restoreUnit"));
    RemoteSession unit(address);
    int rc = restore(unit, permission, kind);
    if (rc != REMOTE_OK)
        return rc;
    // The session stays open during this pause; it is closed after the success texts are set.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    setRemoteProgressStep(6);
    setRemoteStatusText(QStringLiteral("Restore completed successfully"));
    setRemoteProgressText(QStringLiteral("Device restore completed successfully..."));
    unit.close();
    return REMOTE_OK;
}

// There is no close() here because reboot() has already closed the session before its wait.
// REMOTE_OK means that the unit went away and accepts connections again, not just that the command
// was sent.
int RebootTXUnit(const char *address, const PermissionInputs &permission, const char *kind)
{
    kestal_syslog(7, "SSH2: Function RebootTXUnit at IP %s.", address);
    setRemoteJobName(QStringLiteral("RebootTXUnit"));
    RemoteSession unit(address);
    int rc = reboot(unit, permission, kind);
    if (rc != REMOTE_OK)
        return rc;
    reportProgress(6, QStringLiteral("Device rebooted successfully."));
    setRemoteProgressStep(7);
    return REMOTE_OK;
}

int txDiagnostics(const char *address, const PermissionInputs &permission)
{
    qDebug().nospace().noquote() << "SSH txDiagnostics managerToken = " << permission.managerToken;
    kestal_syslog(7, "SSH2: Function txDiagnostics for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("txDiagnostics"));
    RemoteSession unit(address);
    // No kind is passed, because diagnostics() asks for "TX" itself. It leaves the session open
    // when it succeeds, and the close follows below.
    int rc = diagnostics(unit, permission);
    if (rc != REMOTE_OK)
        return rc;
    unit.close();
    setRemoteProgressStep(10);
    return REMOTE_OK;
}

int getTxVideoQuality(const char *address, char *videoSetting, char *audioValue, bool &hidEnabled,
                      const PermissionInputs &permission)
{
    kestal_syslog(7, "SSH2: Function getTxVideoQuality for device IP %s.\n", address);
    // The job name is not the function's name here, unlike in the other jobs of this group, so
    // code that compares job names must look for this word.
    setRemoteJobName(QStringLiteral("GetVideoSetting"));
    RemoteSession unit(address);
    int rc = videoQuality(unit, videoSetting, audioValue, hidEnabled, permission);
    if (rc != REMOTE_OK)
        return rc;
    unit.close();
    setRemoteProgressStep(4);
    return REMOTE_OK;
}

int setTxVideoQuality(const char *address, const char *level)
{
    kestal_syslog(7, "SSH2: Function setTxVideoQuality for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("setTxVideoQuality"));
    // Checked before the session is made, so a wrong level never causes a connection.
    if (!isVideoLevel(level)) {
        kestal_syslog(3, "SSH2: Video quality level not valid for device IP %s.\n", address);
        return REMOTE_COMMAND_FAILED;
    }
    // Bounds every step below, the session's opening included (ssh_wait.h).
    SshOverallBound bound(VIDEO_QUALITY_LIMIT);
    RemoteSession unit(address);
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    rc = kindRefused(unit, "TX", "SSH2: Board ID Error for device IP %s.\n", "");
    if (rc != REMOTE_OK)
        return rc;
    // The level is appended after a space as the script's one argument; level "3" gives
    // "/opt/vostrane/setVideoQuality.sh 3".
    if (unit.execSucceeded(QByteArray("/opt/vostrane/setVideoQuality.sh ") + level) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec quantization error for device IP %s.\n", address);
        return REMOTE_COMMAND_FAILED;
    }
    unit.close();
    return REMOTE_OK;
}

// Returns only after the unit has rebooted and been asked for its setting again, so the call can
// block for as long as the reboot wait allows. A setting that is not valid is refused before
// connecting.
int setTxHIDSettings(const char *address, const char *setting)
{
    kestal_syslog(7, "SSH2: Function setTxHIDSettings for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("setTxHIDSettings"));
    setRemoteProgressText(QStringLiteral("Initializing..."));
    if (!isHidSetting(setting)) {
        kestal_syslog(3, "SSH2: HID setting not valid for device IP %s.\n", address);
        return REMOTE_COMMAND_FAILED;
    }
    RemoteSession unit(address);
    int rc = hidSettings(unit, setting);
    if (rc != REMOTE_OK)
        return rc;
    // Closes the second session, the one hidSettings opened after the reboot.
    unit.close();
    return REMOTE_OK;
}
