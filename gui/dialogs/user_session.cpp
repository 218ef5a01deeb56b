// MainWindow: the user session: who is logged on at start-up, the user's
// settings, connect, log-off and the inactivity time-out.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "database_pull.h"
#include "gui_settings_file.h"
#include "kestal_syslog.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QIcon>
#include <QTimer>

namespace {

const char HANDOVER_FILE[] = "/tmp/logAfterConnect.xml";

bool userExists(const QDomDocument &document, const QString &name)
{
    for (QDomElement users = document.firstChildElement().firstChildElement("Users"); !users.isNull();
         users = users.nextSiblingElement("Users")) {
        for (QDomElement user = users.firstChildElement("User"); !user.isNull();
             user = user.nextSiblingElement("User")) {
            if (user.attribute("User_Name") == name)
                return true;
        }
    }
    return false;
}

} // namespace

void MainWindow::detectCurUsr()
{
    const bool autoLogin = !QFile::exists("/tmp/guiBootCount.txt");
    qDebug() << (autoLogin ? "AutoLogin Enabled.." : "AutoLogin disabled..");

    QFile handover(HANDOVER_FILE);
    if (handover.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QDomDocument document;
        document.setContent(&handover);
        QString name;
        for (QDomElement user = document.documentElement().firstChildElement("Current_user"); !user.isNull();
             user = user.nextSiblingElement("Current_user"))
            name = user.attribute("User_Name");
        currentUser = name;
        applyCurUSett();
        return;
    }

    if (isManagedReceiver) {
        if (vostdb::pullDatabase() == 0) {
            qDebug() << "GUI detectCurUsr() call currentFileCheck()";
            dbFileName = dbFiles.currentFileCheck();
            dbFiles.loadDatabaseFile();
        } else {
            kestal_syslog(3, "%s", "MainWindow: Pull database error");
        }
    }

    const QString autoUser = readGuiSetting("autoLoginUsr");
    if (autoLogin && !autoUser.isEmpty() && userExists(dbDocument, autoUser)) {
        currentUser = autoUser;
        applyCurUSett();
        return;
    }
    if (!mgrStartLog()) {
        qDebug() << "mgrStartLog() returned 0, Terminating GUI";
        QTimer::singleShot(20, this, &MainWindow::close);
    }
}

int MainWindow::mgrStartLog()
{
    // No log-on dialog in this build: nobody logs on.
    return 0;
}

void MainWindow::applyCurUSett()
{
    ui->curUNamelbl->setText(currentUser);
    if (isManagerUnit && ui->tabWidget->indexOf(ui->ManagerTab) < 0)
        ui->tabWidget->addTab(ui->ManagerTab, QIcon(":/icons/icons/img_landscape_add.ico"), "Devices");
    loadConnectionsList();
    updateUserListButtons();
}

void MainWindow::on_connectButton_clicked()
{
}

void MainWindow::on_listWidgetVM_itemDoubleClicked(QListWidgetItem *)
{
    on_connectButton_clicked();
}

void MainWindow::guiTimerTimeout()
{
    emit closeActiveDialogs();
    logoff();
}

void MainWindow::logoff()
{
}
