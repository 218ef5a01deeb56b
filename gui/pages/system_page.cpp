// MainWindow: the System page (restore, broker, export, import) and the reboot and
// shut-down questions.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "configuration_export.h"
#include "connectionsettings.h"
#include "filedialog.h"
#include "kestal_syslog.h"
#include "shell_helpers.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>

#include <unistd.h>

namespace {

// A question box as every confirmation of this window shows it: no parent,
// a title bar without buttons, closed (as declined) by closeActiveDialogs().
int askQuestion(MainWindow *window, const QString &title, const QString &text, QMessageBox::StandardButtons buttons)
{
    QMessageBox box(QMessageBox::Question, title, text, buttons);
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setWindowModality(Qt::ApplicationModal);
    QObject::connect(window, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    return box.exec();
}

} // namespace

void MainWindow::on_restoreButton_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Restore.\n");
    if (askQuestion(this, "Restore", tr("Do you want to restore to factory default settings?"),
                    QMessageBox::Yes | QMessageBox::Cancel) != QMessageBox::Yes)
        return;
    const QString script = restoreScriptDir + (isManagerUnit ? "/Mgr_restore.sh" : "/RX_restore.sh");
    // Nothing would reset the unit: say so instead of announcing a reboot.
    if (!QFileInfo(script).isFile()) {
        kestal_syslog(3, "MainWindow: Restore script %s not found.\n", script.toLocal8Bit().constData());
        userMessage("Restore", "Factory defaults cannot be restored: " + script + " is missing.");
        return;
    }
    userMessage("Restore", "Device will Reboot now.");
    const int status = runShellCommand(script);
    if (status != 0) {
        kestal_syslog(3, "MainWindow: Restore script %s failed with status %d.\n", script.toLocal8Bit().constData(),
                      status);
        userMessage("Error", "Restoring factory defaults failed.");
    }
}

void MainWindow::on_brokerButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Broker Settings Dialog.\n");
    ConnectionSettings dialog(this);
    dialog.exec();
}

void MainWindow::on_exportButton_clicked()
{
    vostdb::ExportActions actions;
    actions.userMessage = [this](const QString &title, const QString &text) { userMessage(title, text); };
    actions.runShellCommand = runShellCommand;
    actions.umountUsb = UmountUsbFromGUI;
    actions.wait = [](int seconds) { ::sleep(static_cast<unsigned>(seconds)); };
    actions.chooseFileName = [this](QString &fileName) {
        FileDialog dialog(this, QStringLiteral("Save As"), QStringLiteral("*"), QStringLiteral(".vcfg"));
        if (!dialog.exec())
            return false;
        fileName = selectedFileName;
        return true;
    };
    actions.confirmOverwrite = [] {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Export File"),
                        QStringLiteral("Settings file with same name already exist. Are you sure you want to "
                                       "overwrite the existing file?"),
                        QMessageBox::Yes | QMessageBox::No);
        box.setWindowFlags(Qt::WindowTitleHint | Qt::CustomizeWindowHint);
        return box.exec() == QMessageBox::Yes;
    };
    vostdb::exportConfiguration(dbFiles, actions);
}

void MainWindow::sureReboot()
{
    const int answer = askQuestion(this, "Reboot", tr("Are you sure you want to Reboot the system?"),
                                   QMessageBox::Yes | QMessageBox::No);
    // Only Yes: No and a box closed by the inactivity time-out (0, or the
    // rejection's Escape answer) leave the unit running.
    if (answer == QMessageBox::Yes)
        systemReboot();
}

void MainWindow::systemReboot()
{
    kestal_syslog(5, "%s", "MainWindow: Action Reboot.\n");
    // What is written must reach the flash before the forced reboot.
    ::sync();
    if (!rebootProcess)
        rebootProcess = new QProcess(this);
    rebootProcess->start(rebootProgram, {"-f"}, QIODevice::ReadWrite);
}

void MainWindow::surePoweroff()
{
    // The answer is not acted on: the front end offers no shut-down.
    askQuestion(this, "Shut Down", tr("Are you sure you want to Shut Down the system?"),
                QMessageBox::Yes | QMessageBox::No);
}

void MainWindow::systemPoweroff()
{
}

void MainWindow::createPowreOffMenu()
{
    powerMenu = new QMenu("pMenu", this);
    ui->powreOffButton->setMenu(powerMenu);
    powerMenu->setStyleSheet("color: black;background-color: rgb(227,227,227);selection-color: white;"
                             "selection-background-color: #3399ff;");
    logOffAction = new QAction("Log Off", this);
    connect(logOffAction, &QAction::triggered, this, &MainWindow::logoff);
    powerMenu->addAction(logOffAction);
    rebootAction = new QAction("Reboot", this);
    connect(rebootAction, &QAction::triggered, this, &MainWindow::sureReboot);
    powerMenu->addAction(rebootAction);
}
