// MainWindow: the Control tab's button column and the Preferences page, each
// button showing one page of stackedWidget.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "kestal_syslog.h"

#include <QLineEdit>

namespace {
// Page indexes of stackedWidget, fixed by the order of the form's pages.
enum ControlPage { RESOLUTION = 0, NETWORK = 1, SYSTEM = 2, HOT_KEY = 3, PREFERENCES = 5 };
}

void MainWindow::on_toolButtonPreferences_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Preferences Page.\n");
    ui->stackedWidget->setCurrentIndex(PREFERENCES);
}

void MainWindow::on_networkButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Local device Network Page.\n");
    ui->stackedWidget->setCurrentIndex(NETWORK);
}

void MainWindow::on_systemPageButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open System Page.\n");
    ui->stackedWidget->setCurrentIndex(SYSTEM);
}

void MainWindow::on_screenResButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Screen Resolution Page.\n");
    ui->stackedWidget->setCurrentIndex(RESOLUTION);
}

// Loads the page before showing it, so the user does not see old content. The other buttons here
// only switch pages and show whatever was loaded earlier.
void MainWindow::on_hot_keyButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Hot-Key Page.\n");
    loadHotKeyPage();
    ui->stackedWidget->setCurrentIndex(HOT_KEY);
}

// Sets the starting view: the first tab with the Resolution page.
void MainWindow::applyLayout()
{
    static const char groupBoxStyle[] = "QGroupBox {font-size: 14px; font-weight: bold;}";
    setWindowTitle(QString());
    ui->tabWidget->setCurrentIndex(0);
    // Set in code, so the page last left open in the form editor does not matter.
    ui->stackedWidget->setCurrentIndex(RESOLUTION);
    // Fifteen characters are enough for any dotted IPv4 address.
    for (QLineEdit *field : {ui->ipAddrlineEdit, ui->netMasklineEdit, ui->gatelineEdit})
        field->setMaxLength(15);
    ui->label_3->setText(QString());
    // A style sheet set on a tab reaches the widgets inside it, so the QGroupBox rule styles the
    // group boxes of these tabs without naming them.
    for (QWidget *tab : {ui->ContrPanTab, ui->connectionsTab, ui->UsersTab})
        tab->setStyleSheet(groupBoxStyle);
    ui->curUNamelbl->setVisible(true);
}
