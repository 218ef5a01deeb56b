// MainWindow: the connect action. The selected connection becomes the RDP
// client's launch script and the session hand-over file, and the front end
// closes so that the unit's start script can run the client.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "address_text.h"
#include "kestal_syslog.h"
#include "launch_script.h"
#include "shell_helpers.h"
#include "unit_facts.h"

#include <QDebug>
#include <QDir>
#include <QDomElement>
#include <QListWidgetItem>
#include <QNetworkInterface>
#include <QTimer>

#include <cstdio>

namespace {

// The first Connection named `name` with an address; null when none.
QDomElement findConnection(const QDomDocument &document, const QString &name)
{
    // Takes the first element under the root as the connections group. A record without an address
    // is passed over, which includes a pool connection, as the form stores none for it; of several
    // with one name the first that has an address wins.
    const QDomElement connections = document.documentElement().firstChildElement();
    for (QDomElement record = connections.firstChildElement(); !record.isNull();
         record = record.nextSiblingElement()) {
        if (record.tagName() == "Connection" && record.attribute("Name") == name
            && !record.attribute("IP_address").isEmpty())
            return record;
    }
    return QDomElement();
}

// Only ever sets the marker: a connection that is not persistent is logged and leaves an existing
// marker alone.
void markPersistent(const QString &address, bool persistent)
{
    if (!persistent) {
        kestal_syslog(7, "MainWindow: Connecting to IP address %s, persistent_connection is FALSE.\n",
                      address.toLocal8Bit().constData());
        return;
    }
    // touch can't create a file in a missing directory, so the directory has to come first.
    if (!QDir("/tmp/connection_control").exists()) {
        QDir().mkpath("/tmp/connection_control");
        qDebug() << "New dir /tmp/connection_control created";
    }
    runShellCommand("touch /tmp/connection_control/persistent_connection");
    kestal_syslog(7, "MainWindow: Connecting to IP address %s, persistent_connection is TRUE.\n",
                  address.toLocal8Bit().constData());
}

} // namespace

// Runs its checks from cheap to slow: list, selection, network, record, then the host name lookup.
// Each failure tells the user and returns with the window open; the window closes only after the
// launch script has been written.
void MainWindow::on_connectButton_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Connect to target.\n");
    const int hotKey = loadHotKeyPage();
    if (ui->listWidgetVM->count() == 0) {
        userMessage("Information", "Create new connection and data to perform connection.");
        return;
    }
    QListWidgetItem *item = ui->listWidgetVM->currentItem();
    // Without a current item the name is empty and is caught by the same check as an entry without
    // text.
    const QString name = item ? item->text() : QString();
    if (name.isEmpty()) {
        userMessage("Information", "No connection specified.");
        return;
    }
    if (!dhcpStatusUp()) {
        QString text;
        // The link is looked at only once DHCP is known to be down, to tell the user which of the
        // two is at fault.
        if (!QNetworkInterface::interfaceFromName("eth0").flags().testFlag(QNetworkInterface::IsRunning)) {
            text = "Connection failed. Network is down.";
            kestal_syslog(3, "%s", "MainWindow: Action Connect terminataed dew to Network is down.\n");
        } else {
            text = "Connection failed. DHCP server not found.";
            kestal_syslog(3, "%s", "MainWindow: Action Connect terminataed dew to DHCP server not found..\n");
        }
        userMessage("Network Status", text);
        return;
    }
    launch::UnitSettings unit;
    unit.inactivityMinutes = getConnectionInactivityTimer();
    unit.hotKey = hotKey;

    const QDomElement record = findConnection(dbDocument, name);
    if (record.isNull()) {
        // Closing now would leave the previous session's script for the
        // start script to run again: the user is told and stays here.
        kestal_syslog(3, "MainWindow: Action Connect found no connection named %s.\n",
                      name.toLocal8Bit().constData());
        userMessage("Information", "No connection specified.");
        return;
    }

    // A stored address is read as decimal, as the dialogs' check reads it;
    // anything else names a host.
    QString address = decimalDottedQuad(record.attribute("IP_address"));
    // Empty means that the stored text is no dotted address, so it is looked up as a host name. An
    // address in dotted form skips the lookup.
    if (address.isEmpty()) {
        address = record.attribute("IP_address");
        resolveHostName(address);
        // The lookup leaves its outcome in members. hostLookupResult holds either one of two words
        // or the address, so "failed" and "noResults" must be ruled out before it is used as an
        // address below.
        if (hostLookupResult == "failed") {
            userMessage("Information", "Error: Invalid IP address or " + hostLookupError);
            return;
        }
        if (hostLookupResult == "noResults") {
            userMessage("Information", "Error: No DNS addresses returned");
            return;
        }
        address = hostLookupResult;
    }
    std::printf("Colour_depth: %s\n", record.attribute("Colour_depth").toLocal8Bit().constData());
    std::fflush(stdout);
    // Comes after the lookup, so that a connection whose host can't be resolved leaves no marker.
    markPersistent(address, record.attribute("Persistent") == "true");

    unit.resolution = getScreenResolutionSetting();
    unit.modelNumber = localModelNumber();
    const launch::CommandLine line = launch::commandItems(record, address, unit);
    // Without a new script the window must stay open, for the same reason as with a missing record
    // above.
    if (!launch::writeOwnerOnlyFile(launch::scriptPath, launch::scriptText(unit.resolution, line.items))) {
        kestal_syslog(3, "MainWindow: Can not open file:%s for writing", "/tmp/startapp.sh");
        return;
    }
    // The logs get the masked text only; the text written to the script must not be logged in its
    // place.
    const QString logged = launch::maskedScriptText(unit.resolution, line);
    qDebug() << "RDP command string...";
    qDebug().noquote() << logged;
    // value() gives an empty text for a line that does not exist, so the log call works with fewer
    // than two lines.
    const QStringList lines = logged.split('\n');
    kestal_syslog(7, "MainWindow: Connection Information: %s %s.", lines.value(0).toLocal8Bit().constData(),
                  lines.value(1).toLocal8Bit().constData());

    // Names the logged-on user, the row and the connection, where the broker log-on passes
    // "Connection_Broker", row 0 and an empty name.
    launch::writeOwnerOnlyFile(launch::handoverPath,
                               launch::handoverText(ui->curUNamelbl->text(), ui->listWidgetVM->currentRow(), name));
    // A zero timer fires once control is back in the event loop, so the window closes after this
    // slot and its caller have returned.
    QTimer::singleShot(0, this, &MainWindow::close);
}

void MainWindow::on_listWidgetVM_itemDoubleClicked(QListWidgetItem *)
{
    // The item passed in is not used: the connect action reads the list's current item itself.
    on_connectButton_clicked();
}
