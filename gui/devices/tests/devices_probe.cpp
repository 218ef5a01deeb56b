// Drives the management unit's Devices tab inside a simulated management unit,
// as a user would, and prints what the window and its boxes showed, one fact a
// line, for devices_sim_test on the host:
//
//   devices_probe discover
//   devices_probe configure <MAC> <address> <netmask> <gateway>
//   devices_probe add-typed <address> <name>
//   devices_probe add-discovered <MAC> <name>
//   devices_probe read-any <address>
//   devices_probe edit <name> reboot|restore
//   devices_probe move <seconds> <name> <address> <netmask> <gateway> [<name> <address> <netmask> <gateway>]...
//                 each unit moved in turn through the edit dialog's network
//                 page, then every moved unit's Status watched for <seconds>
//   devices_probe fill <count>     filler receivers stored until the database holds <count> devices
//   devices_probe store <name> <address> <MAC>   a receiver record stored, nothing sent to the unit
//   devices_probe forget <name>                  a receiver record removed, nothing sent to the unit
//   devices_probe tx <address> info|reboot|restore|discover   the transmitter settings dialog
//   devices_probe tx <address> network <address> <netmask> <gateway>
//   devices_probe tx <address> prefs [video <index>|hid <Default|Basic>]
//                 the preferences read ("PREF <quality> <HID mode> on|off"),
//                 then a quality saved or a HID mode set
//   devices_probe set-dns <name> <DNS 1> <DNS 2>
//   devices_probe configure-dialog <MAC> <address> <netmask> <gateway>
//
// Lines: "ROW <mac> <address> <state> shown|hidden", "BOX <title>|<text>",
// "PAGE <index>", "ERROR <label text>", "STATUS <name> <status>",
// "RECORD <name> <address> <netmask> <gateway> <DNS 1> <DNS 2>" (or
// "RECORD <name> none"), "CONNECTION <name> <address>", "RELAPSE <name>
// <status> after <seconds> s" (a status other than Online after the device
// read Online), "DEVICES <count>".
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "add_device.h"
#include "config_appliance.h"
#include "edit_device.h"
#include "tx_settings.h"
#include "modal_boxes.h"
#include "xmldata.h"
#include "xmlinterface.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QPointer>
#include <QSet>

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

// Notes when a job's progress window shows: the job's own message is a box
// that comes after it, not one that asked before the job (the reboot's).
class JobWatch : public QObject {
public:
    explicit JobWatch(const ModalBoxes &boxes) : boxes(boxes) { qApp->installEventFilter(this); }
    bool answered() const { return boxesAtStart >= 0 && boxes.seen.size() > boxesAtStart; }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QProgressDialog *>(object))
            boxesAtStart = boxes.seen.size();
        return false;
    }

private:
    const ModalBoxes &boxes;
    int boxesAtStart = -1;
};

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
        } else if (page == 0) {
            // Still on the address page once Next has run: the address was
            // refused.
            dialog->findChild<QPushButton *>("pushButtonCancel")->click();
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

QString statusOf(MainWindow &w, const QString &name)
{
    for (int row = 0; w.devicesModel && row < w.devicesModel->rowCount(); ++row) {
        if (w.devicesModel->index(row, 1).data().toString() == name)
            return w.devicesModel->index(row, 6).data().toString();
    }
    return "<not listed>";
}

// Refreshes the Status column once a second until the named device reads
// `wanted` or `seconds` pass; prints the last status.
void waitForStatus(MainWindow &w, const QString &name, const QString &wanted, int seconds)
{
    QString status;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        w.status_timer_update();
        status = statusOf(w, name);
        // A device that is not listed will not be.
        if (status == wanted || status == "<not listed>")
            break;
        QTest::qWait(1000);
    }
    say("STATUS " + name + " " + status);
}

// Refreshes the Status column once a second for `seconds`; prints each
// device's status at the end and, once, any status other than Online that
// one shows after it read Online.
void watchStatus(MainWindow &w, const QStringList &names, int seconds)
{
    QSet<QString> online, relapsed;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        w.status_timer_update();
        for (const QString &name : names) {
            const QString status = statusOf(w, name);
            if (status == "Online") {
                online.insert(name);
            } else if (online.contains(name) && !relapsed.contains(name)) {
                relapsed.insert(name);
                say(QString("RELAPSE %1 %2 after %3 s").arg(name, status).arg(clock.elapsed() / 1000));
            }
        }
        QTest::qWait(1000);
    }
    for (const QString &name : names)
        say("STATUS " + name + " " + statusOf(w, name));
}

// Works the edit device dialog: each time it opens, the next action, then,
// once that action's last message has been shown, the dialog is closed (a
// dialog that accepted itself is gone already).
class EditDriver : public QObject {
public:
    EditDriver(ModalBoxes &boxes, const QList<QStringList> &actions) : boxes(boxes), actions(actions)
    {
        boxes.answer("Restore", "", QMessageBox::Yes);
        boxes.answer("Device network settings.", "", QMessageBox::Yes);
        boxes.onDialog("EditDevice", [this](QDialog *d) { act(d); });
        connect(&timer, &QTimer::timeout, this, &EditDriver::poll);
        timer.start(100);
    }

private:
    void act(QDialog *d)
    {
        if (next >= actions.size())
            return;
        const QStringList action = actions[next++];
        dialog = d;
        boxesAtOpen = boxes.seen.size();
        if (action[0] == "reboot") {
            d->findChild<QToolButton *>("toolButtonReboot")->click();
        } else if (action[0] == "restore") {
            d->findChild<QToolButton *>("toolButtonRestore")->click();
        } else if (action[0] == "network" && action.size() == 4) {
            d->findChild<QToolButton *>("toolButtonChangeIP")->click();
            d->findChild<QLineEdit *>("lineEditIPAddress")->setText(action[1]);
            d->findChild<QLineEdit *>("lineEditNetwMask")->setText(action[2]);
            d->findChild<QLineEdit *>("lineEditDefaultGateway")->setText(action[3]);
            d->findChild<QPushButton *>("pushButtonApplyNewIP")->click();
        }
    }

    void poll()
    {
        if (!dialog || QApplication::activeModalWidget() != dialog || boxes.seen.size() <= boxesAtOpen)
            return;
        static const QStringList last = {"Device Reboot.", "Error", "Restricted Action", "Access Denied",
                                         "Device network settings.", "Device Restore"};
        if (last.contains(boxes.seen.last().title))
            dialog->reject();
    }

    ModalBoxes &boxes;
    QList<QStringList> actions;
    int next = 0;
    int boxesAtOpen = 0;
    QPointer<QDialog> dialog;
    QTimer timer;
};

void printRecordAndConnections(MainWindow &w, const QString &name)
{
    const QDomElement root = w.dbDocument.firstChildElement();
    QString record = "RECORD " + name + " none";
    for (const char *group : {"RX_Devices", "TX_Devices"}) {
        for (QDomElement device = root.firstChildElement(group).firstChildElement(); !device.isNull();
             device = device.nextSiblingElement()) {
            if (device.attribute("Name") != name)
                continue;
            record = QStringList{"RECORD", name, device.attribute("IP_address"), device.attribute("Network_Mask"),
                                 device.attribute("Default_Gateway"), device.attribute("DNS_Address"),
                                 device.attribute("DNS_2_Address")}
                         .join(' ');
        }
    }
    say(record);
    for (QDomElement c = root.firstChildElement("Connections").firstChildElement("Connection"); !c.isNull();
         c = c.nextSiblingElement("Connection"))
        say("CONNECTION " + c.attribute("Name") + " " + c.attribute("IP_address"));
}

// A connection to every stored transmitter, named "via-<device name>".
void connectEveryTransmitter(MainWindow &w)
{
    QDomElement root = w.dbDocument.firstChildElement();
    QDomElement connections = root.firstChildElement("Connections");
    for (QDomElement tx = root.firstChildElement("TX_Devices").firstChildElement("TX"); !tx.isNull();
         tx = tx.nextSiblingElement("TX")) {
        QDomElement connection = w.dbDocument.createElement("Connection");
        connection.setAttribute("Name", "via-" + tx.attribute("Name"));
        connection.setAttribute("IP_address", tx.attribute("IP_address"));
        connections.appendChild(connection);
    }
    w.dbFiles.saveBothCopies("devices_probe");
}

QString deviceTypeOf(MainWindow &w, const QString &name)
{
    for (int row = 0; w.devicesModel && row < w.devicesModel->rowCount(); ++row) {
        if (w.devicesModel->index(row, 1).data().toString() == name)
            return w.devicesModel->index(row, 0).data().toString();
    }
    return QString();
}

void printBoxes(const ModalBoxes &boxes)
{
    for (const ModalBoxes::Box &box : boxes.seen)
        say("BOX " + box.title + "|" + box.text);
}

} // namespace

int main(int argc, char **argv)
{
    // Each line leaves at once, the window's own printf lines too: a probe
    // that dies still shows how far it got.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
        // The window reads the outcome within 40 s of the request.
        if (!QTest::qWaitFor([&] { return w.applianceProgress == nullptr; }, 60000))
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
        printDiscoveryTable(w);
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
    } else if (scenario == "edit" && argc == 4) {
        const QString name = argv[2];
        EditDriver driver(boxes, {QStringList{QString(argv[3])}});
        if (!w.dbInterface->findDeviceByName(deviceTypeOf(w, name), name))
            return 1;
        printBoxes(boxes);
        printRecordAndConnections(w, name);
    } else if (scenario == "move" && argc >= 7 && (argc - 3) % 4 == 0) {
        connectEveryTransmitter(w);
        QStringList names;
        QList<QStringList> actions;
        for (int i = 3; i < argc; i += 4) {
            names << argv[i];
            actions << QStringList{"network", argv[i + 1], argv[i + 2], argv[i + 3]};
        }
        EditDriver driver(boxes, actions);
        for (const QString &name : names) {
            if (!w.dbInterface->findDeviceByName(deviceTypeOf(w, name), name))
                return 1;
        }
        printBoxes(boxes);
        for (const QString &name : names)
            printRecordAndConnections(w, name);
        watchStatus(w, names, QString(argv[2]).toInt());
    } else if (scenario == "fill" && argc == 3) {
        QDomElement root = w.dbDocument.firstChildElement();
        int devices = 0;
        for (const char *group : {"RX_Devices", "TX_Devices"})
            devices += root.firstChildElement(group).childNodes().count();
        // No address: nothing audits them, and no request leaves for them.
        for (int n = 0; devices < QString(argv[2]).toInt(); ++n, ++devices) {
            QDomElement rx = w.dbDocument.createElement("RX");
            rx.setAttribute("Name", QString("filler-%1").arg(n));
            rx.setAttribute("IP_Type", "Static");
            rx.setAttribute("IP_address", "");
            rx.setAttribute("MAC", QString("02:00:00:00:%1:%2")
                                       .arg(n / 256, 2, 16, QChar('0'))
                                       .arg(n % 256, 2, 16, QChar('0')));
            root.firstChildElement("RX_Devices").appendChild(rx);
        }
        if (!w.dbFiles.saveBothCopies("devices_probe"))
            return 1;
        say(QString("DEVICES %1").arg(devices));
    } else if (scenario == "store" && argc == 5) {
        w.saveRX("", argv[2], "Static", argv[3], "255.255.255.0", "", "", "", "", "", "740-013", "", argv[4]);
        say("STATUS " + QString(argv[2]) + " " + statusOf(w, argv[2]));
    } else if (scenario == "forget" && argc == 3) {
        w.removeDevice("Receiver", argv[2]);
        say("STATUS " + QString(argv[2]) + " " + statusOf(w, argv[2]));
    } else if (scenario == "tx" && argc == 6 && QString(argv[3]) == "prefs") {
        QPointer<QDialog> dialog;
        bool saved = false;
        boxes.onDialog("TXSettings", [&](QDialog *d) {
            dialog = d;
            d->findChild<QLineEdit *>("lineEditTxIP")->setText(argv[2]);
            d->findChild<QToolButton *>("connectToTXButton")->click();
            d->findChild<QToolButton *>("txButtonPreferences")->click();
        });
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (!dialog || QApplication::activeModalWidget() != dialog)
                return;
            auto *pages = dialog->findChild<QStackedWidget *>("stackedWidget");
            if (!saved && pages->currentIndex() == 2) {
                saved = true;
                auto *video = dialog->findChild<QComboBox *>("comboBoxVideoQuality");
                auto *hid = dialog->findChild<QComboBox *>("comboBoxHIDaudio");
                say("PREF " + video->currentText().replace(' ', '_') + " " + hid->currentText() + " " +
                    (hid->isEnabled() ? "on" : "off"));
                if (QString(argv[4]) == "video") {
                    video->setCurrentIndex(QString(argv[5]).toInt());
                    dialog->findChild<QPushButton *>("buttonSaveVideoQuality")->click();
                } else {
                    hid->setCurrentText(argv[5]);
                    dialog->findChild<QPushButton *>("buttonSaveHIDaudio")->click();
                }
            } else if (saved && boxes.seen.size() >= 1) {
                dialog->reject();
            }
        });
        driver.start(100);
        QMetaObject::invokeMethod(&w, "on_transmitterButton_clicked");
        printBoxes(boxes);
    } else if (scenario == "tx" && (argc == 4 || argc == 7)) {
        const QString action = argv[3];
        QPointer<QDialog> dialog;
        boxes.onDialog("TXSettings", [&](QDialog *d) {
            dialog = d;
            d->findChild<QLineEdit *>("lineEditTxIP")->setText(argv[2]);
            d->findChild<QToolButton *>("connectToTXButton")->click();
            if (action == "discover") {
                d->findChild<QToolButton *>("DiscoverTxIPButton")->click();
                return;
            }
            if (action == "network") {
                d->findChild<QToolButton *>("networkButtonTX")->click();
                d->findChild<QLineEdit *>("txIPLineEdit")->setText(argv[4]);
                emit d->findChild<QLineEdit *>("txIPLineEdit")->editingFinished();
                d->findChild<QLineEdit *>("txMaskLineEdit")->setText(argv[5]);
                d->findChild<QLineEdit *>("txGateLineEdit")->setText(argv[6]);
                d->findChild<QToolButton *>("txApplyButton")->click();
                return;
            }
            const char *button = action == "info" ? "txInfoButton" : action == "reboot" ? "txRebootButton"
                                                                                          : "txRestoreButton";
            d->findChild<QToolButton *>(button)->click();
        });
        JobWatch job(boxes);
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            // Closed once the job's message has been answered (discovery
            // runs no job: its message ends it).
            const bool done = action == "discover" ? !boxes.seen.isEmpty() : job.answered();
            if (dialog && done && QApplication::activeModalWidget() == dialog)
                dialog->reject();
        });
        closer.start(100);
        QMetaObject::invokeMethod(&w, "on_transmitterButton_clicked");
        printBoxes(boxes);
    } else if (scenario == "set-dns" && argc == 5) {
        QDomElement rx = w.dbDocument.firstChildElement().firstChildElement("RX_Devices").firstChildElement("RX");
        for (; !rx.isNull(); rx = rx.nextSiblingElement("RX")) {
            if (rx.attribute("Name") == argv[2]) {
                rx.setAttribute("DNS_Address", argv[3]);
                rx.setAttribute("DNS_2_Address", argv[4]);
            }
        }
        if (!w.dbFiles.saveBothCopies("devices_probe"))
            return 1;
        printRecordAndConnections(w, argv[2]);
    } else if (scenario == "configure-dialog" && argc == 6) {
        if (!discover(w))
            return 1;
        const int row = discoveryRowOf(w, argv[2]);
        if (row < 0)
            return 1;
        w.ui->tableViewDiscovery->selectRow(row);
        QPointer<QDialog> dialog;
        boxes.onDialog("ConfigAppliance", [&](QDialog *d) {
            dialog = d;
            d->findChild<QLineEdit *>("lineEditIPAddress")->setText(argv[3]);
            d->findChild<QLineEdit *>("lineEditNetwMask")->setText(argv[4]);
            d->findChild<QLineEdit *>("lineEditDefaultGateway")->setText(argv[5]);
            d->findChild<QPushButton *>("pushButtonApply")->click();
        });
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            // Back once the request's outcome has been shown.
            if (dialog && !w.applianceProgress && !boxes.seen.isEmpty() &&
                QApplication::activeModalWidget() == dialog)
                dialog->findChild<QPushButton *>("pushButtonBack")->click();
        });
        closer.start(100);
        w.ui->toolButtonSetIp->show();
        w.ui->toolButtonSetIp->click();
        printBoxes(boxes);
        printDiscoveryTable(w);
    } else {
        return 2;
    }
    return 0;
}
