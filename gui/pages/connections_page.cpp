// MainWindow: the Connections tab's list and buttons, and the messages for
// the previous RDP session's exit code and the auto-connect's network state.
#include "mainwindow.h"
#include "resource_icon.h"
#include "ui_mainwindow.h"

#include "database_edit.h"
#include "database_schema.h"
#include "editconnection.h"
#include "newconnection.h"
#include "kestal_syslog.h"
#include "launch_script.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QTimer>

#include <cstdio>

namespace {

const char DFREERDP_INFO[] = "/tmp/dfreerdp_info";

// Removes the connections named `name` and every user's entry for them;
// true when a Connection element went.
bool removeConnectionRecords(QDomDocument &document, const QString &name)
{
    bool removed = false;
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() == "Connections") {
            for (QDomElement record = group.firstChildElement(); !record.isNull();) {
                // Fetched before the removal: a removed element has no siblings any more, and
                // asking it for the next one would end the loop early.
                const QDomElement next = record.nextSiblingElement();
                if (record.attribute("Name") == name) {
                    group.removeChild(record);
                    removed = true;
                }
                record = next;
            }
        } else if (group.tagName() == "Users") {
            for (QDomElement user = group.firstChildElement("User"); !user.isNull();
                 user = user.nextSiblingElement("User")) {
                // Links are recognised by their Connection_Name attribute, whatever their tag.
                for (QDomElement link = user.firstChildElement(); !link.isNull();) {
                    const QDomElement next = link.nextSiblingElement();
                    // attribute() gives an empty string for a missing attribute; without the
                    // hasAttribute() test an empty `name` would match children that have no such
                    // attribute.
                    if (link.hasAttribute("Connection_Name") && link.attribute("Connection_Name") == name)
                        user.removeChild(link);
                    link = next;
                }
            }
        }
    }
    // Removed user links alone do not count: the result stays false when no record in a
    // Connections group had the name.
    return removed;
}

} // namespace

void MainWindow::on_newConnectionButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open New Connection Dialog.\n");
    if (ui->listWidgetVM->count() < maxListEntries) {
        NewConnection dialog(this, "Connections", "New Connection", dbFileName);
        dialog.exec();
        return;
    }
    userMessage("Information", "The maximum number of connections is limited to " + QString::number(maxListEntries)
                                   + ". Remove any connection before adding new connection.");
    raise();
    activateWindow();
}

void MainWindow::on_editConnectionButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Edit Connection Dialog.\n");
    dbFileName = dbFiles.currentFileCheck();
    const QListWidgetItem *current = ui->listWidgetVM->currentItem();
    // Without a current row there is nothing to edit, and no dialog opens.
    if (!current)
        return;
    EditConnection dialog(this, "Connections", "Edit Connection", current->text(), dbFileName);
    dialog.exec();
}

void MainWindow::on_removeConnectionButton_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Remove Connection.\n");
    removeConnection("button_clicked");
}

// Rebuilds the list from the links of the user named in the label. The limit is applied in
// document order and the sorting comes afterwards: if the limit were 3, links D, B, A, C would
// show as A, B, D, and C would be left out although it sorts before D.
void MainWindow::loadConnectionsList()
{
    ui->listWidgetVM->clear();
    const QString user = ui->curUNamelbl->text();
    int entries = 0;
    const vostdb::ConnectionTypes types = vostdb::connectionTypes(dbDocument);
    const QDomElement root = dbDocument.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() != "Users")
            continue;
        for (QDomElement record = group.firstChildElement(); !record.isNull(); record = record.nextSiblingElement()) {
            if (record.tagName() != "User" || record.attribute("User_Name") != user)
                continue;
            for (QDomElement link = record.firstChildElement(); !link.isNull(); link = link.nextSiblingElement()) {
                if (link.tagName() != "Associated_connections")
                    continue;
                const QString name = link.attribute("Connection_Name");
                // A managed receiver shows every entry; other units the first countLimit.
                if (isManagedReceiver || entries < maxListEntries) {
                    // Anything but "Shared", including a name with no known type, gets the private
                    // icon.
                    const bool shared = types.value(name) == "Shared";
                    ui->listWidgetVM->addItem(new QListWidgetItem(
                        resourceIcon(shared ? ":/icons/icons/sharedConn.png" : ":/icons/icons/privateConn.png"), name));
                }
                ++entries;
            }
        }
    }
    ui->listWidgetVM->sortItems(Qt::AscendingOrder);
    // Sorting moves the rows, so the current one is set only afterwards. On an empty list there is
    // still no current item, which is why the edit and remove actions test for null.
    ui->listWidgetVM->setCurrentRow(0);
    updateUserListButtons();
}

// An unknown name falls back to row 0; if several rows carry the name, the last of them is
// selected.
void MainWindow::reloadConnectionsAndSelect(QString name)
{
    loadConnectionsList();
    int row = 0;
    for (int i = 0; i < ui->listWidgetVM->count(); ++i) {
        if (ui->listWidgetVM->item(i)->text() == name)
            row = i;
    }
    ui->listWidgetVM->setCurrentRow(row);
}

// Works in two modes: "button_clicked" takes the current row and asks first, while other text is
// used as the connection's name and removed without a question. Returns true only when the edit
// was applied and a Connections record went; a cancelled box, a failed edit and an unknown name
// all give false.
bool MainWindow::removeConnection(QString item)
{
    qDebug() << "MainWindow::removeConnection()" << item;
    QString name;
    if (item == "button_clicked") {
        QListWidgetItem *current = ui->listWidgetVM->currentItem();
        // Nothing selected: nothing to ask about.
        if (!current)
            return false;
        QMessageBox box(QMessageBox::NoIcon, tr("Remove connection"),
                        tr("Do you want to remove connection '") + current->text() + tr("' ?"),
                        QMessageBox::Yes | QMessageBox::Cancel);
        box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        // Keeps a name such as "<b>x</b>" readable as typed instead of being rendered as markup.
        box.setTextFormat(Qt::PlainText);
        box.setModal(true);
        connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
        // A time-out rejects the box through the signal connected above; the result is then not
        // Yes, and nothing is removed.
        if (box.exec() != QMessageBox::Yes)
            return false;
        name = current->text();
    } else {
        name = item;
        qDebug() << "removeConnection name" << name;
    }
    dbFileName = dbFiles.currentFileCheck();
    dbFiles.backupDatabaseFile(dbFileName);

    // Set from inside the lambda by reference, because the return value of applyDatabaseEdit() is
    // tested separately and does not say whether a record matched.
    bool removed = false;
    auto removeEverywhere = [&name, &removed](QDomDocument &document) {
        removed = removeConnectionRecords(document, name);
    };
    if (!vostdb::applyDatabaseEdit(dbFiles, removeEverywhere, vostdb::SaveProtocol::LiveCopy,
                                   [this](const QString &title, const QString &text) { userMessage(title, text); }))
        return false;
    loadConnectionsList();
    return removed;
}

// Removes one name per round and scans the document again from its root, since each removal
// changes it. The last match is taken: with records A and B at the address, the first round
// removes B, the second A, and the third finds none and returns. Going by name skips the
// confirmation box and also takes other records with the same name.
void MainWindow::removeConnectionsByIp(QString ip)
{
    for (;;) {
        QString name;
        const QDomElement root = dbDocument.documentElement();
        for (QDomElement group = root.firstChildElement("Connections"); !group.isNull();
             group = group.nextSiblingElement("Connections")) {
            for (QDomElement record = group.firstChildElement("Connection"); !record.isNull();
                 record = record.nextSiblingElement("Connection")) {
                if (record.attribute("IP_address") == ip) {
                    qDebug() << "removeConnectionsByIp match" << record.attribute("Name");
                    name = record.attribute("Name");
                }
            }
        }
        // The second test ends the loop when a removal fails; the same record would otherwise be
        // found again for ever.
        if (name.isNull() || !removeConnection(name))
            return;
    }
}

namespace {

// The server address from the RDP client's report, which is consumed.
QString takeServerAddress()
{
    // Stays empty when the report cannot be opened. Splitting an empty text still gives one empty
    // item, so first() below is valid and the result is an empty address.
    QString text;
    QFile info(DFREERDP_INFO);
    if (!info.exists())
        return QString();
    if (info.open(QIODevice::ReadOnly | QIODevice::Text)) {
        text = QString::fromUtf8(info.readAll());
        info.close();
    } else {
        kestal_syslog(3, "MainWindow: Can not open file for reading: %s", DFREERDP_INFO);
        std::printf("Vostgui: Can not open file for reading: %s\n", DFREERDP_INFO);
        std::fflush(stdout);
    }
    // Deleted even when it could not be read, so that an old report is not taken for that of a
    // later session.
    QFile::remove(DFREERDP_INFO);
    const QStringList items = text.split(',');
    qDebug() << "connInfo/names list: " << items;
    // The address is the first comma-separated item without its label: "Server:host1,abc" gives
    // "host1".
    QString server = items.first();
    return server.remove("Server:");
}

// Holds plain pointers to string literals, which live as long as the program, so nothing here
// needs freeing.
struct ExitMessage {
    const char *code;
    const char *title;
    // Pieces of the text; "%t" stands for the target name.
    const char *text;
};

// Codes and their messages, tried in this order; -f7 and the eth0-dependent
// -f132/-f138 are decided in code.
const ExitMessage EXIT_MESSAGES[] = {
    {"-f131", "Unable To Connect To Target",
     "Unable to connect to %t. Please confirm %t is powered up and connected to the network."},
    {"-f139", "Unable To Connect To Target",
     "Unable to connect to %t. Network level authentication failure. Check NLA is enabled."},
    {"-f140", "Unable To Connect To Target",
     "Unable to connect to %t. Network level authentication failure. Check NLA credentials are valid."},
    {"-f142", "Connection Timeout", "Disconnection from %t due to user inactivity."},
    {"-f143", "Access Denied", "Access to Server %t denied"},
    {"-f145", "Access Denied", "Connection unsuccessful. %t is busy."},
    {"-f146", "Access Denied", "Connection unsuccessful. %t is in use by another user."},
    {"-f147", "Access Denied", "Connection unsuccessful. You do not have permission to make this connection."},
    {"-f148", "System Error", "We have detected an error, it may take up to a minute to resolve."},
};

} // namespace

// Only prepares errMsgTitle and errMsgText; disErr() shows them later. The handover file supplies
// the target's name, and without one the texts speak of "Target".
void MainWindow::showSessionExitMessage(QString exitCode)
{
    QString target = "Target";
    // These three codes end without a message, and the client's report is not touched.
    if (exitCode == "-f134" || exitCode == "-f11" || exitCode == "-f12")
        return;
    const QString server = takeServerAddress();

    QDomElement handover;
    if (launch::readHandoverFile(handover)) {
        for (QDomElement vm = handover.firstChildElement(); !vm.isNull();
             vm = vm.nextSiblingElement()) {
            if (vm.tagName() != "Connected_VM")
                continue;
            // Overwritten for each entry, so the last Connected_VM names the target.
            target = vm.attribute("VM_name");
            if (exitCode == "-f7")
                errMsgText = "The connection " + target + " is in use by another user. Unable to connect.";
        }
    } else if (exitCode == "-f7") {
        errMsgText = "Device at address " + server + " is in use by another user. Unable to connect.";
    }

    if (exitCode == "-f7") {
        errMsgTitle = "Unable To Connect To Target";
    } else if (exitCode == "-f132" || exitCode == "-f138") {
        errMsgTitle = "Lost Connection";
        // A running local link points to the far end as the cause; otherwise the user is sent to
        // the local cable. An eth0 that does not exist counts as not running.
        if (QNetworkInterface::interfaceFromName("eth0").flags().testFlag(QNetworkInterface::IsRunning))
            errMsgText = "Lost connection to " + target + ". Please confirm " + target
                         + " is powered up and connected to the network.";
        else
            errMsgText = "Lost connection to " + target
                         + " due to connection problem. Please confirm local Ethernet connection.";
    } else if (exitCode == "-f141") {
        kestal_syslog(5, "%s",
                      "MainWindow: Vostgui Received error code -f141 on startup which is DEV_NODE_FAILURE.");
        // The client names no cause the user could act on: the generic
        // message rather than an empty box.
        errMsgTitle = "Unable To Connect To Target";
        errMsgText = "Unable to connect to " + target + ". Exit code " + exitCode + ".";
    } else {
        // The generic message is set first and stays when no table entry fits. For target PC1,
        // "-f145" becomes "Connection unsuccessful. PC1 is busy." under "Access Denied", while an
        // unlisted "-f999" keeps "Unable to connect to PC1. Exit code -f999."
        errMsgTitle = "Unable To Connect To Target";
        errMsgText = "Unable to connect to " + target + ". Exit code " + exitCode + ".";
        for (const ExitMessage &message : EXIT_MESSAGES) {
            if (exitCode == message.code) {
                errMsgTitle = message.title;
                // Replaces every "%t"; the "-f131" text contains two.
                errMsgText = QString(message.text).replace("%t", target);
                break;
            }
        }
    }
    // Shown a second later from the event loop. The texts wait in members, so another exit code
    // handled within that second would replace them.
    QTimer::singleShot(1000, this, &MainWindow::disErr);
}

void MainWindow::disErr()
{
    QMessageBox box;
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    box.setWindowTitle(errMsgTitle);
    // Connection names are the user's text, not markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(errMsgText);
    box.setModal(true);
    // The box lives on the stack, and Qt drops the connection when it is destroyed, so a later
    // time-out cannot reach a dead box.
    connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    box.exec();
}

// Shows what autoConnect() stored. It has its own title and text members, so a session exit
// message still waiting for disErr() is not overwritten.
void MainWindow::slotNetwMsg()
{
    kestal_syslog(6, "MainWindow: User got Network Error Message: %s\n", netwMsgText.toLocal8Bit().constData());
    QMessageBox box;
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setWindowTitle(netwMsgTitle);
    box.setText(netwMsgText);
    connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    box.setModal(true);
    box.exec();
}
