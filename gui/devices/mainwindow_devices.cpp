// MainWindow: the Devices tab, the device signals to the database object and
// the helpers that audit managed units.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "part_numbers.h"
#include "unit_facts.h"

#include <QDebug>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QIcon>
#include <QStandardItemModel>

#include <arpa/inet.h>

#include <algorithm>

void MainWindow::retSearchAllDevSlot(int numRxItems, int totalItems, QStringList nameList, QStringList IPList,
                                     QStringList MACList, QStringList modelList, QStringList typeList,
                                     QStringList swVersionList)
{
    qDebug() << "GUI: MainWindow::retSearchAllDevSlot(...)";
    // A row is built only where every list has an entry.
    int rows = std::min({totalItems, int(nameList.size()), int(IPList.size()), int(MACList.size()),
                         int(modelList.size()), int(typeList.size()), int(swVersionList.size())});
    rows = std::max(rows, 0);

    auto *model = new QStandardItemModel(0, 9, this);
    model->setHorizontalHeaderLabels({"Device Type", "Name", "IP Address", "Device", "Type", "Software Version",
                                      "Status", "Select", "Model_No", "MAC Address"});
    ui->tableViewAllDevices->verticalHeader()->hide();
    ui->tableViewAllDevices->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    for (int i = 0; i < rows; ++i) {
        bool receiver = i < numRxItems;
        auto *select = new QStandardItem();
        select->setCheckable(true);
        select->setCheckState(Qt::Unchecked);
        model->appendRow({
            new QStandardItem(receiver ? "rx" : "tx"),
            new QStandardItem(QIcon(receiver ? ":/icons/icons/rx.png" : ":/icons/icons/tx.png"), nameList[i]),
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
    // The view keeps neither the old model nor its selection model.
    QStandardItemModel *previous = devicesModel;
    QItemSelectionModel *previousSelection = ui->tableViewAllDevices->selectionModel();
    devicesModel = model;
    devicesMacList = MACList;
    ui->tableViewAllDevices->setModel(model);
    delete previousSelection;
    delete previous;
    ui->tableViewAllDevices->selectRow(0);
    ui->tableViewAllDevices->horizontalHeader()->setSectionsClickable(true);
    status_timer_update();
}

void MainWindow::searchDevByNameSlot(QString, QStringList)
{
    clearEditedDevice();
}

void MainWindow::saveRX(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                        QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                        QString modelNum, QString SerialNum, QString mac)
{
    emit saveRXData(oldName, newName, ipType, ipAddr, netMask, defGW, screenRes, autoLogUsr, hotKey, swVersion,
                    modelNum, SerialNum, mac);
}

void MainWindow::saveTX()
{
    const DeviceRecord &d = currentDev;
    emit saveTXData(d.oldName, d.newName, d.ipType, d.ipAddr, d.netMask, d.defGW, d.swVersion, d.serialNum,
                    d.modelNum, d.mac);
}

void MainWindow::removeDevice(QString dType, QString dName)
{
    if (dType == "Transmitter" || dType == "tx")
        emit removeTX(dName);
    else if (dType == "Receiver" || dType == "rx")
        emit removeRX(dName);
}

void MainWindow::clearEditedDevice()
{
    currentDev = DeviceRecord();
}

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

quint32 MainWindow::ipStringToWord(QString address)
{
    struct in_addr word {};
    if (address.isEmpty() || inet_aton(address.toLatin1().constData(), &word) == 0)
        return 0;
    return word.s_addr;
}

int MainWindow::macStringToBytes(QString mac, unsigned char bytes[6])
{
    QStringList parts = mac.split(":");
    if (parts.size() != 6) {
        qDebug() << "Error sending audit request";
        return -1;
    }
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<unsigned char>(parts[i].toUInt(nullptr, 16));
    return 0;
}

void MainWindow::progress_timer_update()
{
}

void MainWindow::status_timer_update()
{
}

void MainWindow::KandM_ignoreRqSlot()
{
    qDebug() << "slot fired KandM_ignoreRqSlot()";
    inputAccepted = 0;
    stopGuiTimers();
}

void MainWindow::on_transmitterButton_clicked()
{
}

void MainWindow::on_systemDebugButton_clicked()
{
}

void MainWindow::on_toolButtonAdvanced_clicked()
{
    for (QWidget *button : {ui->toolButtonDiscoverAll, ui->toolButtonAddNewDev, ui->toolButtonEditDev,
                            ui->toolButtonSelectUpgrade, ui->toolButtonImport, ui->toolButtonViewRelease})
        button->show();
    ui->toolButtonAdvanced->hide();
    for (int column : {2, 4, 5, 7})
        ui->tableViewAllDevices->showColumn(column);
}

void MainWindow::on_toolButtonDiscoverAll_clicked()
{
}

void MainWindow::on_toolButtonAddNewDev_clicked()
{
}

void MainWindow::on_toolButtonEditDev_clicked()
{
}

void MainWindow::on_toolButtonCheckDevStatus_clicked()
{
}

void MainWindow::on_tableViewAllDevices_doubleClicked(QModelIndex)
{
}

void MainWindow::on_selectAllCheckBox_stateChanged(int)
{
}

void MainWindow::on_toolButtonDiscoveryRefresh_clicked()
{
    on_toolButtonDiscoverAll_clicked();
}

void MainWindow::on_toolButtonSetIp_clicked()
{
}

void MainWindow::on_toolButtonManage_clicked()
{
}

void MainWindow::on_toolButtonClose_clicked()
{
    ui->stackedWidgetManage->setCurrentIndex(0);
}

void MainWindow::on_tableViewDiscovery_doubleClicked(QModelIndex)
{
}

void MainWindow::on_checkBoxShowManaged_stateChanged(int)
{
}

void MainWindow::on_checkBoxShowUnmanaged_stateChanged(int)
{
}
