// MainWindow: the Control tab's button column and the Preferences page, each
// button showing one page of stackedWidget.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QLineEdit>

namespace {
// Page indexes of stackedWidget, fixed by the order of the form's pages.
enum ControlPage { RESOLUTION = 0, NETWORK = 1, SYSTEM = 2, HOT_KEY = 3, POWER_MODE = 4, PREFERENCES = 5, TIMERS = 6 };
}

void MainWindow::on_toolButtonPreferences_clicked()
{
    ui->stackedWidget->setCurrentIndex(PREFERENCES);
}

void MainWindow::on_networkButton_clicked()
{
    ui->stackedWidget->setCurrentIndex(NETWORK);
}

void MainWindow::on_systemPageButton_clicked()
{
    ui->stackedWidget->setCurrentIndex(SYSTEM);
}

void MainWindow::on_toolButtonPowerMode_clicked()
{
    ui->stackedWidget->setCurrentIndex(POWER_MODE);
}

void MainWindow::on_screenResButton_clicked()
{
    ui->stackedWidget->setCurrentIndex(RESOLUTION);
}

void MainWindow::on_hot_keyButton_clicked()
{
    ui->stackedWidget->setCurrentIndex(HOT_KEY);
}

void MainWindow::on_buttonTimerSettings_clicked()
{
    ui->stackedWidget->setCurrentIndex(TIMERS);
}

void MainWindow::applyLayout()
{
    static const char groupBoxStyle[] = "QGroupBox {font-size: 14px; font-weight: bold;}";
    setWindowTitle(QString());
    ui->tabWidget->setCurrentIndex(0);
    ui->stackedWidget->setCurrentIndex(RESOLUTION);
    for (QLineEdit *field : {ui->ipAddrlineEdit, ui->netMasklineEdit, ui->gatelineEdit})
        field->setMaxLength(15);
    ui->label_3->setText(QString());
    for (QWidget *tab : {ui->ContrPanTab, ui->connectionsTab, ui->UsersTab})
        tab->setStyleSheet(groupBoxStyle);
    ui->curUNamelbl->setVisible(true);
}
