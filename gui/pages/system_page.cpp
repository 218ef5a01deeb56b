// MainWindow: the System page (restore, broker, export, import) and the reboot question.
#include "mainwindow.h"

void MainWindow::on_restoreButton_clicked()
{
}

void MainWindow::on_brokerButton_clicked()
{
}

void MainWindow::on_exportButton_clicked()
{
}

void MainWindow::on_importButton_clicked()
{
}

void MainWindow::sureReboot()
{
}
