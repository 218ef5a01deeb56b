// MainWindow: the discovery page of the Devices tab: a discovery run with its
// progress window, the table of every appliance the discovery manager knows
// with its filters, the selected appliance, and the configure request that
// gives an appliance new network settings.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "add_device.h"
#include "config_appliance.h"
#include "discovery_ds.h"
#include "discovery_manager.h"
#include "header_fit.h"
#include "kestal_syslog.h"
#include "mac_address.h"
#include "part_numbers.h"
#include "progress_window.h"
#include "unit_facts.h"

#include <QDebug>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStandardItemModel>
#include <QTimer>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

using namespace discovery_mgr;

namespace {

// The values follow the header labels set in on_toolButtonDiscoverAll_clicked. The devices table
// has enumerators with the same names but other numbers (its NAME_COLUMN is 1); the unnamed
// namespace keeps the two sets apart.
enum DiscoveryColumn {
    NAME_COLUMN = 0,
    MAC_COLUMN = 1,
    IP_COLUMN = 2,
    MASK_COLUMN = 3,
    GATEWAY_COLUMN = 4,
    DEVICE_COLUMN = 5,
    INDEX_COLUMN = 6,
    MANAGED_COLUMN = 7,
    STATE_COLUMN = 8,
    SERIAL_COLUMN = 9,
    VERSION_COLUMN = 10,
    DNS1_COLUMN = 11,
    DNS2_COLUMN = 12,
    MODEL_COLUMN = 13,
};

// Names the step that pollApplianceAction runs once the progress window has closed. It is set when
// a run starts, because both kinds of run share one timer and one window.
enum PendingAction {
    QUERY_APPLIANCES = 1,
    FINISH_CONFIGURATION = 2,
};

// The bar moves one step a tick and stops two short of this number, at 98. That makes a discovery
// run last about 5 seconds at 50 ms a tick and a configure request about 10 seconds at 100 ms.
constexpr int PROGRESS_STEPS = 100;
constexpr int DISCOVERY_TICK_MS = 50;
constexpr int CONFIGURE_TICK_MS = 100;

// Six pairs and five colons make 17 characters, plus the terminating zero. The digits are lower
// case, so a comparison with upper-case text has to convert first.
QString macText(const uint8_t mac[6])
{
    char text[18];
    std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return QString::fromLatin1(text);
}

QString serialText(const ApplianceRecord &record)
{
    // The length is bounded by the field's size, so a serial number that fills the field without a
    // terminating zero is not read past its end.
    const size_t length = strnlen(record.serialNo, sizeof record.serialNo);
    return QString::fromLatin1(record.serialNo, int(length)).remove('\n');
}

} // namespace

// Switches to the discovery page, gives it an empty table and starts a discovery run. The rows
// appear only when the progress window has finished and queryApplianceState reads the records.
// Refresh takes the same path, so it too starts from an empty table.
void MainWindow::on_toolButtonDiscoverAll_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Discover All Devices.\n");
    ui->stackedWidgetManage->setCurrentIndex(1);

    // The model starts without rows; fillDiscoveryRow makes it grow by setting items at the
    // record's index.
    auto *model = new QStandardItemModel(0, 13, this);
    model->setHorizontalHeaderLabels({"Name", "MAC Address", "IP Address", "Net Mask", "Gateway", "Device", "Index",
                                      "Managed State", "Discovery State", "Serial", "SW Version", "DNS 1", "DNS 2",
                                      "Model"});
    QStandardItemModel *previous = discoveryModel;
    // Fetched before setModel replaces it. Both old objects are released through deleteLater, so
    // that code still running on them can finish first.
    QItemSelectionModel *previousSelection = ui->tableViewDiscovery->selectionModel();
    discoveryModel = model;
    QTableView *view = ui->tableViewDiscovery;
    view->setModel(model);
    if (previousSelection)
        previousSelection->deleteLater();
    if (previous)
        previous->deleteLater();
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Hidden columns still hold data: getSelectedDeviceInfo reads the index, serial, version, DNS
    // and model from them, so they must stay in the model.
    for (int column : {NAME_COLUMN, INDEX_COLUMN, MANAGED_COLUMN, SERIAL_COLUMN, VERSION_COLUMN, DNS1_COLUMN,
                       DNS2_COLUMN, MODEL_COLUMN})
        view->hideColumn(column);
    // Has to follow the hiding, since only then is it settled which sections share the width.
    fitHeaderSections(view);
    // setChecked would otherwise fire the filter slots, which would read the records and log a
    // filter action before the run has begun.
    ui->checkBoxShowManaged->blockSignals(true);
    ui->checkBoxShowUnmanaged->blockSignals(true);
    ui->checkBoxShowManaged->setChecked(showManagedAppliances);
    ui->checkBoxShowUnmanaged->setChecked(showUnmanagedAppliances);
    ui->checkBoxShowManaged->blockSignals(false);
    ui->checkBoxShowUnmanaged->blockSignals(false);
    view->horizontalHeader()->setSectionsClickable(false);

    showDiscoveryProgress();
}

void MainWindow::on_toolButtonDiscoveryRefresh_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Refresh Discovery.\n");
    on_toolButtonDiscoverAll_clicked();
}

// Asks the discovery manager to search, then shows a timed progress window. Nothing is awaited
// here: progress_timer_update moves the bar and, at its end, has the results read.
void MainWindow::showDiscoveryProgress()
{
    if (discoveryManager)
        discovery_manager_send_discover_event(discoveryManager);
    applianceProgressDone = false;
    pendingApplianceAction = QUERY_APPLIANCES;
    // A fixed value counts only when the number of steps is 0, so it is cleared for a bar that
    // counts by itself.
    applianceProgressFixedValue = 0;
    applianceProgressSteps = PROGRESS_STEPS;
    // Removes a window left from an unfinished run, so that there is one at most; deleting a null
    // pointer does nothing.
    delete applianceProgress;
    applianceProgress = createProgressWindow(this, "Discovery", "Discovering appliances. Please wait.");
    progressTimer->start(DISCOVERY_TICK_MS);
    applianceProgress->show();
    // Stops accepting input for the time of the run. progress_timer_update queues the opposite
    // slot when the window closes.
    KandM_ignoreRqSlot();
}

// Runs on each tick of progressTimer and works in two stages. While the run lasts it advances the
// bar, and at the end it sets applianceProgressDone; the following tick closes the window and
// carries out the pending action.
void MainWindow::progress_timer_update()
{
    // Without a window there is nothing left to advance, so the timer stops itself.
    if (!applianceProgress) {
        progressTimer->stop();
        return;
    }
    if (applianceProgressDone) {
        progressTimer->stop();
        applianceProgress->hide();
        delete applianceProgress;
        // The pointer is cleared before the action runs, so code reached from there cannot touch
        // the deleted window.
        applianceProgress = nullptr;
        // Queued instead of called, so it runs from the event loop and not in the middle of this
        // tick.
        QTimer::singleShot(0, this, &MainWindow::KandM_acceptRqSlot);
        // Comes after the window is gone, so a message shown by the action does not compete with
        // it.
        if (pollApplianceAction() != 0)
            qDebug() << "Error calling post progress function";
        return;
    }
    // A configure request's outcome is read at the fixed time at the
    // earliest, and later while the appliance has not answered yet: the bar
    // then holds before its end.
    const int last = applianceProgressSteps - 2;
    // With 100 steps last is 98: the value rises by one a tick up to 98 and then stays there,
    // however many ticks follow.
    if (applianceProgressSteps > 0) {
        if (applianceProgress->value() != last)
            setProgressWindowValue(applianceProgress, applianceProgress->value() + 1);
    } else if (applianceProgressFixedValue > 0) {
        setProgressWindowValue(applianceProgress, applianceProgressFixedValue);
    }
    // A discovery run ends as soon as the bar reaches last. A configure request also needs its
    // appliance to have left the configuring state or its time limit to have passed.
    if (applianceProgress->value() == last && !applianceConfigurationPending())
        applianceProgressDone = true;
}

// Tells whether the progress window should keep waiting for the appliance. The time limit, counted
// from the request, ends the wait for an appliance that never answers.
bool MainWindow::applianceConfigurationPending()
{
    if (pendingApplianceAction != FINISH_CONFIGURATION || applianceConfigureTime.elapsed() >= configureResultLimitMs)
        return false;
    bool numeric = false;
    const int index = currentAppliance.index.toInt(&numeric);
    int state = 0;
    // An index that is not a number, or a record that cannot be read, counts as not pending. The
    // run then ends and finishApplianceConfiguration reports the error.
    return numeric && discovery_ds_getApplianceRecordState(index, &state) == 1 &&
           state == DISCOVERY_STATE_CONFIGURING;
}

// The return value says only whether the pending action was a known one. The actions report their
// own failures to the user or the log.
int MainWindow::pollApplianceAction()
{
    switch (pendingApplianceAction) {
    case QUERY_APPLIANCES:
        queryApplianceState();
        return 0;
    case FINISH_CONFIGURATION:
        finishApplianceConfiguration();
        return 0;
    default:
        return -1;
    }
}

// Reads every slot of the discovery table and shows or hides its row according to the two filters.
// Table row and record index are the same number here, and the rest of the page relies on that. It
// runs after a discovery and again on each filter change.
void MainWindow::queryApplianceState()
{
    if (!discoveryModel)
        return;
    for (int index = 0; index < DISCOVERY_TABLE_ENTRIES; ++index) {
        int state = 0;
        const int result = discovery_ds_getApplianceRecordState(index, &state);
        std::printf("\nAppliance: %d ret_val: %d state: %d", index, result, state);
        // A slot that cannot be read or has state 0 is passed over, and its row is neither filled
        // nor given a new visibility.
        if (result != 1 || state == 0)
            continue;
        // The row must exist before its visibility can be set, so it is filled first.
        fillDiscoveryRow(index, state);
        bool show;
        // A managed record depends on the first filter alone: with only the unmanaged filter on it
        // falls to the second test, which does not accept its state. A record still being
        // configured matches neither filter and stays hidden even with both on.
        if (showManagedAppliances && state == DISCOVERY_STATE_MANAGED)
            show = true;
        else if (showUnmanagedAppliances)
            show = state == DISCOVERY_STATE_DISCOVERED || state == DISCOVERY_STATE_CONFIGURED;
        else
            show = false;
        ui->tableViewDiscovery->setRowHidden(index, !show);
    }
    std::fflush(stdout);
    ui->tableViewDiscovery->selectRow(0);
}

// States 1 and 3 share one text on purpose of display only; the number still tells them apart.
// Other methods compare these texts, among them "Managed" in fillDiscoveryRow, so a changed
// wording must be changed there too.
QString MainWindow::applianceStateText(int state)
{
    switch (state) {
    case 1:
        return "Unmanaged";
    case 2:
        return "Configuring";
    case 3:
        return "Unmanaged";
    case 4:
        return "Config Failed";
    case 5:
        return "Managed";
    default:
        return "Null";
    }
}

// Writes one appliance record into the table row of the same number. If the record cannot be read,
// the row keeps its contents and only the log tells of it.
void MainWindow::fillDiscoveryRow(int index, int state)
{
    qDebug() << "applianceIndex: " << index;
    qDebug() << "state: " << state;
    ApplianceRecord record {};
    if (!discoveryModel || discovery_ds_getApplianceRecordData(index, &record) != 1) {
        qDebug() << "Error getting appliance data...";
        kestal_syslog(3, "MainWindow: Error getting appliance %d data.\n", index);
        return;
    }
    const QString mac = macText(record.applianceMAC);
    // Upper case here matches the local MAC below, which is compared as plain text.
    const QString managerMac = macText(record.mgrMAC).toUpper();
    char text[64];
    // Version numbers 2, 1, 0 and 5 give "V2.1.0_r5".
    std::snprintf(text, sizeof text, "V%d.%d.%d_r%d", record.softwareVersion[0], record.softwareVersion[1],
                  record.softwareVersion[2], record.softwareVersion[3]);
    const QString version = QString::fromLatin1(text);
    // Each part is padded to three digits, so 1, 23 and 4 give "001-023-004". lookupSPN receives
    // this text and the hidden model column keeps it.
    std::snprintf(text, sizeof text, "%.3d-%.3d-%.3d", record.model[0], record.model[1], record.model[2]);
    const QString model = QString::fromLatin1(text);
    QString stateText = applianceStateText(state);
    qDebug() << "disMgrMac: " << managerMac;
    qDebug() << "disSwVersion: " << version;
    qDebug() << "disState: " << stateText;

    // "Managed" is refined by two questions: is this unit the manager, and is the appliance in its
    // device list. Both yes stays "Managed"; managed by this unit but not listed is "Orphaned";
    // another manager and not listed is "Managed Other"; another manager yet listed is "Null".
    if (stateText == "Managed") {
        const QString localMac = localMacAddress().toUpper();
        qDebug() << "macAddr: " << localMac;
        // Without a local MAC no appliance counts as managed by this unit; two empty texts must
        // not pass for a match.
        const bool mine = !localMac.isEmpty() && managerMac == localMac;
        bool listed = false;
        // The list dates from the last retSearchAllDevSlot call, so the answer is as recent as the
        // devices table.
        for (const QString &stored : devicesMacList)
            listed = listed || sameMacAddress(stored, mac);
        if (mine)
            stateText = listed ? "Managed" : "Orphaned";
        else
            stateText = listed ? "Null" : "Managed Other";
    }

    // setItem adds the rows missing up to index and deletes an item it replaces, so the same call
    // serves a first fill and a refresh.
    auto set = [&](int column, const QString &value) { discoveryModel->setItem(index, column, new QStandardItem(value)); };
    set(MAC_COLUMN, mac);
    set(IP_COLUMN, ipWordToString(record.ipAddress));
    set(MASK_COLUMN, ipWordToString(record.netmask));
    set(GATEWAY_COLUMN, ipWordToString(record.gateway));
    set(DEVICE_COLUMN, lookupSPN(model));
    set(INDEX_COLUMN, QString::number(index));
    set(STATE_COLUMN, stateText);
    set(SERIAL_COLUMN, serialText(record));
    set(VERSION_COLUMN, version);
    set(DNS1_COLUMN, ipWordToString(record.dns1));
    set(DNS2_COLUMN, ipWordToString(record.dns2));
    set(MODEL_COLUMN, model);
}

// The flag is stored before the rows are filtered again, because queryApplianceState reads it. It
// also outlives the table: the next discovery run sets the check box from it.
void MainWindow::on_checkBoxShowManaged_stateChanged(int state)
{
    showManagedAppliances = state == Qt::Checked ? 1 : 0;
    queryApplianceState();
    kestal_syslog(6, "%s",
                  showManagedAppliances ? "MainWindow: Action Discovery table Filter: Show managed devices.\n"
                                        : "MainWindow: Action Discovery table Filter: Hide managed devices.\n");
}

void MainWindow::on_checkBoxShowUnmanaged_stateChanged(int state)
{
    showUnmanagedAppliances = state == Qt::Checked ? 1 : 0;
    queryApplianceState();
    kestal_syslog(6, "%s",
                  showUnmanagedAppliances ? "MainWindow: Action Discovery table Filter: Show unmanaged devices.\n"
                                          : "MainWindow: Action Discovery table Filter: Hide unmanaged devices.\n");
}

// Clears just the address fields. With the MAC gone, showApplyNetworkProgress cannot send a
// request to the previously selected appliance.
void MainWindow::clearSelectedAppliance()
{
    currentAppliance.mac.clear();
    currentAppliance.ipAddr.clear();
    currentAppliance.netMask.clear();
    currentAppliance.defGW.clear();
}

// Copies the selected table row into currentAppliance, which the manage and configure steps then
// use. It returns -1 without a table or a selection, and by then the address fields are already
// cleared.
int MainWindow::getSelectedDeviceInfo()
{
    clearSelectedAppliance();
    qDebug() << "getSelectedDeviceInfo()..";
    if (!discoveryModel || !ui->tableViewDiscovery->selectionModel())
        return -1;
    int selected = -1;
    // If several rows are selected, the last one in the list is taken.
    for (const QModelIndex &index : ui->tableViewDiscovery->selectionModel()->selectedRows(0)) {
        qDebug() << "selectedRow: " << index.row();
        selected = index.row();
    }
    if (selected < 0)
        return -1;
    qDebug() << "rowCount(), iRows: " << discoveryModel->rowCount();
    if (discoveryModel->rowCount() < 1 || selected >= discoveryModel->rowCount())
        return 0;
    qDebug() << " maxNum" << ui->tableViewDiscovery->model()->rowCount();
    // A cell without an item reads as empty text, so unfilled columns need no check.
    auto cell = [&](int column) { return discoveryModel->index(selected, column).data().toString(); };
    currentAppliance.name = cell(NAME_COLUMN);
    currentAppliance.mac = cell(MAC_COLUMN);
    currentAppliance.ipAddr = cell(IP_COLUMN);
    currentAppliance.netMask = cell(MASK_COLUMN);
    currentAppliance.defGW = cell(GATEWAY_COLUMN);
    currentAppliance.index = cell(INDEX_COLUMN);
    // The managed state comes from the "Discovery State" column, where fillDiscoveryRow puts the
    // refined text that the button handlers compare.
    currentAppliance.managedState = cell(STATE_COLUMN);
    currentAppliance.model = cell(MODEL_COLUMN);
    currentAppliance.serial = cell(SERIAL_COLUMN);
    currentAppliance.swVersion = cell(VERSION_COLUMN);
    currentAppliance.DNS1 = cell(DNS1_COLUMN);
    currentAppliance.DNS2 = cell(DNS2_COLUMN);
    return 0;
}

// Sends the network settings in currentAppliance to the appliance and starts the progress window.
// The outcome is read later by finishApplianceConfiguration, so currentAppliance.index must still
// name the same record then.
void MainWindow::showApplyNetworkProgress()
{
    std::optional<MacAddress> mac = parseMacAddress(currentAppliance.mac);
    if (!mac) {
        // Without the appliance's MAC the request would reach no appliance
        // (or the wrong one).
        qDebug() << "Error reading audit MAC address";
        userMessage("Appliance configuration", "Error, Failed to configure appliance.");
        return;
    }
    if (discoveryManager)
        discovery_manager_send_configure_event(discoveryManager, ipStringToWord(currentAppliance.ipAddr),
                                               mac->data(), ipStringToWord(currentAppliance.netMask),
                                               ipStringToWord(currentAppliance.defGW));
    pendingApplianceAction = FINISH_CONFIGURATION;
    // Starts the clock that applianceConfigurationPending measures its limit against.
    applianceConfigureTime.start();
    applianceProgressDone = false;
    applianceProgressFixedValue = 0;
    applianceProgressSteps = PROGRESS_STEPS;
    delete applianceProgress;
    applianceProgress =
        createProgressWindow(this, "Appliance Network Settings", "Applying network settings. Please wait.");
    progressTimer->start(CONFIGURE_TICK_MS);
    applianceProgress->show();
}

// Reports the result of a configure request from the appliance's record. Only the configured state
// counts as success, so an appliance still configuring when the time limit ends the wait is
// reported as failed. The row is refreshed in both cases.
void MainWindow::finishApplianceConfiguration()
{
    bool numeric = false;
    const int index = currentAppliance.index.toInt(&numeric);
    int state = 0;
    if (!numeric || discovery_ds_getApplianceRecordState(index, &state) != 1) {
        userMessage("Appliance configuration", "Error, Failed to get appliance state.");
        // The row keeps what it showed: no state was read to show instead.
        return;
    }
    if (state == DISCOVERY_STATE_CONFIGURED)
        userMessage("Appliance configuration", "Appliance configured successfully.");
    else
        userMessage("Appliance configuration", "Error, Failed to configure appliance.");
    fillDiscoveryRow(index, state);
    qDebug() << "currentAppliance.managedState: " << currentAppliance.managedState;
}

// Only the view changes: the row and its record remain, and the next queryApplianceState decides
// its visibility anew.
void MainWindow::hideDiscoveryRow(int row)
{
    ui->tableViewDiscovery->hideRow(row);
}

// Expects network byte order, as s_addr does. inet_ntoa returns a static buffer that its next call
// overwrites, so the text is copied at once.
QString MainWindow::ipWordToString(quint32 address)
{
    struct in_addr word {};
    word.s_addr = address;
    return QString::fromLatin1(inet_ntoa(word));
}

// Adds the selected appliance to the managed devices. The checks run before the dialog opens: a
// selection, a state that is not already managed, and room below the device limit. Afterwards the
// selection moves on, so that several appliances can be handled in turn.
void MainWindow::on_toolButtonManage_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Manage Device.\n");
    if (getSelectedDeviceInfo() != 0) {
        qDebug() << "error getting selected device info";
        return;
    }
    qDebug() << "currentAppliance.managedState: " << currentAppliance.managedState;
    // "Orphaned" is let through, so an appliance that names this unit as manager but is missing
    // from its list can be added again.
    if (currentAppliance.managedState == "Managed" || currentAppliance.managedState == "Managed Other") {
        QMessageBox box(QMessageBox::NoIcon, "Warning", "Device is already managed", QMessageBox::Ok);
        // Lets the window's closeActiveDialogs signal dismiss the box while exec is waiting.
        connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
        box.exec();
        return;
    }
    if (refuseDeviceBeyondLimit())
        return;
    QTableView *view = ui->tableViewDiscovery;
    // The row is noted before the dialog runs, so the step onward does not depend on what happens
    // to the selection meanwhile.
    int noted = -1;
    for (const QModelIndex &index : view->selectionModel()->selectedRows(0))
        noted = index.row();
    const int rows = discoveryModel ? discoveryModel->rowCount() : 0;
    {
        AddDevice dialog(this, 1);
        dialog.exec();
    }
    // The selection moves on to the next visible row, wrapping to the top.
    if (noted < 0 || noted >= rows) {
        view->clearSelection();
        return;
    }
    // With 4 rows and row 2 noted, rows 3, 0 and 1 are tried in that order. The noted row itself
    // is not tried, so if all others are hidden the selection is cleared.
    for (int step = 1; step < rows; ++step) {
        const int row = (noted + step) % rows;
        if (!view->isRowHidden(row)) {
            view->selectRow(row);
            return;
        }
    }
    view->clearSelection();
}

void MainWindow::on_toolButtonAddNewDev_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Add New Device Dialog.\n");
    if (refuseDeviceBeyondLimit())
        return;
    AddDevice dialog(this, 0);
    dialog.exec();
}

// Opens the network settings dialog for the selected appliance. Unlike the manage button it also
// refuses "Orphaned", since such an appliance still has a manager.
void MainWindow::on_toolButtonSetIp_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Configure Remote Device Network Settings.\n");
    if (getSelectedDeviceInfo() != 0) {
        qDebug() << "error getting selected device info";
        return;
    }
    const QString state = currentAppliance.managedState;
    if (state == "Managed" || state == "Managed Other" || state == "Orphaned") {
        userMessage("Discovered Device", "Cannot edit managed device");
        return;
    }
    ConfigAppliance dialog(this);
    dialog.exec();
}

void MainWindow::on_toolButtonClose_clicked()
{
    ui->stackedWidgetManage->setCurrentIndex(0);
}

// The clicked index is not used: the row comes from the selection, and whole rows are selected in
// this view.
void MainWindow::on_tableViewDiscovery_doubleClicked(QModelIndex)
{
    kestal_syslog(6, "%s", "MainWindow: Action Discovery table item double clicked.\n");
    on_toolButtonSetIp_clicked();
}
