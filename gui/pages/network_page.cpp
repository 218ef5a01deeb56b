// MainWindow: the Network page, this unit's own network settings.
#include "mainwindow.h"

void MainWindow::on_radioButtonDHCP_clicked()
{
}

void MainWindow::on_radioButtonStatIP_clicked()
{
}

void MainWindow::on_applyNetworkButton_clicked()
{
}

void MainWindow::loadInterfacesFile()
{
}
