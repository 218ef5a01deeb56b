// MainWindow: the user session: who is logged on at start-up, the log-on
// loop, the user's privilege on tabs and buttons, the auto-connect, log-off
// and the inactivity time-out.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "database_pull.h"
#include "kestal_syslog.h"
#include "launch_script.h"
#include "logindialog.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QIcon>
#include <QNetworkInterface>
#include <QTimer>

namespace {

// Only the file's existence counts, its content is not read here: while it exists, detectCurUsr()
// sends a configured auto-login user to the log-on dialog.
const char BOOT_MARKER[] = "/tmp/guiBootCount.txt";

// Tab indexes of tabWidget while every tab is in place.
constexpr int CONTROL_TAB = 1;
constexpr int USERS_TAB = 2;
constexpr int DEVICES_TAB = 4;

// The `User` record named `name`, the first in document order.
QDomElement findUser(const QDomDocument &document, const QString &name)
{
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() != "Users")
            continue;
        for (QDomElement user = group.firstChildElement("User"); !user.isNull();
             user = user.nextSiblingElement("User")) {
            if (user.attribute("User_Name") == name)
                return user;
        }
    }
    // A null element is the answer for an unknown name; applyCurUSett() tests for it with
    // isNull().
    return QDomElement();
}

// Visibility and enabled state are separate flags in Qt: a button hidden here keeps its enabled
// flag, so applyPrivilege() sets the two through separate helpers.
void showAll(std::initializer_list<QWidget *> widgets, bool shown)
{
    for (QWidget *w : widgets)
        w->setVisible(shown);
}

void enableAll(std::initializer_list<QWidget *> widgets, bool enabled)
{
    for (QWidget *w : widgets)
        w->setEnabled(enabled);
}

} // namespace

// The label is more than display: applyCurUSett() and loadConnectionsList() read the user's name
// back from it, so its text decides whose settings and connections are loaded next.
void MainWindow::setUserLabelText(QString text)
{
    ui->curUNamelbl->setText(text);
}

void MainWindow::logLanguageSet(QString language)
{
    qDebug() << "Language set to " << language;
}

// Takes the first case that applies: a handover file, then an auto-login user when the marker
// allows it, then the log-on dialog. The handover case returns before the pull, so coming back
// from a session does not wait for it.
void MainWindow::detectCurUsr()
{
    const bool autoLoginAllowed = !QFile::exists(BOOT_MARKER);
    qDebug() << (autoLoginAllowed ? "AutoLogin Enabled.." : "AutoLogin disabled..");

    QDomElement handover;
    if (launch::readHandoverFile(handover)) {
        // The session that just ended: its user comes back, without a pull,
        // an auto-login or the log-on dialog. The last user named decides;
        // a file naming none leads to the log-on dialog.
        QDomElement current;
        for (QDomElement e = handover.firstChildElement("Current_user"); !e.isNull();
             e = e.nextSiblingElement("Current_user"))
            current = e;
        if (current.isNull()) {
            qDebug() << "No Current_user in /tmp/logAfterConnect.xml";
            logOnAgain();
            return;
        }
        // Must be set before applyCurUSett(), which takes the name from this label and not from a
        // parameter.
        ui->curUNamelbl->setText(current.attribute("User_Name"));
        applyCurUSett();
        return;
    }

    if (isManagedReceiver) {
        // Zero means the pull worked; the file name is then looked up again before loading. A
        // failed pull is only logged, and start-up goes on to the auto-login question.
        if (vostdb::pullDatabase(dbFiles) == 0) {
            qDebug() << "GUI detectCurUsr() call currentFileCheck()";
            dbFileName = dbFiles.currentFileCheck();
            dbFiles.loadDatabaseFile();
        } else {
            kestal_syslog(3, "%s", "MainWindow: Pull database error");
        }
    }

    const QString autoLoginUser = getAutoLoginUser();
    if (autoLoginUser.isEmpty()) {
        qDebug() << " Calling mgrStartLog()from detectCurUsr() where autoLoginUsrName is empty";
        logOnAgain();
    } else if (autoLoginAllowed) {
        ui->curUNamelbl->setText(autoLoginUser);
        applyCurUSett();
    } else {
        qDebug() << "Autologin user not defined.";
        qDebug() << " Calling mgrStartLog()from detectCurUsr()";
        logOnAgain();
    }
}

// Calls applyCurUSett(), which comes back here when the name has no record. Each such round waits
// for a new dialog, and the cycle ends with a known user or a rejected dialog.
void MainWindow::logOnAgain()
{
    if (mgrStartLog()) {
        applyCurUSett();
        return;
    }
    qDebug() << "mgrStartLog() returned 0, Terminating GUI";
    // Posted to the event loop instead of closing here, so the functions still on the stack can
    // return first.
    QTimer::singleShot(20, this, &MainWindow::close);
}

// Undoes the tab removals of applyPrivilege(): removeTab() does not delete the page, so it can be
// inserted again. The ascending order makes the indexes come out right: after a "User" session the
// first page and Information remain, Control goes in at 1, Users at 2, and Information ends up at
// 3. The Devices tab is not handled here; applyPrivilege() adds it back for an administrator of a
// manager unit.
void MainWindow::restoreLogOnTabs()
{
    ui->tabWidget->setCurrentIndex(0);
    hide();
    // A tab still in place from the last session stays where it is.
    if (ui->tabWidget->indexOf(ui->ContrPanTab) < 0)
        ui->tabWidget->insertTab(1, ui->ContrPanTab, QIcon(":/icons/icons/preferences_system.ico"), "Control");
    if (ui->tabWidget->indexOf(ui->UsersTab) < 0)
        ui->tabWidget->insertTab(2, ui->UsersTab, QIcon(":/icons/icons/groupevent.png"), "Users");
    if (ui->tabWidget->indexOf(ui->SysInfoTab) < 0)
        ui->tabWidget->insertTab(3, ui->SysInfoTab, QIcon(":/icons/icons/Info.png"), "Information");
}

int MainWindow::mgrStartLog()
{
    restoreLogOnTabs();
    qDebug() << "GUI: startLog() from mgrStartLog()";
    return startLog();
}

// Returns 1 after an accepted dialog, with the new name already in the label, and 0 after a
// rejected one, with the closing of the window already scheduled. On 1 the tabs and the list do
// not yet reflect the new user, so callers go on to applyCurUSett().
int MainWindow::startLog()
{
    ui->label_3->clear();
    dbFiles.loadDatabaseFile();
    hide();
    auto *dialog = new LoginDialog(this, "User Name", "Password", dbFileName, &MainWindow::setUserLabelText,
                                   &MainWindow::logLanguageSet);
    // exec() runs an event loop of its own: the caller waits here while timers and signals are
    // still served.
    const int result = dialog->exec();
    dialog->close();
    delete dialog;
    if (result == QDialog::Accepted) {
        qDebug() << "Login dialog accepted.";
        ui->curUNamelbl->setText(currentUserName);
        show();
        return 1;
    }
    qDebug() << "Login dialog was REJECTED.";
    QTimer::singleShot(20, this, &MainWindow::close);
    return 0;
}

// The order of the steps matters: the list must be filled before autoConnect() searches its rows,
// and selectHandoverRows() comes after the loading because loadConnectionsList() makes row 0
// current.
void MainWindow::applyCurUSett()
{
    ui->listWidgetVM->clear();
    const QString name = ui->curUNamelbl->text();
    // A name that two records carry is applied once: applying it again would
    // remove tabs a second time.
    const QDomElement user = findUser(dbDocument, name);
    if (user.isNull()) {
        kestal_syslog(6, "MainWindow: requested to login user %s who does not exist in DB!",
                      name.toLocal8Bit().constData());
        qDebug() << " Calling mgrStartLog()from applyCurUSett()";
        logOnAgain();
        return;
    }

    currentPrivilege = user.attribute("Privilege");
    applyPrivilege(currentPrivilege);
    if (ui->listWidgetVM->count() == 0)
        loadConnectionsList();
    autoConnect(user);
    ui->connectButton->setEnabled(ui->listWidgetVM->count() > 0);
    selectHandoverRows();
    updateUserListButtons();
}

// Works on live widgets that still carry the state of the previous user, and whatever a branch
// leaves alone stays as it was. Apart from the Devices tab, tabs are only taken away here;
// restoreLogOnTabs() has to put them back before the next user.
void MainWindow::applyPrivilege(const QString &privilege)
{
    Ui::MainWindow &f = *ui;
    if (privilege == "Administrator") {
        f.tabWidget->setCurrentIndex(0);
        showAll({f.hot_keyButton, f.labelHotKeySettings, f.labelTimersSettings, f.buttonTimerSettings}, true);
        fillResolutionCombos();
        if (!isManagedReceiver) {
            // addTab() appends, so with the other four tabs in place the page lands on index 4,
            // the position DEVICES_TAB stands for.
            if (isManagerUnit && f.tabWidget->indexOf(f.ManagerTab) < 0)
                f.tabWidget->addTab(f.ManagerTab, QIcon(":/icons/icons/img_landscape_add.ico"), "Devices");
            showAll({f.newConnectionButton, f.editConnectionButton, f.removeConnectionButton}, true);
            enableAll({f.newConnectionButton, f.editConnectionButton, f.removeConnectionButton, f.addUserButton,
                        f.editUserButton, f.removeUserButton, f.networkButton, f.systemPageButton,
                        f.screenResButton, f.toolButtonMyPassCh, f.transmitterButton, f.hot_keyButton,
                        f.pushButtonSaveOnPUp, f.applyScResButton},
                       true);
            showAll({f.networkButton, f.systemPageButton}, true);
            f.stackedWidget->setCurrentIndex(0);
            showAll({f.toolButtonMyPassCh, f.transmitterButton}, true);
        } else {
            f.tabWidget->removeTab(DEVICES_TAB);
            showAll({f.newConnectionButton, f.editConnectionButton, f.removeConnectionButton}, true);
            // On a managed receiver the buttons that change connections and users stay visible but
            // greyed out; its database is the one pulled in detectCurUsr().
            enableAll({f.newConnectionButton, f.editConnectionButton, f.removeConnectionButton, f.addUserButton,
                        f.editUserButton, f.removeUserButton},
                       false);
            f.networkButton->show();
            f.networkButton->setEnabled(false);
            showAll({f.screenResButton, f.applyGUIReslButton_2}, true);
            enableAll({f.screenResButton, f.applyGUIReslButton_2}, true);
            enableAll({f.comboBox, f.applyScResButton}, false);
            showAll({f.toolButtonMyPassCh, f.hot_keyButton}, true);
            enableAll({f.toolButtonMyPassCh, f.hot_keyButton}, false);
            f.systemPageButton->show();
            f.systemPageButton->setEnabled(true);
            f.startupgradeButton->setEnabled(false);
            f.restoreButton->setEnabled(true);
            f.brokerButton->setEnabled(false);
            f.transmitterButton->show();
            f.transmitterButton->setEnabled(true);
        }
    } else if (privilege == "Power User") {
        // With only four tabs in place index 4 is past the end, and removeTab() then does nothing.
        f.tabWidget->removeTab(DEVICES_TAB);
        f.tabWidget->setCurrentIndex(0);
        f.tabWidget->removeTab(USERS_TAB);
        showAll({f.networkButton, f.systemPageButton}, false);
        f.stackedWidget->setCurrentIndex(0);
        fillResolutionCombos();
        showAll({f.newConnectionButton, f.editConnectionButton, f.removeConnectionButton}, false);
        f.toolButtonMyPassCh->show();
        showAll({f.transmitterButton, f.hot_keyButton, f.labelHotKeySettings, f.labelTimersSettings,
                  f.buttonTimerSettings},
                 false);
        // The transmitter button was hidden with the group above and returns only on a unit that
        // is neither a managed receiver nor a manager unit.
        if (!isManagedReceiver && !isManagerUnit)
            f.transmitterButton->show();
        if (isManagedReceiver) {
            f.toolButtonMyPassCh->show();
            f.toolButtonMyPassCh->setEnabled(false);
            f.screenResButton->show();
            f.screenResButton->setEnabled(true);
            enableAll({f.comboBox, f.applyScResButton}, false);
            f.applyGUIReslButton_2->show();
            f.applyGUIReslButton_2->setEnabled(true);
        }
    } else if (privilege == "User") {
        // Highest index first, because a removal moves the later tabs down by one. Taking out
        // Control (1) before Users (2) would put Users on 1, and removing index 2 would then hit
        // Information.
        f.tabWidget->removeTab(DEVICES_TAB);
        f.tabWidget->setCurrentIndex(0);
        f.tabWidget->removeTab(USERS_TAB);
        f.tabWidget->removeTab(CONTROL_TAB);
        showAll({f.editConnectionButton, f.removeConnectionButton, f.newConnectionButton, f.toolButtonMyPassCh},
                 false);
    }
}

void MainWindow::autoConnect(const QDomElement &user)
{
    for (QDomElement entry = user.firstChildElement("Auto_connect"); !entry.isNull();
         entry = entry.nextSiblingElement("Auto_connect")) {
        if (QFile::exists(launch::handoverPath)) {
            // A session has just ended: its row is selected again, nothing connects.
            selectHandoverRows();
            continue;
        }
        const QString connection = entry.attribute("Auto_Connect_name");
        if (connection.isEmpty())
            continue;
        // A name that is not among the user's rows matches nothing, and the log-on simply goes on
        // without connecting.
        for (int row = 0; row < ui->listWidgetVM->count(); ++row) {
            if (ui->listWidgetVM->item(row)->text() != connection)
                continue;
            // Selected first, since the slot called below takes no argument that names the
            // connection.
            ui->listWidgetVM->setCurrentRow(row);
            if (dhcpStatusUp()) {
                on_connectButton_clicked();
            } else {
                // An interface that does not exist has no flags set, so a unit without eth0 gets
                // the "Network is down" text.
                const bool running =
                    QNetworkInterface::interfaceFromName("eth0").flags().testFlag(QNetworkInterface::IsRunning);
                netwMsgTitle = "Network Status";
                netwMsgText = running ? "Connection failed. DHCP server not found."
                                      : "Connection failed. Network is down.";
                // The box opens from the event loop, once applyCurUSett() has finished with the
                // list and buttons. The slot takes no arguments, so title and text travel in
                // members.
                QTimer::singleShot(0, this, &MainWindow::slotNetwMsg);
            }
        }
    }
}

// With several Connected_VM entries the last one wins. A null handover element has no children, so
// the selection then stays as it is. A missing or non-numeric VM_row converts to 0 and selects the
// first row.
void MainWindow::selectHandoverRows()
{
    QDomElement handover;
    launch::readHandoverFile(handover);
    for (QDomElement vm = handover.firstChildElement("Connected_VM"); !vm.isNull();
         vm = vm.nextSiblingElement("Connected_VM"))
        ui->listWidgetVM->setCurrentRow(vm.attribute("VM_row").toInt());
}

void MainWindow::guiTimerTimeout()
{
    // UserData and the message boxes of the Connections tab connect this signal to reject(), so an
    // open one ends as if cancelled.
    emit closeActiveDialogs();
    // Queued, so that every dialog just closed returns to its caller before
    // the log-on dialog opens: none of them resumes under the next user.
    QTimer::singleShot(0, this, &MainWindow::logoff);
}

void MainWindow::logoff()
{
    kestal_syslog(6, "%s", "MainWindow: Action Logoff.\n");
    // Stopped first, so that the time-out does not run while the log-on dialog waits; started
    // again only after the next user's settings are in place.
    stopGuiTimers();
    // These must be gone before applyCurUSett(): a handover file left behind would make
    // autoConnect() treat the log-on as the return from a session, skip the connection and select
    // the previous user's row.
    for (const QString &file : {launch::handoverPath, launch::scriptPath, QStringLiteral("/tmp/prevConnection.sh")})
        QFile::remove(file);
    restoreLogOnTabs();
    brokerLogonError.clear();
    qDebug() << "GUI: startLog() from logoff()";
    if (startLog()) {
        qDebug() << "GUI: applyCurUSett() from logoff()";
        applyCurUSett();
        startGuiTimers();
    }
}
