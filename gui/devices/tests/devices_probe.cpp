// Drives the management unit's Devices tab inside a simulated management unit,
// as a user would, and prints what the window and its boxes showed, one fact a
// line, for devices_sim_test on the host:
//
//   devices_probe discover
//   devices_probe configure <MAC> <address> <netmask> <gateway>
//   devices_probe add-typed <address> <name>
//   devices_probe add-discovered <MAC> <name>
//   devices_probe read-any <address>
//
// Lines: "ROW <mac> <address> <state> shown|hidden", "BOX <title>|<text>",
// "PAGE <index>", "ERROR <label text>", "STATUS <name> <status>".
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "add_device.h"
#include "modal_boxes.h"
#include "xmldata.h"
#include "xmlinterface.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

void say(const QString &line)
{
    // Lines of their own, whatever the window printed before.
    std::printf("\n%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void connectDatabase(MainWindow &w, xmldata &db)
{
    QObject::connect(&db, &xmldata::retSearchAllDevSig, &w, &MainWindow::retSearchAllDevSlot);
    QObject::connect(&w, &MainWindow::saveRXData, &db, &xmldata::saveRXData);
    QObject::connect(&w, &MainWindow::saveTXData, &db, &xmldata::saveTXData);
    QObject::connect(&w, &MainWindow::removeRX, &db, &xmldata::removeRX);
    QObject::connect(&w, &MainWindow::removeTX, &db, &xmldata::removeTX);
}

bool discover(MainWindow &w)
{
    w.ui->toolButtonDiscoverAll->show();
    w.ui->toolButtonDiscoverAll->click();
    if (!QTest::qWaitFor([&] { return w.applianceProgress == nullptr; }, 20000))
        return false;
    QTest::qWait(50);
    return true;
}

int discoveryRowOf(MainWindow &w, const QString &mac)
{
    QStandardItemModel *model = w.discoveryModel;
    for (int row = 0; model && row < model->rowCount(); ++row) {
        if (model->index(row, 1).data().toString().compare(mac, Qt::CaseInsensitive) == 0)
            return row;
    }
    return -1;
}

void printDiscoveryTable(MainWindow &w)
{
    QStandardItemModel *model = w.discoveryModel;
    for (int row = 0; model && row < model->rowCount(); ++row) {
        if (model->index(row, 1).data().toString().isEmpty())
            continue;
        say(QString("ROW %1 %2 %3 %4")
                .arg(model->index(row, 1).data().toString(), model->index(row, 2).data().toString(),
                     model->index(row, 8).data().toString().replace(' ', '_'),
                     w.ui->tableViewDiscovery->isRowHidden(row) ? "hidden" : "shown"));
    }
}

// Works the add device dialog once it is open: Next on the address page (mode
// 0), then the name and Save on the information page; an error page is
// reported and closed.
class DialogDriver : public QObject {
public:
    DialogDriver(const QString &address, const QString &name) : address(address), name(name)
    {
        connect(&timer, &QTimer::timeout, this, &DialogDriver::poll);
        timer.start(50);
    }

private:
    void poll()
    {
        AddDevice *dialog = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<AddDevice *>(widget); d && d->isVisible())
                dialog = d;
        }
        if (!dialog || QApplication::activeModalWidget() != dialog)
            return;
        auto *pages = dialog->findChild<QStackedWidget *>("stackedWidAddDevice");
        const int page = pages->currentIndex();
        if (page != lastPage)
            say(QString("PAGE %1").arg(page));
        lastPage = page;
        if (page == 0 && !nextClicked) {
            nextClicked = true;
            dialog->findChild<QLineEdit *>("lineEditDevIP")->setText(address);
            dialog->findChild<QPushButton *>("pushButtonNext")->click();
        } else if (page == 2 && dialog->findChild<QPushButton *>("pushButtonSave")->isEnabled()) {
            if (saves++ > 0) {
                // Back on the page after a failed save: give up.
                dialog->findChild<QPushButton *>("pushButtonNotSave")->click();
                return;
            }
            say("KIND " + dialog->findChild<QLabel *>("labelDevType")->text());
            dialog->findChild<QLineEdit *>("lineEditnewDevName")->setText(name);
            dialog->findChild<QPushButton *>("pushButtonSave")->click();
        } else if (page == 3 || page == 1) {
            say("ERROR " + dialog->findChild<QLabel *>(page == 3 ? "labelSpecifyIP_3" : "labelUnknownIP")->text());
            dialog->findChild<QPushButton *>(page == 3 ? "pushButtonCancel_5" : "pushButtonCancel_2")->click();
        }
    }

    QString address, name;
    QTimer timer;
    int lastPage = -1;
    bool nextClicked = false;
    int saves = 0;
};

// Refreshes the Status column once a second until the named device reads
// `wanted` or `seconds` pass; prints the last status.
void waitForStatus(MainWindow &w, const QString &name, const QString &wanted, int seconds)
{
    QString status = "<not listed>";
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        w.status_timer_update();
        status = "<not listed>";
        for (int row = 0; w.devicesModel && row < w.devicesModel->rowCount(); ++row) {
            if (w.devicesModel->index(row, 1).data().toString() == name)
                status = w.devicesModel->index(row, 6).data().toString();
        }
        // A device that is not listed will not be.
        if (status == wanted || status == "<not listed>")
            break;
        QTest::qWait(1000);
    }
    say("STATUS " + name + " " + status);
}

void printBoxes(const ModalBoxes &boxes)
{
    for (const ModalBoxes::Box &box : boxes.seen)
        say("BOX " + box.title + "|" + box.text);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString scenario = argv[1];
    MainWindow w;
    xmldata db(&w);
    connectDatabase(w, db);
    w.dbInterface->loadDeviceLists();
    w.show();
    ModalBoxes boxes;
    if (!w.discoveryManager) {
        say("NOT A MANAGER");
        return 1;
    }

    if (scenario == "discover" && argc == 2) {
        if (!discover(w))
            return 1;
        printDiscoveryTable(w);
        w.ui->checkBoxShowUnmanaged->setChecked(false);
        say("FILTER unmanaged off");
        printDiscoveryTable(w);
    } else if (scenario == "configure" && argc == 6) {
        if (!discover(w))
            return 1;
        const int row = discoveryRowOf(w, argv[2]);
        if (row < 0)
            return 1;
        w.ui->tableViewDiscovery->selectRow(row);
        if (w.getSelectedDeviceInfo() != 0)
            return 1;
        w.currentAppliance.ipAddr = argv[3];
        w.currentAppliance.netMask = argv[4];
        w.currentAppliance.defGW = argv[5];
        w.showApplyNetworkProgress();
        if (!QTest::qWaitFor([&] { return w.applianceProgress == nullptr; }, 30000))
            return 1;
        QTest::qWait(200);
        printBoxes(boxes);
        printDiscoveryTable(w);
    } else if (scenario == "add-typed" && argc == 4) {
        DialogDriver driver(argv[2], argv[3]);
        w.ui->toolButtonAddNewDev->show();
        w.ui->toolButtonAddNewDev->click();
        printBoxes(boxes);
        waitForStatus(w, argv[3], "Online", 40);
    } else if (scenario == "add-discovered" && argc == 4) {
        if (!discover(w))
            return 1;
        const int row = discoveryRowOf(w, argv[2]);
        if (row < 0)
            return 1;
        w.ui->tableViewDiscovery->selectRow(row);
        DialogDriver driver("", argv[3]);
        w.ui->toolButtonManage->click();
        printBoxes(boxes);
        say(QString("HIDDEN %1").arg(w.ui->tableViewDiscovery->isRowHidden(row) ? "yes" : "no"));
        waitForStatus(w, argv[3], "Online", 40);
    } else if (scenario == "read-any" && argc == 3) {
        char model[64] = {}, serial[64] = {}, mac[64] = {}, version[64] = {}, mcAddress[64] = {}, mcPort[64] = {};
        char network[UNIT_SETTINGS_TEXT_SIZE] = {}, dns[UNIT_SETTINGS_TEXT_SIZE] = {};
        const UnitDeviceInfo info{model, serial, mac, version, mcAddress, mcPort, network, dns};
        say(QString("RESULT %1").arg(w.readAnyDeviceSetting(argv[2], info)));
        say(QString("MODEL ") + model);
    } else {
        return 2;
    }
    return 0;
}
