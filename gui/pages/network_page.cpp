// MainWindow: the Network page, this unit's own network settings, and the
// live state of eth0 that other pages read.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "address_text.h"
#include "atomic_file.h"
#include "database_edit.h"
#include "kestal_syslog.h"
#include "network_texts.h"
#include "progress_window.h"
#include "shell_helpers.h"

#include <QDebug>
#include <QDomElement>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QProgressDialog>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// The page writes this file on Apply and reads it back in loadInterfacesFile() to choose the radio
// button, so the text built for it and the line tested there must agree.
const char INTERFACES[] = "/usr/local/interfaces";
const char RESOLV_CONF[] = "/usr/local/resolv.conf";
const char ETH0[] = "eth0";

bool eth0Running()
{
    // Without an eth0 the lookup gives an invalid interface with no flags set, so a missing
    // interface counts as not running.
    return QNetworkInterface::interfaceFromName(ETH0).flags().testFlag(QNetworkInterface::IsRunning);
}

// The first IPv4 entry of each interface whose name starts with eth0; the
// last such interface decides. Null when none has one.
QNetworkAddressEntry firstIpv4OfEth0()
{
    QNetworkAddressEntry found;
    for (const QNetworkInterface &candidate : QNetworkInterface::allInterfaces()) {
        if (!candidate.name().startsWith(ETH0))
            continue;
        // The inner loop stops at the first IPv4 entry of one interface, while the outer one goes
        // on and may replace it.
        for (const QNetworkAddressEntry &entry : QNetworkInterface::interfaceFromName(candidate.name()).addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                found = entry;
                break;
            }
        }
    }
    return found;
}

// dhcpStatusUp() folds two causes into one false. The link is asked again here to tell them apart:
// running means that the address is missing, otherwise the link itself is down.
QString downText()
{
    qDebug() << "QNetworkInterface::IsRunning = false OR dhcpStatusUp = false";
    if (eth0Running()) {
        qDebug() << "dhcpStatusUp = false";
        return "DHCP server not found.";
    }
    qDebug() << "QNetworkInterface::IsRunning = false ";
    return "Network is down.";
}

// Writes `text` whole, its folder flushed so that the file outlives a power
// cut; false when it could not.
bool replaceFile(const char *path, const QByteArray &text)
{
    // QSaveFile writes to a temporary file and renames it at commit(), so a failed write leaves
    // the old file whole. The order of the tests matters: commit only after a full write, folder
    // flush only after the commit. A false from the flush alone means the new text is already in
    // place.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Text) && file.write(text) == text.size() && file.commit() &&
           vostdb::syncDirectoryOf(QString::fromLatin1(path));
}

QDomElement firstChild(const QDomElement &parent, const char *name)
{
    return parent.isNull() ? QDomElement() : parent.firstChildElement(name);
}

} // namespace

// Tests that eth0 is running and has an IPv4 address. Where the address came from is not looked
// at, so a static one passes as well; checkNetworkStatus() and currentNetmask() rely on that.
bool MainWindow::dhcpStatusUp()
{
    if (!eth0Running())
        return false;
    const QNetworkAddressEntry entry = firstIpv4OfEth0();
    if (entry.ip().isNull())
        return false;
    const QString address = entry.ip().toString();
    qDebug() << "dhcpStatusUp() ip string =" << address;
    return !address.isEmpty() && address.size() < 17;
}

// Returns the address or a "down" text, and puts the same text into ipAddrlineEdit. The label and
// the mask field change only when there is an address, so after a failure they still show their
// earlier content.
QString MainWindow::checkNetworkStatus()
{
    if (!dhcpStatusUp()) {
        const QString text = downText();
        ui->ipAddrlineEdit->setText(text);
        return text;
    }
    const QNetworkAddressEntry entry = firstIpv4OfEth0();
    const QString address = entry.ip().toString();
    ui->ipAddrlineEdit->setText(address);
    ui->ipLabel->setText(address);
    ui->netMasklineEdit->setText(entry.netmask().toString());
    return address;
}

// Unlike checkNetworkStatus() this touches no widget. Without an address it returns the same
// words, so the Information tab shows one reason for both values.
QString MainWindow::currentNetmask()
{
    if (!dhcpStatusUp())
        return downText();
    return firstIpv4OfEth0().netmask().toString();
}

QString MainWindow::getDefaultGateway()
{
    // Created on the first call, owned by the window and used again later. A call waits for the
    // tool to end, or kills it, so that the next start() normally finds the process idle.
    if (!routeProcess)
        routeProcess = new QProcess(this);
    QProcess &route = *routeProcess;
    route.start("route", {"-n"}, QIODevice::ReadWrite);
    QByteArray output;
    if (route.waitForStarted(routeBoundMs)) {
        // The tool gets end of input at once and cannot sit waiting for some.
        route.closeWriteChannel();
        if (!route.waitForFinished(routeBoundMs)) {
            // The second wait, at most one second, lets the killed process be collected before the
            // object is used again. What it had printed until then is still read below.
            route.kill();
            route.waitForFinished(1000);
            kestal_syslog(3, "%s", "MainWindow: route -n did not end in time and was stopped.\n");
        }
        output = route.readAllStandardOutput();
    }
    // If the tool could not be started the output is empty, which the parser turns into "Not
    // found".
    return defaultGatewayFromRoute(QString::fromLocal8Bit(output));
}

// Leaves both arguments untouched when the resolver file cannot be opened, so a caller must preset
// what it wants to see then. An existing file that names no server gives "Not Found" for both.
void MainWindow::readDnsServers(QString &first, QString &second)
{
    QStringList servers;
    if (!readNameServers(servers))
        return;
    if (servers.isEmpty()) {
        first = second = "Not Found";
        return;
    }
    first = servers.value(0);
    if (servers.size() > 1)
        second = servers.value(1);
}

// The result keeps two cases apart: false for a file that cannot be opened, with the list
// unchanged, and true with an empty list for a file that names no server.
bool MainWindow::readNameServers(QStringList &servers)
{
    QFile file(RESOLV_CONF);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::printf("file dose not exist...\n");
        std::fflush(stdout);
        kestal_syslog(3, "MainWindow: resolve.conf file:%s does not exist!", RESOLV_CONF);
        return false;
    }
    servers = nameServersFromResolver(QString::fromUtf8(file.readAll()));
    return true;
}

// With fewer than two servers DNS2lineEdit keeps its text. loadInterfacesFile() and
// on_radioButtonDHCP_clicked() clear the field before they get here.
void MainWindow::loadDnsServers()
{
    QStringList servers;
    if (!readNameServers(servers))
        return;
    ui->DNSlineEdit->setText(servers.isEmpty() ? QString("Not Found") : servers.value(0));
    if (servers.size() > 1)
        ui->DNS2lineEdit->setText(servers.value(1));
}

// Leaves the resolver file alone, unlike writeStaticFiles(). A failure is logged and not reported
// to the caller, which goes on to restart eth0.
void MainWindow::writeDhcpInterfacesFile()
{
    if (!replaceFile(INTERFACES, dhcpInterfacesText()))
        kestal_syslog(3, "MainWindow: Can not open file:%s to write StaticIP network interface.", INTERFACES);
}

void MainWindow::setNetworkFieldsEnabled(bool enabled)
{
    for (QLineEdit *field :
         {ui->ipAddrlineEdit, ui->netMasklineEdit, ui->gatelineEdit, ui->DNSlineEdit, ui->DNS2lineEdit})
        field->setEnabled(enabled);
}

// Needs a running link for the full set of values. Without one only the address field gets a text,
// and the callers have emptied the other fields beforehand.
void MainWindow::showLiveNetwork()
{
    if (eth0Running()) {
        checkNetworkStatus();
        loadDnsServers();
        ui->gatelineEdit->setText(getDefaultGateway());
    } else {
        ui->ipAddrlineEdit->setText("No Network.");
    }
}

// The file decides the mode and the live interface supplies the values: fields are cleared, the
// radio buttons set from the file, then showLiveNetwork() fills in what eth0 really has.
void MainWindow::loadInterfacesFile()
{
    for (QLineEdit *field :
         {ui->ipAddrlineEdit, ui->netMasklineEdit, ui->gatelineEdit, ui->DNSlineEdit, ui->DNS2lineEdit})
        field->clear();
    QFile file(INTERFACES);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        kestal_syslog(3, "MainWindow: Can not open file: %s", INTERFACES);
    // The isOpen() test lets a file that failed to open skip the loop and still reach
    // showLiveNetwork(). The radio buttons then stay as they were.
    while (file.isOpen() && !file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).remove('\n');
        if (!line.startsWith("iface eth0 inet "))
            continue;
        // The whole line must match, with nothing after "dhcp". Any other eth0 method, such as
        // "iface eth0 inet static", counts as static. With several such lines the last one
        // decides.
        const bool dhcp = line == "iface eth0 inet dhcp";
        // setChecked() emits toggled() but not clicked(), so the two click handlers below do not
        // run and cannot overwrite the fields.
        ui->radioButtonDHCP->setChecked(dhcp);
        ui->radioButtonStatIP->setChecked(!dhcp);
        setNetworkFieldsEnabled(!dhcp);
    }
    file.close();
    showLiveNetwork();
}

// Live values appear only when the database already marks DHCP as the mode in use. Otherwise the
// fields stay blank and disabled, since an address is not known until the change is applied.
void MainWindow::on_radioButtonDHCP_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Network Settings radioButtonDHCP clicked.\n");
    QString flag;
    const QDomElement root = dbDocument.documentElement();
    if (isManagerUnit) {
        // A manager keeps both modes in one "Mgmt" record, so its mark counts only while IP_Type
        // says "DHCP". A missing record leaves the flag empty, which reads as not set.
        const QDomElement mgmt = firstChild(root.firstChildElement("MgmtUnit_Settings"), "Mgmt");
        if (mgmt.attribute("IP_Type") == "DHCP")
            flag = mgmt.attribute("Set_checked");
    } else {
        flag = firstChild(firstChild(root.firstChildElement("Unit_Settings"), "Network"), "DHCP").attribute("Set_checked");
    }
    for (QLineEdit *field :
         {ui->ipAddrlineEdit, ui->netMasklineEdit, ui->gatelineEdit, ui->DNSlineEdit, ui->DNS2lineEdit})
        field->clear();
    setNetworkFieldsEnabled(false);
    if (flag == "true")
        showLiveNetwork();
}

// Offers the stored static settings for editing, not the live ones. A manager's come from its
// "Mgmt" records, a receiver's from "Static_IP" below "Network".
void MainWindow::on_radioButtonStatIP_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Network Settings radioButtonStatIP clicked.\n");
    const QDomElement root = dbDocument.documentElement();
    QList<QDomElement> records;
    if (isManagerUnit) {
        for (QDomElement group = root.firstChildElement("MgmtUnit_Settings"); !group.isNull();
             group = group.nextSiblingElement("MgmtUnit_Settings"))
            for (QDomElement e = group.firstChildElement("Mgmt"); !e.isNull(); e = e.nextSiblingElement("Mgmt"))
                records << e;
    } else {
        for (QDomElement group = root.firstChildElement("Unit_Settings"); !group.isNull();
             group = group.nextSiblingElement("Unit_Settings"))
            for (QDomElement network = group.firstChildElement("Network"); !network.isNull();
                 network = network.nextSiblingElement("Network"))
                for (QDomElement e = network.firstChildElement("Static_IP"); !e.isNull();
                     e = e.nextSiblingElement("Static_IP"))
                    records << e;
    }
    // Each record overwrites the fields, so the last one is what the user sees. With no record the
    // fields keep their text and their enabled state.
    for (const QDomElement &e : records) {
        ui->ipAddrlineEdit->setEnabled(true);
        ui->ipAddrlineEdit->setText(e.attribute("IP_address"));
        ui->ipAddrlineEdit->setFocus();
        ui->ipAddrlineEdit->selectAll();
        ui->netMasklineEdit->setEnabled(true);
        ui->netMasklineEdit->setText(e.attribute("Network_Mask"));
        ui->gatelineEdit->setEnabled(true);
        ui->gatelineEdit->setText(e.attribute("Default_Gateway"));
        ui->DNSlineEdit->setEnabled(true);
        ui->DNSlineEdit->setText(e.attribute("DNS_Address"));
        ui->DNS2lineEdit->setEnabled(true);
        ui->DNS2lineEdit->setText(e.attribute("DNS_2_Address"));
    }
}

bool MainWindow::staticInputsValid(QString &gateway)
{
    const QString ip = ui->ipAddrlineEdit->text();
    QString mask = ui->netMasklineEdit->text();
    gateway = ui->gatelineEdit->text();
    // Returns false so that callers can write "return refuse(...)". `messageFirst` decides whether
    // the message box opens before or after the field is focused and its text selected.
    auto refuse = [this](QLineEdit *field, const char *title, const char *text, bool messageFirst) {
        if (messageFirst)
            userMessage(title, text);
        field->setFocus();
        field->selectAll();
        if (!messageFirst)
            userMessage(title, text);
        return false;
    };
    if (ip.isEmpty()) {
        userMessage("Information", "IP address field is mandatory.");
        ui->ipAddrlineEdit->setFocus();
        return false;
    }
    // The validators answer with a string, "true" for a good value. The answer is kept and judged
    // further down, so the mask default and the comparisons with the gateway get their say first.
    const QString ipOk = isValidIpAddress(ip);
    // The default is put into the field, yet the input is still refused: the user sees the new
    // mask and has to press Apply again to accept it.
    if (mask.isEmpty() || mask.contains("0.0.0.0")) {
        ui->netMasklineEdit->setText("255.255.255.0");
        return refuse(ui->netMasklineEdit, "Network Mask Validation",
                      "Network Mask is out of valid range. Reset default subnet mask.", true);
    }
    const QString maskOk = isValidNetmask(mask);
    if (gateway.isEmpty())
        gateway = "0.0.0.0";
    const QString gwOk = isValidIpAddress(gateway);
    // Compared as text, before either address has been found valid.
    if (ip == gateway)
        return refuse(ui->gatelineEdit, "Default Gateway Validation",
                      "Device IP address and Gateway IP address cannot be the same", true);
    // A refusal here returns without a message from this method.
    if (!validateIpAndGateway(ip, mask, gateway))
        return false;
    if (ipOk != "true")
        return refuse(ui->ipAddrlineEdit, "IP Address Validation", "IP address is out of valid range.", false);
    if (maskOk != "true")
        return refuse(ui->netMasklineEdit, "Network Mask Validation", "Network Mask is out of valid range.", false);
    if (gwOk != "true")
        return refuse(ui->gatelineEdit, "Gateway Validation", "Default Gateway is out of valid range.", false);
    // Name servers go into the resolver file as they are: only dotted quads,
    // or nothing.
    for (QLineEdit *field : {ui->DNSlineEdit, ui->DNS2lineEdit}) {
        if (!field->text().isEmpty() && isValidIpAddress(field->text()) != "true")
            return refuse(field, "DNS Validation", "DNS address is out of valid range.", false);
    }
    return true;
}

// Expects input that staticInputsValid() has passed, with the gateway it handed out; address, mask
// and name servers are read from the fields. The two files are replaced separately, and a failure
// of the first is logged without stopping the second.
void MainWindow::writeStaticFiles(const QString &gateway)
{
    const QString ip = ui->ipAddrlineEdit->text();
    const QString mask = ui->netMasklineEdit->text();
    // Room for the 15 characters of the longest dotted quad and the closing zero.
    char broadcast[16] = {};
    computeBroadcastAddress(ip.toLatin1().constData(), mask.toLatin1().constData(), broadcast);
    if (!replaceFile(INTERFACES, staticInterfacesText(ip, mask, broadcast, gateway)))
        kestal_syslog(3, "MainWindow: setStaticIP network interface file:%s does not exist!", INTERFACES);
    if (!replaceFile(RESOLV_CONF, resolverText(ui->DNSlineEdit->text(), ui->DNS2lineEdit->text())))
        kestal_syslog(3, isManagerUnit ? "MainWindow: File: %s does not exist!" : "MainWindow: File:%s does not exist!",
                      RESOLV_CONF);
}

// The order is check, back up, save the database, write the system files, restart eth0, judge the
// outcome. A failed save returns before the files are written, so they do not get ahead of the
// database.
void MainWindow::on_applyNetworkButton_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Apply Network Settings for local device.\n");
    const bool dhcp = ui->radioButtonDHCP->isChecked();
    // With neither button checked both flags are false, and then no setting is edited and no file
    // written.
    const bool fixed = !dhcp && ui->radioButtonStatIP->isChecked();

    // Every input is checked before anything is touched.
    QString gateway;
    if (fixed && !staticInputsValid(gateway))
        return;
    const QDomElement root = dbDocument.documentElement();
    // The edit below sets attributes on existing elements and creates none, so without a record
    // the save would succeed and store nothing. For a receiver either "DHCP" or "Static_IP" is
    // enough.
    const bool hasRecords = isManagerUnit
                                ? !firstChild(root.firstChildElement("MgmtUnit_Settings"), "Mgmt").isNull()
                                : !firstChild(firstChild(root.firstChildElement("Unit_Settings"), "Network"), "DHCP")
                                       .isNull() ||
                                      !firstChild(firstChild(root.firstChildElement("Unit_Settings"), "Network"),
                                                  "Static_IP")
                                           .isNull();
    if ((dhcp || fixed) && !hasRecords) {
        kestal_syslog(3, "%s", "MainWindow: The database holds no network settings of this unit.\n");
        userMessage("Network Status", "Network settings cannot be saved: the settings database has no network "
                                      "settings for this unit.");
        return;
    }

    dbFileName = dbFiles.currentFileCheck();
    dbFiles.backupDatabaseFile(dbFileName);
    const int steps = root.childNodes().count();
    // Deleted on every path, which gives input back.
    const std::unique_ptr<QProgressDialog> progress(
        createProgressWindow(this, "Network", "Updating network settings............."));
    // One step for each top-level node plus one for the restart. With 6 nodes the range is 0 to 7:
    // the edit reports 0 to 5, and 7 comes only after eth0 has had its time to settle.
    progress->setRange(0, steps + 1);
    // Shows the dialog at once instead of after Qt's default delay.
    progress->setMinimumDuration(0);
    progress->setValue(0);

    // A DHCP client still running could put a leased address back on eth0 after the static one is
    // set.
    if (fixed)
        runShellCommand("/usr/bin/killall udhcpc");
    // The edit works on these copies and not on the widgets, because setValue() of a progress
    // dialog can process events in the middle of the walk.
    const QString ip = ui->ipAddrlineEdit->text();
    const QString mask = ui->netMasklineEdit->text();
    const QString dns1 = ui->DNSlineEdit->text();
    const QString dns2 = ui->DNS2lineEdit->text();
    const bool manager = isManagerUnit;
    auto edit = [&](QDomDocument &document) {
        int i = 0;
        for (QDomNode node = document.documentElement().firstChild(); !node.isNull(); node = node.nextSibling(), ++i) {
            progress->setValue(i);
            // A comment or text node becomes a null element with an empty tag name. It matches
            // neither branch but still counts as a step, as it does in childNodes().
            const QDomElement group = node.toElement();
            if (!manager && group.tagName() == "Unit_Settings") {
                for (QDomElement network = group.firstChildElement("Network"); !network.isNull();
                     network = network.nextSiblingElement("Network")) {
                    for (QDomElement e = network.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
                        // "DHCP" and "Static_IP" carry opposite marks and must change together: a
                        // static address gives "false" here and "true" on "Static_IP".
                        if (e.tagName() == "DHCP" && (dhcp || fixed))
                            e.setAttribute("Set_checked", dhcp ? "true" : "false");
                        if (e.tagName() != "Static_IP")
                            continue;
                        // Only the mark is taken away. The stored address stays, so that
                        // on_radioButtonStatIP_clicked() can offer it again later.
                        if (dhcp) {
                            e.setAttribute("Set_checked", "false");
                        } else if (fixed) {
                            e.setAttribute("IP_address", ip);
                            e.setAttribute("Network_Mask", mask);
                            e.setAttribute("Default_Gateway", gateway);
                            e.setAttribute("Set_checked", "true");
                            e.setAttribute("DNS_Address", dns1);
                            e.setAttribute("DNS_2_Address", dns2);
                        }
                    }
                }
            } else if (manager && group.tagName() == "MgmtUnit_Settings") {
                for (QDomElement e = group.firstChildElement("Mgmt"); !e.isNull(); e = e.nextSiblingElement("Mgmt")) {
                    // IP_Type alone switches a manager to DHCP, and the old static values remain
                    // in the record. The static branch also sets the IP_address that
                    // getManagerIpSetting() reads.
                    if (dhcp) {
                        e.setAttribute("IP_Type", "DHCP");
                    } else if (fixed) {
                        e.setAttribute("IP_Type", "Static");
                        e.setAttribute("IP_address", ip);
                        e.setAttribute("Network_Mask", mask);
                        e.setAttribute("Default_Gateway", gateway);
                        e.setAttribute("DNS_Address", dns1);
                        e.setAttribute("DNS_2_Address", dns2);
                    }
                }
            }
        }
    };
    if (!vostdb::applyDatabaseEdit(dbFiles, edit, vostdb::SaveProtocol::LiveCopy,
                                   [this](const QString &title, const QString &text) { userMessage(title, text); })) {
        kestal_syslog(3, "MainWindow: Can not open file: %s for writing", dbFileName.toLocal8Bit().constData());
        return;
    }
    if (dhcp)
        writeDhcpInterfacesFile();
    else if (fixed)
        writeStaticFiles(gateway);

    // The address the user asked for; the outcome is judged against it.
    appliedAddress = fixed ? ip : QString();
    // Once the old address is flushed, checkIfUp() cannot take it for the result of the restart.
    runShellCommand("ip addr flush dev eth0");
    runShellCommand("ifdown eth0");
    runShellCommand("ifup eth0");
    const int settleMs = dhcp ? 5000 : 6000;
    // The timer is started before the sleep, which holds up the event loop for the same time: 6000
    // ms becomes 6,000,000 microseconds. checkIfUp() is therefore about due when this method
    // returns, and runs after the progress window has been deleted.
    QTimer::singleShot(settleMs, this, &MainWindow::checkIfUp);
    ::usleep(static_cast<useconds_t>(settleMs) * 1000);
    progress->setValue(steps + 1);
}

// Judges the change by the live state of eth0 and the radio button checked now, so it must run
// after the interface has had time to come up.
void MainWindow::checkIfUp()
{
    QString text;
    if (ui->radioButtonDHCP->isChecked()) {
        if (!dhcpStatusUp()) {
            qDebug() << "QNetworkInterface::IsRunning = false OR dhcpStatusUp = false";
            if (eth0Running()) {
                qDebug() << "dhcpStatusUp = false";
                text = "Network settings changes failed. DHCP server not found.";
            } else {
                qDebug() << "QNetworkInterface::IsRunning = false ";
                text = "Network settings changes failed. Network is down.";
            }
        } else {
            // checkNetworkStatus() has just written its result into ipAddrlineEdit, and the
            // comparison below is between that field and the same result.
            const QString address = checkNetworkStatus();
            loadDnsServers();
            ui->gatelineEdit->setText(getDefaultGateway());
            text = ui->ipAddrlineEdit->text() == address ? "Network settings changed successfully."
                                                         : "Network settings changes failed.";
        }
    } else if (ui->radioButtonStatIP->isChecked()) {
        // Success only when eth0 really holds the address that was applied.
        const QString address = checkNetworkStatus();
        // On a dead link checkNetworkStatus() returns a "down" text, which cannot equal an
        // address, so that case also ends as failed. An empty appliedAddress means no static
        // address was applied and never counts as success.
        text = !appliedAddress.isEmpty() && address == appliedAddress ? "Network settings changed successfully."
                                                                       : "Network settings changes failed.";
    }
    userMessage("Network Status", text);
}
