/*
 * Installs a package that is already on the unit over an open SSH session, reboots the unit and
 * reads its version back over a new session. installRebootAndVerify runs the commands in a fixed
 * order, and a checked step that fails ends the run there with a result code. The caller's session
 * and output buffer serve up to the reboot; from then on the RebootWatch carries the wait, and
 * verifyAfterReboot uses a socket, session and buffer of its own.
 */
#include "remote_install.h"

#include "kestal_syslog.h"
#include "result_codes.h"
#include "shell_quote.h"
#include "ssh_command.h"
#include "ssh_session.h"
#include "unit_identity.h"
#include "unit_maintenance.h"
#include "unit_output.h"
#include "upgrade_reconnect.h"
#include "upgrade_steps.h"

#include <QDebug>

#include <thread>
#include <vector>

namespace {

// Pause after extraction, for the package's own post-extraction script.
constexpr std::chrono::seconds POST_EXTRACTION_PAUSE{10};

// The version text is read from this many bytes of the answer.
constexpr int VERSION_TEXT_SIZE = 64;

int failCommand(int code, const CommandLine &text, const QByteArray &command, const char *address)
{
    kestal_syslog(3, text.text(), command.constData(), address);
    return code;
}

template <int Omittable>
int fail(int code, const LogFormat<Omittable, 's'> &text, const char *address)
{
    kestal_syslog(3, text.text(), address);
    return code;
}

// The unit after its reboot: back, logged in to again, and its version read.
int verifyAfterReboot(const RemoteInstall &install, RebootWatch &watch, QString &newVersion)
{
    const char *address = install.address;
    const InstallTexts &texts = install.texts;
    int sock = waitForRebootedUnit(watch);
    install.progress(InstallStage::Reconnecting);
    if (sock < 0)
        return fail(REMOTE_NO_SOCKET, texts.notBack, address);
    LIBSSH2_SESSION *session = SSHCreateSession();
    if (!session) {
        // The socket is this function's to close, even when no session could be made for it.
        SSHDisconnect(nullptr, sock);
        return fail(REMOTE_NO_SESSION, texts.noSession, address);
    }
    // A failed login has ended the session.
    if (SSHConnect(session, sock, address, install.user.constData(), install.password.constData()) != 0)
        return fail(REMOTE_CONNECT_FAILED, texts.noLogin, address);
    install.progress(InstallStage::Connected);

    std::vector<char> output(SSH_OUTPUT_BUFFER_SIZE);
    int rc = GetCurrentSoftwareVersion(session, sock, output.data());
    // Disconnects before the result is looked at, so that both outcomes end the session.
    SSHDisconnect(session, sock);
    if (rc != REMOTE_OK)
        return fail(REMOTE_INFO_EMPTY, texts.noVersion, address);
    // Ends the text at index 63, so firstLine sees at most 63 characters. newVersion is set on
    // this path only and keeps the caller's value after a failure.
    output[VERSION_TEXT_SIZE - 1] = '\0';
    newVersion = firstLine(output.data());
    install.progress(InstallStage::VersionRead);
    return REMOTE_OK;
}

} // namespace

int installRebootAndVerify(LIBSSH2_SESSION *session, int sock, char *output, const std::function<void()> &endSession,
                           const RemoteInstall &install, QString &newVersion)
{
    const char *address = install.address;
    const InstallTexts &texts = install.texts;
    auto run = [&](const QByteArray &command, std::chrono::seconds limit) {
        return SSHExecCommandWithin(session, sock, command.constData(), output, limit, limit);
    };

    // Destination path and name come from the package's file name: each is
    // one quoted word of the unit's command lines.
    const QByteArray path = shellQuote(QString::fromLatin1(install.destPath));
    const QByteArray name = shellQuote(QString::fromLatin1(install.destName));
    QByteArray command = "chmod 755 " + path;
    // The length includes what quoting added and must stay below the bound: with a bound of 100,
    // 99 bytes pass and 100 are refused before the command is sent.
    if (command.size() >= install.bounds.chmodLine)
        return failCommand(REMOTE_FILE_MISSING, texts.chmodFailed, command, address);
    if (SSHExecCommand(session, sock, command.constData(), output) != REMOTE_OK)
        return failCommand(10, texts.chmodFailed, command, address);

    install.progress(InstallStage::Extracting);
    // The package is itself the program run here, hence the chmod before it. The shell joins the
    // quoted name to the folder in front of it as one word.
    command = path + " --target /usr/local/" + name;
    qDebug() << "Commaneline: " << command.constData();
    if (command.size() >= install.bounds.otherLines)
        return failCommand(REMOTE_FILE_MISSING, texts.extractFailed, command, address);
    if (run(command, UPGRADE_INSTALL_LIMIT) != REMOTE_OK)
        return failCommand(11, texts.extractFailed, command, address);

    qDebug() << "###sleeping for 10 sec to allow for post extraction script to run###";
    std::this_thread::sleep_for(POST_EXTRACTION_PAUSE);
    command = "cd " + shellQuote(install.installDirectory) + "; ./upgrade.sh";
    qDebug() << "commandLine: " << command.constData();
    if (command.size() >= install.bounds.otherLines)
        return failCommand(REMOTE_FILE_MISSING, texts.installFailed, command, address);
    // Without an exit status nothing says the installation finished writing
    // the unit's flash: the unit is not rebooted then.
    if (run(command, UPGRADE_INSTALL_LIMIT) != REMOTE_OK || SSHGetCommandStatus() == COMMAND_STATUS_NONE)
        return failCommand(12, texts.installFailed, command, address);
    // Unless the caller lets the exit code decide, a non-zero one is passed over and the run goes
    // on to the reboot.
    if (install.installerExit == InstallerExit::Decides && SSHGetCommandStatus() == COMMAND_STATUS_EXITED
        && SSHGetExitCode() != 0) {
        kestal_syslog(3, texts.installerExited.text(), SSHGetExitCode(), address);
        return 12;
    }

    UpgradeCleanUp(session, sock, output);
    // A failure here returns after the installer has run but before the unit is told to reboot.
    if (EndLEDFlash(session, sock, output, install.deviceType.constData()) != REMOTE_OK)
        return fail(8, texts.ledFailed, address);

    install.progress(InstallStage::Rebooting);
    // Opened only now because the unit's server drops a connection that has not logged in after
    // its grace time, taken as 120 seconds; one opened before the installation could be too old to
    // count.
    RebootWatch watch(address);
    if (sendRebootCommand(session, sock) != REMOTE_OK) {
        qDebug() << "Error rebooting...";
        return fail(13, texts.rebootFailed, address);
    }
    // The wait is timed from the end of this session. Returns above have not called endSession;
    // from here on `session` and `sock` must not be used.
    endSession();
    install.progress(InstallStage::RebootSent);
    return verifyAfterReboot(install, watch, newVersion);
}
