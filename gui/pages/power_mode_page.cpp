// MainWindow: the Power Mode page.
#include "mainwindow.h"

void MainWindow::on_applyButtonPowerMode_clicked()
{
}
