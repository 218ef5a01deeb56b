/*
 * Upgrades one transmitter over SSH. UpgradeTxUnit checks the package file and the address
 * locally, opens the session and gives it to a TransmitterUpgrade, whose run method checks the
 * unit, copies the package and has the shared install sequence install, reboot and verify it.
 * Progress and status text are reported along the way through the remote progress functions. The
 * unmount callback is process-wide state, and the job's copied flag tells UpgradeTxUnit whether
 * the stick still has to be unmounted after a failure.
 */
#include "transmitter_upgrade.h"

#include "compatibility_check.h"
#include "kestal_syslog.h"
#include "part_numbers.h"
#include "remote_progress.h"
#include "remote_install.h"
#include "result_codes.h"
#include "ssh_scp.h"
#include "ssh_session.h"
#include "unit_identity.h"
#include "unit_output.h"
#include "upgrade_steps.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstdio>

namespace {

// Atomic, so the callback may be set on one thread while a job reads it on another. Null means
// that there is nothing to call.
std::atomic<UpgradeStickUnmount> stickUnmount{nullptr};

// The job's buffers: the package's path on the unit 64 bytes, its name 64,
// and each command line 128.
constexpr InstallBounds BOUNDS = [] {
    // The first two sizes also dimension the local arrays in run, so a change here alters both
    // those arrays and the limits handed to the install sequence.
    InstallBounds bounds;
    bounds.destPath = 64;
    bounds.destName = 64;
    bounds.chmodLine = 128;
    bounds.otherLines = 128;
    return bounds;
}();

// The installer's exit status decides as well as the version does.
constexpr InstallerExit INSTALLER_EXIT = InstallerExit::Decides;

// The job's log lines for the shared install sequence.
constexpr InstallTexts INSTALL_TEXTS = [] {
    // The placeholders belong to each text: the command lines take a command and an address, the
    // installer line a number and an address, the reboot line nothing. Keep their number and order
    // when rewording.
    InstallTexts texts;
    texts.chmodFailed = "SSH2: SSH Exec Command %s error for device IP %s.\n";
    texts.extractFailed = "SSH2: SSH Exec Command %s error for device IP %s.\n";
    texts.installFailed = "SSH2: SSH Exec Command %s error for device IP %s.\n";
    texts.installerExited = "SSH2: Tx upgrade exited with Error Code %dfor device IP %s.\n";
    texts.ledFailed = "SSH2: EndLEDFlash Command error for device IP %s.\n";
    texts.rebootFailed = "SSH2: SSH Exec Command /sbin/reboot error.\n";
    texts.notBack = "SSH2: Socket Error. Timeout Reached for device IP %s.\n";
    texts.noSession = "SSH2: Unable to return session ID on postupgrade for device IP %s.\n";
    texts.noLogin = "SSH2: SSH Connect error on postupgrade for device IP %s.\n";
    texts.noVersion = "SSH2: Unable To Get Software Version on postupgrade for device IP %s.\n";
    return texts;
}();
static_assert(INSTALL_TEXTS.complete(INSTALLER_EXIT), "every line of the job is set");

// A negative step leaves the progress step as it is and a null text leaves the status text, so
// either can change alone: status(8, nullptr) moves only the step.
void status(int step, const char *text)
{
    if (step >= 0)
        setRemoteProgressStep(step);
    if (text)
        setRemoteStatusText(QString::fromLatin1(text));
}

// The job's steps after a successful login; the session ends with the object.
class TransmitterUpgrade {
public:
    // Only references and pointers are kept, so the session, the package path and the version data
    // must outlive this object.
    TransmitterUpgrade(RemoteSession &unit, const char *packagePath, const LsmData &lsm)
        : unit_(unit), address_(unit.address()), packagePath_(packagePath), lsm_(lsm)
    {
    }

    int run(const PermissionInputs &permission, const char *kind);
    // The package reached the unit (and the stick was unmounted then).
    bool copied() const { return copied_; }

private:
    // The text is itself the format string and must hold exactly one %s, which receives the
    // address.
    int fail(int code, const char *text)
    {
        if (text)
            kestal_syslog(3, text, address_);
        return code;
    }

    RemoteSession &unit_;
    const char *address_;
    const char *packagePath_;
    const LsmData &lsm_;
    // Set once the transfer has succeeded and never reset, so it stays true when a later step
    // fails.
    bool copied_ = false;
};

// Stops at the first failing step and returns its code. Kind, permission and compatibility are
// checked before the LED flash, the clean-up and the copy, so a refused unit gets none of these.
int TransmitterUpgrade::run(const PermissionInputs &permission, const char *kind)
{
    status(3, "Checking if remote device is Transmitter");
    int rc = unit_.checkKind(kind);
    if (rc != REMOTE_OK) {
        // Whatever code checkKind gave, this block ends with one of two: the last return turns a
        // read failure into the kind error that fits the requested kind.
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
    // The log text goes along with the call, so the code is returned without passing through fail.
    rc = unit_.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;

    status(5, nullptr);
    // GetDeviceInfo writes up to DEVICE_INFO_TEXT_SIZE bytes into each of these, so none may be
    // smaller. Its different failure codes all become REMOTE_INFO_EMPTY here.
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
        // The check's own code is returned unchanged, so the caller can tell the reasons apart.
        kestal_syslog(7, "SSH2: Error compatibility check. Code: %d for device IP %s.\n", rc, address_);
        return rc;
    }

    // Held in a named variable because constData() points into it; the install settings use it
    // again below.
    QByteArray type = deviceType.toLatin1();
    if (StartLEDFlash(unit_.session(), unit_.sock(), unit_.output(), type.constData()) != REMOTE_OK)
        return fail(8, "SSH2: StartLEDFlash Command error for device IP %s.\n");

    status(6, nullptr);
    UpgradeCleanUp(unit_.session(), unit_.sock(), unit_.output());
    // The buffer is filled before UpdateDestFilePath gets it. The pattern takes 35 characters and
    // a terminator, well within the 64 bytes.
    char destPath[BOUNDS.destPath];
    std::snprintf(destPath, sizeof destPath, "%s", "/usr/local/RELEASE_VX.X.X_rXXXX.run");
    if (UpdateDestFilePath(packagePath_, destPath, sizeof destPath, UPGRADE_BOARD_CLASS_TRANSMITTER) != REMOTE_OK)
        return REMOTE_FILE_MISSING;
    char destName[BOUNDS.destName];
    if (GetDestFileName(destPath, destName, sizeof destName) != REMOTE_OK)
        return fail(REMOTE_FILE_MISSING, "SSH2: GetDestFileName Command error for device IP %s.\n");

    status(7, "Transferring Upgrade File. Please wait...");
    if (SSHSCPSend(unit_.session(), unit_.sock(), packagePath_, destPath) != REMOTE_OK)
        return fail(REMOTE_TRANSFER_FAILED, "SSH2: SSH File Send Error for device IP %s.\n");
    // From here on the installation works with the copy on the unit and no longer reads
    // packagePath_, so the stick can go. The flag keeps UpgradeTxUnit from unmounting a second
    // time if a later step fails.
    copied_ = true;
    unmountUpgradeStick();
    status(-1, "File Transfer completed. Please wait...");

    RemoteInstall install;
    install.address = address_;
    install.user = "root";
    install.password = SSH_PASSWORD_LOGIN;
    install.destPath = destPath;
    install.destName = destName;
    // A destName of "RELEASE" gives "/usr/local/RELEASE/".
    install.installDirectory = QStringLiteral("/usr/local/") + QString::fromLatin1(destName) + QLatin1Char('/');
    install.deviceType = type;
    install.bounds = BOUNDS;
    install.installerExit = INSTALLER_EXIT;
    install.texts = INSTALL_TEXTS;
    install.progress = [](InstallStage stage) {
        switch (stage) {
        case InstallStage::Extracting:
            status(-1, "Upgrade process started...");
            break;
        case InstallStage::Rebooting:
            status(-1, "Upgrade process completed. The device will reboot now.");
            break;
        case InstallStage::RebootSent:
            status(8, nullptr);
            break;
        case InstallStage::Reconnecting:
            status(9, "Attempting reconnection to Transmitter Unit.");
            break;
        case InstallStage::Connected:
            status(-1, "Connection to Transmitter Unit is successful. Checking Software version.");
            break;
        // Nothing is shown yet: the version still has to be compared below, and only then does the
        // step move to 10.
        case InstallStage::VersionRead:
            break;
        }
    };
    QString newVersion;
    // The sequence receives a way to close this session itself. UpgradeTxUnit calls close again
    // afterwards, so it can run twice for one unit.
    rc = installRebootAndVerify(unit_.session(), unit_.sock(), unit_.output(), [this] { unit_.close(); }, install,
                                newVersion);
    if (rc != REMOTE_OK)
        return rc;
    qDebug() << "###Software check after upgrade###";
    qDebug().noquote() << "boardSwVersion: " << newVersion;
    qDebug().noquote() << "lsmData.softwareVersion: " << lsm_.softwareVersion;
    qDebug().noquote() << "lsmData.softwareVersionFennic: " << lsm_.softwareVersionFennic;
    // The device type selects the version to expect, and the first match wins: a type with both
    // "Manager" and "Fennic" is held to softwareVersion. The comparison is exact, character by
    // character. A type with none of the three names is not compared.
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
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
    // in between.
    if (UpgradeStickUnmount unmount = stickUnmount.load())
        unmount();
}

// The local checks come first, so a missing file or address fails without any connection. Each
// failing exit before the copy unmounts the stick, and a new early return has to do the same.
int UpgradeTxUnit(const char *address, const char *packagePath, LsmData lsmData, bool manager, const QString &myMac,
                  bool managed, const QString &managerToken, const char *kind)
{
    // A null address becomes an empty string, so the log lines can print it; the check further
    // down then rejects both alike.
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
    // The decoded name serves Qt's file checks only; the log lines and the copy use the original
    // bytes.
    QString package = QFile::decodeName(packagePath);
    if (!QFileInfo(package).isFile()) {
        kestal_syslog(3, "SSH2: Can not find file: %s for device IP %s.\n", packagePath, ip);
        unmountUpgradeStick();
        return REMOTE_REPLY_EMPTY;
    }
    {
        // Only tests that the file can be opened. Nothing is read, and the block closes it again
        // before the connection starts.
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
    // The job borrows unit, packagePath and lsmData, all of which live until this function
    // returns.
    TransmitterUpgrade job(unit, packagePath, lsmData);
    rc = job.run(permission, kind);
    unit.close();
    // Before the copy has succeeded every failure leaves the stick
    // unmounted; after it, it was unmounted already.
    if (rc != REMOTE_OK && !job.copied())
        unmountUpgradeStick();
    return rc;
}
