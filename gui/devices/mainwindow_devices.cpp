// MainWindow: the Devices tab's all-devices table with its Status column, the
// device signals to the database object and the helpers that audit managed
// units and check a device's address.
#include "mainwindow.h"
#include "resource_icon.h"
#include "ui_mainwindow.h"

#include "address_text.h"
#include "database_edit.h"
#include "debugdialog.h"
#include "discovery_audit_ds.h"
#include "discovery_manager.h"
#include "edit_device.h"
#include "header_fit.h"
#include "kestal_syslog.h"
#include "mac_address.h"
#include "part_numbers.h"
#include "tx_settings.h"
#include "unit_facts.h"
#include "xmlinterface.h"

#include <QDebug>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QProcess>
#include <QStandardItemModel>

#include <arpa/inet.h>

#include <algorithm>

using namespace discovery_mgr;

// Holds the audit and upgrade state behind the Status column. Its index is a device's place in the
// list passed to retSearchAllDevSlot, not its current table row, so callers translate rows through
// deviceIndexOfRow first. getDeviceStatusRecordData writes auditState, setUpgradeProgress writes
// progressText, and upgradeStatusItem reads the text together with upgradeCode.
UpgradeProgressRow UpgradeProgressTable[UPGRADE_PROGRESS_ROWS];

namespace {

// These numbers must follow the order of the header labels and of the items appended in
// retSearchAllDevSlot. A column inserted there shifts the values here and the plain column numbers
// in on_toolButtonAdvanced_clicked.
enum DeviceColumn {
    TYPE_COLUMN = 0,
    NAME_COLUMN = 1,
    IP_COLUMN = 2,
    STATUS_COLUMN = 6,
    SELECT_COLUMN = 7,
    MAC_COLUMN = 9,
};

// The row's place in the device list it was built from.
constexpr int DEVICE_INDEX_ROLE = Qt::UserRole + 1;

const char CONNECTED_ICON[] = ":/icons/icons/connected.png";
const char DISCONNECTED_ICON[] = ":/icons/icons/disconnected.png";
const char UPGRADING_ICON[] = ":/icons/icons/upgrading.png";

// Status cell of a device in audit state 2, by its upgrade result code.
QStandardItem *upgradeStatusItem(const UpgradeProgressRow &row)
{
    // The first entry belongs to code 2, so the lookup below subtracts 2: code 8 reads
    // failures[6], "Upgrade failed:\nCompatibility". The eleven entries cover codes 2 to 12, and a
    // new code needs both an entry here and a wider range check.
    static const char *const failures[] = {
        "Upgrade failed",                                // 2
        "Upgrade failed:\nUnreachable",                  // 3
        "Upgrade failed:\nSoftware not updated",         // 4
        "Upgrade Canceled:\nIncompatible type",          // 5
        "Upgrade Canceled:\nInvalid upgrade file",       // 6
        "Upgrade Canceled:\nUpgrade package not present",// 7
        "Upgrade failed:\nCompatibility",                // 8
        "Upgrade failed:\nNo file",                      // 9
        "Upgrade failed:\nFile error",                   // 10
        "Upgrade failed:\nError retrieving info",        // 11
        "Upgrade not required",                          // 12
    };
    if (row.upgradeCode == 0)
        return new QStandardItem(resourceIcon(CONNECTED_ICON), "Upgrade Successful");
    // progressText is expected without a percent sign: "40" is shown as "Upgrading 40%".
    if (row.upgradeCode == 1)
        return new QStandardItem(resourceIcon(CONNECTED_ICON), "Upgrading " + row.progressText + "%");
    // This range check is what keeps the index inside failures.
    if (row.upgradeCode >= 2 && row.upgradeCode <= 12)
        return new QStandardItem(resourceIcon(UPGRADING_ICON), failures[row.upgradeCode - 2]);
    // An unlisted code gives a blank cell rather than a null pointer, because status_timer_update
    // puts whatever it gets straight into the model.
    return new QStandardItem();
}

} // namespace

// Rebuilds the whole device table from parallel lists in which entry i of each list describes the
// same device and the first numRxItems entries are receivers. The new model is filled completely
// before the view sees it, then replaces the old one, and the Status column is filled last.
void MainWindow::retSearchAllDevSlot(int numRxItems, int totalItems, QStringList nameList, QStringList IPList,
                                     QStringList MACList, QStringList modelList, QStringList typeList,
                                     QStringList swVersionList)
{
    qDebug() << "GUI: MainWindow::retSearchAllDevSlot(...)";
    // A row is built only where every list has an entry, and only as many
    // as the upgrade-progress table can follow.
    int rows = std::min({totalItems, int(nameList.size()), int(IPList.size()), int(MACList.size()),
                         int(modelList.size()), int(typeList.size()), int(swVersionList.size())});
    // A negative totalItems would win the minimum above, so it is raised to 0 and gives an empty
    // table.
    rows = std::max(rows, 0);
    if (rows > UPGRADE_PROGRESS_ROWS) {
        kestal_syslog(3, "MainWindow: Device table shows the first %d of %d devices.\n", UPGRADE_PROGRESS_ROWS,
                      rows);
        // deviceIndexOfRow refuses an index at or above UPGRADE_PROGRESS_ROWS, so further rows
        // could never show a status.
        rows = UPGRADE_PROGRESS_ROWS;
    }

    // The window is the parent because a view does not take ownership of its model. The ten labels
    // set next widen the model to ten columns, which makes MAC_COLUMN (9) valid.
    auto *model = new QStandardItemModel(0, 9, this);
    model->setHorizontalHeaderLabels({"Device Type", "Name", "IP Address", "Device", "Type", "Software Version",
                                      "Status", "Select", "Model_No", "MAC Address"});
    ui->tableViewAllDevices->verticalHeader()->hide();
    ui->tableViewAllDevices->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    for (int i = 0; i < rows; ++i) {
        // With numRxItems 2 and three rows, rows 0 and 1 become "rx" and row 2 becomes "tx".
        // openEditDialog later hands this text to the database lookup as the device type.
        bool receiver = i < numRxItems;
        auto *type = new QStandardItem(receiver ? "rx" : "tx");
        // The list position travels with the item, so a row that changes place in the model still
        // leads to its own entry in UpgradeProgressTable.
        type->setData(i, DEVICE_INDEX_ROLE);
        auto *select = new QStandardItem();
        select->setCheckable(true);
        select->setCheckState(Qt::Unchecked);
        // The items must stand in the order of the header labels. The version is cut at its first
        // underscore, so "V2.1.0_r5" shows as "V2.1.0"; an empty version still splits into one
        // empty part, which keeps first() valid. The Status item is only a placeholder until
        // status_timer_update runs.
        model->appendRow({
            type,
            new QStandardItem(resourceIcon(receiver ? ":/icons/icons/rx.png" : ":/icons/icons/tx.png"), nameList[i]),
            new QStandardItem(IPList[i]),
            new QStandardItem(lookupSPN(modelList[i])),
            new QStandardItem(typeList[i]),
            new QStandardItem(swVersionList[i].split("_").first()),
            new QStandardItem(),
            select,
            new QStandardItem(modelList[i]),
            new QStandardItem(MACList[i]),
        });
    }
    // The old model and its selection model may still be on the call stack
    // (a slot of the view that led here): they go once control returns to
    // the event loop.
    QStandardItemModel *previous = devicesModel;
    // This has to be read before setModel, which gives the view a new selection model and does not
    // delete the old one.
    QItemSelectionModel *previousSelection = ui->tableViewAllDevices->selectionModel();
    devicesModel = model;
    // The full list is kept, including devices beyond the row limit. fillDiscoveryRow searches it
    // to tell whether this unit already lists an appliance.
    devicesMacList = MACList;
    ui->tableViewAllDevices->setModel(model);
    if (previousSelection)
        previousSelection->deleteLater();
    if (previous)
        previous->deleteLater();
    // Makes the first row current, so that the status check has a row to work on. An empty table
    // is left without a current row.
    ui->tableViewAllDevices->selectRow(0);
    ui->tableViewAllDevices->horizontalHeader()->setSectionsClickable(true);
    // The fit measures header texts, so it has to come after the model that supplies them.
    fitHeaderSections(ui->tableViewAllDevices);
    // Replaces the blank Status cells at once instead of leaving them until the next update. It
    // reads devicesModel, which must already point to the new model.
    status_timer_update();
}

// Translates a table row into an index for UpgradeProgressTable. It returns -1 when there is no
// model, the row is out of range, or the stored number is absent or too large, so a result of 0 or
// more can index the table directly.
int MainWindow::deviceIndexOfRow(int row)
{
    if (!devicesModel || row < 0 || row >= devicesModel->rowCount())
        return -1;
    bool ok = false;
    // An item without the role yields an invalid value, for which toInt clears ok; without that
    // flag it would pass for device 0.
    int index = devicesModel->index(row, TYPE_COLUMN).data(DEVICE_INDEX_ROLE).toInt(&ok);
    return ok && index >= 0 && index < UPGRADE_PROGRESS_ROWS ? index : -1;
}

// Returns true when no further device may be added, and has then already told the user, so callers
// simply return. Callers ask before they open the add dialog.
bool MainWindow::refuseDeviceBeyondLimit()
{
    // The stored records count, not the table's rows: the table shows no
    // more than its limit.
    const QDomElement root = dbDocument.firstChildElement();
    int devices = 0;
    // Each group holds elements of its own tag. A missing group gives a null element whose
    // children are null too, so it counts as zero devices.
    for (const char *group : {"RX_Devices", "TX_Devices"}) {
        const char *tag = QLatin1String(group) == QLatin1String("RX_Devices") ? "RX" : "TX";
        for (QDomElement device = root.firstChildElement(group).firstChildElement(tag); !device.isNull();
             device = device.nextSiblingElement(tag))
            ++devices;
    }
    // The limit itself is the last permitted count: with a limit of 10, nine stored devices let a
    // tenth in and ten refuse the next.
    if (devices < maxListEntries)
        return false;
    userMessage("Information",
                "Error: Maximum number of managed devices is limited to " + QString::number(maxListEntries));
    return true;
}

// Gives every row a fresh Status item from the audit records. This also overwrites what
// pingDeviceStatus wrote, so a ping result lasts only until the next call.
void MainWindow::status_timer_update()
{
    if (!devicesModel)
        return;
    for (int row = 0; row < devicesModel->rowCount(); ++row) {
        const QString mac = devicesModel->index(row, MAC_COLUMN).data().toString();
        const int device = deviceIndexOfRow(row);
        QStandardItem *status;
        // The order matters: the call copies the current audit state into
        // UpgradeProgressTable[device], which the switch then reads. A row without a valid index
        // stops at the first test and ends as "Unknown".
        if (device >= 0 && getDeviceStatusRecordData(device, mac) == 0) {
            const UpgradeProgressRow &progress = UpgradeProgressTable[device];
            switch (progress.auditState) {
            case 0:
                status = new QStandardItem(resourceIcon(DISCONNECTED_ICON), "Offline");
                break;
            case 1:
                status = new QStandardItem(resourceIcon(CONNECTED_ICON), "Online");
                break;
            case 2:
                // In this state the audit result alone does not settle the text; the device's
                // upgrade code picks it.
                status = upgradeStatusItem(progress);
                break;
            default:
                status = new QStandardItem();
                break;
            }
        } else {
            // Nothing audits this device (yet): its state is not known.
            qDebug() << "Error getting status data";
            kestal_syslog(3, "%s", "MainWindow: Error getting managed device status data.");
            status = new QStandardItem("Unknown");
        }
        // setItem takes ownership of the new item and deletes the one it replaces, so a pointer to
        // a Status item must not be kept across updates.
        devicesModel->setItem(row, STATUS_COLUMN, status);
    }
}

// Looks up the audit record by MAC and copies its state into UpgradeProgressTable[row], where row
// is a device index as returned by deviceIndexOfRow. It returns 0 on success and -1 on failure. A
// failure leaves the earlier auditState in place, so the caller must check the result before using
// the entry.
int MainWindow::getDeviceStatusRecordData(int row, QString mac)
{
    if (row < 0 || row >= UPGRADE_PROGRESS_ROWS)
        return -1;
    std::optional<MacAddress> bytes = parseMacAddress(mac);
    if (!bytes) {
        qDebug() << "Error reading audit MAC address";
        return -1;
    }
    // This index counts audit records and is unrelated to row; the MAC is the only link between
    // the two.
    const int index = discovery_audit_ds_findApplianceRecord(bytes->data());
    if (index < 0) {
        kestal_syslog(3, "%s", "MainWindow: Error getting appliance record index");
        return -1;
    }
    int state = 0;
    // The record functions report success as 1, while this method reports it as 0.
    if (discovery_audit_ds_getApplianceRecordAuditState(index, &state) != 1) {
        kestal_syslog(3, "%s", "MainWindow: Error getting appliance record data");
        qDebug() << "MainWindow::getDeviceStatusRecordData() Error getting appliance record data, discovery index: "
                 << index;
        return -1;
    }
    UpgradeProgressTable[row].auditState = state;
    return 0;
}

// Stores the text only and redraws nothing. It becomes visible at the next status_timer_update,
// and only while the device has audit state 2 and upgrade code 1. A row outside the table is
// ignored.
void MainWindow::setUpgradeProgress(QString status, int row)
{
    if (row >= 0 && row < UPGRADE_PROGRESS_ROWS)
        UpgradeProgressTable[row].progressText = status;
}

void MainWindow::updateCheckedState(QStandardItem *)
{
    qDebug() << "check state changed ...";
}

// Sends one manage event for each stored device, receivers first, so that the discovery manager
// starts auditing it. A record with an unusable address or MAC is logged and skipped, and the loop
// goes on with the next one.
void MainWindow::auditAllDevices()
{
    QDomElement root = dbDocument.firstChildElement();
    for (const char *group : {"RX_Devices", "TX_Devices"}) {
        const char *tag = QLatin1String(group) == QLatin1String("RX_Devices") ? "RX" : "TX";
        for (QDomElement device = root.firstChildElement(group).firstChildElement(tag); !device.isNull();
             device = device.nextSiblingElement(tag)) {
            const QString mac = device.attribute("MAC").remove('\n').toUpper();
            const quint32 address = ipStringToWord(device.attribute("IP_address").remove('\n'));
            unsigned char bytes[6] = {};
            // ipStringToWord answers 0 for an address it cannot parse, so 0 rules the record out.
            // The MAC conversion runs inside the condition, which means bytes is filled before the
            // event call reads it.
            if (address != 0 && macStringToBytes(bytes, mac) == 0 && discoveryManager)
                discovery_manager_send_manage_event(discoveryManager, address, bytes);
            else
                qDebug() << "Error sending audit request";
        }
    }
}

// Returns 0 after writing the address to bytes, or -1 with bytes left untouched. The caller
// provides room for six bytes.
int MainWindow::macStringToBytes(unsigned char bytes[6], QString mac)
{
    std::optional<MacAddress> parsed = parseMacAddress(mac);
    if (!parsed) {
        qDebug() << "Error sending audit request";
        return -1;
    }
    std::copy(parsed->begin(), parsed->end(), bytes);
    return 0;
}

quint32 MainWindow::ipStringToWord(QString address)
{
    std::uint32_t word = 0;
    if (!parseIpAddress(address, word, AddressForm::Stored))
        return 0;
    return htonl(word);
}

void MainWindow::on_toolButtonCheckDevStatus_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Check Device Status.\n");
    if (!devicesModel || devicesModel->rowCount() < 1)
        return;
    // Without a current cell the index is invalid and its row is -1, which the check below
    // catches.
    const int row = ui->tableViewAllDevices->currentIndex().row();
    qDebug() << "rowIndex" << row;
    if (row < 0)
        return;
    pingDeviceStatus(devicesModel->index(row, IP_COLUMN).data().toString());
}

// Pings ip and writes the outcome to the view's current row. The address is not used to find the
// row, so the caller must pass the one belonging to the current row. Returns 0 when the device
// answered and 1 otherwise, and does not return before ping has ended.
int MainWindow::pingDeviceStatus(QString ip)
{
    const int row = ui->tableViewAllDevices->currentIndex().row();
    if (!devicesModel || row < 0 || row >= devicesModel->rowCount())
        return 1;
    devicesModel->setItem(row, STATUS_COLUMN, new QStandardItem(resourceIcon(CONNECTED_ICON), "Discovering..."));
    // One echo request, one second's wait; ping itself bounds the run.
    const QString address = decimalDottedQuad(ip);
    // An address that cannot be brought into dotted form counts as unanswered and starts no
    // process. The arguments go to ping as a list, so no shell interprets them.
    const int status = address.isEmpty() ? 1 : QProcess::execute("ping", {"-c1", "-W1", address});
    // execute gives a negative value when ping cannot start or crashes, so those cases show as
    // "Offline" as well.
    const bool answered = status == 0;
    devicesModel->setItem(row, STATUS_COLUMN,
                          answered ? new QStandardItem(resourceIcon(CONNECTED_ICON), "Online")
                                   : new QStandardItem(resourceIcon(DISCONNECTED_ICON), "Offline"));
    return answered ? 0 : 1;
}

int MainWindow::isIpInDeviceTable(QString ip)
{
    if (!devicesModel)
        return 0;
    for (int row = 0; row < devicesModel->rowCount(); ++row) {
        if (devicesModel->index(row, IP_COLUMN).data().toString() == ip)
            return -1;
    }
    return 0;
}

// Shows the edit dialog for one device record. currentDev is reset on both paths, so the next edit
// does not start with the values of this one.
void MainWindow::searchDevByNameSlot(QString dType, QStringList devAttr)
{
    if (!EditDevice::recordComplete(dType, devAttr)) {
        clearEditedDevice();
        return;
    }
    {
        // The inner block destroys the dialog before currentDev is reset below.
        EditDevice dialog(dType, devAttr, this);
        dialog.exec();
    }
    clearEditedDevice();
}

// Notes the device's present name in currentDev and asks the database object for its record; the
// dialog itself is created in searchDevByNameSlot. Callers must have checked that devicesModel
// exists and that row is inside it.
void MainWindow::openEditDialog(int row)
{
    currentDev.oldName = devicesModel->index(row, NAME_COLUMN).data().toString();
    const QString type = devicesModel->index(row, TYPE_COLUMN).data().toString();
    if (!dbInterface->findDeviceByName(type, currentDev.oldName))
        kestal_syslog(3, "MainWindow: Device %s not found in the database.\n",
                      currentDev.oldName.toUtf8().constData());
}

void MainWindow::saveRX(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                        QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                        QString modelNum, QString SerialNum, QString mac)
{
    emit saveRXData(oldName, newName, ipType, ipAddr, netMask, defGW, screenRes, autoLogUsr, hotKey, swVersion,
                    modelNum, SerialNum, mac);
}

// Takes its values from currentDev, unlike saveRX with its arguments, so the record must be filled
// before the call and not yet reset by clearEditedDevice.
void MainWindow::saveTX()
{
    const DeviceRecord &d = currentDev;
    emit saveTXData(d.oldName, d.newName, d.ipType, d.ipAddr, d.netMask, d.defGW, d.swVersion, d.serialNum,
                    d.modelNum, d.mac);
}

// Accepts both the long type names and the table's short "tx" and "rx", with exact case. Any other
// type emits no signal.
void MainWindow::removeDevice(QString dType, QString dName)
{
    qDebug() << "MainWindow::removeDevice " << dType << " named " << dName;
    if (dType == "Transmitter" || dType == "tx")
        emit removeTX(dName);
    else if (dType == "Receiver" || dType == "rx")
        emit removeRX(dName);
}

void MainWindow::clearEditedDevice()
{
    currentDev = DeviceRecord();
}

// Compares the MACs as upper-case text with newlines removed, and looks through each RX_Devices
// group under the root rather than just the first.
bool MainWindow::isLocalUnitInRxDevices()
{
    // Without eth0 there is no address to find (and an empty one would match
    // a record without MAC).
    QString localMac = localMacAddress().toUpper();
    if (localMac.isEmpty())
        return false;
    QDomElement root = dbDocument.firstChildElement();
    for (QDomElement group = root.firstChildElement("RX_Devices"); !group.isNull();
         group = group.nextSiblingElement("RX_Devices")) {
        for (QDomElement rx = group.firstChildElement("RX"); !rx.isNull(); rx = rx.nextSiblingElement("RX")) {
            if (rx.attribute("MAC").remove('\n').toUpper() == localMac)
                return true;
        }
    }
    return false;
}

// Searches receivers before transmitters and returns the first match. When nothing matches the
// result is the four-letter text "NULL", not a null or empty string, so callers have to compare
// with that text.
QString MainWindow::deviceNameByMac(QString mac)
{
    QDomElement root = dbDocument.firstChildElement();
    for (const char *group : {"RX_Devices", "TX_Devices"}) {
        const char *tag = QLatin1String(group) == QLatin1String("RX_Devices") ? "RX" : "TX";
        for (QDomElement device = root.firstChildElement(group).firstChildElement(tag); !device.isNull();
             device = device.nextSiblingElement(tag)) {
            if (device.attribute("MAC").remove('\n').toUpper() == mac.toUpper())
                return device.attribute("Name").remove('\n');
        }
    }
    return "NULL";
}

// Moves each connection that points at oldAddress to newAddress. The backup is made before the
// edit, and the names of the changed connections are collected while editing for the closing
// message.
void MainWindow::updateConnectionsForTxIp(QString oldAddress, QString newAddress)
{
    dbFiles.backupDatabaseFile(dbFileName);
    QStringList changed;
    auto moveConnections = [&](QDomDocument &document) {
        QDomElement connections = document.firstChildElement().firstChildElement("Connections");
        for (QDomElement connection = connections.firstChildElement("Connection"); !connection.isNull();
             connection = connection.nextSiblingElement("Connection")) {
            if (connection.attribute("IP_address") != oldAddress)
                continue;
            connection.setAttribute("IP_address", newAddress);
            changed << connection.attribute("Name");
        }
    };
    // The edit is handed over as a function, and problems are reported through userMessage. When
    // it fails the method ends here, so the success message below never names unsaved changes.
    if (!vostdb::applyDatabaseEdit(dbFiles, moveConnections, vostdb::SaveProtocol::LiveCopy,
                                   [this](const QString &title, const QString &text) { userMessage(title, text); }))
        return;
    userMessage("Transmitter network settings",
                "Following Connections IP addresses were modifyied successfully:\n" + changed.join("\n"));
}

// Collects what decides this unit's access to the device and returns the result of
// GetTXUnitDeviceInfo unchanged. The discovery file is read only on a managed receiver; if it
// cannot be opened, the token keeps its initial value and the request still goes out.
int MainWindow::readAnyDeviceSetting(const char *address, const UnitDeviceInfo &info)
{
    PermissionInputs permission;
    permission.manager = isManagerUnit;
    permission.myMac = localMacAddress();
    permission.managed = isManagedReceiver;
    if (isManagedReceiver) {
        QFile discovery("/usr/local/discovery");
        if (discovery.open(QIODevice::ReadOnly | QIODevice::Text)) {
            const QString first = QString::fromLatin1(discovery.readLine());
            // Everything after the first equals sign is kept, in lower case: "key=AB12\n" becomes
            // "ab12". A line without an equals sign gives an empty token.
            permission.managerToken = first.section('=', 1).remove('\n').toLower();
        } else {
            qDebug() << "Vostgui: Cannot open discovery file for reading";
        }
    }
    return GetTXUnitDeviceInfo(address, info, permission, "AnyDevice");
}

void MainWindow::KandM_ignoreRqSlot()
{
    qDebug() << "slot fired KandM_ignoreRqSlot()";
    inputAccepted = 0;
    stopGuiTimers();
}

void MainWindow::on_transmitterButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Transmitter Dialog.\n");
    TXSettings dialog(this, localUnitManaged != 0, currentPrivilege);
    dialog.exec();
}

void MainWindow::on_systemDebugButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Diagnostics Dialog.\n");
    debugDialog dialog(this, "Diagnostics");
    dialog.exec();
}

void MainWindow::on_toolButtonAdvanced_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Show Devices Full Screen.\n");
    showMaximized();
    for (QWidget *button : {ui->toolButtonDiscoverAll, ui->toolButtonAddNewDev, ui->toolButtonEditDev,
                            ui->toolButtonSelectUpgrade, ui->toolButtonImport, ui->toolButtonViewRelease})
        button->show();
    ui->toolButtonAdvanced->hide();
    // These are the IP address, type, software version and select columns, by their place in the
    // model.
    for (int column : {2, 4, 5, 7})
        ui->tableViewAllDevices->showColumn(column);
    // The newly shown columns change every section's share of the width, so the fit has to be made
    // again after them.
    fitHeaderSections(ui->tableViewAllDevices);
}

// Opens the first checked row from the top and ignores later checks; with nothing checked no
// dialog opens. The row is also selected, so the view marks the device being edited.
void MainWindow::on_toolButtonEditDev_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Edit Device Dialog.\n");
    if (!devicesModel || devicesModel->rowCount() < 1 || !ui->tableViewAllDevices->model() ||
        ui->tableViewAllDevices->model()->rowCount() < 1)
        return;
    for (int row = 0; row < devicesModel->rowCount(); ++row) {
        currentDev.oldName = devicesModel->index(row, NAME_COLUMN).data().toString();
        QStandardItem *select = devicesModel->item(row, SELECT_COLUMN);
        if (select && select->checkState() == Qt::Checked) {
            ui->tableViewAllDevices->selectRow(row);
            openEditDialog(row);
            return;
        }
    }
}

// Edits the clicked row whether or not its check box is set. Double clicks do nothing while an
// upgrade is in progress.
void MainWindow::on_tableViewAllDevices_doubleClicked(QModelIndex index)
{
    kestal_syslog(6, "%s", "MainWindow: Action Edit Device by double click.\n");
    qDebug() << "count: " << (devicesModel ? devicesModel->rowCount() : 0);
    if (!devicesModel || devicesModel->rowCount() < 1 || upgradeInProgress)
        return;
    if (!index.isValid() || index.row() >= devicesModel->rowCount())
        return;
    openEditDialog(index.row());
}

void MainWindow::on_selectAllCheckBox_stateChanged(int)
{
}
