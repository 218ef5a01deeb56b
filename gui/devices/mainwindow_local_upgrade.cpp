// MainWindow: the upgrade of this unit (a receiver or a management unit)
// from the USB stick: a package (".run", ".vbu") checked and unpacked into
// "/usr/local/", or a release folder "DECODER_V<version>" on the stick, whose
// "upgrade.sh" runs its ten steps.
#include "mainwindow.h"

#include "compatibility_check.h"
#include "filedialog.h"
#include "kestal_syslog.h"
#include "part_numbers.h"
#include "progress_window.h"
#include "shell_helpers.h"
#include "shell_quote.h"
#include "unit_facts.h"
#include "upgrade_package.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const STICK_DIR = "/mnt/usb/";
const char *const STORE_DIR = "/usr/local/";
const char *const COMPLETION_MARKER = "/tmp/upgrade_complete";
// scanDirectory writes up to this many bytes through a bare pointer, so a caller must hand it an
// array of this size.
constexpr size_t PATH_SIZE = 1024;
constexpr int EXTRACT_COMMAND_SIZE = 2000;

// A package's version as it names the extraction folder: "V" and then only
// letters, digits, ".", "_" and "-", never "..".
bool safeVersionText(const char *text)
{
    // A slash, a blank and ";" fall outside the set, but a dot is inside it, which is why ".."
    // needs the second test. "V4.2.1" passes, "V4/2" fails the pattern and "V4..2" fails the
    // second test.
    static const QRegularExpression pattern(QStringLiteral("^V[A-Za-z0-9._-]*$"));
    QString version = QString::fromLatin1(text);
    return pattern.match(version).hasMatch() && !version.contains(QLatin1String(".."));
}

QMessageBox::StandardButton ask(MainWindow *window, const QString &title, const QString &text,
                                QMessageBox::StandardButtons buttons)
{
    QMessageBox box(QMessageBox::Question, title, text, buttons);
    box.setWindowFlags(Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    box.setWindowModality(Qt::ApplicationModal);
    QObject::connect(window, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    int answer = box.exec();
    return static_cast<QMessageBox::StandardButton>(answer);
}

std::unique_ptr<QProgressDialog> upgradeDialog(const QString &label, int maximum)
{
    auto dialog = createStepProgressWindow(QStringLiteral("RX Upgrade"), label, maximum);
    dialog->show();
    return dialog;
}

// Leading decimal digits of `text`, 0 when there are none.
int leadingNumber(const QString &text)
{
    int value = 0;
    for (QChar c : text) {
        // The cap keeps a long run of digits from overflowing the int: a value of at most 100000
        // grows to at most 1000009, and the next digit ends the loop. "1234567" gives 123456,
        // "3-rc1" gives 3.
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || value > 100000)
            break;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// The release is 1.3.1 or newer.
bool versionAllowed(const QString &releaseDir)
{
    int v = releaseDir.indexOf(QLatin1Char('V'));
    if (v < 0)
        return false;
    // The parts are compared as numbers, since text order would put 10 before 3.
    // "/mnt/usb/DECODER_V1.10.0" splits into 1, 10 and 0 and passes on the minor number, while
    // "V1.3" has no third part, counts as 1.3.0 and is refused.
    QStringList parts = releaseDir.mid(v + 1).split(QLatin1Char('.'));
    int major = parts.size() > 0 ? leadingNumber(parts[0]) : 0;
    int minor = parts.size() > 1 ? leadingNumber(parts[1]) : 0;
    int patch = parts.size() > 2 ? leadingNumber(parts[2]) : 0;
    return major > 1 || (major == 1 && minor > 3) || (major == 1 && minor == 3 && patch >= 1);
}

// Entries of `directory` that pass `wanted` (looked at without following
// links), each path written to `found` in turn; their number.
template <typename Wanted>
int scanDirectory(const char *directory, char *found, Wanted wanted)
{
    // A directory that can't be opened counts as an empty one. `directory` must end in "/", since
    // entry names are appended to it as they are.
    DIR *dir = ::opendir(directory);
    if (!dir)
        return 0;
    int count = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string path = std::string(directory) + entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            std::printf("\n..... stat returned non-zero for %s .....\n", path.c_str());
            continue;
        }
        // A path too long for the buffer is left out of the count as well, so a count above 0
        // means that `found` holds a whole path. With several matches it holds the last one read,
        // and readdir promises no order.
        if (!wanted(path, st) || path.size() >= PATH_SIZE)
            continue;
        std::snprintf(found, PATH_SIZE, "%s", path.c_str());
        ++count;
    }
    ::closedir(dir);
    std::fflush(stdout);
    return count;
}

bool isReleaseDirectory(const std::string &path, const struct stat &st)
{
    // The details come from lstat, so a link to a directory is passed over. The name is looked for
    // in the whole path, which works because neither "/mnt/usb/" nor "/usr/local/" contains
    // "DECODER_V" itself.
    return S_ISDIR(st.st_mode) && path.find("DECODER_V") != std::string::npos;
}

} // namespace

// Removes the tree at `path`; links inside are removed, never followed.
int removeDirectoryRecursive(const char *path)
{
    std::fprintf(stderr, "....................Removing %s\n", path);
    DIR *dir = ::opendir(path);
    if (!dir)
        return -1;
    int result = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        std::string child = std::string(path) + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) {
            result = -1;
            break;
        }
        // lstat reports a link as a link, so one that points to a directory goes to unlink and its
        // target keeps its files. The first failure ends the loop and is passed up through each
        // level, leaving the tree partly removed.
        result = S_ISDIR(st.st_mode) ? removeDirectoryRecursive(child.c_str()) : ::unlink(child.c_str());
        if (result != 0)
            break;
    }
    ::closedir(dir);
    if (result != 0)
        return result;
    return ::rmdir(path);
}

void MainWindow::on_startupgradeButton_clicked()
{
    kestal_syslog(5, "MainWindow: Action Local device Upgrade.\n");
    upgradeLocalUnit();
}

// Counts the packages among the regular files of `directory`. The path left in `packagePath`
// settles the choice only when the count is 1; for more, upgradeLocalUnit opens the file chooser.
int MainWindow::checkForReleaseArchive(char *packagePath, const char *directory)
{
    return scanDirectory(directory, packagePath, [](const std::string &path, const struct stat &st) {
        return S_ISREG(st.st_mode)
               && (path.find(".run") != std::string::npos || path.find(".vbu") != std::string::npos);
    });
}

int MainWindow::checkForReleaseDirectories(char *releaseDir, const char *directory)
{
    return scanDirectory(directory, releaseDir, isReleaseDirectory);
}

// Polls once a second for the completion marker, at most decompressSeconds times. This blocks the
// GUI thread, and the processEvents call of each round is what lets the dialog redraw. On a
// timeout the dialog goes with its owning pointer.
bool MainWindow::waitForDeCompress()
{
    auto dialog = upgradeDialog(QStringLiteral("Please wait while we copy files............."), 0);
    for (int i = 0; i < decompressSeconds; ++i) {
        QCoreApplication::processEvents();
        if (QFile::exists(QString::fromLatin1(COMPLETION_MARKER))) {
            dialog->close();
            return true;
        }
        ::sleep(1);
    }
    return false;
}

// Returns 0 once the marker is seen, the code of compatibilityCheck when that refuses the package,
// 21 for a bad version text or an overlong command, and 11 on a timeout. upgradeLocalUnit turns a
// value other than 0 into a message through showUpgradeError.
int MainWindow::prepareRelease(const char *packagePath, const char *directory)
{
    // Every earlier extraction goes, not only one of them.
    char old[PATH_SIZE];
    // Each pass scans afresh and removes one folder. Without the break, a folder that can't be
    // removed would keep the loop going for ever. If such a leftover differs in name from the new
    // folder, upgradeLocalUnit counts two releases and stops.
    while (checkForReleaseDirectories(old, STORE_DIR) > 0) {
        if (removeDirectoryRecursive(old) != 0)
            break;
    }

    LsmData lsm;
    getLsmData(QFile::decodeName(packagePath), lsm);

    QString partNumber = localModelNumber();
    int code = compatibilityCheck(getBoardSwVersion(), getBoardCompatibility(), lookupDeviceType(partNumber),
                                  lookupSPN(partNumber), lsm);
    if (code != 0) {
        qDebug() << "Error compatibility check. Code: " << code;
        return code;
    }
    // The version names a folder in the store: it must stay a name there.
    if (!safeVersionText(lsm.softwareVersionText)) {
        kestal_syslog(3, "MainWindow: Upgrade package version text refused.\n");
        return 21;
    }

    // Version "V4.2.1" gives the target "/usr/local/DECODER_V4.2.1/", a name that
    // isReleaseDirectory recognises later. The version goes in without quotes, so safeVersionText
    // has to come first. The closing "&" puts the extraction in the background, where its shell
    // status tells nothing of its outcome; the marker does.
    QByteArray command = "cd " + shellQuote(QFile::decodeName(directory)) + "; "
                         + shellQuote(QFile::decodeName(packagePath)) + " --target " + QByteArray(STORE_DIR)
                         + "DECODER_" + QByteArray(lsm.softwareVersionText) + "/ &";
    if (command.size() > EXTRACT_COMMAND_SIZE)
        return 21;
    std::printf("archive_command:     %s\n,", command.constData());
    std::fflush(stdout);
    runShellCommand(QString::fromLocal8Bit(command));

    std::printf("waitForDeCompress()\n");
    std::fflush(stdout);
    if (!waitForDeCompress()) {
        qDebug() << "Decompression timeout...";
        std::printf("Failed to extract archive\n");
        std::fflush(stdout);
        return 11;
    }
    return 0;
}

void MainWindow::upgradeLocalUnit()
{
    // This first opening only tests that the mount table can be read, before the stick is touched.
    // The file is opened again after the mount to get the current table.
    QFile mounts(QStringLiteral("/proc/mounts"));
    if (!mounts.open(QIODevice::ReadOnly | QIODevice::Text)) {
        userMessage(QStringLiteral("Error"),
                    QStringLiteral("Upgrade failed. Cannot open /proc/mounts..., so the upgrade can't proceed."));
        return;
    }
    mounts.close();
    // Detaches what is mounted there, even if it is busy, so that the stick is mounted anew.
    // Neither command's status is used; the mount table decides below.
    runShellCommand(QStringLiteral("umount -l /mnt/usb"));
    ::sleep(1);
    runShellCommand(QStringLiteral("mount /dev/sda1 /mnt/usb"));
    ::sleep(3);
    bool mounted = false;
    if (mounts.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // A procfs file has no size: read until a read comes back empty.
        for (QByteArray line = mounts.readLine(1024); !line.isEmpty(); line = mounts.readLine(1024)) {
            // The mount point is the second field: "/dev/sda1 /mnt/usb vfat rw 0 0" gives
            // "/mnt/usb" at index 1.
            QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 1 && fields[1] == "/mnt/usb")
                mounted = true;
        }
    }
    if (!mounted) {
        userMessage(QStringLiteral("Error"),
                    QStringLiteral("Upgrade failed. Your memory stick is not mounted..., so the upgrade can't proceed."));
        return;
    }
    QString searchDir = QString::fromLatin1(STICK_DIR);
    // A marker left by an earlier run would end waitForDeCompress on its first look, before the
    // new package is unpacked.
    QFile::remove(QString::fromLatin1(COMPLETION_MARKER));

    char packagePath[PATH_SIZE] = {};
    bool extracted = false;
    int packages = checkForReleaseArchive(packagePath, STICK_DIR);
    if (packages > 0) {
        int result;
        if (packages >= 2) {
            FileDialog chooser(this, QStringLiteral("Available Upgrade Files"),
                               isManagerUnit ? QStringLiteral("MD") : QStringLiteral("RX"), QStringLiteral(".vbu"));
            if (!chooser.exec()) {
                UmountUsbFromGUI();
                return;
            }
            if (!selectedFileName.endsWith(QLatin1String(".vbu")) && !selectedFileName.endsWith(QLatin1String(".run"))) {
                userMessage(QStringLiteral("Error"), QStringLiteral("Specified File type is not compatible."));
                UmountUsbFromGUI();
                return;
            }
            std::snprintf(packagePath, sizeof packagePath, "%s%s", STICK_DIR,
                          QFile::encodeName(selectedFileName).constData());
            result = prepareRelease(packagePath, STICK_DIR);
            qDebug() << "Prepare release errCode1: " << result;
        } else {
            QString name = QFile::decodeName(packagePath);
            name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
            QString text = tr("Found update file \"%1\" in %2.\nDo you wish to proceed?").arg(name, searchDir);
            if (ask(this, QStringLiteral("Confirm Upgrade"), text, QMessageBox::Yes | QMessageBox::No)
                == QMessageBox::No) {
                UmountUsbFromGUI();
                return;
            }
            result = prepareRelease(packagePath, STICK_DIR);
            qDebug() << "Prepare release errCode2: " << result;
        }
        if (result != 0) {
            userMessage(QStringLiteral("Upgrade"), showUpgradeError(result));
            qDebug() << "Upgrade Fail, File extraction failed: " << result;
            UmountUsbFromGUI();
            return;
        }
        QFile::remove(QString::fromLatin1(STORE_DIR) + QLatin1String(LSM_FILE_NAME));
        // From here the release is looked for in the store. Without a package the search stays on
        // the stick, and a release folder there is used in place.
        searchDir = QString::fromLatin1(STORE_DIR);
        extracted = true;
    }

    char releaseDir[PATH_SIZE] = {};
    QByteArray search = QFile::encodeName(searchDir);
    int releases = checkForReleaseDirectories(releaseDir, search.constData());
    if (releases == 0) {
        userMessage(QStringLiteral("Upgrade"),
                    QStringLiteral("Upgrade failed.  DECODER* dir is not found, so the upgrade can't proceed."));
        UmountUsbFromGUI();
        return;
    }
    if (releases > 1) {
        userMessage(QStringLiteral("Upgrade"), QStringLiteral("Upgrade failed. Your memory stick has multiple DECODER "
                                                              "Directories..., so the upgrade can't proceed."));
        UmountUsbFromGUI();
        return;
    }
    if (!versionAllowed(QFile::decodeName(releaseDir))) {
        userMessage(QStringLiteral("Error"), QStringLiteral("Upgrade failed. The Version you are upgrading to is too "
                                                            "OLD - You can only upgrade to version 1.3.1 or Newer via "
                                                            "the GUI..."));
        UmountUsbFromGUI();
        return;
    }
    QString confirm = tr("Do not power off the system until upgrade has completed and the system has rebooted... Hit "
                         "OK to start the Upgrade...");
    // An answer other than Ok counts as a refusal, also when closeActiveDialogs ended the box.
    if (ask(this, QStringLiteral("Upgrade in progress..."), confirm, QMessageBox::Ok | QMessageBox::Cancel)
        != QMessageBox::Ok) {
        UmountUsbFromGUI();
        // Only a folder unpacked by this run is deleted. One that lies on the stick is the user's
        // own copy and stays.
        if (extracted)
            removeDirectoryRecursive(releaseDir);
        return;
    }
    if (startLocalLedFlash() != LED_SCRIPT_DONE) {
        kestal_syslog(3, "MainWindow: LED Flash error...\n");
        std::printf("GUI: LED Flash error...\n");
        std::fflush(stdout);
    }

    auto progress = upgradeDialog(QStringLiteral("Upgrading............."), 10);
    QByteArray base = "cd " + shellQuote(QFile::decodeName(releaseDir)) + " ;./upgrade.sh ";
    int status = 0;
    // The value set before a step is the number of steps already done, so step 3 runs with the bar
    // at 3 of 10. processEvents lets it be drawn before the step blocks the GUI thread. After a
    // failing step the later ones don't run.
    for (int step = 0; step <= 9; ++step) {
        progress->setValue(step);
        QCoreApplication::processEvents();
        status = runShellCommand(QString::fromLocal8Bit(base + QByteArray::number(step)));
        if (status != 0)
            break;
    }
    progress->setValue(10);
    if (status == 0) {
        userMessage(QStringLiteral("Information"), QStringLiteral("Upgrade Complete. The system will now reboot."));
        ::sleep(3);
    } else {
        // The status is read as a wait status: the low seven bits hold a signal, the next byte the
        // exit code. 1280 is 0x0500, exit code 5, shown as "Code 5"; 9 means ended by signal 9 and
        // is shown as unknown. 127 is what a shell returns for a command it can't find.
        int exitCode = (status >> 8) & 0xff;
        bool known = (status & 0x7f) == 0 && ((exitCode >= 1 && exitCode <= 37) || exitCode == 127);
        userMessage(QStringLiteral("Error"), known ? QStringLiteral("Upgrade failed. Code %1.").arg(exitCode)
                                                   : QStringLiteral("Upgrade failed. Unknown Error ..."));
    }
    // Reached after success and failure alike, so the flashing is stopped in both cases.
    if (stopLocalLedFlash() != LED_SCRIPT_DONE) {
        kestal_syslog(3, "MainWindow: LED Flash end error...\n");
        std::printf("GUI: LED Flash error...\n");
        std::fflush(stdout);
    }
    progress->close();
}
