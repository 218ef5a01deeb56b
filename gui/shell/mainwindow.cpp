// MainWindow: construction, the tab and page switches, and the state that
// the pages, dialogs and database objects share.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QTimer>

// The icons live in this static library; a program linking it gets them only
// when something refers to them.
static void registerIcons()
{
    Q_INIT_RESOURCE(icons);
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      dbFiles(vostdb::DatabaseHost{[this] { return isManager(); },
                                   [this](const QString &title, const QString &text) { userMessage(title, text); }}),
      dbDocument(dbFiles.dbDocument),
      dbFileName(dbFiles.dbFileName)
{
    registerIcons();
    ui->setupUi(this);

    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &MainWindow::progress_timer_update);
    statusTimer = new QTimer(this);
    connect(statusTimer, &QTimer::timeout, this, &MainWindow::status_timer_update);
    guiInactivityTimer = new QTimer();
    connect(guiInactivityTimer, &QTimer::timeout, this, &MainWindow::guiTimerTimeout);
    activityCheckTimer = new QTimer(this);
    connect(activityCheckTimer, &QTimer::timeout, this, &MainWindow::checkGUIActivity);
}

MainWindow::~MainWindow()
{
    delete ui;
    delete guiInactivityTimer;
}

void MainWindow::on_tabWidget_currentChanged(int)
{
}

void MainWindow::on_stackedWidget_currentChanged(int)
{
}
