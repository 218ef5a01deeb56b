// The RDP client's launch script "/tmp/startapp.sh" and the session hand-over
// file "/tmp/logAfterConnect.xml" that the front end leaves behind when it
// connects. The unit's start script runs the launch script with sh, so every
// value taken from a connection record is quoted for the shell unless it is
// made only of safe characters (then it stays as the record holds it).
#pragma once

#include <QByteArray>
#include <QDomElement>
#include <QString>
#include <QStringList>

namespace launch {

inline const QString scriptPath = QStringLiteral("/tmp/startapp.sh");
inline const QString handoverPath = QStringLiteral("/tmp/logAfterConnect.xml");
inline const QString clientPath = QStringLiteral("/usr/bin/dfreerdp");

// What a connection's command line takes from the unit beside the record.
struct UnitSettings {
    QString resolution;         // "1280x1024"
    int hotKey = 0;             // 0 (none) to 4
    int inactivityMinutes = 0;  // connection inactivity time-out
    QString modelNumber;        // the unit's part number
};

// The client's argument items, blank-joined on the script's second line.
struct CommandLine {
    QStringList items;
    // Index of the password item, -1 without one.
    int passwordItem = -1;

    // The items joined, the password replaced by asterisks: for logs.
    QString masked() const;
};

// Items for `record` (a Connection element) reaching `address`.
CommandLine commandItems(const QDomElement &record, const QString &address, const UnitSettings &unit);

// The launch script: the resolution export and the client's line, each
// ended by one newline.
QByteArray scriptText(const QString &resolution, const QStringList &items);
// The script's two lines with the password masked, for logs.
QString maskedScriptText(const QString &resolution, const CommandLine &line);

// The hand-over document: Current_user/User_Name, and Connected_VM with
// VM_row and (when `vmName` is not null) VM_name.
QByteArray handoverText(const QString &userName, int row, const QString &vmName);

// The one reader of the hand-over file, for the program entry, the user
// session and the exit message: true with the file's root element when it is
// there and reads as a bounded copy does. A file that does not (damaged,
// nested or grown beyond a copy's bounds) would fail every start alike: it is
// logged, removed and reported absent, as a missing file is.
bool readHandoverFile(QDomElement &root);

// Replaces `path` with `bytes` readable and writable by the owner only.
// False when it cannot be written.
bool writeOwnerOnlyFile(const QString &path, const QByteArray &bytes);

} // namespace launch
