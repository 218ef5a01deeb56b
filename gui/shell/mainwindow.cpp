// MainWindow: construction, the tab and page switches, and the host-name
// lookup of the connect action.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "discovery_manager.h"
#include "header_fit.h"
#include "kestal_syslog.h"
#include "xmlinterface.h"

using namespace discovery_mgr;

#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHostAddress>
#include <QHostInfo>
#include <QScreen>
#include <QStandardItemModel>
#include <QTimer>

namespace {

// Tab of tabWidget removed at construction and given back to a management
// unit's user session.
constexpr int DEVICES_TAB = 4;
// Columns of the all-devices table.
constexpr int IP_COLUMN = 2;
// Columns count from 0, so this is the last of the model's ten. showDeviceList hides the address
// and MAC columns in the view, but their data stays in the model, where auditManagedUnits reads
// it.
constexpr int MAC_COLUMN = 9;

} // namespace

// The icons live in this static library; a program linking it gets them only
// when something refers to them.
static void registerIcons()
{
    // The macro declares an external function, so it has to be used outside any namespace; inside
    // the anonymous one above it would not link.
    Q_INIT_RESOURCE(icons);
}

// Members are built in the order of the header: dbFiles must come before dbDocument and
// dbFileName, which are references into it. The two callbacks capture `this` while the window is
// still under construction. They may be called only after setupUi, because isManager writes to
// labelWelcome.
MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      dbFiles(vostdb::DatabaseHost{[this] { return isManager(); },
                                   [this](const QString &title, const QString &text) { userMessage(title, text); }}),
      dbDocument(dbFiles.dbDocument),
      dbFileName(dbFiles.dbFileName)
{
    // Registered before setupUi, so that the form can find its icons while it is being built.
    registerIcons();
    ui->setupUi(this);
    kestal_syslog(5, "%s", "### MainWindow Constructor Start ###\n");
    dbInterface = xmlinterface::getInstance(this);
    upgradeInProgress = 0;
    upgradeSimulation = 0;
    showManagedAppliances = 1;
    showUnmanagedAppliances = 1;
    // setupUi has already bound the slots by name, and on_tabWidget_currentChanged uses
    // statusTimer and dbInterface. Both must therefore exist before anything below can switch the
    // tab.
    createDeviceTimers();
    makeFrameless();
    centreOnScreen();
    setTimerRanges();
    queueLayout();
    loadDatabase();
    // removeTab takes the page out of the tab bar without deleting it, so the pointers to its
    // widgets stay valid and the audit below can still read tableViewAllDevices.
    ui->tabWidget->removeTab(DEVICES_TAB);
    // The default must be set before the role is chosen, as startAsManagementUnit raises it to
    // 250.
    maxListEntries = 32;
    if (isManager())
        startAsManagementUnit();
    else
        startAsReceiver();
    dbFiles.upgradeDatabaseSchema();
    createPowreOffMenu();
    createDefaultGuiSettings();
    detectCurUsr();
    getKeymapLanguage();
    updateUserListButtons();
    updateHotKeyInScripts();
    hideUnusedControls();
    // The timers have to exist before startGuiTimers, which starts them if the database gives a
    // time-out.
    createInactivityTimers();
    startGuiTimers();
    kestal_syslog(5, "%s", "### MainWindow Constructor End ###\n");
}

MainWindow::~MainWindow()
{
    // Frees only the structure of pointers. The widgets are children of the window and go with its
    // base class, as do the timers created with `this` as parent.
    delete ui;
    delete guiInactivityTimer;
}

void MainWindow::createDeviceTimers()
{
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &MainWindow::progress_timer_update);
    // Created idle: opening the Devices tab starts it, and opening any of the other four named
    // tabs stops it.
    statusTimer = new QTimer(this);
    connect(statusTimer, &QTimer::timeout, this, &MainWindow::status_timer_update);
}

void MainWindow::makeFrameless()
{
    // Replaces the whole set of window flags. Doing this to a visible window would hide it, so it
    // belongs before the first show.
    setWindowFlags(Qt::FramelessWindowHint);
}

void MainWindow::centreOnScreen()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    move((screen.width() - width()) / 2, (screen.height() - height()) / 2);
}

void MainWindow::setTimerRanges()
{
    // A spin box pulls values into its range, so 0, which stands for no time-out in the database,
    // would appear as 2. Whether a timer is on cannot be read from the box.
    ui->spinBoxPreEmptInactiveTimer->setRange(2, 60);
    ui->spinBoxGUIInactiveTimer->setRange(2, 60);
}

void MainWindow::queueLayout()
{
    // The database's repair counters are 0 whenever no check runs.
    layoutMode = 0;
    // A zero delay does not mean at once: applyLayout runs when an event loop next turns, which
    // may be the nested loop of a dialog opened later in the constructor.
    QTimer::singleShot(0, this, &MainWindow::applyLayout);
}

void MainWindow::loadDatabase()
{
    qDebug() << "GUI Consrtuctor call currentFileCheck()";
    // dbFileName is a reference to the member of dbFiles, so this assignment also sets the name
    // inside the database object before the file is loaded.
    dbFileName = dbFiles.currentFileCheck();
    dbFiles.loadDatabaseFile();
}

// The order matters: the discovery manager must be running and the device lists loaded before
// auditManagedUnits sends it one request for each usable row.
void MainWindow::startAsManagementUnit()
{
    isManagerUnit = 1;
    isManagedReceiver = 0;
    maxListEntries = 250;
    discoveryManager = discovery_manager_new();
    discovery_manager_run(discoveryManager);
    dbInterface->loadDeviceLists();
    auditManagedUnits();
    setTimerWidgetsEnabled(true);
}

void MainWindow::auditManagedUnits()
{
    // devicesModel stays null until the first device list arrives, and the view may have no model
    // yet. In those cases, or with no rows, there is nothing to audit.
    if (!devicesModel || devicesModel->rowCount() < 1 || !ui->tableViewAllDevices->model() ||
        ui->tableViewAllDevices->model()->rowCount() < 1)
        return;
    QAbstractItemModel *table = ui->tableViewAllDevices->model();
    for (int row = 0; row < table->rowCount(); ++row) {
        const quint32 address = ipStringToWord(table->index(row, IP_COLUMN).data().toString());
        unsigned char mac[6] = {};
        const int macResult = macStringToBytes(table->index(row, MAC_COLUMN).data().toString(), mac);
        // An address of 0 or a MAC result of -1 marks a row that cannot be used. It is logged and
        // skipped, and the remaining rows are still audited.
        if (address != 0 && macResult != -1)
            discovery_manager_send_manage_event(discoveryManager, address, mac);
        else
            qDebug() << "Error sending audit request";
    }
}

// A receiver counts as managed when the database lists it among its receivers, so the database
// must be loaded first. A managed one has its timer controls disabled.
void MainWindow::startAsReceiver()
{
    isManagerUnit = 0;
    isManagedReceiver = isLocalUnitInRxDevices() ? 1 : 0;
    ui->labelWelcome->setText(isManagedReceiver ? "Managed:" : "Unmanaged:");
    setTimerWidgetsEnabled(!isManagedReceiver);
}

void MainWindow::setTimerWidgetsEnabled(bool enabled)
{
    // The casts give the braced list a single element type; pointers to different widget classes
    // would not let the compiler deduce one.
    for (QWidget *widget : {static_cast<QWidget *>(ui->buttonApplyTimers),
                            static_cast<QWidget *>(ui->spinBoxGUIInactiveTimer),
                            static_cast<QWidget *>(ui->spinBoxPreEmptInactiveTimer),
                            static_cast<QWidget *>(ui->checkBoxGUIInactiveTimer),
                            static_cast<QWidget *>(ui->checkBoxPreEmptInactiveTimer),
                            static_cast<QWidget *>(ui->labelGUIInactiveTimerMinutes),
                            static_cast<QWidget *>(ui->labelPreEmptTimerMinutes)})
        widget->setEnabled(enabled);
}

void MainWindow::hideUnusedControls()
{
    ui->selectAllCheckBox->hide();
    ui->labelPreEmptTimer->hide();
    ui->labelPreEmptTimersecunds->hide();
    ui->spinBoxPreEmptTimer->hide();
}

void MainWindow::createInactivityTimers()
{
    guiInactivityTimer = new QTimer();
    connect(guiInactivityTimer, &QTimer::timeout, this, &MainWindow::guiTimerTimeout);
    activityCheckTimer = new QTimer(this);
    connect(activityCheckTimer, &QTimer::timeout, this, &MainWindow::checkGUIActivity);
}

// Only the Devices tab keeps the status poll running, and it is also the one that leaves the
// window state alone instead of calling showNormal. An unknown title, or the empty one for index
// -1, changes nothing.
void MainWindow::on_tabWidget_currentChanged(int index)
{
    const QString tab = ui->tabWidget->tabText(index);
    if (tab == "Connections") {
        kestal_syslog(6, "%s", "MainWindow: Action Open Connections TAB.\n");
        statusTimer->stop();
        showNormal();
        loadConnectionsList();
    } else if (tab == "Control") {
        kestal_syslog(6, "%s", "MainWindow: Action Open Control TAB.\n");
        statusTimer->stop();
        showNormal();
        // currentChanged fires only on a real change of page. Going back to page 5 makes a later
        // choice of page 0, 1 or 4 a change again, so its stored values are reloaded.
        ui->stackedWidget->setCurrentIndex(5);
    } else if (tab == "Users") {
        kestal_syslog(6, "%s", "MainWindow: Action Open Users TAB.\n");
        statusTimer->stop();
        showNormal();
        loadUsersList();
        loadAutoLoginCombo();
    } else if (tab == "Information") {
        kestal_syslog(6, "%s", "MainWindow: Action Open Information TAB.\n");
        statusTimer->stop();
        showNormal();
        showUnitInformation();
    } else if (tab == "Devices") {
        kestal_syslog(6, "%s", "MainWindow: Action Open Devices TAB.\n");
        statusTimer->start(5000);
        showDeviceList();
    }
}

void MainWindow::showDeviceList()
{
    ui->stackedWidgetManage->setCurrentIndex(0);
    ui->tableViewAllDevices->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui->tableViewAllDevices->setSelectionBehavior(QAbstractItemView::SelectRows);
    for (QWidget *button : {ui->toolButtonAddNewDev, ui->toolButtonEditDev, ui->toolButtonCheckDevStatus,
                            ui->toolButtonPingAll, ui->toolButtonDiscoverAll, ui->toolButtonSelectUpgrade,
                            ui->toolButtonImport, ui->toolButtonViewRelease})
        button->hide();
    ui->toolButtonAdvanced->show();
    // Loaded before the columns are hidden, because a header ignores a request to hide a column
    // that its model does not have yet.
    dbInterface->loadDeviceLists();
    // Of the ten columns 0 to 9, this leaves 1, 3 and 6 visible. The header is fitted afterwards,
    // when the visible set is final.
    for (int column : {0, 2, 4, 5, 7, 8, 9})
        ui->tableViewAllDevices->hideColumn(column);
    fitHeaderSections(ui->tableViewAllDevices);
}

// Fills a page from its stored values each time it comes to the front; the pages without a case
// load nothing here.
void MainWindow::on_stackedWidget_currentChanged(int index)
{
    switch (index) {
    case 0:
        fillResolutionCombos();
        loadGuiResolution();
        break;
    case 1:
        loadInterfacesFile();
        break;
    case 4:
        loadPowerModeSetting();
        break;
    default:
        break;
    }
}

// Blocks the GUI thread until the resolver answers. hostLookupError is written only on failure and
// otherwise keeps its earlier text, so read it only when hostLookupResult is "failed".
void MainWindow::resolveHostName(QString host)
{
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError) {
        hostLookupResult = "failed";
        hostLookupError = info.errorString();
    } else if (info.addresses().isEmpty()) {
        hostLookupResult = "noResults";
    } else {
        // Takes the first address in the resolver's order, which may be IPv4 or IPv6; any others
        // are dropped.
        hostLookupResult = info.addresses().first().toString();
    }
}
