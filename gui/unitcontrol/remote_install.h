// The end of every remote upgrade, one sequence for the transmitter upgrade
// job and the upgrade worker: the package the caller has copied to the unit is
// made executable, extracted and installed, the LED stops blinking, the unit
// reboots, and once it is back its software version is read for the caller
// to judge.
#pragma once

#include "kestal_log_format.h"

#include <QByteArray>
#include <QString>
#include <libssh2.h>

#include <chrono>
#include <cstddef>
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

using AddressLine = LogFormat<0, 's'>;           // the unit's address
using AddressOptionalLine = LogFormat<1, 's'>;   // the same, or nothing
using CommandLine = LogFormat<0, 's', 's'>;      // the command line, then the address
using ExitCodeLine = LogFormat<0, 'd', 's'>;     // the installer's exit code, then the address

// Whether the installer's own exit status decides (a non-zero status fails
// with 12), or only the version read after the reboot does.
enum class InstallerExit { Decides, Ignored };

// The caller's log lines, each logged at priority 3 when its failure arises.
// A caller sets them by name in a constant expression (see LogFormat) and
// checks them with complete().
struct InstallTexts {
    CommandLine chmodFailed;
    CommandLine extractFailed;
    CommandLine installFailed;
    ExitCodeLine installerExited; // set exactly when the installer's exit decides
    AddressLine ledFailed;
    AddressOptionalLine rebootFailed;
    AddressLine notBack;
    AddressLine noSession;
    AddressLine noLogin;
    AddressLine noVersion;

    constexpr bool complete(InstallerExit exit) const
    {
        return chmodFailed.isSet() && extractFailed.isSet() && installFailed.isSet()
               && installerExited.isSet() == (exit == InstallerExit::Decides) && ledFailed.isSet()
               && rebootFailed.isSet() && notBack.isSet() && noSession.isSet() && noLogin.isSet()
               && noVersion.isSet();
    }
};

// Sizes in bytes, terminator included, of a caller's buffers: the package's
// path and name on the unit, and its command lines. A command line that does
// not fit its bound is refused (14) before it is sent.
struct InstallBounds {
    std::size_t destPath = 0;
    std::size_t destName = 0;
    int chmodLine = 0;  // "chmod 755 <package>"
    int otherLines = 0; // the extraction and the installer's lines
};

struct RemoteInstall {
    const char *address;
    // The caller's own log-in, made again once the unit is back.
    QByteArray user;
    QByteArray password;
    QByteArray destPath;      // the package on the unit
    QByteArray destName;      // it extracts into "/usr/local/<destName>"
    QString installDirectory; // where its "upgrade.sh" is
    QByteArray deviceType;    // the board whose LED blinks
    InstallBounds bounds;
    InstallerExit installerExit;
    InstallTexts texts;
    std::function<void(InstallStage)> progress;
};

// Runs the sequence on the caller's logged-in session; `endSession` ends it
// once the reboot has been sent (on a failure before that the caller ends it).
// The reboot counts as sent once the unit has taken the command, even when it
// drops the link before saying how the command ended; the unit counts as back
// only once it went down (upgrade_reconnect.h), and each SSH step after the
// wait has its own step limit (ssh_wait.h). 0 with the first line of the
// unit's version after the reboot in `newVersion`; 14 (a command line too
// long for its bound), 10, 11, 12, 8, 13, then 3 (also for a unit that never
// went down), 4, 5, 19 for the unit after the reboot.
int installRebootAndVerify(LIBSSH2_SESSION *session, int sock, char *output, const std::function<void()> &endSession,
                           const RemoteInstall &install, QString &newVersion);
