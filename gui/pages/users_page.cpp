// MainWindow: the Users tab: user list buttons and the automatic log-on row.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "gui_settings_file.h"

#include <QDomElement>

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
    // A managed receiver's lists belong to its manager: nothing changes here.
    if (isManagedReceiver)
        return;
    const int connections = ui->listWidgetVM->count();
    ui->connectButton->setEnabled(connections > 0);
    ui->newConnectionButton->setEnabled(connections < maxListEntries);
    ui->editConnectionButton->setEnabled(connections > 0);
    ui->removeConnectionButton->setEnabled(connections > 0);

    const int users = ui->userlistWidget->count();
    if (users == 0) {
        ui->editUserButton->setEnabled(false);
        ui->removeUserButton->setEnabled(false);
        ui->addUserButton->setEnabled(true);
        return;
    }
    if (users < maxListEntries) {
        ui->userlistWidget->sortItems(Qt::AscendingOrder);
        ui->userlistWidget->setCurrentRow(0);
        ui->addUserButton->setEnabled(true);
    } else {
        // The entry first in document order stays selected wherever it sorts.
        ui->userlistWidget->setCurrentRow(0);
        ui->userlistWidget->sortItems(Qt::AscendingOrder);
        ui->addUserButton->setEnabled(false);
    }
    ui->editUserButton->setEnabled(true);
    ui->removeUserButton->setEnabled(true);
}

QString MainWindow::getAutoLoginUser()
{
    const QString name = readGuiSetting("autoLoginUsr");
    for (const QString &user : userNames(dbDocument)) {
        if (user == name)
            return name;
    }
    return QString();
}

void MainWindow::loadUsersList()
{
    ui->userlistWidget->clear();
    QStringList names = userNames(dbDocument);
    // A managed receiver lists every user; other units the first countLimit.
    if (!isManagedReceiver)
        names = names.mid(0, maxListEntries);
    ui->userlistWidget->addItems(names);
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
