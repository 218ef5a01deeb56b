// The end of every remote upgrade, one sequence for the transmitter upgrade
// job and the upgrade worker: the package the caller has copied to the unit is
// made executable, extracted and installed, the LED stops blinking, the unit
// reboots, and once it is back its software version is read for the caller
// to judge.
#pragma once

#include <QByteArray>
#include <QString>
#include <libssh2.h>

#include <chrono>
#include <functional>

// How long extracting a package and running its installation may take.
constexpr std::chrono::seconds UPGRADE_INSTALL_LIMIT{30 * 60};

// Where the sequence has got to, for the caller's progress reports.
enum class InstallStage {
    Extracting,    // before the extraction command
    Rebooting,     // before the reboot command
    RebootSent,    // the session is ended; the unit is awaited
    Reconnecting,  // the wait is over (whether or not the unit answered)
    Connected,     // logged in again
    VersionRead,   // the version after the reboot is known
};

// The caller's log lines, each logged at priority 3 when its failure arises;
// "%s" is the unit's address, after the command line where a line names one.
struct InstallTexts {
    const char *chmodFailed;      // command line, address
    const char *extractFailed;    // command line, address
    const char *installFailed;    // command line, address
    const char *installerExited;  // exit code, address; null: the installer's exit status is not looked at
    const char *ledFailed;
    const char *rebootFailed;
    const char *notBack;
    const char *noSession;
    const char *noLogin;
    const char *noVersion;
};

struct RemoteInstall {
    const char *address;
    QByteArray destPath;      // the package on the unit
    QByteArray destName;      // it extracts into "/usr/local/<destName>"
    QString installDirectory; // where its "upgrade.sh" is
    QByteArray deviceType;    // the board whose LED blinks
    int chmodLineSize;        // bounds of the command lines
    int lineSize;
    InstallTexts texts;
    std::function<void(InstallStage)> progress;
};

// Runs the sequence on the caller's logged-in session; `endSession` ends it
// once the reboot has been sent (on a failure before that the caller ends it).
// The reboot counts as sent once the unit has taken the command, even when it
// drops the link before saying how the command ended. 0 with the first line
// of the unit's version after the reboot in `newVersion`; 14 (a command line
// too long for its bound), 10, 11, 12, 8, 13, then 3, 4, 5, 19 for the unit
// after the reboot.
int installRebootAndVerify(LIBSSH2_SESSION *session, int sock, char *output, const std::function<void()> &endSession,
                           const RemoteInstall &install, QString &newVersion);
