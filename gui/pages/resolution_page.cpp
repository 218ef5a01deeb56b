// MainWindow: the Resolution page (connection and on-screen resolutions).
#include "mainwindow.h"

#include <QDomElement>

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

QString MainWindow::getScreenResolutionSetting()
{
    QString resolution;
    const QDomElement root = dbDocument.documentElement();
    for (QDomElement settings = root.firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement stored = settings.firstChildElement("Screen_Resolution"); !stored.isNull();
             stored = stored.nextSiblingElement("Screen_Resolution"))
            resolution = stored.attribute("Default");
    }
    return resolution;
}
