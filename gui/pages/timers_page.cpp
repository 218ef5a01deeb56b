// MainWindow: the Timers page and the input and inactivity timers.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "database_edit.h"
#include "kestal_syslog.h"

#include <QDebug>
#include <QDomElement>
#include <QTimer>

namespace {

// Sets `Value` of every `name` element under each Unit_Settings, making one
// under a Unit_Settings that has none yet when none was found before it.
void setTimerValue(QDomDocument &document, const char *name, const QString &value)
{
    bool found = false;
    for (QDomElement settings = document.documentElement().firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement timer = settings.firstChildElement(name); !timer.isNull();
             timer = timer.nextSiblingElement(name)) {
            timer.setAttribute("Value", value);
            found = true;
        }
        // The flag is shared by all the Unit_Settings, so only elements met so far count. With two
        // Unit_Settings and the timer only in the second, the first gets a new element and the
        // second is updated too. With the timer only in the first, the second gains nothing.
        if (!found) {
            QDomElement timer = document.createElement(name);
            timer.setAttribute("Value", value);
            settings.appendChild(timer);
            found = true;
        }
    }
}

} // namespace

// Zero minutes, which is also what the getters return for a missing element, means the timer is
// off. A stored 30 shows as 30 with the box ticked. A stored 0 shows as 15 with the box clear, so
// ticking it starts from a usable value.
void MainWindow::on_buttonTimerSettings_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Timers Page.\n");
    const int connection = getConnectionInactivityTimer();
    ui->spinBoxPreEmptInactiveTimer->setValue(connection != 0 ? connection : 15);
    ui->checkBoxPreEmptInactiveTimer->setChecked(connection != 0);
    const int gui = getGuiInactivityTimer();
    ui->spinBoxGUIInactiveTimer->setValue(gui != 0 ? gui : 15);
    ui->checkBoxGUIInactiveTimer->setChecked(gui != 0);
    ui->stackedWidget->setCurrentIndex(6);
}

// Each save makes its own backup and its own edit, so a failure in the first does not stop the
// second.
void MainWindow::on_buttonApplyTimers_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Save Timers.\n");
    saveConnectionInactivityTimer();
    saveGuiInactivityTimer();
}

// Returns true only if the edit was applied. Switching a timer off stores "0" in place of the
// minutes, so the old number is not kept and the page offers 15 the next time it opens.
bool MainWindow::saveTimer(const char *name, bool on, int minutes)
{
    // The path is refreshed first because both the backup and the error log below use it.
    dbFileName = dbFiles.currentFileCheck();
    dbFiles.backupDatabaseFile(dbFileName);
    const QString value = on ? QString::number(minutes) : QStringLiteral("0");
    // The edit captures value by reference, so it has to run before this method returns.
    if (vostdb::applyDatabaseEdit(
            dbFiles, [name, &value](QDomDocument &document) { setTimerValue(document, name, value); },
            vostdb::SaveProtocol::LiveCopy,
            [this](const QString &title, const QString &text) { userMessage(title, text); }))
        return true;
    kestal_syslog(3, "MainWindow: Can not open file for writing: %s", dbFileName.toLocal8Bit().constData());
    return false;
}

void MainWindow::saveConnectionInactivityTimer()
{
    saveTimer("Connection_inactivity_Timer", ui->checkBoxPreEmptInactiveTimer->isChecked(),
              ui->spinBoxPreEmptInactiveTimer->value());
}

void MainWindow::saveGuiInactivityTimer()
{
    // The countdown is restarted only after a successful save. The zero delay shot runs it from
    // the event loop, once the click handler has finished.
    if (saveTimer("GUI_Inactivity_Timer", ui->checkBoxGUIInactiveTimer->isChecked(),
                  ui->spinBoxGUIInactiveTimer->value()))
        QTimer::singleShot(0, this, &MainWindow::guiTimerUpdate);
}

void MainWindow::KandM_acceptRqSlot()
{
    // Queued, so it runs after startGuiTimers() below has returned and begins a full countdown
    // from that point.
    QTimer::singleShot(0, this, &MainWindow::guiTimerUpdate);
    inputAccepted = 1;
    startGuiTimers();
}

// Walks every Unit_Settings without stopping at a match, so the last element wins: values 10 and
// then 20 give 20. No element at all gives 0.
int MainWindow::getConnectionInactivityTimer()
{
    int minutes = 0;
    bool found = false;
    for (QDomElement settings = dbDocument.firstChildElement().firstChildElement("Unit_Settings");
         !settings.isNull(); settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement timer = settings.firstChildElement("Connection_inactivity_Timer"); !timer.isNull();
             timer = timer.nextSiblingElement("Connection_inactivity_Timer")) {
            found = true;
            qDebug() << "GUI: Connection_inactivity_Timer Found";
            qDebug() << "Value = " << timer.attribute("Value");
            // toInt() yields 0 for empty or non-numeric text, which callers read as off.
            minutes = timer.attribute("Value").toInt();
        }
    }
    if (!found)
        qDebug() << "GUI: Connection_inactivity_Timer Not Found";
    return minutes;
}

// Follows the same last-one-wins rule as getConnectionInactivityTimer(). The page,
// startGuiTimers() and guiTimerUpdate() all rely on 0 meaning off.
int MainWindow::getGuiInactivityTimer()
{
    int minutes = 0;
    for (QDomElement settings = dbDocument.firstChildElement().firstChildElement("Unit_Settings");
         !settings.isNull(); settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement timer = settings.firstChildElement("GUI_Inactivity_Timer"); !timer.isNull();
             timer = timer.nextSiblingElement("GUI_Inactivity_Timer"))
            minutes = timer.attribute("Value").toInt();
    }
    return minutes;
}

void MainWindow::startGuiTimers()
{
    guiInactivityMinutes = getGuiInactivityTimer();
    if (guiInactivityMinutes <= 0)
        return;
    // setInterval() does not start a stopped timer; the queued guiTimerUpdate() does. A countdown
    // already running is left alone, so calling this again does not extend it.
    if (!guiInactivityTimer->isActive()) {
        guiInactivityTimer->setInterval(guiInactivityMinutes * inactivityMinuteMs);
        QTimer::singleShot(0, this, &MainWindow::guiTimerUpdate);
    }
    if (!activityCheckTimer->isActive())
        activityCheckTimer->start(2000);
}

// Restarts the countdown from its full length. Stopping first means that a setting of 0 leaves the
// timer off.
void MainWindow::guiTimerUpdate()
{
    guiInactivityTimer->stop();
    // The minutes are read again: a page may just have saved new ones.
    guiInactivityMinutes = getGuiInactivityTimer();
    if (guiInactivityMinutes >= 1)
        guiInactivityTimer->start(guiInactivityMinutes * inactivityMinuteMs);
}

// Turns any amount of activity since the last check into one restart. The flag is cleared here so
// that the next check sees only new activity.
void MainWindow::checkGUIActivity()
{
    if (!activitySeen)
        return;
    activitySeen = 0;
    QTimer::singleShot(0, this, &MainWindow::guiTimerUpdate);
}

void MainWindow::stopGuiTimers()
{
    if (!guiInactivityTimer->isActive())
        return;
    guiInactivityTimer->stop();
    activityCheckTimer->stop();
    // Dropped so that activity from this run does not restart the countdown in the next one.
    activitySeen = 0;
}
