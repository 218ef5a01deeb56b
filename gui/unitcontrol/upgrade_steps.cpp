/*
 * Builds the package's path and name on the unit, and runs the shell commands that clear leftovers
 * and control the LED. The two path functions work on strings alone: UpdateDestFilePath fills a
 * template, and GetDestFileName then takes the bare name from the result. The remote functions
 * share the caller's session, socket and output buffer and send their commands through runStep,
 * which turns a failed command into a log line and code 30. StartLEDFlash leaves a script running
 * on the unit until EndLEDFlash kills it by name.
 */
#include "upgrade_steps.h"

#include "kestal_syslog.h"
#include "result_codes.h"
#include "ssh_command.h"

#include <QDebug>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The LED line of a board, 0 when the board is not known.
int ledLine(const char *deviceType)
{
    if (!deviceType)
        return 0;
    if (std::strstr(deviceType, "Kestal") || std::strstr(deviceType, "Manager"))
        return 1;
    if (std::strstr(deviceType, "Fennic"))
        return 158;
    return 0;
}

// Runs one fixed command; 30 with `failure` logged when it could not be run.
int runStep(LIBSSH2_SESSION *session, int sock, char *output, const char *command, const char *failure)
{
    if (SSHExecCommand(session, sock, command, output) != REMOTE_OK) {
        // The text goes through "%s", so a percent sign inside a quoted command is logged as it
        // stands.
        kestal_syslog(3, "%s", failure);
        return REMOTE_COMMAND_FAILED;
    }
    return REMOTE_OK;
}

// The patterns would also match a newly sent package, so this has to run before the transfer.
const char *const CLEAN_UP_COMMAND =
    "rm -fr /usr/local/*.run /usr/local/*.vbu /usr/local/RELEASE_V* /usr/local/DECODER_V* /usr/local/Flash_LED.sh";

} // namespace

// For class 1, "RX_V2.0.1_r0012.run" has one "V", so the text is "2.0.1_r0012.run" and
// "/usr/local/VX.X.X_rXXXX.run" becomes "/usr/local/V2.0.1_r0012.run". For class 0,
// "a_Vb_V1234567c.run" gives "c.run", because the 9 skipped characters include the mark itself.
int UpdateDestFilePath(const char *fileName, char *destPath, size_t destSize, int boardClass)
{
    kestal_syslog(7, "SSH2: Function UpdateDestFilePath.");
    const char *mark;
    size_t skip;
    if (boardClass == UPGRADE_BOARD_CLASS_TRANSMITTER) {
        mark = "_V";
        skip = 9;
    } else if (boardClass == UPGRADE_BOARD_CLASS_RECEIVER) {
        mark = "V";
        skip = 1;
    } else {
        qDebug() << "Error, boardClassEnum = Unknown";
        return REMOTE_FILE_MISSING;
    }
    const char *first = fileName ? std::strstr(fileName, mark) : nullptr;
    if (!first) {
        kestal_syslog(3, "SSH2: Cannot Find .run / .vbu File.\n");
        return REMOTE_FILE_MISSING;
    }
    // The search resumes behind the first mark, so the two never overlap. It covers the whole
    // argument, and a mark in a directory part counts too.
    const char *second = std::strstr(first + std::strlen(mark), mark);
    const char *chosen = second ? second : first;
    // The text to copy must lie inside the name.
    if (std::strlen(chosen) < skip) {
        kestal_syslog(3, "SSH2: Cannot Find .run / .vbu File.\n");
        return REMOTE_FILE_MISSING;
    }
    const char *text = chosen + skip;
    char *slot = std::strstr(destPath, UPGRADE_VERSION_SLOT);
    // A slash means the text begins in a directory part; copying it would point the destination
    // into another directory.
    if (!slot || std::strchr(text, '/')) {
        kestal_syslog(3, "SSH2: Cannot Find .run / .vbu File.\n");
        return REMOTE_FILE_MISSING;
    }
    size_t kept = static_cast<size_t>(slot - destPath);
    // The 1 is for the terminator: 12 kept characters of "/usr/local/V" and 15 of
    // "2.0.1_r0012.run" need 28 bytes.
    if (kept + std::strlen(text) + 1 > destSize) {
        kestal_syslog(3, "SSH2: Destination path too long for %s.\n", fileName);
        return REMOTE_FILE_MISSING;
    }
    // Everything from the slot on is replaced, the template's extension included, so a ".vbu"
    // package keeps its own.
    std::memcpy(slot, text, std::strlen(text) + 1);
    return REMOTE_OK;
}

int GetDestFileName(const char *path, char *name, size_t nameSize)
{
    kestal_syslog(7, "SSH2: Function GetDestFileName.");
    if (!path || nameSize == 0)
        return REMOTE_FILE_MISSING;
    // Cutting the directory off first keeps a ".run" in a directory name from being taken for the
    // extension.
    const char *slash = std::strrchr(path, '/');
    const char *start = slash ? slash + 1 : path;
    const char *end = std::strstr(start, ".run");
    if (!end)
        end = std::strstr(start, ".vbu");
    if (!end) {
        kestal_syslog(3, "SSH2: Cannot Find .run / .vbu File.\n");
        return REMOTE_FILE_MISSING;
    }
    size_t length = static_cast<size_t>(end - start);
    // A buffer of 64 bytes takes a name of at most 63 characters.
    if (length + 1 > nameSize) {
        kestal_syslog(3, "SSH2: Destination name too long in %s.\n", path);
        return REMOTE_FILE_MISSING;
    }
    std::memcpy(name, start, length);
    name[length] = '\0';
    return REMOTE_OK;
}

int UpgradeCleanUp(LIBSSH2_SESSION *session, int sock, char *output)
{
    kestal_syslog(7, "SSH2: Function UpgradeCleanUp.");
    std::string failure = std::string("SSH2: SSH Exec Command ") + CLEAN_UP_COMMAND + " error.\n";
    return runStep(session, sock, output, CLEAN_UP_COMMAND, failure.c_str());
}

int StartLEDFlash(LIBSSH2_SESSION *session, int sock, char *output, const char *deviceType)
{
    kestal_syslog(7, "SSH2: Function StartLEDFlash.");
    qDebug().nospace().noquote() << "boardDeviceType: \"" << (deviceType ? deviceType : "") << "\"";
    int rc = runStep(session, sock, output, "echo \"#!/bin/ash\" >> /usr/local/Flash_LED.sh",
                     "SSH2: SSH Exec Command echo #!/bin/ash >> /usr/local/Flash_LED.sh error.\n");
    if (rc != REMOTE_OK)
        return rc;
    int line = ledLine(deviceType);
    if (line == 0) {
        std::printf("Error: Flash LED, unknown board type\n");
        std::fflush(stdout);
        kestal_syslog(3, "SSH2 Flash LED, unknown board type.\n");
        return REMOTE_NOT_TX_OR_RX;
    }
    char body[512];
    // The line number fills five places: export, direction, both value writes and unexport. The
    // script body stands in double quotes for the remote echo, so a double quote, dollar sign or
    // backquote added to it would be changed by the unit's shell.
    std::snprintf(body, sizeof body,
                  "echo \"echo %d > /sys/class/gpio/export ; echo out > /sys/class/gpio/gpio%d/direction ; while "
                  "true ; do \techo 0 > /sys/class/gpio/gpio%d/value ;  \tsleep 1 ;  \techo 1 > "
                  "/sys/class/gpio/gpio%d/value ;  \tsleep 1 ; done ; echo %d > /sys/class/gpio/unexport ; \" > "
                  "/usr/local/Flash_LED.sh",
                  line, line, line, line, line);
    rc = runStep(session, sock, output, body, "SSH2: SSH Exec Command write Flash_LED.sh content error.\n");
    if (rc == REMOTE_OK)
        rc = runStep(session, sock, output, "chmod 777 /usr/local/Flash_LED.sh",
                     "SSH2: SSH Exec Command chmod 777 /usr/local/Flash_LED.sh error.\n");
    if (rc != REMOTE_OK)
        return rc;
    // The script runs until it is killed and keeps the command's output
    // open, so its start is only sent: waiting for its end would wait for ever.
    if (SSHFlushEth0Command(session, sock, "/usr/local/Flash_LED.sh &", output) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command /usr/local/Flash_LED.sh & error.\n");
        return REMOTE_COMMAND_FAILED;
    }
    return REMOTE_OK;
}

int EndLEDFlash(LIBSSH2_SESSION *session, int sock, char *output, const char *deviceType)
{
    kestal_syslog(7, "SSH2: Function EndLEDFlash.");
    // The script has to die first; its loop would otherwise soon overwrite the steady value
    // written below.
    int rc = runStep(session, sock, output, "killall Flash_LED.sh",
                     "SSH2: SSH Exec Command killall Flash_LED.sh error.\n");
    if (rc != REMOTE_OK)
        return rc;
    int line = ledLine(deviceType);
    // With no known line there is nothing to set, so this counts as success, whereas StartLEDFlash
    // reports 29.
    if (line == 0)
        return REMOTE_OK;
    char command[256];
    // The killed script leaves its line exported, so this export can fail; the semicolon lets the
    // value write run regardless.
    std::snprintf(command, sizeof command,
                  "echo %d > /sys/class/gpio/export ;echo 1 > /sys/class/gpio/gpio%d/value ;echo 1 > "
                  "/sys/class/gpio/unexport",
                  line, line);
    std::string failure = std::string("SSH2: SSH Exec Command ") + command + " error.\n";
    return runStep(session, sock, output, command, failure.c_str());
}
