#include "database_push.h"

#include "database_files.h"
#include "kestal_syslog.h"
#include "remote_progress.h"
#include "remote_session.h"
#include "result_codes.h"
#include "ssh_command.h"
#include "ssh_scp.h"

#include <QByteArray>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char *const PROGRESS_TEXT = "Connection success. Device management in progress ";

void reportPushProgress(int step, int dots)
{
    reportProgress(step, QLatin1String(PROGRESS_TEXT) + QString(dots, QLatin1Char('.')));
}

const int OPEN_STEPS[4] = {2, 3, 4, 5};
constexpr int FINAL_STEP = 14;

// The receiver's copies of the database: the manager's copy A and its
// checksum take the place of the receiver's; every other copy goes. The sent
// files reach the medium before the renames and the folders' entries after,
// so a power cut leaves the receiver the old copy A or the new one, never an
// empty one; cut between the renames, the sent checksum file waits beside
// the new copy for the receiver's next start, which installs it (the names
// are those older receivers and managers use). "sync" with files or folders
// flushes those; a sync too old to take arguments ignores them and flushes
// everything. A receiver without "/usr/local/gui_files" has nothing there to
// flush.
const char *const INSTALL_COMMAND =
    "sync /mnt/perm/VostDataA.xml.new /mnt/perm/checksumA.new"
    " && mv -f /mnt/perm/VostDataA.xml.new /mnt/perm/VostDataA.xml"
    " && mv -f /mnt/perm/checksumA.new /mnt/perm/checksumA"
    " && rm -f /mnt/perm/VostDataB.xml /mnt/perm/checksumB"
    " /usr/local/gui_files/VostDataA.xml /usr/local/gui_files/checksumA"
    " /usr/local/gui_files/VostDataB.xml /usr/local/gui_files/checksumB"
    " && sync /mnt/perm"
    " && if [ -d /usr/local/gui_files ]; then sync /usr/local/gui_files; fi";

const char *const DISCARD_COMMAND = "rm -f /mnt/perm/VostDataA.xml.new /mnt/perm/checksumA.new";

int execChecked(LIBSSH2_SESSION *session, int sock, const char *command, char *output)
{
    if (SSHExecCommand(session, sock, command, output) != REMOTE_OK)
        return REMOTE_COMMAND_FAILED;
    bool exitedWell = SSHGetCommandStatus() == COMMAND_STATUS_EXITED && SSHGetExitCode() == 0;
    return exitedWell ? REMOTE_OK : REMOTE_COMMAND_FAILED;
}

int sendFile(LIBSSH2_SESSION *session, int sock, const QString &localPath, const char *remotePath,
             const char *failureText, char *output)
{
    if (SSHSCPSend(session, sock, localPath.toLatin1().constData(), remotePath) == REMOTE_OK)
        return REMOTE_OK;
    kestal_syslog(3, "%s", failureText);
    SSHExecCommand(session, sock, DISCARD_COMMAND, output);
    return REMOTE_TRANSFER_FAILED;
}

} // namespace

int pushDBToRx(LIBSSH2_SESSION *session, int sock)
{
    kestal_syslog(7, "SSH2: Function pushDBToRx.\n");
    std::vector<char> output(SSH_OUTPUT_BUFFER_SIZE);

    int rc = sendFile(session, sock, vostdb::copyAPath, "/mnt/perm/VostDataA.xml.new",
                      "SSH2: SSH Database File Send Error\n", output.data());
    if (rc != REMOTE_OK)
        return rc;
    reportPushProgress(7, 3);
    rc = sendFile(session, sock, vostdb::checksumAPath, "/mnt/perm/checksumA.new",
                  "SSH2: SSH checksum File Send Error\n", output.data());
    if (rc != REMOTE_OK)
        return rc;
    reportPushProgress(8, 4);

    if (execChecked(session, sock, INSTALL_COMMAND, output.data()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error, %s.\n", INSTALL_COMMAND);
        SSHExecCommand(session, sock, DISCARD_COMMAND, output.data());
        return REMOTE_COMMAND_FAILED;
    }
    for (int step = 9; step <= 12; ++step)
        reportPushProgress(step, step - 4);

    if (SSHExecCommand(session, sock, "touch /tmp/noErrorCode.txt", output.data()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error, touch /tmp/noErrorCode.txt.\n");
        return REMOTE_COMMAND_FAILED;
    }
    return REMOTE_OK;
}

int pushDB(const char *address, const char *kind, const PermissionInputs &permission)
{
    kestal_syslog(7, "SSH2: Function pushDB for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("pushDB"));
    setRemoteProgressStep(1);
    std::printf("IPAddress = %s\n", address);
    if (!kind || std::strcmp(kind, "RX") != 0) {
        setRemoteProgressStep(FINAL_STEP);
        return REMOTE_OK;
    }
    setRemoteProgressText(QStringLiteral("Attempting connect to Unit."));
    RemoteSession unit(address);
    int rc = unit.open(RemoteSession::FailureTexts(), OPEN_STEPS);
    // Whoever answers at the address now is checked before its database is
    // replaced: the check before the move was made at the old address.
    if (rc == REMOTE_OK)
        rc = unit.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc == REMOTE_OK) {
        reportPushProgress(6, 2);
        rc = pushDBToRx(unit.session(), unit.sock());
        if (rc != REMOTE_OK)
            kestal_syslog(3, "SSH2: pushDBToRx error %d for device IP %s.\n", rc, address);
        else
            reportProgress(13, QStringLiteral("Disconnecting from Device."));
    }
    unit.close();
    setRemoteProgressStep(FINAL_STEP);
    return rc;
}

int manageUnit(const char *address, const char *kind, const PermissionInputs &permission)
{
    kestal_syslog(7, "SSH2: Function manageUnit for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("manageUnit"));
    setRemoteProgressStep(1);
    std::printf("IPAddress = %s\n", address);
    if (!kind || std::strcmp(kind, "RX") != 0)
        return REMOTE_OK;
    setRemoteProgressText(QStringLiteral("Attempting connect to Unit."));
    RemoteSession::FailureTexts texts;
    texts.init = "GUI: SSH2: libssh2 initialization failed for device IP %s.\n";
    RemoteSession unit(address);
    int rc = unit.open(texts, OPEN_STEPS);
    // Another manager's receiver keeps its database and its front end: the
    // discovery table may offer it when this manager's list also names it.
    if (rc == REMOTE_OK)
        rc = unit.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc == REMOTE_OK) {
        reportPushProgress(6, 2);
        rc = pushDBToRx(unit.session(), unit.sock());
        if (rc != REMOTE_OK) {
            kestal_syslog(3, "SSH2: pushDBToRx error %d. for device IP %s.\n", rc, address);
        } else {
            reportProgress(13, QStringLiteral("Disconnecting from Device."));
            if (unit.exec("/usr/bin/killall vostgui") != REMOTE_OK) {
                kestal_syslog(3, "SSH2: SSH Exec Command /usr/bin/killall vostgui error for device IP %s.\n", address);
                rc = REMOTE_COMMAND_FAILED;
            }
        }
    }
    unit.close();
    setRemoteProgressStep(FINAL_STEP);
    return rc;
}
