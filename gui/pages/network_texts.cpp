/*
 * Turns system text into values and values into system text, touching no files or widgets and
 * sharing no state. The Network page passes in what it read from the routing tool or the resolver
 * file, and writes the built texts out itself.
 */
#include "network_texts.h"

#include <QDebug>
#include <QRegularExpression>

QString defaultGatewayFromRoute(const QString &output)
{
    const QStringList lines = output.split(QRegularExpression("[\r\n]"), Qt::SkipEmptyParts);
    qDebug() << "getDefaultGateway() -> list1 = " << lines;
    qDebug() << "getDefaultGateway() -> list1.size() = " << lines.size();
    // "route -n" prints two heading lines, so a route can exist only from the third line on.
    if (lines.size() <= 2)
        return "Not found";
    QString gatewayLine;
    for (const QString &line : lines) {
        if (line.contains("UG"))
            gatewayLine = line;
    }
    if (gatewayLine.isEmpty())
        return "0.0.0.0";
    return gatewayLine.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts).value(1);
}

QStringList nameServersFromResolver(const QString &text)
{
    const QStringList parts = text.split("nameserver");
    QStringList servers;
    // Starts at 1 because part 0 is the text before the first "nameserver".
    for (int i = 1; i < parts.size(); ++i)
        servers << parts[i].section('\n', 0, 0).trimmed();
    return servers;
}

QByteArray dhcpInterfacesText()
{
    return "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n";
}

QByteArray staticInterfacesText(const QString &address, const QString &mask, const QString &broadcast,
                                const QString &gateway)
{
    return ("auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n\taddress " + address +
            "\n\tnetmask " + mask + "\n\tbroadcast " + broadcast + "\n\tgateway " + gateway + "\n")
        .toUtf8();
}

QByteArray resolverText(const QString &first, const QString &second)
{
    return ("nameserver " + first + "\nnameserver " + second + "\n").toUtf8();
}
