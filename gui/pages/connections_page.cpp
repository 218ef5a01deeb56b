// MainWindow: the Connections tab's list and buttons, and the message for
// the previous RDP session's exit code.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "kestal_syslog.h"

#include <QDomDocument>
#include <QIcon>
#include <QListWidgetItem>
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
    const QString user = ui->curUNamelbl->text();
    int entries = 0;
    const QDomElement root = dbDocument.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() != "Users")
            continue;
        for (QDomElement record = group.firstChildElement(); !record.isNull(); record = record.nextSiblingElement()) {
            if (record.tagName() != "User" || record.attribute("User_Name") != user)
                continue;
            for (QDomElement link = record.firstChildElement(); !link.isNull(); link = link.nextSiblingElement()) {
                if (link.tagName() != "Associated_connections")
                    continue;
                const QString name = link.attribute("Connection_Name");
                // A managed receiver shows every entry; other units the first countLimit.
                if (isManagedReceiver || entries < maxListEntries) {
                    const bool shared = dbFiles.connectionTypeByName(name) == "Shared";
                    ui->listWidgetVM->addItem(new QListWidgetItem(
                        QIcon(shared ? ":/icons/icons/sharedConn.png" : ":/icons/icons/privateConn.png"), name));
                }
                ++entries;
            }
        }
    }
    ui->listWidgetVM->sortItems(Qt::AscendingOrder);
    ui->listWidgetVM->setCurrentRow(0);
    updateUserListButtons();
}

void MainWindow::slotNetwMsg()
{
    kestal_syslog(6, "MainWindow: User got Network Error Message: %s\n", netwMsgText.toLocal8Bit().constData());
    QMessageBox box;
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setWindowTitle(netwMsgTitle);
    box.setText(netwMsgText);
    connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    box.setModal(true);
    box.exec();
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
