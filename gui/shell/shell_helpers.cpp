/*
 * Runs shell commands to mount a USB stick and to flash an LED. Mounting ignores the commands'
 * exit statuses and takes the mount table as proof. The LED functions share one script file: start
 * writes an endless loop and leaves it running, while stop kills it, rewrites the file with the
 * closing commands, runs that and removes it.
 */
#include "shell_helpers.h"

#include "kestal_syslog.h"
#include "remote_progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char LED_SCRIPT[] = "/usr/local/Flash_LED.sh";
// The LED is off for one second and on for one second, for ever.
const char LED_START_SCRIPT[] =
    "#!/bin/ash\necho 1 > /sys/class/gpio/export ; echo out > /sys/class/gpio/gpio1/direction ; "
    "while true ; do \techo 0 > /sys/class/gpio/gpio1/value ;  \tsleep 1 ;  "
    "\techo 1 > /sys/class/gpio/gpio1/value ;  \tsleep 1 ; done ; ";
const char LED_STOP_SCRIPT[] = "echo 1 > /sys/class/gpio/gpio1/value ;echo 1 > /sys/class/gpio/unexport ;";
// sizeof counts the final NUL; both the checks and the lengths written leave it out.
static_assert(sizeof LED_START_SCRIPT - 1 == 218, "start script bytes");
static_assert(sizeof LED_STOP_SCRIPT - 1 == 73, "stop script bytes");

// The script runs as root: executable by all, writable by its owner only,
// whatever mode an older script file had.
bool writeLedScript(const char *bytes, size_t length)
{
    int fd = open(LED_SCRIPT, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        return false;
    // open applies its mode only to a new file and masks it with the umask, so the mode is set
    // again here.
    bool ok = fchmod(fd, 0755) == 0;
    size_t done = 0;
    while (ok && done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // close comes first in the test so that it runs even after a failed write.
    return close(fd) == 0 && ok;
}

// A line of /proc/mounts whose second space-separated field is the mount point.
bool mountedAt(const char *line, const char *mountPoint)
{
    const char *field = std::strchr(line, ' ');
    if (!field)
        return false;
    ++field;
    size_t length = std::strcspn(field, " \n");
    // Comparing lengths first rejects longer names with the same start: /mnt/usb2 gives 9 against
    // 8.
    return length == std::strlen(mountPoint) && std::strncmp(field, mountPoint, length) == 0;
}

} // namespace

int runShellCommand(const QString &command)
{
    return std::system(command.toLatin1().constData());
}

int MountUsbToGUI()
{
    kestal_syslog(7, "%s", "SSH2: Function MountUsbToGUI.\n");
    // Opened before the commands, so a failure here leaves existing mounts alone; the lines are
    // read only after the mount attempt and show its result.
    FILE *mounts = std::fopen("/proc/mounts", "re");
    if (!mounts) {
        setRemoteProgressText("Cannot open /proc/mounts.");
        return USB_NOT_MOUNTED;
    }
    runShellCommand("umount -l /mnt/usb");
    sleep(1);
    runShellCommand("mount /dev/sda1 /mnt/usb");
    sleep(3);

    bool mounted = false;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, mounts) > 0) {
        if (mountedAt(line, "/mnt/usb"))
            mounted = true;
    }
    std::free(line);
    std::fclose(mounts);
    if (mounted)
        return 0;
    setRemoteProgressText("Memory stick not mounted.");
    kestal_syslog(3, "%s", "SSH2: Memory stick not mounted..\n");
    return USB_NOT_MOUNTED;
}

void UmountUsbFromGUI()
{
    kestal_syslog(7, "%s", "SSH2: Function UmountUsbFromGUI.\n");
    runShellCommand("umount -l /mnt/usb");
    sleep(1);
}

int startLocalLedFlash()
{
    if (!writeLedScript(LED_START_SCRIPT, sizeof LED_START_SCRIPT - 1)) {
        std::fputs("GUI: Error creating LED flash start script\n...", stdout);
        return -1;
    }
    // The & lets std::system return while the loop runs on.
    runShellCommand("/usr/local/Flash_LED.sh &");
    return LED_SCRIPT_DONE;
}

int stopLocalLedFlash()
{
    runShellCommand("killall Flash_LED.sh");
    if (!writeLedScript(LED_STOP_SCRIPT, sizeof LED_STOP_SCRIPT - 1)) {
        std::fputs("GUI: Error creating LED flash stop script\n...", stdout);
        return -1;
    }
    // Without &, this returns only after the script ends, so the file can then be removed.
    runShellCommand("/usr/local/Flash_LED.sh");
    unlink(LED_SCRIPT);
    return LED_SCRIPT_DONE;
}
