// MainWindow: the Timers page and the input and inactivity timers.
#include "mainwindow.h"

#include <QDebug>
#include <QDomElement>
#include <QTimer>

void MainWindow::on_buttonApplyTimers_clicked()
{
}

void MainWindow::KandM_acceptRqSlot()
{
    QTimer::singleShot(0, this, &MainWindow::guiTimerUpdate);
    inputAccepted = 1;
    startGuiTimers();
}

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
            minutes = timer.attribute("Value").toInt();
        }
    }
    if (!found)
        qDebug() << "GUI: Connection_inactivity_Timer Not Found";
    return minutes;
}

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
    if (!guiInactivityTimer->isActive()) {
        guiInactivityTimer->setInterval(guiInactivityMinutes * inactivityMinuteMs);
        QTimer::singleShot(0, this, &MainWindow::guiTimerUpdate);
    }
    if (!activityCheckTimer->isActive())
        activityCheckTimer->start(2000);
}

void MainWindow::guiTimerUpdate()
{
    guiInactivityTimer->stop();
    // The minutes are read again: a page may just have saved new ones.
    guiInactivityMinutes = getGuiInactivityTimer();
    if (guiInactivityMinutes >= 1)
        guiInactivityTimer->start(guiInactivityMinutes * inactivityMinuteMs);
}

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
    activitySeen = 0;
}
