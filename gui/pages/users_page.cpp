// MainWindow: the Users tab: user list buttons and the automatic log-on row.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "gui_settings_file.h"

#include <QDomElement>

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

namespace {

QStringList userNames(const QDomDocument &document)
{
    QStringList names;
    for (QDomElement users = document.firstChildElement().firstChildElement("Users"); !users.isNull();
         users = users.nextSiblingElement("Users")) {
        for (QDomElement user = users.firstChildElement("User"); !user.isNull();
             user = user.nextSiblingElement("User"))
            names << user.attribute("User_Name");
    }
    return names;
}

} // namespace

void MainWindow::updateUserListButtons()
{
    const int users = ui->userlistWidget->count();
    ui->addUserButton->setEnabled(users < maxListEntries);
    ui->editUserButton->setEnabled(users > 0);
    ui->removeUserButton->setEnabled(users > 0);
    const int connections = ui->listWidgetVM->count();
    ui->newConnectionButton->setEnabled(connections < maxListEntries);
    ui->editConnectionButton->setEnabled(connections > 0);
    ui->removeConnectionButton->setEnabled(connections > 0);
    ui->userlistWidget->sortItems();
    if (users > 0 && !ui->userlistWidget->currentItem())
        ui->userlistWidget->setCurrentRow(0);
}

void MainWindow::loadUsersList()
{
    ui->userlistWidget->clear();
    ui->userlistWidget->addItems(userNames(dbDocument));
    updateUserListButtons();
}

void MainWindow::loadAutoLoginCombo()
{
    ui->comboBoxALogUsr->clear();
    ui->comboBoxALogUsr->addItems(userNames(dbDocument));
    const int stored = ui->comboBoxALogUsr->findText(readGuiSetting("autoLoginUsr"));
    if (stored >= 0)
        ui->comboBoxALogUsr->setCurrentIndex(stored);
}
