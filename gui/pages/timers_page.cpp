// MainWindow: the Timers page and the input and inactivity timers.
#include "mainwindow.h"

#include <QTimer>

void MainWindow::on_buttonApplyTimers_clicked()
{
}

void MainWindow::KandM_acceptRqSlot()
{
    inputAccepted = 1;
}

void MainWindow::checkGUIActivity()
{
}

void MainWindow::stopGuiTimers()
{
    if (!guiInactivityTimer->isActive())
        return;
    guiInactivityTimer->stop();
    activityCheckTimer->stop();
    activitySeen = 0;
}
