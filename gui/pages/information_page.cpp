// MainWindow: the Information tab, the unit's identity and live network state.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "env.h"
#include "part_numbers.h"

#include <QDebug>
#include <QDomElement>
#include <QFile>
#include <QNetworkInterface>

namespace {

const char GROUP_BOX_STYLE[] = "QGroupBox {font-size: 14px; font-weight: bold;}";

// Gives a null string when the file cannot be opened and "Unknown" when its first line is empty.
// At most 1024 bytes of that one line are read.
QString softwareVersion()
{
    QFile file("/VERSION");
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QString version = QString::fromUtf8(file.readLine(1024));
    if (version.isEmpty())
        version = "Unknown";
    version.remove('\n');
    version.remove('\t');
    version.remove('\r');
    return version;
}

} // namespace

// Looks at the first "Mgmt" of the first "MgmtUnit_Settings" group. A missing group yields a null
// element whose children are null too, so the one test at the end covers both cases.
QString MainWindow::getManagerIpSetting()
{
    const QDomElement settings = dbDocument.documentElement().firstChildElement("MgmtUnit_Settings");
    const QDomElement mgmt = settings.firstChildElement("Mgmt");
    return mgmt.isNull() ? QString() : mgmt.attribute("IP_address");
}

QString MainWindow::getInfoLabelText()
{
    return ui->hwLabel->text();
}

void MainWindow::showUnitInformation()
{
    ui->groupBoxSysInfo->setStyleSheet(GROUP_BOX_STYLE);
    ui->groupBoxNetwInfo->setStyleSheet(GROUP_BOX_STYLE);
    // Cleared first, so that a value which cannot be read now does not stay on the page from an
    // earlier visit.
    for (QLabel *value : {ui->hwLabel, ui->labelModelValue, ui->snLabel, ui->nameLabel, ui->swLabel, ui->ipLabel,
                          ui->labelNwtMaskValue, ui->labelGWValue, ui->labelDNS1Value, ui->labelDNS2Value,
                          ui->labelManagerValue})
        value->clear();

    const QString version = softwareVersion();

    // The flash environment: read once, two names taken, released again.
    char value[256] = {};
    // Both calls report success with 0. On failure unitSerialNumber and unitPartNumber keep what
    // they held before, and that is what the labels below show.
    if (env_read() == 0) {
        if (env_get("serial", value, sizeof value) == 0)
            unitSerialNumber = QString::fromLatin1(value);
        else
            qDebug() << "Error: Cannot get serial number.";
        if (env_get("model", value, sizeof value) == 0)
            unitPartNumber = QString::fromLatin1(value);
        else
            qDebug() << "Error: Cannot get model number.";
    } else {
        qDebug() << "Error: Cannot get serial number.";
        qDebug() << "Error: Cannot get model number.";
    }
    // Reached after a failed read as well. The two names are already copied into QStrings, so they
    // outlive the release.
    env_free();

    ui->label_7->setText("MPN: ");
    ui->labelModelText->setText("Model: ");
    ui->label_4->setText("Serial Number: ");
    ui->label_5->setText("MAC Address: ");
    ui->label_6->setText("Software Version: ");
    ui->label_8->setText("IP Address: ");
    ui->labelNwtMaskText->setText("Network Mask: ");
    ui->labelGWText->setText("Gateway: ");
    ui->labelDNS1Text->setText("Primary DNS: ");
    ui->labelDNS2Text->setText("Secondary DNS: ");
    ui->labelManagerText->setText("Manager IP: ");

    ui->snLabel->setText(unitSerialNumber);
    ui->nameLabel->setText(QNetworkInterface::interfaceFromName("eth0").hardwareAddress());
    ui->swLabel->setText(version);
    ui->hwLabel->setText(unitPartNumber);
    ui->labelModelValue->setText(lookupSPN(unitPartNumber));
    // checkNetworkStatus() also fills fields of the Network page. It sets ipLabel itself when
    // there is an address; this call is what brings the "down" texts onto the label.
    ui->ipLabel->setText(checkNetworkStatus());

    const QString managerIp = getManagerIpSetting();
    qDebug() << "managerIP: " << managerIp;
    if (isManagedReceiver)
        ui->labelManagerValue->setText(managerIp);
    else
        ui->labelManagerValue->setText(isManagerUnit ? "This device is a manager" : "Receiver is currently not managed");

    // Both start out null because readDnsServers() leaves them alone when the resolver file cannot
    // be opened: the labels are then blank. With a single server the second label stays blank.
    QString first;
    QString second;
    readDnsServers(first, second);
    ui->labelDNS1Value->setText(first);
    ui->labelDNS2Value->setText(second);
    ui->labelGWValue->setText(getDefaultGateway());
    ui->labelNwtMaskValue->setText(currentNetmask());
}
