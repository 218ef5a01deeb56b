/*
 * Builds the shell script that starts the remote client for a stored connection, and handles the
 * small XML handover document that names the user and the connected VM. commandItems turns a
 * record into an ordered list of pieces; scriptText joins them for running, and maskedScriptText
 * joins the same pieces with the password hidden. Joining adds only blanks, so free text from the
 * record has to be quoted when it is added to the list.
 */
#include "launch_script.h"

#include "database_copy_reader.h"
#include "database_serializer.h"
#include "kestal_syslog.h"
#include "shell_quote.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace launch {

namespace {

QString quoted(const QString &value)
{
    return QString::fromUtf8(shellQuote(value));
}

// Any non-empty value counts as set, even "false"; a missing attribute reads as empty.
bool flagSet(const QDomElement &record, const char *name)
{
    return !record.attribute(name).isEmpty();
}

// Only the exact text "true" counts, so "True" or "1" does not.
bool flagTrue(const QDomElement &record, const char *name)
{
    return record.attribute(name) == "true";
}

// Audio and USB redirection, by the connect-via mode and connection type.
void addRedirection(QStringList &items, const QDomElement &record)
{
    const bool viaTransmitter = flagTrue(record, "viaTX");
    const bool shared = record.attribute("Connection_type") == "Shared";
    // A shared connection gets at most "--shared"; its audio, USB and pre-emption attributes are
    // not looked at.
    if (shared) {
        if (viaTransmitter)
            items << "--shared";
        return;
    }
    if (flagSet(record, "Audio"))
        items << (viaTransmitter ? "--plugin rdpsnd --data alsa:hw:0,0 feedback:0 --"
                                 : "--plugin rdpsnd --data alsa:hw:0,0 --");
    else
        items << "-o";
    if (flagSet(record, "USB_Redirection"))
        items << "--plugin drdynvc --data urbchan --";
    if (flagTrue(record, "PreEmption_mode"))
        items << "--preempt";
}

} // namespace

QString CommandLine::masked() const
{
    QStringList copy = items;
    // A negative index means there is no password to hide. The replacement has a fixed length and
    // so does not show how long the password is.
    if (passwordItem >= 0 && passwordItem < copy.size())
        copy[passwordItem] = "'********'";
    return copy.join(' ');
}

CommandLine commandItems(const QDomElement &record, const QString &address, const UnitSettings &unit)
{
    CommandLine line;
    QStringList &items = line.items;
    const QString port = record.attribute("Port");
    // 3389 is the standard RDP port and needs no option; 3390 adds "-t" and the quoted port.
    if (!port.isEmpty() && port != "3389")
        items << "-t" << quoted(port);
    if (flagSet(record, "Application"))
        items << "-s" << quoted(record.attribute("Application"));
    if (flagSet(record, "Directory"))
        items << "-c" << quoted(record.attribute("Directory"));
    if (flagSet(record, "User_Name"))
        items << "-u" << quoted(record.attribute("User_Name"));
    if (flagSet(record, "Password")) {
        items << "-p";
        // Noted after "-p" and before the value, so it is the index of the value itself: with only
        // "-u" and a name in front, 3. The password has to stay a single item, and later options
        // may only be appended, or masked would hide the wrong piece.
        line.passwordItem = items.size();
        items << QString::fromUtf8(shellSingleQuote(record.attribute("Password")));
    }
    const QString resolution = quoted(unit.resolution);
    items << "-g" << resolution;
    items << "--dfb:no-banner --dfb:mode=" + resolution;
    const QString depth = record.attribute("Colour_depth");
    // A record without a colour depth is started with 32.
    if (depth.isEmpty()) {
        std::printf("vmcolourDepth is empty\n");
        items << "-a 32 -x l --rfx --ignore-certificate --no-tls";
    } else {
        std::printf("vmcolourDepth is not empty\n");
        items << "-a" << quoted(depth) << "-x l --rfx --ignore-certificate --no-tls";
    }
    std::fflush(stdout);
    items << (flagSet(record, "NLA") ? "--composition" : "--no-nla --composition");
    if (flagSet(record, "Domain"))
        items << "-d" << quoted(record.attribute("Domain"));
    // An empty load-balance value still has to reach the client as one
    // (empty) argument after the option.
    if (flagSet(record, "Broker"))
        items << "--loadbalanceinfo " + quoted(record.attribute("Load_Bal"));
    items << "--no-osb --no-bmp-cache";
    addRedirection(items, record);
    if (flagSet(record, "ExtDesk")) {
        // The second screen needs both the record's ExtDesk and a model number that contains one
        // of these parts.
        if (unit.modelNumber.contains("-012-") || unit.modelNumber.contains("-022-")) {
            qDebug() << "I am DUAL HEAD/n";
            items << "--dual";
        } else {
            qDebug() << "I am SINGLE HEAD/n";
        }
    }
    // A hot key of 0 means none, so the option is left out.
    if (unit.hotKey != 0)
        items << "--hotkey" << QString::number(unit.hotKey);
    items << "--inactive" << QString::number(unit.inactivityMinutes);
    items << quoted(address);
    return line;
}

QByteArray scriptText(const QString &resolution, const QStringList &items)
{
    return "export DFBARGS=mode=" + shellQuote(resolution) + "\n" + clientPath.toUtf8() + " "
           + items.join(' ').toUtf8() + "\n";
}

// Has to stay in step with scriptText, or the text shown would differ from the script that runs.
QString maskedScriptText(const QString &resolution, const CommandLine &line)
{
    return "export DFBARGS=mode=" + quoted(resolution) + "\n" + clientPath + " " + line.masked() + "\n";
}

QByteArray handoverText(const QString &userName, int row, const QString &vmName)
{
    QDomDocument document;
    QDomElement root = document.createElement("root");
    document.appendChild(root);
    QDomElement user = document.createElement("Current_user");
    user.setAttribute("User_Name", userName);
    root.appendChild(user);
    QDomElement vm = document.createElement("Connected_VM");
    vm.setAttribute("VM_row", QString::number(row));
    // A null name leaves the attribute out, while an empty one is written as an empty attribute.
    if (!vmName.isNull())
        vm.setAttribute("VM_name", vmName);
    root.appendChild(vm);
    return vostdb::serializeDatabase(document);
}

bool readHandoverFile(QDomElement &root)
{
    const vostdb::CopyRead read = vostdb::readCopy(handoverPath);
    // A file that cannot be opened is left where it is; one that is refused is removed below, so
    // it is not read again. In both cases root stays unchanged.
    if (!read.opened)
        return false;
    if (!read.parsed()) {
        const QString line = QStringLiteral("MainWindow: %1 refused and removed: %2").arg(handoverPath, read.refusal);
        kestal_syslog(3, "%s", line.toUtf8().constData());
        qDebug().noquote() << line;
        QFile::remove(handoverPath);
        return false;
    }
    root = read.document.documentElement();
    return true;
}

bool writeOwnerOnlyFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The rights are narrowed before the first byte is written, so the content never lies in a
    // file that others may read.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    if (file.write(bytes) != bytes.size())
        return false;
    // QSaveFile writes to a temporary file, and commit puts it in place of the target. Leaving
    // earlier keeps whatever was at the path.
    return file.commit();
}

} // namespace launch
