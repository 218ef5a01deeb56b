// vostgui: the front end of receivers and of the management unit. Places
// itself in its display session, learns how the previous RDP session ended
// (exit code and hand-over file), runs the main window with the database
// object, and gives the display session back when the window closes.
#include "event_filter.h"
#include "frontend_entry.h"
#include "mainwindow.h"
#include "shell_helpers.h"
#include "xmldata.h"

#include "kestal_syslog.h"
#include "rdm.h"

#include <QApplication>
#include <QScreen>

#include <cstdio>

namespace {

// The same marker goes to stdout and through kestal_syslog, so the beginning of a new run can be
// found in both outputs.
void printEntryBanner()
{
    std::puts("########################################");
    std::puts("######## G U I   E N T R Y #############");
    kestal_syslog(5, "%s", "######## G U I   E N T R Y #############\n");
    std::puts("########################################");
    // stdout is fully buffered when it goes to a file or a pipe. The flush puts the banner out
    // before the session calls that follow, even if the process later ends abnormally.
    std::fflush(stdout);
}

// These string-based connections are matched at run time: a signature that differs from the
// declared one makes connect print a warning and return false, while the build still succeeds.
// Change the parameters of a signal or slot here, in MainWindow and in xmldata together. Requests
// run from the window to the database object; retSearchAllDevSig is the one answer wired back.
void connectDatabaseObject(MainWindow &w, xmldata &db)
{
    QObject::connect(&w, SIGNAL(searchAllDevSig()), &db, SLOT(searchAllDevSlot()));
    QObject::connect(
        &db, SIGNAL(retSearchAllDevSig(int, int, QStringList, QStringList, QStringList, QStringList, QStringList,
                                       QStringList)),
        &w, SLOT(retSearchAllDevSlot(int, int, QStringList, QStringList, QStringList, QStringList, QStringList,
                                     QStringList)));
    QObject::connect(&w, SIGNAL(searchDevByName(QString, QString)), &db, SLOT(searchDevByName(QString, QString)));
    QObject::connect(&w,
                     SIGNAL(saveRXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                       QString, QString, QString, QString, QString)),
                     &db,
                     SLOT(saveRXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                     QString, QString, QString, QString, QString)));
    QObject::connect(&w,
                     SIGNAL(saveTXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                       QString, QString)),
                     &db,
                     SLOT(saveTXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                     QString, QString)));
    QObject::connect(&w,
                     SIGNAL(saveUpdateRXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                             QString, QString, QString, QString, QString)),
                     &db,
                     SLOT(saveUpdateRXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                           QString, QString, QString, QString, QString)));
    QObject::connect(&w,
                     SIGNAL(saveUpdateTXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                             QString, QString)),
                     &db,
                     SLOT(saveUpdateTXData(QString, QString, QString, QString, QString, QString, QString, QString,
                                           QString, QString)));
    QObject::connect(&w, SIGNAL(removeTX(QString)), &db, SLOT(removeTX(QString)));
    QObject::connect(&w, SIGNAL(removeRX(QString)), &db, SLOT(removeRX(QString)));
    QObject::connect(&w, SIGNAL(updateSwVersion(QString, QString, QString)), &db,
                     SLOT(updateSwVersion(QString, QString, QString)));
}

void showCentred(MainWindow &w)
{
    w.resize(600, 450);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Half of the space left over goes on each side: on a 1920 x 1080 screen the window lands at
    // (660, 315). The constructor has already centred the form's own size, so the move is repeated
    // after the resize.
    w.move((screen.width() - 600) / 2, (screen.height() - 450) / 2);
    w.show();
}

// From the Qt application to the end of the event loop; the display session
// is given back before the database object, the window and the application
// go, in that order.
int runFrontEnd(int argc, char **argv, rdm_handle *context, uint32_t sessionId, const QString &exitCode,
                const QString &handoverUser)
{
    // Widgets need an existing QApplication, so it is built before the window. It keeps a
    // reference to argc, which lives as long as this call and so outlasts it.
    QApplication app(argc, argv);
    QApplication::setStyle("windowsvista");
    MainWindow w;
    xmldata db(&w);
    // Signals emitted inside the MainWindow constructor do not travel over these connections,
    // because they exist only from here on.
    connectDatabaseObject(w, db);
    runShellCommand("touch /tmp/guiBootCount.txt");
    reportPreviousSession(w, exitCode, handoverUser);

    showCentred(w);
    // Both flags get their running values before the filter is installed, so its first event
    // already finds them set.
    inputAccepted = 1;
    activitySeen = 0;
    // Lives until the process ends.
    app.installEventFilter(new myEventFilter);
    // The result is kept until the session has been given back, then becomes the exit status of
    // the process.
    const int result = app.exec();

    // A failure here is only reported; the handle is unregistered either way. This function
    // therefore ends the ownership of `context`, and main must not unregister it after the call.
    if (rdm_session_done(context, sessionId) != 0)
        std::puts("rdm_session_done FAILED");
    rdm_unregister(context);
    return result;
}

} // namespace

// Each step needs the one before it, and a failure undoes what was already taken: a refused
// session request still unregisters the handle. Both early exits happen before any Qt object
// exists.
int main(int argc, char **argv)
{
    printEntryBanner();
    rdm_handle *context = rdm_register();
    if (!context) {
        kestal_syslog(3, "%s", "rdm_register FAILED");
        return -1;
    }
    uint32_t sessionId = 0;
    if (rdm_session_request(context, 800, 600, 32, 0, &sessionId) != 0) {
        kestal_syslog(3, "%s", "rdm_session_request FAILED");
        rdm_unregister(context);
        return -1;
    }
    // The session is looked up before its display fields are written through context->s, and both
    // happen before runFrontEnd creates the Qt application.
    rdm_find_session(context, sessionId);
    context->s->dispUseSecondaryMode = 0;
    context->s->dispNumMonitors = 1;

    // The arguments are read before QApplication sees them, since it removes the options it
    // recognises from argv.
    const QString exitCode = previousExitCode(argc, argv);
    const QString handoverUser = readHandover(exitCode);
    return runFrontEnd(argc, argv, context, sessionId, exitCode, handoverUser);
}
