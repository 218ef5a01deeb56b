// MainWindow: the Network page, this unit's own network settings.
#include "mainwindow.h"

#include <QDebug>
#include <QNetworkInterface>

void MainWindow::on_radioButtonDHCP_clicked()
{
}

void MainWindow::on_radioButtonStatIP_clicked()
{
}

void MainWindow::on_applyNetworkButton_clicked()
{
}

void MainWindow::loadInterfacesFile()
{
}

bool MainWindow::dhcpStatusUp()
{
    if (!QNetworkInterface::interfaceFromName("eth0").flags().testFlag(QNetworkInterface::IsRunning))
        return false;
    bool up = false;
    for (const QNetworkInterface &candidate : QNetworkInterface::allInterfaces()) {
        if (!candidate.name().startsWith("eth0"))
            continue;
        const QList<QNetworkAddressEntry> entries = QNetworkInterface::interfaceFromName(candidate.name()).addressEntries();
        if (entries.isEmpty())
            continue;
        const QString address = entries.first().ip().toString();
        qDebug() << "dhcpStatusUp() ip string =" << address;
        up = !address.isEmpty() && address.size() < 17;
    }
    return up;
}
