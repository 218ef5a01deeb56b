// MainWindow: the upgrade buttons of the System page and the Devices tab, and
// the completion of each device's upgrade.
#include "mainwindow.h"

void MainWindow::on_startupgradeButton_clicked()
{
}

void MainWindow::on_toolButtonSelectUpgrade_clicked()
{
}

void MainWindow::upgradeStatus(QString ip, int status, int, QString device, QString swVersion, QString)
{
    if (status == 0)
        emit updateSwVersion(device, ip, swVersion);
}
