// MainWindow: the Information tab.
#include "mainwindow.h"

void MainWindow::showUnitInformation()
{
}
