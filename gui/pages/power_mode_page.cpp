// MainWindow: the Power Mode page.
#include "mainwindow.h"

#include "gui_settings_file.h"
#include "kestal_syslog.h"

#include <QDir>
#include <QDomElement>
#include <QFileInfo>
#include <QSaveFile>

void MainWindow::on_applyButtonPowerMode_clicked()
{
}

void MainWindow::createDefaultGuiSettings()
{
    // The file keeps the power tools' words: DESKTOP for Manual, SIGNAGE for Auto.
    QString powerMode = "DESKTOP";
    for (QDomElement settings = dbDocument.firstChildElement().firstChildElement("Unit_Settings");
         !settings.isNull(); settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement mode = settings.firstChildElement("Power_Mode"); !mode.isNull();
             mode = mode.nextSiblingElement("Power_Mode"))
            powerMode = mode.attribute("PowerMode") == "Auto" ? "SIGNAGE" : "DESKTOP";
    }
    QDir().mkpath(QFileInfo(guiSettingsPath).path());
    QSaveFile file(guiSettingsPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        file.write(("autoLoginUsr=admin\npower_mode=" + powerMode + "\nrememberLastUsrName=\n").toUtf8());
        if (file.commit())
            return;
    }
    kestal_syslog(3, "MainWindow: Can not open file %s to write Default values",
                  guiSettingsPath.toLatin1().constData());
}

void MainWindow::loadPowerModeSetting()
{
}
