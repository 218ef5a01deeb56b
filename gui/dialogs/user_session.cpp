// MainWindow: the user session: connect, log-off and the inactivity time-out.
#include "mainwindow.h"

void MainWindow::on_connectButton_clicked()
{
}

void MainWindow::on_listWidgetVM_itemDoubleClicked(QListWidgetItem *)
{
    on_connectButton_clicked();
}

void MainWindow::guiTimerTimeout()
{
    emit closeActiveDialogs();
    logoff();
}

void MainWindow::logoff()
{
}
