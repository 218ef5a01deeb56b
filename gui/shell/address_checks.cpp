// MainWindow's checks of addresses, host names, masks and gateways, applied
// before network settings are stored or sent to a unit.
#include "mainwindow.h"

#include "address_text.h"

#include <QDebug>
#include <QHostAddress>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>

#include <cstdint>

namespace {

const char GATEWAY_NOT_IN_SUBNET[] =
    "The New Default Gateway Address is not in the same subnet as the New Device IP Address";
const char IP_INVALID_FOR_SUBNET[] = "The New Device IP address is invalid for this subnet";
const char GATEWAY_INVALID_FOR_SUBNET[] = "The New Device Default Gateway address is invalid for this subnet";

// An address, mask or gateway as validateIpAndGateway compares it: its values
// from the one dotted-quad reader, its octets' texts as typed. Leading zeros
// are read as decimal rather than refused: isValidIpAddress has refused them
// before this check, and the comparisons of texts keep "001" apart from "1".
struct Octets {
    QStringList text;  // as typed, spaces removed
    int value[4];
    bool valid;        // a dotted quad
};

Octets octetsOf(const QString &address)
{
    Octets o{{}, {0, 0, 0, 0}, false};
    std::uint32_t word = 0;
    if (!parseIpAddress(address, word, AddressForm::Stored))
        return o;
    o.text = address.split('.');
    for (int i = 0; i < 4; ++i)
        o.value[i] = static_cast<int>((word >> (24 - 8 * i)) & 0xff);
    o.valid = true;
    return o;
}

// Whether a resolver would take the text for an address rather than a host
// name: every dot-separated label a number as the C library reads one
// (decimal, octal with a leading zero, hexadecimal after "0x"), so "10.1"
// and "0x10.1" are addresses to it.
bool resolverReadsAsAddress(const QString &text)
{
    static const QRegularExpression number("^(0[xX][0-9a-fA-F]*|[0-9]+)$");
    for (const QString &label : text.split('.')) {
        if (!number.match(label).hasMatch())
            return false;
    }
    return true;
}

QString binary8(int value)
{
    return QString::number(value, 2).rightJustified(8, '0');
}

} // namespace

// Typed addresses: letters, signs and leading zeros are refused, since ping,
// the SSH layer and the RDP client would each read them another way.
QString MainWindow::isValidIpAddress(QString text)
{
    return isDottedQuad(text) ? "true" : "false";
}

QString MainWindow::isValidNetmask(QString text)
{
    // The contiguous masks of prefix lengths 32 down to 2, written without
    // leading zeros; 128.0.0.0 and 0.0.0.0 are no masks for a unit.
    for (int prefix = 32; prefix >= 2; --prefix) {
        const quint32 mask = 0xffffffffu << (32 - prefix);
        const QString dotted = QString("%1.%2.%3.%4")
                                   .arg(mask >> 24)
                                   .arg((mask >> 16) & 0xff)
                                   .arg((mask >> 8) & 0xff)
                                   .arg(mask & 0xff);
        if (text == dotted)
            return "true";
    }
    return "false";
}

bool MainWindow::validateIpOctet(QString text)
{
    if (text.isEmpty())
        return false;
    bool isNumber = false;
    int value = text.toInt(&isNumber);
    if (value > 255)
        return false;
    for (QChar c : text) {
        ushort u = c.unicode();
        bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                       u == '-';
        if (!allowed)
            return false;
    }
    // Numbers joined by dots are an address, never a host name: a resolver
    // would read "198.18.0.012" or "10.1" as some address of its own.
    if (text.contains('.') && resolverReadsAsAddress(text))
        return false;
    return !(isNumber && value != 0);
}

bool MainWindow::validateIpAndGateway(QString ip, QString mask, QString gateway)
{
    ip.remove(' ');
    mask.remove(' ');
    gateway.remove(' ');
    Octets ipOctets = octetsOf(ip), maskOctets = octetsOf(mask), gwOctets = octetsOf(gateway);

    int ones[4], zeros[4];
    int hostOctet = 0;  // position 1 to 4; 0: the mask has no host bits
    for (int i = 0; i < 4; ++i) {
        QString bits = binary8(maskOctets.value[i]);
        ones[i] = bits.count('1');
        zeros[i] = bits.count('0');
        if (hostOctet == 0 && zeros[i] > 0)
            hostOctet = i + 1;
    }
    // A text that is no dotted quad, and a mask that leaves no address for
    // hosts, have no subnet to check against.
    if (!ipOctets.valid || !maskOctets.valid || !gwOctets.valid || hostOctet == 0) {
        userMessage("Error", IP_INVALID_FOR_SUBNET);
        qDebug() << "Error: address or mask has no subnet";
        return false;
    }

    int hostsPerNetwork = 1 << zeros[hostOctet - 1];
    int networks = 256 / hostsPerNetwork;
    qDebug() << "importantOctate " << hostOctet;
    qDebug() << "numHostsPerNW " << hostsPerNetwork;
    qDebug() << "numNetworks " << networks;

    int octet = ipOctets.value[hostOctet - 1];
    int blockEnd = 0;
    bool found = false;
    for (int k = 0; k < networks; ++k) {
        int start = k * hostsPerNetwork;
        blockEnd = qMin(start + hostsPerNetwork - 1, 255);
        if (octet >= start && octet <= blockEnd) {
            found = true;
            break;
        }
    }
    if (!found)
        qDebug() << "Network Range Detection FAILED ";

    int net[4];
    for (int i = 0; i < 4; ++i)
        net[i] = ipOctets.value[i] & maskOctets.value[i];
    QString network = QString("%1.%2.%3.%4").arg(net[0]).arg(net[1]).arg(net[2]).arg(net[3]);
    qDebug() << "NETWORK: " << network;

    QString broadcast;
    switch (hostOctet) {
    case 4: broadcast = QString("%1.%2.%3.%4").arg(net[0]).arg(net[1]).arg(net[2]).arg(blockEnd); break;
    case 3: broadcast = QString("%1.%2.%3.255").arg(net[0]).arg(net[1]).arg(blockEnd); break;
    case 2: broadcast = QString("%1.%2.255.255").arg(net[0]).arg(blockEnd); break;
    default: broadcast = QString("%1.255.255.255").arg(blockEnd); break;
    }
    qDebug() << "BROADCAST: " << broadcast;

    for (int i = 0; i < 4; ++i) {
        bool same = ones[i] == 8 ? gwOctets.text[i] == ipOctets.text[i]
                                 : binary8(gwOctets.value[i]).left(ones[i]) == binary8(ipOctets.value[i]).left(ones[i]);
        if (!same) {
            userMessage("Error", GATEWAY_NOT_IN_SUBNET);
            qDebug() << QString("Error: Octate %1 IP address and gateway does not match. ").arg(i + 1).toLatin1().constData();
            return false;
        }
    }
    if (ip == network) {
        userMessage("Error", IP_INVALID_FOR_SUBNET);
        qDebug() << "Error: IP address may not occupy network address";
        return false;
    }
    if (ip == broadcast) {
        userMessage("Error", IP_INVALID_FOR_SUBNET);
        qDebug() << "Error: IP address may not occupy broadcast address";
        return false;
    }
    if (gateway == network) {
        userMessage("Error", GATEWAY_INVALID_FOR_SUBNET);
        qDebug() << "Error: Gateway address may not occupy network address";
        return false;
    }
    if (gateway == broadcast) {
        userMessage("Error", GATEWAY_INVALID_FOR_SUBNET);
        qDebug() << "Error: Gateway address may not occupy broadcast address";
        return false;
    }
    return true;
}

bool MainWindow::fieldFilled(QLineEdit *field, const QString &what)
{
    if (!field->text().isEmpty())
        return true;
    userMessage("Information", what + " field is mandatory.");
    field->setFocus();
    return false;
}

bool MainWindow::duplicateAddressAccepted(const QString &address)
{
    if (isIpInDeviceTable(address) == 0)
        return true;
    QMessageBox box(QMessageBox::NoIcon, "Appliance configuration",
                    "Warning: Managed device IP already exists. Duplicate IP address?",
                    QMessageBox::Yes | QMessageBox::Cancel);
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setModal(true);
    connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    return box.exec() == QMessageBox::Yes;
}

bool MainWindow::isOwnAddress(const QString &address)
{
    const QString own = checkNetworkStatus();
    return QHostAddress(own).protocol() == QAbstractSocket::IPv4Protocol && own == address;
}
