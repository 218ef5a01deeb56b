// MainWindow: the System page (restore, broker, export, import) and the reboot question.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "configuration_export.h"
#include "filedialog.h"
#include "shell_helpers.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>

#include <unistd.h>

void MainWindow::on_restoreButton_clicked()
{
}

void MainWindow::on_brokerButton_clicked()
{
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

void MainWindow::on_importButton_clicked()
{
}

void MainWindow::sureReboot()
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
