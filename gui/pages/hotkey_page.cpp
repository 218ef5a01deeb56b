// MainWindow: the Hot-Keys page.
#include "mainwindow.h"

void MainWindow::on_comboBoxHotKey_currentIndexChanged(QString)
{
}

void MainWindow::on_checkBoxFunctionalHotKey_stateChanged(int)
{
}

void MainWindow::on_buttonApplyHotKey_clicked()
{
}
