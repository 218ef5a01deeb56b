/*
 * Upgrades one unit over SSH and reports the outcome by signal. It checks the local package, logs
 * in, compares the unit with the package's metadata, starts the LED, clears leftovers, and sends
 * the package under a name built from a template. The shared install sequence then extracts,
 * installs, reboots and reconnects, and the version read afterwards decides the result. Simulation
 * mode takes the same path through login and transfer but leaves out the steps that query or
 * change the unit, and ends once the file is sent.
 */
#include "upgrade_worker.h"

#include "compatibility_check.h"
#include "kestal_syslog.h"
#include "part_numbers.h"
#include "remote_install.h"
#include "result_codes.h"
#include "ssh_command.h"
#include "ssh_scp.h"
#include "ssh_session.h"
#include "unit_identity.h"
#include "unit_output.h"
#include "upgrade_steps.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <vector>

namespace {

// The worker's buffers: the package's path on the unit 128 bytes, its name
// 64, the chmod line 64 and the other command lines 128.
constexpr InstallBounds BOUNDS = [] {
    // Setting the fields by name in a constexpr lambda keeps the bounds compile-time constants,
    // which the array sizes in upgrade() need.
    InstallBounds bounds;
    bounds.destPath = 128;
    bounds.destName = 64;
    bounds.chmodLine = 64;
    bounds.otherLines = 128;
    return bounds;
}();

// The installer's own exit status is not looked at: the version after the
// reboot judges.
constexpr InstallerExit INSTALLER_EXIT = InstallerExit::Ignored;

// The worker's log lines for the shared install sequence.
constexpr InstallTexts INSTALL_TEXTS = [] {
    InstallTexts texts;
    // The first three lines take the command and then the address; the others take the address
    // alone. A changed text must keep its number and order of placeholders.
    texts.chmodFailed = "UpgradeThread: Exec Command %s error for device IP %s.\n";
    texts.extractFailed = "UpgradeThread: Exec Command %s error for device IP %s.\n";
    texts.installFailed = "UpgradeThread: SSH Exec Command %s error for device IP %s.\n";
    texts.ledFailed = "UpgradeThread: EndLEDFlash error for device IP %s.\n";
    texts.rebootFailed = "UpgradeThread: Exec Command /sbin/reboot error for device IP %s.\n";
    texts.notBack = "UpgradeThread: Socket Error on reconnect. Timeout Reached for device IP %s.\n";
    texts.noSession = "UpgradeThread: Unable to return session ID on reconnect for device IP %s.\n";
    texts.noLogin = "UpgradeThread: SSH Connect error on reconnect for device IP %s.\n";
    texts.noVersion = "UpgradeThread: Unable To Get Software Version on reconnect for device IP %s.\n";
    return texts;
}();
// A text left unset stops the build here instead of showing up during a failed upgrade.
static_assert(INSTALL_TEXTS.complete(INSTALLER_EXIT), "every line of the worker is set");

// Selects password login; the session layer sends its stored passwords.
const char *const PASSWORD_MODE = "unitpwd";

void say(const char *text)
{
    // The flush makes the line appear at once even when standard output is a pipe or a file.
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// One logged-in session of the worker, ended on every path.
struct WorkerSession {
    LIBSSH2_SESSION *session = nullptr;
    int sock = -1;
    // Set after a successful login; until then end() does not disconnect and merely resets the
    // fields.
    bool open = false;

    // Clearing the fields makes a second call harmless, which matters because the install sequence
    // receives this as a callback and the destructor calls it again.
    void end()
    {
        if (open)
            SSHDisconnect(session, sock);
        open = false;
        session = nullptr;
        sock = -1;
    }
    ~WorkerSession() { end(); }
};

} // namespace

UpgradeThread::UpgradeThread() = default;
UpgradeThread::~UpgradeThread() = default;

// Every return of upgrade() comes back through here, which is what keeps finished to one emission
// per run. The version sent with it is "Null" until the unit has been asked, then the version
// found before the upgrade, and after a completed install the one read back. A failed
// compatibility check therefore still reports the unit's present version.
int UpgradeThread::process()
{
    QString swVersion = QStringLiteral("Null");
    status = upgrade(swVersion);
    emit finished(ip, status, row, device, swVersion, mac);
    if (status == 0)
        qDebug().noquote() << "Emitting finished with swVersion: " << swVersion;
    return status;
}

// Returns 0 or the code of the first step that failed, and leaves the latest version it read in
// `swVersion`. Progress goes 0, 10 after login, 20 before the transfer, then 40, 60, 80 and 90
// from the install stages; the end is told by finished, not by a progress value of 100.
int UpgradeThread::upgrade(QString &swVersion)
{
    QByteArray address = ip.toLatin1();
    // This pointer refers to the data of `address`, which must stay alive and unchanged for the
    // rest of the function.
    const char *addr = address.constData();
    qDebug().nospace().noquote() << "Updating Unit with IP Address \"" << ip << "\"";
    qDebug().nospace().noquote() << "Upgrading device with IP = \"" << ip << "\"";
    QByteArray user = simulation ? simUName.toLatin1() : QByteArray("root");
    QByteArray password = simulation ? simPassword.toLatin1() : QByteArray(PASSWORD_MODE);
    QByteArray packagePath = QFile::encodeName(upgradeFile);
    qDebug().noquote() << "srcFilePath: " << upgradeFile;

    emit upgradeProgress(QStringLiteral("0"), row);

    if (upgradeFile.isEmpty()) {
        qDebug() << "upFileName.isEmpty..";
        return REMOTE_FILE_MISSING;
    }
    // The package is checked before a connection is made, so a missing file leaves the unit
    // untouched.
    if (!QFileInfo(upgradeFile).isFile()) {
        qDebug() << "!fileUP.exists..";
        kestal_syslog(3, "UpgradeThread for device IP %s: Can not find file: %s", addr, packagePath.constData());
        return REMOTE_FILE_MISSING;
    }
    {
        // Opened just to prove that it can be read; the scope closes it again before the transfer,
        // which works from the path.
        QFile file(upgradeFile);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            kestal_syslog(3, "UpgradeThread for device IP %s: Can not open RX upgrade file: %s", addr,
                          packagePath.constData());
            return REMOTE_FILE_MISSING;
        }
    }
    if (address.isEmpty() || packagePath.isEmpty()) {
        qDebug() << "Empty strings passed to UpgradeTxUnit()";
        kestal_syslog(3, "UpgradeThreadfor device IP %s: Empty strings passed to UpgradeTxUnit()\n", addr);
        return REMOTE_REPLY_EMPTY;
    }

    if (SSHInit() != 0) {
        qDebug() << "libssh2 initialization failed";
        kestal_syslog(3, "UpgradeThread: libssh2 initialization with device IP %s failed\n", addr);
        return REMOTE_SSH_INIT_FAILED;
    }
    WorkerSession unit;
    unit.sock = SSHGetSocket(addr);
    if (unit.sock < 0) {
        kestal_syslog(3, "UpgradeThread: Socket Error for device IP %s\n", addr);
        return REMOTE_NO_SOCKET;
    }
    unit.session = SSHCreateSession();
    if (!unit.session) {
        // `open` is still false, so the destructor would not pass this socket on.
        SSHDisconnect(nullptr, unit.sock);
        kestal_syslog(3, "UpgradeThread: Unable to return session ID for device IP %s\n", addr);
        return REMOTE_NO_SESSION;
    }
    if (SSHConnect(unit.session, unit.sock, addr, user.constData(), password.constData()) != 0) {
        kestal_syslog(3, "UpgradeThread: Connect error for device IP %s.\n", addr);
        return REMOTE_CONNECT_FAILED;
    }
    // From here on each return ends the session through the destructor.
    unit.open = true;
    std::vector<char> output(SSH_OUTPUT_BUFFER_SIZE);

    emit upgradeProgress(QStringLiteral("10"), row);

    QByteArray templatePath;
    // Simulation keeps this default, so its template is filled by the receiver rule, the text
    // after the second or sole "V".
    int boardClass = UPGRADE_BOARD_CLASS_RECEIVER;
    QByteArray type = deviceType.toLatin1();
    if (simulation) {
        // The template must contain the version slot, or UpdateDestFilePath refuses it.
        templatePath = simTargetPath.toLatin1();
    } else {
        char model[DEVICE_INFO_TEXT_SIZE] = {};
        char version[DEVICE_INFO_TEXT_SIZE] = {};
        char compatibility[DEVICE_INFO_TEXT_SIZE] = {};
        if (GetDeviceInfo(unit.session, unit.sock, model, version, compatibility) != REMOTE_OK) {
            kestal_syslog(3, "UpgradeThread: Get device info error for device IP %s.\n", addr);
            return REMOTE_INFO_EMPTY;
        }
        swVersion = firstLine(version);
        QString modelText = firstLine(model);
        // This runs before the first change to the unit, so a package that does not match leaves
        // it as it was. The check's own code is passed on unchanged as the result.
        int code = compatibilityCheck(swVersion, QString::fromLatin1(compatibility), lookupDeviceType(modelText),
                                      lookupSPN(modelText), lsmData);
        if (code != 0) {
            qDebug() << "Error compatibility check. Code: " << code;
            kestal_syslog(3, "UpgradeThread: Compatibility check error % d for device IP %s.\n", code, addr);
            return code;
        }

        qDebug() << "Calling start flash LED...";
        qDebug().noquote() << "boardType: " << deviceType;
        // Codes 29 and 30 both become 8 here. A device type of "Null" ends here too, since ledLine
        // has no line for it.
        if (StartLEDFlash(unit.session, unit.sock, output.data(), type.constData()) != REMOTE_OK) {
            kestal_syslog(3, "UpgradeThread: StartLEDFlash error for device IP %s.\n", addr);
            return 8;
        }
        // The result is not used, so leftovers that cannot be removed do not stop the upgrade. The
        // call must stay ahead of the transfer, because its patterns would delete the new package.
        UpgradeCleanUp(unit.session, unit.sock, output.data());
        // The text in front of the slot survives into the name on the unit, and the install
        // directory is later derived from that name.
        if (device.startsWith(QLatin1String("tx"))) {
            templatePath = "/usr/local/RELEASE_VX.X.X_rXXXX.run";
            boardClass = UPGRADE_BOARD_CLASS_TRANSMITTER;
        } else if (device.startsWith(QLatin1String("rx"))) {
            if (deviceType.startsWith(QLatin1String("Fennic"))) {
                templatePath = "/usr/local/VX.X.X_rXXXX.run";
            } else if (deviceType.startsWith(QLatin1String("Kestal"))) {
                templatePath = "/usr/local/DECODER_VX.X.X_rXXXX.run";
            } else {
                qDebug() << "Error, Unknown board type...";
                kestal_syslog(3, "UpgradeThread: Error, Unknown board type for device IP %s.\n", addr);
                return REMOTE_TRANSFER_FAILED;
            }
        } else {
            qDebug() << "Error, Unknown device type...";
            kestal_syslog(3, "UpgradeThread: Error, Unknown device type for device IP %s.\n", addr);
            return REMOTE_TRANSFER_FAILED;
        }
    }

    qDebug().noquote() << "tmpPath: " << templatePath;
    char destPath[BOUNDS.destPath] = {};
    char destName[BOUNDS.destName] = {};
    // The comma expression copies the template only after the size test has passed, and the slot
    // is then filled in the copy. A template of 127 characters is the longest accepted.
    if (templatePath.size() >= static_cast<int>(sizeof destPath)
        || (std::snprintf(destPath, sizeof destPath, "%s", templatePath.constData()),
            UpdateDestFilePath(packagePath.constData(), destPath, sizeof destPath, boardClass) != REMOTE_OK)) {
        kestal_syslog(3, "UpgradeThread: Error, UpdateDestFilePath for device IP %s.\n", addr);
        return REMOTE_FILE_MISSING;
    }
    qDebug() << "updated destFilePath: " << destPath;
    // Taken before simulation appends the MAC text, so the name stays free of it.
    if (GetDestFileName(destPath, destName, sizeof destName) != REMOTE_OK) {
        kestal_syslog(3, "UpgradeThread: Error, GetDestFileName for device IP %s.\n", addr);
        return REMOTE_FILE_MISSING;
    }
    qDebug() << "destFileName: " << destName;

    say("Transferring Upgrade File. Please wait...");
    emit upgradeProgress(QStringLiteral("20"), row);
    if (simulation) {
        // Every simulated device gets a file of its own on the test host.
        QByteArray withMac = QByteArray(destPath) + mac.toLatin1();
        // Path and MAC text together may have 127 characters, leaving one byte for the terminator.
        if (withMac.size() >= static_cast<int>(sizeof destPath)) {
            kestal_syslog(3, "UpgradeThread: Error, UpdateDestFilePath for device IP %s.\n", addr);
            return REMOTE_FILE_MISSING;
        }
        // `withMac` holds its own copy of the path, so writing back into `destPath` does not read
        // from the buffer being overwritten.
        std::snprintf(destPath, sizeof destPath, "%s", withMac.constData());
    }
    qDebug() << "Sending the upgrade file to /usr/local...";
    qDebug() << "srcFilePath: " << packagePath.constData();
    qDebug() << "destFilePath: " << destPath;
    if (SSHSCPSend(unit.session, unit.sock, packagePath.constData(), destPath) != REMOTE_OK) {
        qDebug() << "GUI: SSH2: SSH File Send Error\n";
        kestal_syslog(3, "UpgradeThread: SSHSCPSend Error for device IP %s.\n", addr);
        return REMOTE_TRANSFER_FAILED;
    }
    say("File Transfer completed. Please wait...");
    // Nothing is installed in simulation: a sent file is the whole success, progress stays at 20
    // and the reported version stays "Null".
    if (simulation)
        return REMOTE_OK;

    RemoteInstall install;
    install.address = addr;
    install.user = user;
    install.password = password;
    install.destPath = destPath;
    install.destName = destName;
    // A first-platform receiver's package extracts into a release directory.
    const bool releaseDirectory =
        deviceType.startsWith(QLatin1String("Fennic")) && device.startsWith(QLatin1String("rx"));
    // For a Fennic receiver the name "V2.0.1_r0012" gives "/usr/local/RELEASE_V2.0.1_r0012/".
    // Other names already carry their prefix, so "DECODER_V2.0.1_r0012" gives
    // "/usr/local/DECODER_V2.0.1_r0012/".
    install.installDirectory = QLatin1String(releaseDirectory ? "/usr/local/RELEASE_" : "/usr/local/")
                               + QString::fromLatin1(destName) + QLatin1Char('/');
    install.deviceType = type;
    install.bounds = BOUNDS;
    install.installerExit = INSTALLER_EXIT;
    install.texts = INSTALL_TEXTS;
    install.progress = [this](InstallStage stage) {
        // Without a default case the compiler can warn when a new stage is added and not handled
        // here. Reconnecting and Connected print a line but do not move the progress value.
        switch (stage) {
        case InstallStage::Extracting:
            say("Upgrade process started. Please be patient...");
            emit upgradeProgress(QStringLiteral("40"), row);
            break;
        case InstallStage::Rebooting:
            say("Upgrade process completed. The Transmitter will reboot now.");
            emit upgradeProgress(QStringLiteral("60"), row);
            break;
        case InstallStage::RebootSent:
            emit upgradeProgress(QStringLiteral("80"), row);
            break;
        case InstallStage::Reconnecting:
            say("Attempting reconnection to Transmitter Unit.");
            break;
        case InstallStage::Connected:
            say("Connection to Transmitter Unit is successful. Checking Software version.");
            break;
        case InstallStage::VersionRead:
            emit upgradeProgress(QStringLiteral("90"), row);
            break;
        }
    };
    qDebug().noquote() << "device: " << device;
    // The callback ends the first session through `unit`, which also clears it, so the destructor
    // does not disconnect a second time. `swVersion` still holds the old version at the call and
    // serves for the one read after the reboot.
    int rc = installRebootAndVerify(unit.session, unit.sock, output.data(), [&unit] { unit.end(); }, install,
                                    swVersion);
    if (rc != REMOTE_OK)
        return rc;
    qDebug() << "###Software check after upgrade###";
    qDebug().noquote() << "softwareVersion: " << swVersion;
    qDebug().noquote() << "lsmData.softwareVersion: " << lsmData.softwareVersion;
    qDebug().noquote() << "lsmData.softwareVersionFennic: " << lsmData.softwareVersionFennic;
    qDebug().noquote() << "board: " << deviceType;
    if (deviceType.startsWith(QLatin1String("Kestal"))) {
        // The installer's exit status is ignored, so this comparison is what reveals an install
        // that changed nothing. The texts must be identical: "2.0.1" against "2.0.2" gives 7, and
        // so does a package without the key, whose version stays "Null", against a unit reporting
        // "2.0.1".
        if (swVersion != lsmData.softwareVersion) {
            qDebug() << "Error: Upgrade failure. Kestal board software not updated.";
            kestal_syslog(3, "UpgradeThread: Upgrade failure. Kestal board software not updated for device IP %s.\n",
                          addr);
            return 7;
        }
    } else if (deviceType.startsWith(QLatin1String("Fennic"))) {
        // First-generation boards are judged by their own metadata key, because a "Dual" package
        // carries a version for each generation.
        if (swVersion != lsmData.softwareVersionFennic) {
            qDebug() << "Error: Upgrade failure. Board software not updated.";
            kestal_syslog(3,
                          "UpgradeThread: Upgrade failure. Fennic/Talvern board software not updated for device IP "
                          "%s.\n",
                          addr);
            return 7;
        }
    } else {
        qDebug() << "Software version check success.";
    }
    return REMOTE_OK;
}
