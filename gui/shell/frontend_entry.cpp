/*
 * Works out what the previous session left behind: an exit code argument, a hand-over file and a
 * marker file. readHandover returns the user that reportPreviousSession then compares with
 * brokerUser, so a failed broker log-on is told through brokerLogonError and not also by the exit
 * message.
 */
#include "frontend_entry.h"

#include "launch_script.h"
#include "mainwindow.h"
#include "shell_helpers.h"

#include <QDebug>
#include <QDomElement>
#include <QFile>

QString previousExitCode(int argc, char **argv)
{
    // argv[0] is the program, so the fifth argument needs argc of at least 5.
    if (argc > 4 && argv[4] && argv[4][0] != '\0')
        return QString::fromLocal8Bit(argv[4]);
    return QString();
}

QString readHandover(const QString &exitCode)
{
    QDomElement root;
    if (!launch::readHandoverFile(root)) {
        qDebug() << "/tmp/logAfterConnect.xml dose not exist";
        return QString();
    }
    // Each pass overwrites the name, so the last element counts, even when it has no User_Name.
    QString user;
    for (QDomElement current = root.firstChildElement("Current_user"); !current.isNull();
         current = current.nextSiblingElement("Current_user"))
        user = current.attribute("User_Name");

    if (user == brokerUser) {
        // Any other code, an empty one included, sets the error text.
        const bool endedWell = exitCode == "-f0" || exitCode == "-f134" || exitCode == "-f11" || exitCode == "-f12";
        brokerLogonError = endedWell ? QString()
                                     : QStringLiteral("Log On Via Connection Broker Failed, Check User Name, "
                                                      "Password and Broker Settings.");
        qDebug() << "Removing /tmp/logAfterConnect.xml";
        runShellCommand("rm /tmp/logAfterConnect.xml");
    } else {
        qDebug() << "/tmp/logAfterConnect.xml file not removed...";
        brokerLogonError = QString();
    }
    return user;
}

bool reportPreviousSession(MainWindow &w, const QString &exitCode, const QString &handoverUser)
{
    const bool errorCodeDisabled = QFile::exists(noErrorCodePath);
    if (errorCodeDisabled) {
        // The marker silences one start only. It is removed before the exit code is looked at, so
        // it is used up even when there was nothing to report.
        QFile::remove(noErrorCodePath);
        qDebug() << "Error code disabled.";
    } else {
        qDebug() << "Error code enabled.";
    }
    if (exitCode.isEmpty() || errorCodeDisabled || exitCode == "-f0")
        return false;
    if (handoverUser == brokerUser) {
        qDebug() << "Supressing disconnect error msg for connection broker.";
        return false;
    }
    w.showSessionExitMessage(exitCode);
    return true;
}
