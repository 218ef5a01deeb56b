// MainWindow: the Connections tab's list and buttons, and the message for
// the previous RDP session's exit code.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QDomDocument>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

void MainWindow::on_newConnectionButton_clicked()
{
}

void MainWindow::on_editConnectionButton_clicked()
{
}

void MainWindow::on_removeConnectionButton_clicked()
{
}

void MainWindow::loadConnectionsList()
{
    ui->listWidgetVM->clear();
    for (QDomElement users = dbDocument.firstChildElement().firstChildElement("Users"); !users.isNull();
         users = users.nextSiblingElement("Users")) {
        for (QDomElement user = users.firstChildElement("User"); !user.isNull();
             user = user.nextSiblingElement("User")) {
            if (currentUser.isEmpty() || user.attribute("User_Name") != currentUser)
                continue;
            for (QDomElement link = user.firstChildElement("Associated_connections"); !link.isNull();
                 link = link.nextSiblingElement("Associated_connections"))
                ui->listWidgetVM->addItem(link.attribute("Connection_Name"));
        }
    }
    if (ui->listWidgetVM->count() > 0)
        ui->listWidgetVM->setCurrentRow(0);
}

void MainWindow::showSessionExitMessage(QString exitCode)
{
    QString target = "Target";
    QFile handover("/tmp/logAfterConnect.xml");
    QDomDocument document;
    if (handover.open(QIODevice::ReadOnly | QIODevice::Text) && document.setContent(&handover)) {
        for (QDomElement vm = document.documentElement().firstChildElement("Connected_VM"); !vm.isNull();
             vm = vm.nextSiblingElement("Connected_VM")) {
            target = vm.attribute("VM_name");
        }
    }
    errMsgTitle = "Unable To Connect To Target";
    errMsgText = "Unable to connect to " + target + ". Exit code " + exitCode + ".";
    QTimer::singleShot(1000, this, &MainWindow::disErr);
}

void MainWindow::disErr()
{
    QMessageBox box;
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    box.setWindowTitle(errMsgTitle);
    box.setTextFormat(Qt::PlainText);
    box.setText(errMsgText);
    box.setModal(true);
    connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    box.exec();
}
