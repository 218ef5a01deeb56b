// Runs one shell helper or unit-fact reader inside a simulated unit and
// prints what it answered, one "name=value" line each:
//   shell_helpers_probe facts | manager | mount | umount
//   shell_helpers_probe in-rx-devices <MAC attribute of the one RX record>
//   shell_helpers_probe led-start | led-stop <result file>
// The LED commands leave the script running in the background, so they write
// their result to a file and give the script no standard output to hold.
#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "remote_progress.h"
#include "shell_helpers.h"
#include "unit_facts.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

void print(const char *name, const QString &value)
{
    std::printf("%s=%s\n", name, value.toLatin1().constData());
}

int openDescriptors()
{
    int count = 0;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (readdir(fds))
            ++count;
        closedir(fds);
    }
    return count;
}

int ledCommand(int (*command)(), const char *resultFile)
{
    std::fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    int result = command();
    FILE *out = std::fopen(resultFile, "w");
    if (!out)
        return 1;
    std::fprintf(out, "%d\n", result);
    return std::fclose(out) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const char *command = argc > 1 ? argv[1] : "";
    if (!std::strcmp(command, "facts")) {
        print("mac", localMacAddress());
        // The first look-up may open the system log's connection, which
        // stays open for the process.
        localModelNumber();
        int before = openDescriptors();
        for (int i = 0; i < 50; ++i)
            localModelNumber();
        std::printf("leaked=%d\n", openDescriptors() - before);
        print("model", localModelNumber());
        print("serial", localSerialNumber());
        print("version", getBoardSwVersion());
        print("compatibility", getBoardCompatibility());
        unsigned char edid[128] = {};
        int result = readMonitorEdid(edid);
        std::printf("edid=%d %02x%02x%02x%02x%02x%02x%02x%02x %02x\n", result, edid[0], edid[1], edid[2], edid[3],
                    edid[4], edid[5], edid[6], edid[7], edid[127]);
        return 0;
    }
    if (!std::strcmp(command, "manager")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        MainWindow w;
        bool manager = w.isManager();
        print("manager", manager ? "1" : "0");
        print("welcome", w.ui->labelWelcome->text());
        return 0;
    }
    if (!std::strcmp(command, "in-rx-devices") && argc == 3) {
        // Whether this unit is listed under RX_Devices with the given MAC text.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        MainWindow w;
        w.dbDocument.setContent(QString("<Data><Connections/><RX_Devices><RX MAC=\"%1\"/></RX_Devices></Data>")
                                    .arg(QString::fromLatin1(argv[2])));
        print("listed", w.isLocalUnitInRxDevices() ? "1" : "0");
        return 0;
    }
    if (!std::strcmp(command, "mount")) {
        int result = MountUsbToGUI();
        std::printf("result=%d\n", result);
        print("progress", remoteProgressText());
        return 0;
    }
    if (!std::strcmp(command, "umount")) {
        UmountUsbFromGUI();
        return 0;
    }
    if (!std::strcmp(command, "led-start") && argc == 3)
        return ledCommand(startLocalLedFlash, argv[2]);
    if (!std::strcmp(command, "led-stop") && argc == 3)
        return ledCommand(stopLocalLedFlash, argv[2]);
    std::fprintf(stderr, "usage: shell_helpers_probe facts|manager|mount|umount|led-start FILE|led-stop FILE\n");
    return 2;
}
