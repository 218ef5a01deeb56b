#include "transmitter_upgrade.h"

#include "compatibility_check.h"
#include "kestal_syslog.h"
#include "part_numbers.h"
#include "remote_progress.h"
#include "result_codes.h"
#include "shell_quote.h"
#include "ssh_scp.h"
#include "ssh_session.h"
#include "unit_identity.h"
#include "unit_maintenance.h"
#include "upgrade_reconnect.h"
#include "upgrade_steps.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

std::atomic<UpgradeStickUnmount> stickUnmount{nullptr};

// Sizes of the job's destination path, destination name and command lines.
constexpr size_t DEST_PATH_SIZE = 64;
constexpr size_t DEST_NAME_SIZE = 64;
constexpr int COMMAND_SIZE = 128;

// Pause after extraction, for the package's own post-extraction script.
constexpr std::chrono::seconds POST_EXTRACTION_PAUSE{10};

void status(int step, const char *text)
{
    if (step >= 0)
        setRemoteProgressStep(step);
    if (text)
        setRemoteStatusText(QString::fromLatin1(text));
}

QString firstLine(const char *text)
{
    const char *end = std::strchr(text, '\n');
    return QString::fromLatin1(text, end ? static_cast<int>(end - text) : static_cast<int>(std::strlen(text)));
}

// The job's steps after a successful login; the session ends with the object.
class TransmitterUpgrade {
public:
    TransmitterUpgrade(RemoteSession &unit, const char *packagePath, const LsmData &lsm)
        : unit_(unit), address_(unit.address()), packagePath_(packagePath), lsm_(lsm)
    {
    }

    int run(const PermissionInputs &permission, const char *kind);
    // The package reached the unit (and the stick was unmounted then).
    bool copied() const { return copied_; }

private:
    int fail(int code, const char *text)
    {
        if (text)
            kestal_syslog(3, text, address_);
        return code;
    }
    int failCommand(int code, const QByteArray &command)
    {
        kestal_syslog(3, "SSH2: SSH Exec Command %s error for device IP %s.\n", command.constData(), address_);
        return code;
    }
    int runInstallStep(const QByteArray &command);

    RemoteSession &unit_;
    const char *address_;
    const char *packagePath_;
    const LsmData &lsm_;
    bool copied_ = false;
};

int TransmitterUpgrade::runInstallStep(const QByteArray &command)
{
    return SSHExecCommandWithin(unit_.session(), unit_.sock(), command.constData(), unit_.output(),
                                UPGRADE_INSTALL_LIMIT, UPGRADE_INSTALL_LIMIT);
}

int TransmitterUpgrade::run(const PermissionInputs &permission, const char *kind)
{
    status(3, "Checking if remote device is Transmitter");
    int rc = unit_.checkKind(kind);
    if (rc != REMOTE_OK) {
        if (rc == REMOTE_NOT_TRANSMITTER)
            return fail(rc, "SSH2: Remote device is NOT TX for device IP %s.\n");
        if (rc == REMOTE_NOT_TX_OR_RX)
            return fail(rc, "SSH2: Remote device is NOT TX or RX for device IP %s.\n");
        // The kind could not be read: the unit is not known to be one.
        return fail(kindIsTransmitterOnly(kind) ? REMOTE_NOT_TRANSMITTER : REMOTE_NOT_TX_OR_RX,
                    kindIsTransmitterOnly(kind) ? "SSH2: Remote device is NOT TX for device IP %s.\n"
                                                : "SSH2: Remote device is NOT TX or RX for device IP %s.\n");
    }

    status(4, "Seek permission to connect to Transmitter");
    rc = unit_.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;

    status(5, nullptr);
    char model[DEVICE_INFO_TEXT_SIZE] = {};
    char version[DEVICE_INFO_TEXT_SIZE] = {};
    char compatibility[DEVICE_INFO_TEXT_SIZE] = {};
    if (GetDeviceInfo(unit_.session(), unit_.sock(), model, version, compatibility) != REMOTE_OK)
        return fail(REMOTE_INFO_EMPTY, "SSH2: SSH get device info error for device IP %s.\n");
    qDebug().nospace().noquote() << "versionString: " << version;
    QString boardSwVersion = firstLine(version);
    QString modelText = firstLine(model);
    QString deviceType = lookupDeviceType(modelText);
    QString boardModel = lookupSPN(modelText);

    rc = compatibilityCheck(boardSwVersion, QString::fromLatin1(compatibility), deviceType, boardModel, lsm_);
    if (rc != 0) {
        kestal_syslog(7, "SSH2: Error compatibility check. Code: %d for device IP %s.\n", rc, address_);
        return rc;
    }

    QByteArray type = deviceType.toLatin1();
    if (StartLEDFlash(unit_.session(), unit_.sock(), unit_.output(), type.constData()) != REMOTE_OK)
        return fail(8, "SSH2: StartLEDFlash Command error for device IP %s.\n");

    status(6, nullptr);
    UpgradeCleanUp(unit_.session(), unit_.sock(), unit_.output());
    char destPath[DEST_PATH_SIZE];
    std::snprintf(destPath, sizeof destPath, "%s", "/usr/local/RELEASE_VX.X.X_rXXXX.run");
    if (UpdateDestFilePath(packagePath_, destPath, sizeof destPath, UPGRADE_BOARD_CLASS_TRANSMITTER) != REMOTE_OK)
        return REMOTE_FILE_MISSING;
    char destName[DEST_NAME_SIZE];
    if (GetDestFileName(destPath, destName, sizeof destName) != REMOTE_OK)
        return fail(REMOTE_FILE_MISSING, "SSH2: GetDestFileName Command error for device IP %s.\n");

    status(7, "Transferring Upgrade File. Please wait...");
    if (SSHSCPSend(unit_.session(), unit_.sock(), packagePath_, destPath) != REMOTE_OK)
        return fail(REMOTE_TRANSFER_FAILED, "SSH2: SSH File Send Error for device IP %s.\n");
    copied_ = true;
    unmountUpgradeStick();
    status(-1, "File Transfer completed. Please wait...");

    // The destination path and name come from the package's file name: each
    // is one quoted word of the unit's command lines.
    QByteArray path = shellQuote(QString::fromLatin1(destPath));
    QByteArray name = shellQuote(QString::fromLatin1(destName));
    QByteArray command = "chmod 755 " + path;
    if (command.size() >= COMMAND_SIZE)
        return failCommand(REMOTE_FILE_MISSING, command);
    if (unit_.exec(command) != REMOTE_OK)
        return failCommand(10, command);

    status(-1, "Upgrade process started...");
    command = path + " --target /usr/local/" + name;
    if (command.size() >= COMMAND_SIZE)
        return failCommand(REMOTE_FILE_MISSING, command);
    if (runInstallStep(command) != REMOTE_OK)
        return failCommand(11, command);

    qDebug() << "###sleeping for 10 sec to allow for post extraction script to run###";
    std::this_thread::sleep_for(POST_EXTRACTION_PAUSE);
    command = "cd " + shellQuote(QStringLiteral("/usr/local/") + QString::fromLatin1(destName) + QLatin1Char('/'))
              + "; ./upgrade.sh";
    if (command.size() >= COMMAND_SIZE)
        return failCommand(REMOTE_FILE_MISSING, command);
    if (runInstallStep(command) != REMOTE_OK)
        return failCommand(12, command);
    // The installation writes the unit's flash: without its exit status
    // nothing says it finished, and the unit is not rebooted.
    int how = SSHGetCommandStatus();
    if (how == COMMAND_STATUS_NONE)
        return failCommand(12, command);
    if (how == COMMAND_STATUS_EXITED && SSHGetExitCode() != 0) {
        kestal_syslog(3, "SSH2: Tx upgrade exited with Error Code %dfor device IP %s.\n", SSHGetExitCode(), address_);
        return 12;
    }

    UpgradeCleanUp(unit_.session(), unit_.sock(), unit_.output());
    if (EndLEDFlash(unit_.session(), unit_.sock(), unit_.output(), type.constData()) != REMOTE_OK)
        return fail(8, "SSH2: EndLEDFlash Command error for device IP %s.\n");

    status(-1, "Upgrade process completed. The device will reboot now.");
    if (sendRebootCommand(unit_) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command /sbin/reboot error.\n");
        return 13;
    }
    unit_.close();

    status(8, nullptr);
    int sock = waitForRebootedUnit(address_);
    status(9, "Attempting reconnection to Transmitter Unit.");
    if (sock < 0)
        return fail(REMOTE_NO_SOCKET, "SSH2: Socket Error. Timeout Reached for device IP %s.\n");
    LIBSSH2_SESSION *session = SSHCreateSession();
    if (!session) {
        SSHDisconnect(nullptr, sock);
        return fail(REMOTE_NO_SESSION, "SSH2: Unable to return session ID on postupgrade for device IP %s.\n");
    }
    if (SSHConnect(session, sock, address_, "root", "password") != 0)
        return fail(REMOTE_CONNECT_FAILED, "SSH2: SSH Connect error on postupgrade for device IP %s.\n");

    status(-1, "Connection to Transmitter Unit is successful. Checking Software version.");
    std::vector<char> output(SSH_OUTPUT_BUFFER_SIZE);
    rc = GetCurrentSoftwareVersion(session, sock, output.data());
    SSHDisconnect(session, sock);
    if (rc != REMOTE_OK)
        return fail(REMOTE_INFO_EMPTY, "SSH2: Unable To Get Software Version on postupgrade for device IP %s.\n");
    output[63] = '\0';
    QString newVersion = firstLine(output.data());
    qDebug() << "###Software check after upgrade###";
    qDebug().noquote() << "boardSwVersion: " << newVersion;
    qDebug().noquote() << "lsmData.softwareVersion: " << lsm_.softwareVersion;
    qDebug().noquote() << "lsmData.softwareVersionFennic: " << lsm_.softwareVersionFennic;
    if (deviceType.contains(QLatin1String("Kestal")) || deviceType.contains(QLatin1String("Manager"))) {
        if (newVersion != lsm_.softwareVersion)
            return fail(7, "SSH2: Upgrade failure. Kestal board software not updated for device IP %s.\n");
    } else if (deviceType.contains(QLatin1String("Fennic"))) {
        if (newVersion != lsm_.softwareVersionFennic)
            return fail(7, "SSH2: Upgrade failure. Board software not updated for device IP %s.\n");
    }
    status(10, nullptr);
    return REMOTE_OK;
}

} // namespace

void setUpgradeStickUnmount(UpgradeStickUnmount unmount)
{
    stickUnmount = unmount;
}

void unmountUpgradeStick()
{
    if (UpgradeStickUnmount unmount = stickUnmount.load())
        unmount();
}

int UpgradeTxUnit(const char *address, const char *packagePath, LsmData lsmData, bool manager, const QString &myMac,
                  bool managed, const QString &managerToken, const char *kind)
{
    const char *ip = address ? address : "";
    kestal_syslog(7, "SSH2: Function UpgradeTxUnit for device IP %s.\n", ip);
    setRemoteProgressStep(0);
    setRemoteJobName(QStringLiteral("UpgradeTxUnit"));
    status(-1, "Attempting to connect to Transmitter Unit...");
    status(1, nullptr);

    if (!packagePath || !*packagePath) {
        unmountUpgradeStick();
        kestal_syslog(3, "SSH2: Upgrade file name is empty for device IP %s.\n", ip);
        return REMOTE_REPLY_EMPTY;
    }
    QString package = QFile::decodeName(packagePath);
    if (!QFileInfo(package).isFile()) {
        kestal_syslog(3, "SSH2: Can not find file: %s for device IP %s.\n", packagePath, ip);
        unmountUpgradeStick();
        return REMOTE_REPLY_EMPTY;
    }
    {
        QFile file(package);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            kestal_syslog(3, "SSH2: Can not open TX upgrade file: %s for device IP %s.\n", packagePath, ip);
            unmountUpgradeStick();
            return REMOTE_REPLY_EMPTY;
        }
    }
    if (!*ip) {
        kestal_syslog(3, "SSH2: Empty strings passed to UpgradeTxUnit for device IP %s.\n", ip);
        unmountUpgradeStick();
        return REMOTE_REPLY_EMPTY;
    }

    setRemoteProgressStep(2);
    RemoteSession unit(ip);
    int rc = unit.open();
    if (rc != REMOTE_OK) {
        unmountUpgradeStick();
        return rc;
    }
    PermissionInputs permission;
    permission.manager = manager;
    permission.myMac = myMac;
    permission.managed = managed;
    permission.managerToken = managerToken;
    TransmitterUpgrade job(unit, packagePath, lsmData);
    rc = job.run(permission, kind);
    unit.close();
    // Before the copy has succeeded every failure leaves the stick
    // unmounted; after it, it was unmounted already.
    if (rc != REMOTE_OK && !job.copied())
        unmountUpgradeStick();
    return rc;
}
