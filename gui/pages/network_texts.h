// The texts of the Network page's files and of "route -n", without the
// files (gui/pages/network_texts.cpp).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The default gateway in "route -n" output: "Not found" for output of two
// lines or fewer, "0.0.0.0" without a "UG" line, else the second column of
// the last "UG" line (columns are separated by runs of blanks).
QString defaultGatewayFromRoute(const QString &output);

// The name servers of a resolver file, in order, each the rest of its
// "nameserver" line trimmed; empty when the file names none.
QStringList nameServersFromResolver(const QString &text);

// "/usr/local/interfaces": eth0 by DHCP, or with a static address.
QByteArray dhcpInterfacesText();
QByteArray staticInterfacesText(const QString &address, const QString &mask, const QString &broadcast,
                                const QString &gateway);

// "/usr/local/resolv.conf" as the page writes it: both nameserver lines.
QByteArray resolverText(const QString &first, const QString &second);
