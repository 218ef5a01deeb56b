// MainWindow: the Resolution page (connection and on-screen resolutions).
#include "mainwindow.h"

void MainWindow::on_applyScResButton_clicked()
{
}

void MainWindow::on_applyGUIReslButton_2_clicked()
{
}

void MainWindow::fillResolutionCombos()
{
}

void MainWindow::loadGuiResolution()
{
}
