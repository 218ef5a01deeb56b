/*
 * Reads a unit's facts over one SSH session and writes new static network settings to a unit. Both
 * jobs open the session, check the unit's kind and ask permission before they touch the unit's
 * files, and they stop at the first result that is not REMOTE_OK and hand it back. Commands leave
 * their answer in the session's one output buffer, so an answer has to be copied out before the
 * next command replaces it. New settings are checked before a connection is tried, then written
 * file by file, and the script that acts on them runs last.
 */
#include "unit_information.h"

#include "address_text.h"
#include "kestal_syslog.h"
#include "part_numbers.h"
#include "remote_progress.h"
#include "result_codes.h"
#include "ssh_scp.h"
#include "unit_identity.h"

#include <QDebug>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// snprintf writes at most `size` - 1 characters and a terminator, so a long source is cut instead
// of running over: with size 64, a text of 100 characters keeps its first 63. The source must be
// terminated and must not overlap the destination.
void copyBounded(char *destination, const char *source, size_t size)
{
    std::snprintf(destination, size, "%s", source);
}

// Works in place and takes off one line feed at most, so a text that ends in two keeps the first.
void dropLineFeed(char *text)
{
    size_t length = std::strlen(text);
    // The length test comes first because an empty text has no last character, and index length -
    // 1 would lie outside it.
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
}

// Reads "model=", "serial=" or "ethaddr=" of the environment into `out`.
int readEnvironmentEntry(RemoteSession &unit, int mtdNumber, const char *key, const char *emptyText, char *out)
{
    // The key goes into the shell command without quotes, so it must be a plain word like the
    // fixed ones readDeviceInfo passes. Partition 2 and "model=" give "cat /dev/mtd2 | grep
    // model=".
    std::string command = "cat /dev/mtd" + std::to_string(mtdNumber) + " | grep " + key;
    if (unit.exec(command.c_str()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command %s error for device IP %s.\n", command.c_str(), unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    QString value = environmentValue(unit.output(), SSH_OUTPUT_BUFFER_SIZE - 1, key);
    if (value.endsWith(QLatin1Char('\n')))
        value.chop(1);
    // Tested after the line feed is gone, so a value that held nothing but a line feed counts as
    // empty too.
    if (value.isEmpty()) {
        // `emptyText` serves as the format itself and must hold exactly one %s, for the address.
        kestal_syslog(3, emptyText, unit.address());
        return REMOTE_INFO_EMPTY;
    }
    // The QByteArray from toLatin1() lives until the end of this statement, so its pointer is good
    // for the copy but must not be kept in a variable.
    copyBounded(out, value.toLatin1().constData(), DEVICE_INFO_TEXT_SIZE);
    return REMOTE_OK;
}

// An empty grep answer is no error here: the unit's file does not name the setting, and `fallback`
// is reported with REMOTE_OK, for example "6003" for the port. A command that fails gives
// REMOTE_COMMAND_FAILED and leaves `out` as it was. `failureText` is a format with one %s for the
// address.
int readMulticastSetting(RemoteSession &unit, const char *command, const char *name, int cutAbove,
                         const char *failureText, const char *fallback, char *out)
{
    if (unit.exec(command) != REMOTE_OK) {
        kestal_syslog(3, failureText, unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    QByteArray value = unit.outputEmpty() ? QByteArray(fallback) : multicastSettingValue(unit.output(), name, cutAbove);
    copyBounded(out, value.constData(), DEVICE_INFO_TEXT_SIZE);
    return REMOTE_OK;
}

// Fills `info` in a fixed order: version, network, DNS, model, serial number, MAC address, then
// multicast. A failure returns at once, so the texts read before it are filled and the later ones
// keep what the caller had in them.
int readDeviceInfo(RemoteSession &unit, const UnitDeviceInfo &info, const char *kind)
{
    reportProgress(4, QStringLiteral("Device information reading in progress..."));
    // A failed command and an empty version file both come back as REMOTE_INFO_EMPTY; the caller
    // cannot tell them apart.
    if (GetCurrentSoftwareVersion(unit.session(), unit.sock(), unit.output()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Unable To Get Software Version for device IP %s.\n", unit.address());
        return REMOTE_INFO_EMPTY;
    }
    copyBounded(info.softwareVersion, unit.output(), DEVICE_INFO_TEXT_SIZE);
    dropLineFeed(info.softwareVersion);
    std::printf("Software Version => %s\n", info.softwareVersion);

    if (GetCurrentNetworkSettings(unit.session(), unit.sock(), unit.output()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Unable To Get Network Settings for device IP %s.\n", unit.address());
        return REMOTE_FILE_MISSING;
    }
    // The output buffer is reused by the next command, so the text is saved now, cut to 511
    // characters if it is longer.
    copyBounded(info.networkSettings, unit.output(), UNIT_SETTINGS_TEXT_SIZE);
    std::printf("Network settings => %s\n", info.networkSettings);

    // An empty resolver file passes this test, and `dnsSettings` is then an empty text.
    if (GetCurrentDNSSettings(unit.session(), unit.sock(), unit.output()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Unable To Get DNS Settings");
        return REMOTE_FILE_MISSING;
    }
    copyBounded(info.dnsSettings, unit.output(), UNIT_SETTINGS_TEXT_SIZE);
    std::printf("DNS settings => %s\n", info.dnsSettings);

    setRemoteProgressStep(6);
    // Looked up once and used for the three environment reads below. The result is either a
    // partition number or one of two MTD_ marks, and both marks must be turned away before the
    // number becomes part of a "/dev/mtdN" path.
    int mtdNumber = mtd_find_environment_part_name(unit.session(), unit.sock(), unit.output());
    std::printf("mtdNumber %d. \n", mtdNumber);
    if (mtdNumber == MTD_COMMAND_FAILED) {
        kestal_syslog(3, "SSH2: SSH Exec Command cat /proc/mtd error for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    if (mtdNumber == MTD_NOT_LISTED) {
        kestal_syslog(3, "SSH2: Model Number string returned empty for device IP %s.\n", unit.address());
        return REMOTE_INFO_EMPTY;
    }
    int rc = readEnvironmentEntry(unit, mtdNumber, "model=",
                                  "SSH2: Model Number string returned empty for device IP %s.\n", info.model);
    if (rc != REMOTE_OK)
        return rc;
    std::printf("Model Number => %s\n", info.model);
    setRemoteProgressStep(7);
    rc = readEnvironmentEntry(unit, mtdNumber, "serial=",
                              "SSH2: Serial Number string returned empty for device IP %s.\n", info.serialNumber);
    if (rc != REMOTE_OK)
        return rc;
    std::printf("Serial Number => %s\n", info.serialNumber);
    setRemoteProgressStep(8);
    rc = readEnvironmentEntry(unit, mtdNumber, "ethaddr=",
                              "SSH2: MAC Address string returned empty for device IP %s.\n", info.macAddress);
    if (rc != REMOTE_OK)
        return rc;
    std::printf("MAC Address => %s\n", info.macAddress);

    // For other kinds the two multicast texts are not written at all, so a caller that shows them
    // has to set them beforehand.
    if (!kindIsTransmitterOnly(kind))
        return REMOTE_OK;
    rc = readMulticastSetting(unit, "cat /usr/local/VostDataTx.xml | grep Multicast_Addr", "Multicast_Addr", 8,
                              "SSH2: Unable To Get Multicast_Addr for device IP %s.\n", "239.1.1.1",
                              info.multicastAddress);
    if (rc != REMOTE_OK)
        return rc;
    return readMulticastSetting(unit, "cat /usr/local/VostDataTx.xml | grep Multicast_Port", "Multicast_Port", 4,
                                "SSH2: Unable To Get Multicast_Port for device IP %s.\n", "6003",
                                info.multicastPort);
}

// Adds a log line for the two answers that mean the wrong kind of unit. The code itself goes back
// unchanged, and other failures pass through without a line from here.
int checkKind(RemoteSession &unit, const char *kind)
{
    int rc = unit.checkKind(kind);
    if (rc == REMOTE_NOT_TRANSMITTER)
        kestal_syslog(3, "SSH2: Remote device is NOT TX for device IP %s.\n", unit.address());
    else if (rc == REMOTE_NOT_TX_OR_RX)
        kestal_syslog(3, "SSH2: Remote device is NOT TX or RX for device IP %s.\n", unit.address());
    return rc;
}

// "nameserver <address>" lines joined by line feeds, as the device editor
// forms them.
bool isResolverText(const QString &text)
{
    // The split keeps empty parts, so an empty text gives one empty line and a closing line feed
    // gives an empty last line. Both are refused, which lets applyNetworkSettings add the final
    // line feed itself.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // "nameserver " is 11 characters long, so mid(11) is the rest of the line up to its end,
        // and all of that must be the address.
        if (!line.startsWith(QLatin1String("nameserver ")) || !isDottedQuad(line.mid(11)))
            return false;
    }
    return true;
}

// The interfaces file with eth0's static stanza; each stanza line begins
// with a tab.
QByteArray interfacesText(const char *address, const char *netmask, const char *broadcast, const char *gateway)
{
    // This text replaces the whole file, so the loopback stanza has to be written again along with
    // eth0; without it the new file would no longer bring up lo.
    QByteArray text = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n";
    // The QByteArray comes first so that + joins text; two plain char pointers cannot be added.
    // The values go in as they are, so the caller must have checked them.
    text += QByteArray("\taddress ") + address + "\n";
    text += QByteArray("\tnetmask ") + netmask + "\n";
    text += QByteArray("\tbroadcast ") + broadcast + "\n";
    text += QByteArray("\tgateway ") + gateway + "\n";
    return text;
}

// Does all the work on the unit, from opening the session to running the flush script. Files are
// written just after the kind, permission and model steps have passed. A failure later on returns
// at once and leaves the files already replaced in place. `interfaces` is the finished file text
// and `dns` must not be null.
int applyNetworkSettings(RemoteSession &unit, const QByteArray &interfaces, bool manage, const char *dns,
                         const PermissionInputs &permission, const char *kind)
{
    setRemoteProgressStep(1);
    setRemoteStatusText(QStringLiteral("Attempting to connect to Transmitter Unit..."));
    setRemoteProgressText(QStringLiteral("Attempting to connect to Unit..."));
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    setRemoteProgressStep(2);
    setRemoteStatusText(QStringLiteral("Connection success. Checking device type..."));
    setRemoteProgressText(QStringLiteral("Connection success. Checking device type..."));
    rc = checkKind(unit, kind);
    if (rc != REMOTE_OK)
        return rc;
    setRemoteStatusText(QStringLiteral("Seek permission to connect to device"));
    rc = unit.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc != REMOTE_OK) {
        qDebug() << "Finction getPermission Failed.";
        return rc;
    }

    // `kind` is what the caller asked for; the model tells what the unit really is, and that
    // decides below whether VostDataTx.xml is sent.
    QString model;
    rc = readRemoteModel(unit.session(), unit.sock(), unit.output(), model);
    if (rc == REMOTE_COMMAND_FAILED) {
        kestal_syslog(3, "SSH2: SSH Exec Command cat /dev/mtd | grep model= error for device IP %s.\n",
                      unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    if (rc != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Remote device Model Number string returned empty for device IP %s.\n",
                      unit.address());
        return REMOTE_INFO_EMPTY;
    }
    // readRemoteModel keeps the line feed, and the lookup needs the bare model.
    if (model.endsWith(QLatin1Char('\n')))
        model.chop(1);
    std::printf("Model Number => %s\n", model.toLatin1().constData());
    QString deviceType = lookupDeviceType(model);

    setRemoteProgressStep(3);
    setRemoteStatusText(QStringLiteral("Changing Network configurations..."));
    setRemoteProgressText(QStringLiteral("Changing Network configurations..."));
    setRemoteProgressStep(4);
    setRemoteStatusText(QStringLiteral("Changing Network configurations......"));
    setRemoteProgressText(QStringLiteral("Changing Network configurations......"));
    if (unit.replaceFile("/usr/local/interfaces", interfaces) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command %s error for device IP %s.\n", "write /usr/local/interfaces",
                      unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    // The word "null" leaves the unit's resolver file alone. Otherwise a line feed is added,
    // because a text that passed isResolverText does not end with one.
    if (std::strcmp(dns, "null") != 0
        && unit.replaceFile("/usr/local/resolv.conf", QByteArray(dns) + "\n") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command error for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    if (!manage && deviceType.startsWith(QLatin1String("TX_"))) {
        // Sent beside the old file and moved over it, so the transmitter
        // never holds half a settings file.
        bool sent = SSHSCPSend(unit.session(), unit.sock(), "/tmp/VostDataTx.xml", "/usr/local/VostDataTx.xml.tmp")
                        == REMOTE_OK
                    && unit.moveIntoPlace("/usr/local/VostDataTx.xml.tmp", "/usr/local/VostDataTx.xml") == REMOTE_OK;
        // The move is tried just when the send went through, so a failed send leaves the old file
        // under its own name. Returning here also keeps the flush script from running.
        if (!sent) {
            kestal_syslog(3, "SSH2: Push VostDataTx.xml to TX when IP changed failed for device IP %s.\n",
                          unit.address());
            return REMOTE_TRANSFER_FAILED;
        }
    }
    // Runs after the last file is in place, so the script finds the complete set and not a mix of
    // old and new.
    if (unit.flush("/opt/vostrane/flush_eth0.sh") != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Error Flushing /opt/vostrane/flush_eth0.sh for device IP %s.\n", unit.address());
        return REMOTE_COMMAND_FAILED;
    }
    return REMOTE_OK;
}

} // namespace

// Has just the session to work with, so its log lines carry no address; readDeviceInfo adds a line
// that does. `buffer` is the full-size output buffer, not the 512-byte text of UnitDeviceInfo.
int GetCurrentNetworkSettings(LIBSSH2_SESSION *session, int sock, char *buffer)
{
    kestal_syslog(7, "SSH2: Function GetCurrentNetworkSettings.");
    if (SSHExecCommand(session, sock, "cat /etc/network/interfaces", buffer) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command cat /etc/network/interfaces error.\n");
        return REMOTE_COMMAND_FAILED;
    }
    if (buffer[0] == '\0') {
        kestal_syslog(3, "SSH2: Network Settings File Empty.\n");
        return REMOTE_REPLY_EMPTY;
    }
    return REMOTE_OK;
}

// Unlike the network settings, an empty answer is accepted and not logged. The path is the one
// applyNetworkSettings writes, so this reads back what was set there.
int GetCurrentDNSSettings(LIBSSH2_SESSION *session, int sock, char *buffer)
{
    kestal_syslog(7, "SSH2: Function GetCurrentDNSSettings.");
    if (SSHExecCommand(session, sock, "cat /usr/local/resolv.conf", buffer) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: SSH Exec Command cat /usr/local/resolv.conf error.\n");
        return REMOTE_COMMAND_FAILED;
    }
    return REMOTE_OK;
}

// The wrong kind of unit or a refused permission ends the job before any text in `info` is
// written. close() and step 10 are reached only when the whole read succeeded.
int GetTXUnitDeviceInfo(const char *address, const UnitDeviceInfo &info, const PermissionInputs &permission,
                        const char *kind)
{
    kestal_syslog(7, "SSH2: Function GetTXUnitDeviceInfo for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("GetTXUnitDeviceInfo"));
    setRemoteProgressText(QStringLiteral("Getting Device Information..."));
    reportProgress(2, QStringLiteral("Attempting connect to Unit."));
    RemoteSession unit(address);
    int rc = unit.open();
    if (rc != REMOTE_OK)
        return rc;
    rc = checkKind(unit, kind);
    if (rc != REMOTE_OK)
        return rc;
    setRemoteProgressStep(3);
    rc = unit.checkPermission(permission, "SSH2: Permission restricted for device IP %s.\n");
    if (rc != REMOTE_OK)
        return rc;
    rc = readDeviceInfo(unit, info, kind);
    if (rc != REMOTE_OK)
        return rc;
    unit.close();
    setRemoteProgressStep(10);
    return REMOTE_OK;
}

int SetTXUnitNetworkSettings(const char *address, const char *newAddress, const char *netmask, const char *gateway,
                             int ipType, bool manage, const char *dns, const PermissionInputs &permission,
                             const char *kind)
{
    kestal_syslog(7, "SSH2: Function SetTXUnitNetworkSettings for device IP %s.\n", address);
    setRemoteJobName(QStringLiteral("SetTXUnitNetworkSettings"));
    setRemoteProgressStep(0);

    // Only static addressing is written, and only well-formed values reach
    // the unit's shell.
    char broadcast[16] = {};
    // The order matters: the null tests guard the conversions and strcmp behind them, and the
    // broadcast address is worked out last, from values that have passed. It fits `broadcast`,
    // since a dotted quad has at most 15 characters plus the terminator. A wrong value ends the
    // job before a session is made.
    bool wellFormed = ipType == 0 && newAddress && netmask && gateway && dns
                      && isDottedQuad(QString::fromLatin1(newAddress)) && isNetmask(QString::fromLatin1(netmask))
                      && isDottedQuad(QString::fromLatin1(gateway))
                      && (std::strcmp(dns, "null") == 0 || isResolverText(QString::fromLatin1(dns)))
                      && computeBroadcastAddress(newAddress, netmask, broadcast) == 1;
    if (!wellFormed) {
        kestal_syslog(3, "SSH2: Network settings not well formed for device IP %s.\n", address);
        return REMOTE_COMMAND_FAILED;
    }

    RemoteSession unit(address);
    int rc = applyNetworkSettings(unit, interfacesText(newAddress, netmask, broadcast, gateway), manage, dns,
                                  permission, kind);
    if (rc != REMOTE_OK)
        return rc;
    setRemoteProgressStep(10);
    setRemoteStatusText(QStringLiteral("Configuration Changes Completed Successfully."));
    setRemoteProgressText(QStringLiteral("Configuration Changes Completed Successfully..."));
    unit.close();
    return REMOTE_OK;
}
