// MainWindow: the Users tab: user list buttons and the automatic log-on row.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "database_edit.h"
#include "gui_settings_file.h"
#include "kestal_syslog.h"

#include <QDomElement>
#include <QListWidget>

// Shows the users held in dbDocument as a list and as the choices for automatic log-on, and stores
// the chosen user. A save writes the name to the database's AutoLogin element first and then to
// the GUI setting autoLoginUsr; getAutoLoginUser reads the setting, not the database attribute.
// loadAutoLoginCombo takes its names from the list widget, so loadUsersList has to run before it.
// An empty name stands for no automatic log-on.
void MainWindow::on_pushButtonSaveOnPUp_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Save Auto Login User.\n");
    dbFileName = dbFiles.currentFileCheck();
    dbFiles.backupDatabaseFile(dbFileName);

    const QString chosen = ui->checkBoxAutoLog->isChecked() ? ui->comboBoxALogUsr->currentText() : QString();
    auto setUser = [&chosen](QDomDocument &document) {
        // Only the first Unit_Settings with an AutoLogin child is changed; when none has one, the
        // document stays as it was.
        for (QDomElement settings = document.documentElement().firstChildElement("Unit_Settings"); !settings.isNull();
             settings = settings.nextSiblingElement("Unit_Settings")) {
            QDomElement autoLogin = settings.firstChildElement("AutoLogin");
            if (!autoLogin.isNull()) {
                autoLogin.setAttribute("AutoLogUser", chosen);
                return;
            }
        }
    };
    if (!vostdb::applyDatabaseEdit(dbFiles, setUser, vostdb::SaveProtocol::LiveCopy,
                                   [this](const QString &title, const QString &text) { userMessage(title, text); })) {
        kestal_syslog(3, "MainWindow: Can not open file for writing: %s", dbFileName.toLocal8Bit().constData());
        return;
    }
    saveAutoLoginUserSetting(chosen);
}

void MainWindow::saveAutoLoginUserSetting(QString user)
{
    rewriteGuiSetting("autoLoginUsr", user);
}

namespace {

QStringList userNames(const QDomDocument &document)
{
    QStringList names;
    // Names come out in document order, duplicates included, and a User without the attribute
    // gives an empty name.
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
    // Sorting comes before selecting here, so the selected row is the alphabetically first user.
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
    // The stored name counts only while a user with exactly that name, case included, is in the
    // database; a name left from a removed user gives an empty result.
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
    // Rows go in by document order, which updateUserListButtons relies on when it selects row 0 of
    // a full list before sorting. On a managed receiver it returns early, so this order stays.
    ui->userlistWidget->addItems(names);
    updateUserListButtons();
}

void MainWindow::loadAutoLoginCombo()
{
    ui->comboBoxALogUsr->clear();
    ui->checkBoxAutoLog->setChecked(false);
    for (int row = 0; row < ui->userlistWidget->count(); ++row)
        ui->comboBoxALogUsr->addItem(ui->userlistWidget->item(row)->text());
    const QString user = getAutoLoginUser();
    if (user.isEmpty()) {
        // Adding items to an empty combo box selects the first one, so the selection is cleared to
        // keep that user from looking chosen.
        ui->comboBoxALogUsr->setCurrentIndex(-1);
        return;
    }
    for (int row = 0; row < ui->userlistWidget->count(); ++row) {
        if (ui->userlistWidget->item(row)->text() == user) {
            // The combo was filled row by row from the list, so one row number fits both.
            ui->comboBoxALogUsr->setCurrentIndex(row);
            break;
        }
    }
    ui->checkBoxAutoLog->setChecked(true);
}
