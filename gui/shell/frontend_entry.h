// What vostgui's entry learns of the RDP session that ran before it: the
// exit code on its command line, the user of the hand-over file, and whether
// the exit message is shown.
#pragma once

#include <QString>

class MainWindow;

inline const QString noErrorCodePath = QStringLiteral("/tmp/noErrorCode.txt");
// User name of the hand-over file after a broker log-on.
inline const QString brokerUser = QStringLiteral("Connection_Broker");

// The fifth argument ("-f<code>"); empty when it is missing or empty.
QString previousExitCode(int argc, char **argv);

// The User_Name of the hand-over file's last Current_user (empty without
// one, or without a file the hand-over reader takes). After a broker session it sets brokerLogonError for `exitCode` and
// removes the file; otherwise it empties brokerLogonError and leaves the file
// for the exit message and the start-up user detection.
QString readHandover(const QString &exitCode);

// Removes the no-error-code marker when present; otherwise, for an exit code
// other than "-f0" after a session that was not a broker's, has the window
// show the code's message. True when the message was asked for.
bool reportPreviousSession(MainWindow &w, const QString &exitCode, const QString &handoverUser);
