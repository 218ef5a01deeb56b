// MainWindow: the Users tab: user list buttons and the automatic log-on row.
#include "mainwindow.h"

void MainWindow::on_addUserButton_clicked()
{
}

void MainWindow::on_editUserButton_clicked()
{
}

void MainWindow::on_removeUserButton_clicked()
{
}

void MainWindow::on_pushButtonSaveOnPUp_clicked()
{
}
