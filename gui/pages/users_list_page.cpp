// MainWindow: the Users tab's list actions (new, edit, remove) and the
// password dialogs opened from the Control tab and the edit user dialog.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "changepassword.h"
#include "database_edit.h"
#include "edituserdata.h"
#include "gui_settings_file.h"
#include "kestal_syslog.h"
#include "userdata.h"

#include <QDomElement>
#include <QListWidgetItem>
#include <QMessageBox>

namespace {

// Takes every User named `name` out and clears an auto-login record naming them.
void removeUserRecords(QDomDocument &document, const QString &name)
{
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() == QLatin1String("Users")) {
            for (QDomElement user = group.firstChildElement(); !user.isNull();) {
                // The next sibling is fetched before the removal, because a removed node no longer
                // has siblings to continue from.
                const QDomElement next = user.nextSiblingElement();
                if (user.tagName() == QLatin1String("User") && user.attribute("User_Name") == name)
                    group.removeChild(user);
                user = next;
            }
        } else if (group.tagName() == QLatin1String("Unit_Settings")) {
            // Only the attribute is emptied. The AutoLogin element stays, along with its other
            // attributes.
            for (QDomElement autoLogin = group.firstChildElement("AutoLogin"); !autoLogin.isNull();
                 autoLogin = autoLogin.nextSiblingElement("AutoLogin")) {
                if (autoLogin.attribute("AutoLogUser") == name)
                    autoLogin.setAttribute("AutoLogUser", QString());
            }
        }
    }
}

} // namespace

// Selects the row whose text equals the name, or row 0 when none does. If several rows match, the
// last one is selected.
void MainWindow::reloadUsersAndSelect(QString name)
{
    loadUsersList();
    int row = 0;
    for (int i = 0; i < ui->userlistWidget->count(); ++i) {
        if (ui->userlistWidget->item(i)->text() == name)
            row = i;
    }
    ui->userlistWidget->setCurrentRow(row);
}

void MainWindow::on_addUserButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open New User Dialog.\n");
    // The limit is checked against the rows in the list widget. With maxListEntries rows present
    // the dialog is refused; with one fewer it still opens.
    if (ui->userlistWidget->count() < maxListEntries) {
        UserData dialog(this, "New User Data");
        dialog.exec();
        // The combo is reloaded however the dialog ended, since its result is not checked.
        loadAutoLoginCombo();
        return;
    }
    userMessage("Information", "The maximum number of users is limited to " + QString::number(maxListEntries)
                                   + ". Remove any user before adding new user.");
    raise();
    activateWindow();
}

void MainWindow::on_editUserButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Edit User Dialog.\n");
    // There is no current item when the list is empty or nothing is selected, and the click then
    // does nothing.
    const QListWidgetItem *current = ui->userlistWidget->currentItem();
    if (!current)
        return;
    EditUData dialog(this, "Edit User Data", current->text(), dbFileName);
    dialog.exec();
    loadAutoLoginCombo();
}

// The logged-in name is passed twice, as the account to change and as the user asking.
// passwordResetDialog() passes the selected user first and the logged-in one second.
void MainWindow::on_toolButtonMyPassCh_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Change My Password Dialog.\n");
    const QString me = ui->curUNamelbl->text();
    ChangePassword dialog(this, "Password Change", me, me);
    dialog.exec();
    setVisible(true);
}

void MainWindow::passwordResetDialog()
{
    const QListWidgetItem *current = ui->userlistWidget->currentItem();
    if (!current)
        return;
    // The name is copied out before the modal dialog runs, so nothing later depends on the list
    // item still existing.
    const QString target = current->text();
    dbFiles.currentFileCheck();
    ChangePassword dialog(this, "Password Reset", target, ui->curUNamelbl->text());
    dialog.exec();
    setVisible(true);
}

// Checks run from cheapest to final: a selection, not admin, not the logged-in user, then the
// confirmation. Nothing is written until all have passed.
void MainWindow::on_removeUserButton_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Remove User.\n");
    const QListWidgetItem *current = ui->userlistWidget->currentItem();
    if (!current)
        return;
    // A copy, because the name is needed after the modal box and the list reload, when the item
    // may be gone.
    const QString name = current->text();
    if (name == QLatin1String("admin")) {
        userMessage("Information", "User admin is protected and can not be removed.");
        activateWindow();
        raise();
        return;
    }
    if (name == ui->curUNamelbl->text()) {
        userMessage("Information", "User " + name + " is currently logged in and can not be removed.");
        activateWindow();
        raise();
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, "Remove User", "Do you want to remove user '" + name + "' ?",
                    QMessageBox::Yes | QMessageBox::Cancel);
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Plain text shows a user name containing markup characters literally instead of rendering it.
    box.setTextFormat(Qt::PlainText);
    box.setModal(true);
    // When closeActiveDialogs is emitted the box is rejected, exec() returns something other than
    // Yes, and the user is kept.
    connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    if (box.exec() != QMessageBox::Yes)
        return;
    kestal_syslog(7, "MainWindow: User %s removed from DB", name.toLocal8Bit().constData());

    // Refreshed before use, as the backup and the failure log both take this path.
    dbFileName = dbFiles.currentFileCheck();
    // Asked while the database still holds the user: afterwards the answer
    // would always be empty and the settings file would keep the name.
    const QString autoLoginUser = getAutoLoginUser();
    dbFiles.backupDatabaseFile(dbFileName);
    // On failure the method returns before the settings file, the list and the combo are touched,
    // so they still show the user.
    if (!vostdb::applyDatabaseEdit(
            dbFiles, [&name](QDomDocument &document) { removeUserRecords(document, name); },
            vostdb::SaveProtocol::LiveCopy,
            [this](const QString &title, const QString &text) { userMessage(title, text); })) {
        kestal_syslog(3, "MainWindow: Can not open file for writing: %s", dbFileName.toLocal8Bit().constData());
        return;
    }
    // The edit above cleared the name in the database; this clears the copy in the settings file.
    // It is skipped when auto-login belongs to someone else, whose entry must survive.
    if (autoLoginUser == name)
        rewriteGuiSetting("autoLoginUsr", QString());
    // Both are reloaded only after the save, so that neither goes on offering the removed user.
    loadUsersList();
    loadAutoLoginCombo();
}
