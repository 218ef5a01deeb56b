/*
 * Logs in to a unit in four stages and keeps the session, socket and output buffer that the later
 * calls share. open() must have succeeded before commands, file replacement or checks are used,
 * since these pass session_ and sock_ straight on. Every command clears and refills the same
 * output_ buffer, so a reply has to be read before the next command runs. Results are the numbers
 * of result_codes.h; execSucceeded narrows them to 0 or 30, and the file operations build on it.
 */
#include "remote_session.h"

#include "kestal_syslog.h"
#include "remote_progress.h"
#include "result_codes.h"
#include "shell_quote.h"
#include "ssh_session.h"
#include "unit_identity.h"
#include "unit_permission.h"

#include <QDebug>
#include <QFileInfo>

#include <cstring>

bool kindIsTransmitterOnly(const char *kind)
{
    return kind && std::strcmp(kind, "TX") == 0;
}

void reportProgress(int step, const QString &text)
{
    setRemoteProgressStep(step);
    setRemoteProgressText(text);
}

// address_ keeps the caller's pointer, not a copy, so that text must outlive the object. The
// buffer needs its full size because each command clears SSH_OUTPUT_BUFFER_SIZE bytes of it.
RemoteSession::RemoteSession(const char *address)
    : address_(address ? address : ""), output_(SSH_OUTPUT_BUFFER_SIZE, '\0')
{
}

RemoteSession::~RemoteSession()
{
    close();
}

int RemoteSession::open(const FailureTexts &texts, const int *stageSteps)
{
    auto stage = [&](int index) {
        if (stageSteps)
            setRemoteProgressStep(stageSteps[index]);
    };
    stage(0);
    if (SSHInit() != 0) {
        kestal_syslog(3, texts.init, address_);
        return REMOTE_SSH_INIT_FAILED;
    }
    stage(1);
    sock_ = SSHGetSocket(address_);
    if (sock_ < 0) {
        kestal_syslog(3, texts.socket, address_);
        return REMOTE_NO_SOCKET;
    }
    stage(2);
    session_ = SSHCreateSession();
    if (!session_) {
        kestal_syslog(3, texts.session, address_);
        // open_ is still false here, so close() would skip this socket; it has to be ended on the
        // spot.
        SSHDisconnect(nullptr, sock_);
        sock_ = -1;
        return REMOTE_NO_SESSION;
    }
    stage(3);
    // A failed SSHConnect has ended the session and closed the socket.
    if (SSHConnect(session_, sock_, address_, "root", SSH_PASSWORD_LOGIN) != 0) {
        kestal_syslog(3, texts.connect, address_);
        session_ = nullptr;
        sock_ = -1;
        return REMOTE_CONNECT_FAILED;
    }
    open_ = true;
    return REMOTE_OK;
}

void RemoteSession::close()
{
    if (!open_)
        return;
    open_ = false;
    SSHDisconnect(session_, sock_);
    session_ = nullptr;
    sock_ = -1;
}

int RemoteSession::exec(const char *command)
{
    return SSHExecCommand(session_, sock_, command, output_.data());
}

int RemoteSession::flush(const char *command)
{
    return SSHFlushEth0Command(session_, sock_, command, output_.data());
}

int RemoteSession::execSucceeded(const QByteArray &command)
{
    // A 0 from exec only says that the command ran to its end: "false" gives 0 here, but its exit
    // code 1 turns the result into 30 below.
    if (exec(command) != REMOTE_OK)
        return REMOTE_COMMAND_FAILED;
    bool exitedWell = SSHGetCommandStatus() == COMMAND_STATUS_EXITED && SSHGetExitCode() == 0;
    return exitedWell ? REMOTE_OK : REMOTE_COMMAND_FAILED;
}

namespace {

// The new bytes reach the medium before the rename, and the folder's entry
// after it, so a power cut leaves the old file or the new one. "sync" with a
// file or folder flushes that one; a sync too old to take arguments ignores
// them and flushes everything.
QByteArray moveIntoPlaceCommand(const QString &temporary, const QString &path)
{
    // For /etc/a.conf.tmp and /etc/a.conf the line is "sync /etc/a.conf.tmp && mv -f
    // /etc/a.conf.tmp /etc/a.conf && sync /etc". The first step that fails stops the rest, and its
    // status becomes that of the whole line.
    const QByteArray from = shellQuote(temporary);
    return "sync " + from + " && mv -f " + from + " " + shellQuote(path) + " && sync "
           + shellQuote(QFileInfo(path).path());
}

} // namespace

int RemoteSession::moveIntoPlace(const char *temporary, const char *path)
{
    return execSucceeded(moveIntoPlaceCommand(QString::fromLatin1(temporary), QString::fromLatin1(path)));
}

int RemoteSession::replaceFile(const char *path, const QByteArray &content)
{
    const QString target = QString::fromLatin1(path);
    const QString temporary = target + QStringLiteral(".tmp");
    // With '%s' printf takes the content as data, so a percent sign or backslash in it is not
    // interpreted and no newline is added. If the write fails, && keeps the old file in place.
    return execSucceeded("printf '%s' " + shellQuote(QString::fromLatin1(content)) + " > " + shellQuote(temporary)
                         + " && " + moveIntoPlaceCommand(temporary, target));
}

int RemoteSession::checkKind(const char *kind)
{
    bool transmitterOnly = kindIsTransmitterOnly(kind);
    int rc = transmitterOnly ? TXUnitCheck(session_, sock_) : deviceCheck(session_, sock_);
    if (rc == REMOTE_OK || rc == REMOTE_COMMAND_FAILED)
        return rc;
    // A unit whose model cannot be read is not of the kind asked for either.
    return transmitterOnly ? REMOTE_NOT_TRANSMITTER : REMOTE_NOT_TX_OR_RX;
}

int RemoteSession::checkPermission(const PermissionInputs &inputs, const char *refusedText)
{
    // The return value tells whether the check could be made, permit tells its outcome. Both
    // failures answer 27 and differ only in the text logged.
    bool permit = false;
    if (getPermission(session_, sock_, permit, inputs.manager, inputs.myMac, inputs.managed, inputs.managerToken)
        != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Unable To getPermission for device IP %s.\n", address_);
        return REMOTE_PERMISSION_REFUSED;
    }
    if (!permit) {
        kestal_syslog(3, refusedText, address_);
        qDebug() << "permit == false.";
        return REMOTE_PERMISSION_REFUSED;
    }
    return REMOTE_OK;
}
