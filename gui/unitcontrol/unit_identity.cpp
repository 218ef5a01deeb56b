/*
 * Asks a remote unit what it is and what it runs, by sending shell commands over an open SSH
 * session and reading their text output. The model takes two stages: the partition list gives the
 * number of the environment partition, and that partition is then searched for the model entry.
 * The kind checks turn the model into a device-type key and test its prefix, while GetDeviceInfo
 * collects version, compatibility and model in one go. Every command overwrites the output buffer
 * it is given, so a result must be copied before the next command.
 */
#include "unit_identity.h"

#include "kestal_syslog.h"
#include "part_numbers.h"
#include "result_codes.h"
#include "ssh_command.h"

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Number 3 gives "cat /dev/mtd3 | grep model=".
std::string modelCommand(int mtdNumber)
{
    return "cat /dev/mtd" + std::to_string(mtdNumber) + " | grep model=";
}

// Takes off one line feed at most, so that "ABC\n" is looked up as "ABC"; a text without one is
// unchanged.
QString chopLineFeed(QString text)
{
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

// 0 with the unit's device-type key, or 30 / 1 after logging why not.
int remoteDeviceType(LIBSSH2_SESSION *session, int sock, QString &deviceType)
{
    // deviceType is assigned only on success; after a failure the caller's string is as it was.
    std::vector<char> output(SSH_OUTPUT_BUFFER_SIZE);
    QString model;
    int rc = readRemoteModel(session, sock, output.data(), model);
    if (rc == REMOTE_COMMAND_FAILED)
        kestal_syslog(3, "SSH2: SSH Exec Command error. Fail to get remote device model.\n");
    else if (rc == REMOTE_REPLY_EMPTY)
        kestal_syslog(3, "SSH2: Model Number string returned empty.\n");
    if (rc != REMOTE_OK)
        return rc;
    deviceType = lookupDeviceType(chopLineFeed(model));
    qDebug().nospace() << "remoteDevType: " << deviceType;
    return REMOTE_OK;
}

// Runs a query whose empty answer is an answer of its own.
int readDiscoveryLine(LIBSSH2_SESSION *session, int sock, const char *command, char *output,
                      const char *failure)
{
    if (SSHExecCommand(session, sock, command, output) != REMOTE_OK) {
        kestal_syslog(3, "%s", failure);
        return REMOTE_COMMAND_FAILED;
    }
    // An empty answer is logged but still counts as success, so callers must look at the output
    // themselves.
    if (output[0] == '\0')
        kestal_syslog(7, "SSH2: Managed State String Empty.\n");
    return REMOTE_OK;
}

// The destination must hold DEVICE_INFO_TEXT_SIZE bytes; a longer source is cut and still
// terminated.
void copyText(char *destination, const char *source)
{
    std::snprintf(destination, DEVICE_INFO_TEXT_SIZE, "%s", source);
}

} // namespace

// The output buffer serves both commands and must have SSH_OUTPUT_BUFFER_SIZE bytes, since that
// size bounds the search for the model. A missing partition and a missing model entry both give
// REMOTE_REPLY_EMPTY.
int readRemoteModel(LIBSSH2_SESSION *session, int sock, char *output, QString &model, int *mtdNumber)
{
    int number = mtd_find_environment_part_name(session, sock, output);
    // Stored before the failure checks, so the caller can also log the special values.
    if (mtdNumber)
        *mtdNumber = number;
    if (number == MTD_COMMAND_FAILED)
        return REMOTE_COMMAND_FAILED;
    if (number == MTD_NOT_LISTED)
        return REMOTE_REPLY_EMPTY;
    if (SSHExecCommand(session, sock, modelCommand(number).c_str(), output) != REMOTE_OK)
        return REMOTE_COMMAND_FAILED;
    model = environmentValue(output, SSH_OUTPUT_BUFFER_SIZE - 1, "model=");
    return model.isEmpty() ? REMOTE_REPLY_EMPTY : REMOTE_OK;
}

int mtd_find_environment_part_name(LIBSSH2_SESSION *session, int sock, char *output)
{
    kestal_syslog(7, "SSH2: Function mtd_find_environment_part_name.");
    if (SSHExecCommand(session, sock, "cat /proc/mtd | grep environment", output) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error.\n");
        return MTD_COMMAND_FAILED;
    }
    // grep is case-sensitive, so the capitalised spelling gets a second command, sent only when
    // the first reply lacks the word. The reply left in the buffer is the one parsed below.
    if (!std::strstr(output, "environment")
        && SSHExecCommand(session, sock, "cat /proc/mtd | grep Environment", output) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command cat /proc/mtd | grep Environment error.\n");
        return MTD_COMMAND_FAILED;
    }
    int number = environmentPartitionNumber(output);
    if (number == MTD_NOT_LISTED)
        kestal_syslog(3, "SSH2: Unable to find Environment mount point.\n");
    return number;
}

int deviceCheck(LIBSSH2_SESSION *session, int sock)
{
    kestal_syslog(7, "SSH2: Function deviceCheck.");
    QString deviceType;
    int rc = remoteDeviceType(session, sock, deviceType);
    if (rc != REMOTE_OK)
        return rc;
    // Any "TX_" key passes, but receivers only with "RX_F" or "RX_K": "RX_K1" is accepted, while
    // "RX_A1" gives REMOTE_NOT_TX_OR_RX. A failed read has already returned its own code.
    bool transmitterOrReceiver = deviceType.startsWith(QLatin1String("TX_"))
                                 || deviceType.startsWith(QLatin1String("RX_F"))
                                 || deviceType.startsWith(QLatin1String("RX_K"));
    return transmitterOrReceiver ? REMOTE_OK : REMOTE_NOT_TX_OR_RX;
}

int TXUnitCheck(LIBSSH2_SESSION *session, int sock)
{
    kestal_syslog(7, "SSH2: Function TXUnitCheck.");
    QString deviceType;
    int rc = remoteDeviceType(session, sock, deviceType);
    if (rc != REMOTE_OK)
        return rc;
    // Stricter than deviceCheck: the receiver keys accepted there are refused here.
    return deviceType.startsWith(QLatin1String("TX_")) ? REMOTE_OK : REMOTE_NOT_TRANSMITTER;
}

int GetManagedState(LIBSSH2_SESSION *session, int sock, char *output)
{
    kestal_syslog(7, "SSH2: Function GetManagedState.");
    // Depends on the order of lines in the discovery file: the state is on the second. cut keeps
    // what follows the first "=", so "managed=1" gives "1".
    return readDiscoveryLine(
        session, sock, "cat /usr/local/discovery | sed -n 2p | cut -d = -f 2", output,
        "SSH2: SSH Exec Command error. Get Managed State from remote device discovery file failed.\n");
}

int GetSSHManagerToken(LIBSSH2_SESSION *session, int sock, char *output)
{
    kestal_syslog(7, "SSH2: Function GetSSHManagerToken.");
    // The same query for the first line, which holds the token.
    return readDiscoveryLine(
        session, sock, "cat /usr/local/discovery | sed -n 1p | cut -d = -f 2", output,
        "SSH2: SSH Exec Command error. Get Manager Token from remote device discovery file failed.\n");
}

int GetCurrentSoftwareVersion(LIBSSH2_SESSION *session, int sock, char *output)
{
    kestal_syslog(7, "SSH2: Function GetCurrentSoftwareVersion.");
    if (SSHExecCommand(session, sock, "head -n 1 /VERSION", output) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command head -n 1 /VERSION error.\n");
        return REMOTE_COMMAND_FAILED;
    }
    // Unlike in the discovery queries, an empty answer is a failure here.
    if (output[0] == '\0') {
        kestal_syslog(3, "GUI: SSH2: Version String Empty.\n");
        return REMOTE_REPLY_EMPTY;
    }
    return REMOTE_OK;
}

int GetCompatibility(LIBSSH2_SESSION *session, int sock, char *output)
{
    kestal_syslog(7, "SSH2: Function GetCompatibility.");
    if (SSHExecCommand(session, sock, "head -n 1 /COMPATIBILITY", output) != REMOTE_OK) {
        qDebug() << "Unable to get board compatibility code";
        kestal_syslog(3, "SSH2: SSH Exec Command head -n 1 /COMPATIBILITY error.\n");
        return REMOTE_COMMAND_FAILED;
    }
    if (output[0] == '\0') {
        kestal_syslog(3, "GUI: SSH2: Compatibility String Empty.\n");
        // A separate code tells an empty file from a failed command, although GetDeviceInfo treats
        // both the same.
        return REMOTE_NOT_APPLICABLE;
    }
    return REMOTE_OK;
}

// Stops at the first failure, so texts read earlier are already filled in while later ones are
// untouched. Each of the three targets needs DEVICE_INFO_TEXT_SIZE bytes.
int GetDeviceInfo(LIBSSH2_SESSION *session, int sock, char *model, char *version, char *compatibility)
{
    kestal_syslog(7, "SSH2: Function GetDeviceInfo.\n");
    qDebug() << "Device information reading in progress 1...";
    std::vector<char> output(SSH_OUTPUT_BUFFER_SIZE);

    if (GetCurrentSoftwareVersion(session, sock, output.data()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Unable To Get Software Version");
        return REMOTE_INFO_EMPTY;
    }
    // Copied at once, because the next command reuses the buffer.
    copyText(version, output.data());
    std::printf("versionString => %s\n", version);

    if (GetCompatibility(session, sock, output.data()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Unable To Get Compatibility info");
        return REMOTE_INFO_EMPTY;
    }
    copyText(compatibility, output.data());
    std::printf("compatibilityCode => %s\n", compatibility);

    QString modelText;
    int mtdNumber = MTD_NOT_LISTED;
    int rc = readRemoteModel(session, sock, output.data(), modelText, &mtdNumber);
    // Printed before the result is checked, so the partition number shows up for failures too.
    std::printf("mtdNumber %d. \n", mtdNumber);
    // Only the model query passes a failed command on as REMOTE_COMMAND_FAILED; for version and
    // compatibility it becomes REMOTE_INFO_EMPTY.
    if (rc == REMOTE_COMMAND_FAILED) {
        kestal_syslog(3, "SSH2: SSH Exec cat /dev/mtd | grep model= Command error.\n");
        return REMOTE_COMMAND_FAILED;
    }
    if (rc != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Model Number string returned empty.\n");
        return REMOTE_INFO_EMPTY;
    }
    // The temporary byte array lives until the call ends, which is long enough for the copy.
    copyText(model, modelText.toLatin1().constData());
    std::printf("Model Number => %s\n", model);
    return REMOTE_OK;
}
