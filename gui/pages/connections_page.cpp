// MainWindow: the Connections tab's list buttons.
#include "mainwindow.h"

void MainWindow::on_newConnectionButton_clicked()
{
}

void MainWindow::on_editConnectionButton_clicked()
{
}

void MainWindow::on_removeConnectionButton_clicked()
{
}
