/*
 * Answers queries about, and makes edits to, the XML database of devices, users, connections and
 * the management unit, working on the one document that the main window's DatabaseFiles holds.
 * Queries walk that document and give their result by signal. An edit takes a snapshot before its
 * first change, alters the elements in place and hands the snapshot to saveDatabase; device, user
 * and connection edits then emit the matching list again, read from the document as the save left
 * it. Apart from this, initRead loads a database of its own from /mnt/perm or, if that cannot be
 * opened, writes a default one there.
 */
#include "xmldata.h"

#include "atomic_file.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_walk.h"
#include "rdm/kestal_syslog.h"

#include <QFile>
#include <QtDebug>

#include <cstdio>

using namespace vostdb;

namespace {

constexpr int logError = 3;

const QString rxGroup = QStringLiteral("RX_Devices");
const QString txGroup = QStringLiteral("TX_Devices");
const QString rxTag = QStringLiteral("RX");
const QString txTag = QStringLiteral("TX");
const QString nameAttribute = QStringLiteral("Name");
// The word callers pass for "no value". As an old name it asks for a new record in
// saveUpdateRXData, saveUpdateTXData, saveUsrData and saveConnectionData, while saveRXData and
// saveTXData expect an empty string for that. In saveUsrData it also stands for no connection.
const QString emptyMarker = QStringLiteral("empty");

void logLine(int level, const QString &text)
{
    // The text goes in as an argument and not as the format, so a percent sign in a path or a
    // parser message is printed as it is.
    kestal_syslog(level, "%s", text.toUtf8().constData());
}

void printLine(const QString &text)
{
    std::printf("%s\n", text.toLocal8Bit().constData());
    // Flushed at once, as stdout is held back in blocks when it goes to a pipe or a file.
    std::fflush(stdout);
}

// Sets the attributes in the order given; with `keepStored`, an empty value
// leaves the stored one as it is.
void setAttributes(QDomElement record, const QStringList &names, const QStringList &values, bool keepStored)
{
    for (int i = 0; i < names.size(); ++i) {
        if (!keepStored || !values.at(i).isEmpty())
            record.setAttribute(names.at(i), values.at(i));
    }
}

QDomElement appendRecord(QDomDocument &document, QDomElement group, const QString &tag, const QStringList &names,
                         const QStringList &values)
{
    QDomElement record = document.createElement(tag);
    // A new record gets all the attributes, empty ones included, as there is nothing stored to
    // keep.
    setAttributes(record, names, values, false);
    group.appendChild(record);
    return record;
}

// Finds all records whose attribute equals the name exactly, case included, so duplicates are
// edited or removed together. A record without the attribute reads as "" and thus matches an empty
// name. The result is a list of its own, which lets callers remove the records while they loop
// over it; removing during a walk along the siblings would lose the way to the next one.
QList<QDomElement> recordsNamed(const QDomElement &group, const QString &tag, const QString &name,
                                const QString &attribute = nameAttribute)
{
    QList<QDomElement> found;
    for (const QDomElement &record : childElements(group, tag)) {
        if (record.attribute(attribute) == name)
            found << record;
    }
    return found;
}

// For the small elements that carry one attribute, such as a user's link to a connection.
QDomElement appendNamed(QDomDocument &document, QDomElement parent, const QString &tag, const QString &attribute,
                        const QString &value)
{
    QDomElement element = document.createElement(tag);
    element.setAttribute(attribute, value);
    parent.appendChild(element);
    return element;
}

// The attributes of a new database's device, management unit and
// connection records in `initRead`'s private database.
QDomElement appendDefaultRecord(QDomDocument &document, QDomElement parent, const char *tag,
                                std::initializer_list<std::pair<const char *, const char *>> attributes)
{
    QDomElement element = document.createElement(QLatin1String(tag));
    // With an empty list nothing is set, which is how the bare group elements are made.
    for (const auto &a : attributes)
        element.setAttribute(QLatin1String(a.first), QLatin1String(a.second));
    parent.appendChild(element);
    return element;
}

} // namespace

// The dialog has no Qt parent, so whoever creates it also has to delete it. The window is kept as
// a plain pointer: it must not be null when a method is called, and it must outlive this object.
xmldata::xmldata(DatabaseWindow *mainWindow) : QDialog(nullptr), mainWindow(mainWindow) {}

xmldata::~xmldata() = default;

// A reference to the window's own document, not a copy: changes made through it, or a whole new
// document assigned to it, are seen by everything that uses that window's database.
QDomDocument &xmldata::document()
{
    return mainWindow->databaseFiles().dbDocument;
}

// Has to be taken before the first change of an edit, as saveDatabase passes it on as the state
// from before.
DatabaseSnapshot xmldata::snapshot()
{
    return DatabaseSnapshot(document());
}

bool xmldata::saveDatabase(const DatabaseSnapshot &before)
{
    DatabaseFiles &files = mainWindow->databaseFiles();
    // The lambda borrows files by reference, so the object has to live as long as the lambda is
    // used; here it belongs to the main window.
    return saveDatabaseEdit(files, before, SaveProtocol::BothCopies,
                            [&files](const QString &title, const QString &text) { files.userMessage(title, text); },
                            "xmldata");
}

// ---------------------------------------------------------------- devices

void xmldata::searchAllDevSlot()
{
    const DeviceLists lists = collectDeviceLists(document());
    emit retSearchAllDevSig(lists.numRxItems, lists.totalItems, lists.nameList, lists.IPList, lists.MACList,
                            lists.modelList, lists.typeList, lists.swVersionList);
}

// An empty oldName adds a receiver. Otherwise each receiver of that name is overwritten with all
// the values, empty ones included, which is where this differs from saveUpdateRXData.
void xmldata::saveRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                         QString defGW, QString screenRes, QString autoLogUsr, QString hotKey, QString swVersion,
                         QString modelNum, QString SerialNum, QString mac)
{
    const DatabaseSnapshot before = snapshot();
    qDebug("Executing xmldata::saveRXData(...)");
    // Must follow the order of receiverAttributes and not that of the parameters: mac is the last
    // parameter but the sixth value. The QString() fills the place of RememberLastUser, which has
    // no parameter.
    const QStringList values = {newName,   ipType,   ipAddr,    netMask,   defGW,     mac,    modelNum,
                                SerialNum, swVersion, screenRes, autoLogUsr, QString(), hotKey};
    QDomDocument &doc = document();
    // A new record goes into each RX_Devices group there is. Without such a group nothing is
    // added, but the save and the signal still follow.
    for (QDomElement group : childElements(databaseRoot(doc), rxGroup)) {
        if (oldName.isEmpty()) {
            appendRecord(doc, group, rxTag, receiverAttributes, values);
            continue;
        }
        qDebug("WARNING xmldata::saveRXData received old name for device (requesting RX modification)");
        for (const QDomElement &record : recordsNamed(group, rxTag, oldName))
            setAttributes(record, receiverAttributes, values, false);
    }
    // Saved before the lists are emitted, so that listeners are shown the document as the save
    // leaves it.
    saveDatabase(before);
    searchAllDevSlot();
}

// SerialNum comes before modelNum here, while the receiver methods take them the other way round.
// Both are strings, so the compiler does not notice a swap at the call.
void xmldata::saveTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                         QString defGW, QString swVersion, QString SerialNum, QString modelNum, QString mac)
{
    const DatabaseSnapshot before = snapshot();
    qDebug("Executing xmldata::saveTXData(...)");
    const QStringList values = {newName, ipType, ipAddr, netMask, defGW, mac, modelNum, SerialNum, swVersion};
    QDomDocument &doc = document();
    for (QDomElement group : childElements(databaseRoot(doc), txGroup)) {
        if (oldName.isEmpty()) {
            appendRecord(doc, group, txTag, transmitterAttributes, values);
            continue;
        }
        qDebug("WARNING xmldata::saveTXData received old name for device (requesting TX modification)");
        // Unlike in saveRXData, an empty argument keeps the stored value, so a transmitter can be
        // changed by passing just the fields that differ.
        for (const QDomElement &record : recordsNamed(group, txTag, oldName))
            setAttributes(record, transmitterAttributes, values, true);
    }
    saveDatabase(before);
    searchAllDevSlot();
}

void xmldata::saveUpdateRXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                               QString defGW, QString screenRes, QString autoLogUsr, QString hotKey,
                               QString swVersion, QString modelNum, QString SerialNum, QString mac)
{
    const DatabaseSnapshot before = snapshot();
    const QStringList values = {newName,   ipType,   ipAddr,    netMask,   defGW,     mac,    modelNum,
                                SerialNum, swVersion, screenRes, autoLogUsr, QString(), hotKey};
    QDomDocument &doc = document();
    for (QDomElement group : childElements(databaseRoot(doc), rxGroup)) {
        if (oldName == emptyMarker) {
            appendRecord(doc, group, rxTag, receiverAttributes, values);
            continue;
        }
        for (QDomElement record : recordsNamed(group, rxTag, oldName)) {
            setAttributes(record, receiverAttributes, values, true);
            // Cleared by hand, because the empty entry for it in values is skipped when stored
            // values are kept.
            record.setAttribute(QStringLiteral("RememberLastUser"), QString());
        }
    }
    saveDatabase(before);
    searchAllDevSlot();
}

// The record is made from the parameters alone. The window's current device is read just for the
// debug output and has no effect on what is saved.
void xmldata::saveUpdateTXData(QString oldName, QString newName, QString ipType, QString ipAddr, QString netMask,
                               QString defGW, QString swVersion, QString SerialNum, QString modelNum, QString mac)
{
    const DatabaseSnapshot before = snapshot();
    qDebug("Executing xmldata::saveUpdateTXDataSlot()");
    const DeviceRecord &dev = mainWindow->currentDevice();
    qDebug() << "currentDev DATA:";
    qDebug() << "currentDev old Name: " << dev.oldName;
    qDebug() << "currentDev new Name: " << dev.newName;
    qDebug() << "currentDev Type: " << dev.devType;
    qDebug() << "currentDev IP Type: " << dev.ipType;
    qDebug() << "currentDev ipAddr: " << dev.ipAddr;
    qDebug() << "currentDev netMask: " << dev.netMask;
    qDebug() << "currentDev defGW: " << dev.defGW;
    qDebug() << "currentDev swVersion: " << dev.swVersion;
    qDebug() << "currentDev serialNum: " << dev.serialNum;
    qDebug() << "currentDev modelNum: " << dev.modelNum;
    qDebug() << "currentDev mac: " << dev.mac;
    qDebug() << "currentDev EXTRA DATA:";
    qDebug() << "currentDev mcPort: " << dev.mcPort;
    qDebug() << "currentDev broadCst: " << dev.broadCst;
    qDebug() << "currentDev screenRes: " << dev.screenRes;
    qDebug() << "currentDev autoLogUsr: " << dev.autoLogUsr;
    qDebug() << "currentDev hotKey: " << dev.hotKey;
    qDebug() << "currentDev DNS1: " << dev.DNS1;
    qDebug() << "currentDev DNS2: " << dev.DNS2;

    const QStringList values = {newName, ipType, ipAddr, netMask, defGW, mac, modelNum, SerialNum, swVersion};
    QDomDocument &doc = document();
    for (QDomElement group : childElements(databaseRoot(doc), txGroup)) {
        // Both ways of saying "no old name" are taken here, the marker word and the empty string.
        if (oldName == emptyMarker || oldName.isEmpty()) {
            qDebug("currentDev.oldName is empty. Adding TX to DB");
            qDebug() << "TX with name: " << newName << " will be created.";
            appendRecord(doc, group, txTag, transmitterAttributes, values);
            continue;
        }
        qDebug("oldName != empty. Modifying TX in DB");
        for (QDomElement record : recordsNamed(group, txTag, oldName)) {
            // Logged before the attributes are set, as afterwards the record would already give
            // its new name.
            if (!newName.isEmpty())
                qDebug() << "Changing device name from " << record.attribute(nameAttribute) << " to " << newName;
            setAttributes(record, transmitterAttributes, values, true);
        }
    }
    saveDatabase(before);
    searchAllDevSlot();
}

// Shared by removeRX and removeTX. Removes all records of that name; a name that matches nothing
// changes nothing, but the database is still saved and the lists are sent again.
void xmldata::removeDevices(const QString &groupTag, const QString &recordTag, const QString &dName)
{
    const DatabaseSnapshot before = snapshot();
    for (QDomElement group : childElements(databaseRoot(document()), groupTag)) {
        for (const QDomElement &record : recordsNamed(group, recordTag, dName))
            group.removeChild(record);
    }
    saveDatabase(before);
    searchAllDevSlot();
}

void xmldata::removeRX(QString dName)
{
    qDebug() << "xmldata::removeRX " << dName;
    removeDevices(rxGroup, rxTag, dName);
}

void xmldata::removeTX(QString dName)
{
    qDebug() << "xmldata::removeTX " << dName;
    removeDevices(txGroup, txTag, dName);
}

// Finds the devices by address instead of name, as exact text, and gives each one at that address
// the version. An unknown type or an address without a match ends the call with no save and no
// signal.
void xmldata::updateSwVersion(QString dType, QString ipAddr, QString swVersion)
{
    DeviceKind kind;
    // Holds usable values only once deviceKind has returned true, so it is not read before that.
    if (!deviceKind(dType, kind))
        return;
    QList<QDomElement> matches;
    for (const QDomElement &record : databaseRecords(document(), kind.group, kind.record)) {
        if (record.attribute(QStringLiteral("IP_address")) == ipAddr)
            matches << record;
    }
    if (matches.isEmpty())
        return;
    // One snapshot and one save for all the matches: saving per match would
    // cost the whole database once for every record at that address.
    const DatabaseSnapshot before = snapshot();
    for (QDomElement record : matches) {
        std::printf(kind.receiver ? "Found ipAddress %s\n" : "Found ipAddress %s.\n", ipAddr.toLocal8Bit().constData());
        std::fflush(stdout);
        record.setAttribute(QStringLiteral("SW_ver"), swVersion);
    }
    saveDatabase(before);
    searchAllDevSlot();
}

// The signal is sent in any case, with an empty list if the type is unknown or no name matches.
// Several devices of one name give their values one after another in the same list, so its length
// is a multiple of the attribute count.
void xmldata::searchDevByName(QString dType, QString dName)
{
    QStringList devAttr;
    DeviceKind kind;
    if (deviceKind(dType, kind)) {
        for (const QDomElement &record : databaseRecords(document(), kind.group, kind.record)) {
            const QString name = record.attribute(nameAttribute);
            // Printed for each receiver passed on the way, before the name is compared, and not
            // just for the one looked for.
            if (kind.receiver)
                printLine(QStringLiteral("Found RX names %1").arg(name));
            if (name != dName)
                continue;
            for (const QString &attribute : kind.receiver ? receiverAttributes : transmitterAttributes)
                devAttr << record.attribute(attribute);
            if (kind.receiver) {
                printLine(QStringLiteral("RX IP %1").arg(record.attribute(QStringLiteral("IP_address"))));
                printLine(QStringLiteral("RX Mask %1").arg(record.attribute(QStringLiteral("Network_Mask"))));
                printLine(QStringLiteral("RX MAC %1").arg(record.attribute(QStringLiteral("MAC"))));
                printLine(QStringLiteral("RX SW %1").arg(record.attribute(QStringLiteral("SW_ver"))));
            }
        }
    }
    emit retSearchDevByName(dType, devAttr);
}

// ---------------------------------------------------------------- users

void xmldata::getUPassword(QString uname, QString upassw)
{
    // Stays like this unless a user record matches both values. The privilege is then still empty
    // when the signal goes out.
    QString status = QStringLiteral("rejected");
    QString privilege;
    for (const QDomElement &user : databaseRecords(document(), QStringLiteral("Users"), QStringLiteral("User"))) {
        if (user.attribute(QStringLiteral("User_Name")) == uname
            && user.attribute(QStringLiteral("Password")) == upassw) {
            status = QStringLiteral("accepted");
            privilege = user.attribute(QStringLiteral("Privilege"));
        }
    }
    emit sendCredentials(status, privilege);
}

void xmldata::searchAllUsersSlot()
{
    QStringList names;
    for (const QDomElement &user : databaseRecords(document(), QStringLiteral("Users"), QStringLiteral("User")))
        names << user.attribute(QStringLiteral("User_Name"));
    emit retSearchAllUsersSig(names);
}

// Emits name, privilege and password in that order, then the associated connections in document
// order and the auto-connect name. An unknown user gives three empty results; if there are several
// Auto_connect elements, the last one counts.
void xmldata::searchUsrByNameSlot(QString uName)
{
    QStringList userAttributes;
    QStringList associated;
    QString autoConnect;
    for (const QDomElement &user : databaseRecords(document(), QStringLiteral("Users"), QStringLiteral("User"))) {
        if (user.attribute(QStringLiteral("User_Name")) != uName)
            continue;
        userAttributes << user.attribute(QStringLiteral("User_Name")) << user.attribute(QStringLiteral("Privilege"))
                       << user.attribute(QStringLiteral("Password"));
        for (const QDomElement &a : childElements(user, QStringLiteral("Associated_connections")))
            associated << a.attribute(QStringLiteral("Connection_Name"));
        for (const QDomElement &a : childElements(user, QStringLiteral("Auto_connect")))
            autoConnect = a.attribute(QStringLiteral("Auto_Connect_name"));
    }
    emit retSearchUsrByNameSig(userAttributes, associated, autoConnect);
}

// Creates a user when oldUsrName is "empty", and otherwise rewrites the ones of that name. The
// passw argument is used for a new user only.
void xmldata::saveUsrData(QString oldUsrName, QString newUsrName, QString privil, QString passw,
                          QStringList assocConns, QString autoConnectName)
{
    const DatabaseSnapshot before = snapshot();
    QDomDocument &doc = document();
    const QString associatedTag = QStringLiteral("Associated_connections");
    const QString connectionName = QStringLiteral("Connection_Name");
    for (QDomElement users : childElements(databaseRoot(doc), QStringLiteral("Users"))) {
        // Collects the users touched in either branch, so that the auto-connect entry is added in
        // one place once their associations are in.
        QList<QDomElement> edited;
        if (oldUsrName == emptyMarker) {
            QDomElement user = doc.createElement(QStringLiteral("User"));
            user.setAttribute(QStringLiteral("User_Name"), newUsrName);
            user.setAttribute(QStringLiteral("Privilege"), privil);
            user.setAttribute(QStringLiteral("Password"), passw);
            users.appendChild(user);
            for (const QString &connection : assocConns) {
                // For a new user each marker entry is skipped on its own, whereas for an existing
                // user a marker in first place means the whole list is empty.
                if (connection != emptyMarker)
                    appendNamed(doc, user, associatedTag, connectionName, connection);
            }
            edited << user;
        } else {
            for (QDomElement user : recordsNamed(users, QStringLiteral("User"), oldUsrName,
                                                 QStringLiteral("User_Name"))) {
                user.setAttribute(QStringLiteral("User_Name"), newUsrName);
                user.setAttribute(QStringLiteral("Privilege"), privil);
                // The old links all go, the auto-connect one included, and are built again from
                // the arguments, so a connection missing from assocConns is no longer associated.
                // Taking the first child until none is left avoids stepping from a node that was
                // just removed.
                while (user.hasChildNodes())
                    user.removeChild(user.firstChild());
                if (!assocConns.isEmpty() && assocConns.first() != emptyMarker) {
                    for (const QString &connection : assocConns)
                        appendNamed(doc, user, associatedTag, connectionName, connection);
                }
                edited << user;
            }
        }
        // Added after the associations, which makes it the user's last child, the place where
        // removeConn looks for it. With the marker, an existing user ends up without one.
        if (autoConnectName != emptyMarker) {
            for (QDomElement user : edited)
                appendNamed(doc, user, QStringLiteral("Auto_connect"), QStringLiteral("Auto_Connect_name"),
                            autoConnectName);
        }
    }
    saveDatabase(before);
    searchAllUsersSlot();
}

void xmldata::removeUsr(QString rmUsrName)
{
    const DatabaseSnapshot before = snapshot();
    for (QDomElement users : childElements(databaseRoot(document()), QStringLiteral("Users"))) {
        for (const QDomElement &user : recordsNamed(users, QStringLiteral("User"), rmUsrName,
                                                    QStringLiteral("User_Name")))
            users.removeChild(user);
    }
    saveDatabase(before);
    searchAllUsersSlot();
}

// ---------------------------------------------------------------- connections

void xmldata::searchAllConSlot()
{
    // Both lists grow by one entry for each connection, a missing attribute giving an empty
    // string, so names and types at the same index belong together.
    QStringList names;
    QStringList types;
    for (const QDomElement &c :
         databaseRecords(document(), QStringLiteral("Connections"), QStringLiteral("Connection"))) {
        names << c.attribute(QStringLiteral("Name"));
        types << c.attribute(QStringLiteral("Connection_type"));
    }
    emit retSearchAllConnSig(names, types);
}

void xmldata::searchConnByNameSlot(QString connName)
{
    // The values are emitted without their names, so a listener can tell them only by position:
    // keep this order. It is not the order in which saveConnectionData writes them, and
    // Colour_depth is not among them.
    static const char *const listed[] = {"Name",           "IP_address", "Port", "User_Name",
                                         "Password",       "Domain",     "Connection_type", "viaTX",
                                         "ExtDesk",        "USB_Redirection", "Audio"};
    QStringList attributes;
    for (const QDomElement &c :
         databaseRecords(document(), QStringLiteral("Connections"), QStringLiteral("Connection"))) {
        if (c.attribute(nameAttribute) != connName)
            continue;
        for (const char *name : listed)
            attributes << c.attribute(QLatin1String(name));
    }
    emit retSearchConnByNameSig(attributes);
}

// A change is made by removing the old record and adding a new one at the end of the group. The
// connection therefore moves to the end of the list, and empty arguments replace what was stored
// instead of keeping it.
void xmldata::saveConnectionData(QString oldName, QString newName, QString ipAddr, QString port, QString domain,
                                 QString colourDepth, QString uName, QString password, QString viaTX,
                                 QString extendDesk, QString audio, QString usbRedir, QString connType)
{
    const DatabaseSnapshot before = snapshot();
    // Paired by position with the values below, so an attribute added to one list needs its
    // counterpart at the same place in the other.
    static const QStringList names = {
        QStringLiteral("Name"),     QStringLiteral("IP_address"), QStringLiteral("Port"),
        QStringLiteral("Domain"),   QStringLiteral("Colour_depth"), QStringLiteral("User_Name"),
        QStringLiteral("Password"), QStringLiteral("viaTX"),      QStringLiteral("ExtDesk"),
        QStringLiteral("Audio"),    QStringLiteral("USB_Redirection"), QStringLiteral("Connection_type")};
    const QStringList values = {newName,  ipAddr, port,       domain, colourDepth, uName,
                                password, viaTX,  extendDesk, audio,  usbRedir,    connType};
    QDomDocument &doc = document();
    const QDomElement root = databaseRoot(doc);
    for (QDomElement group : childElements(root, QStringLiteral("Connections"))) {
        if (oldName != emptyMarker) {
            for (const QDomElement &c : recordsNamed(group, QStringLiteral("Connection"), oldName))
                group.removeChild(c);
        }
        appendRecord(doc, group, QStringLiteral("Connection"), names, values);
    }

    const QString associatedTag = QStringLiteral("Associated_connections");
    const QString connectionName = QStringLiteral("Connection_Name");
    // Users refer to a connection by name alone, so a rename has to be carried over to their
    // associations.
    for (QDomElement user : databaseRecords(doc, QStringLiteral("Users"), QStringLiteral("User"))) {
        // Kept after the elements are removed, since its size says how many links the user had.
        const QList<QDomElement> old = recordsNamed(user, associatedTag, oldName, connectionName);
        for (const QDomElement &a : old)
            user.removeChild(a);
        // An administrator gets the connection whether or not it was associated before. Another
        // user gets back as many links as were removed: one to "A" becomes one to "B", and none
        // stays none. A new connection, with oldName "empty", thus normally reaches administrators
        // only.
        if (user.attribute(QStringLiteral("Privilege")) == QLatin1String("Administrator")) {
            appendNamed(doc, user, associatedTag, connectionName, newName);
        } else {
            for (int i = 0; i < old.size(); ++i)
                appendNamed(doc, user, associatedTag, connectionName, newName);
        }
    }
    saveDatabase(before);
    searchAllConSlot();
}

// Takes out the connection and also the users' associations with it, which hold its name and would
// otherwise point to nothing.
void xmldata::removeConn(QString connName)
{
    const DatabaseSnapshot before = snapshot();
    QDomDocument &doc = document();
    for (QDomElement group : childElements(databaseRoot(doc), QStringLiteral("Connections"))) {
        for (const QDomElement &c : recordsNamed(group, QStringLiteral("Connection"), connName))
            group.removeChild(c);
    }
    for (QDomElement user : databaseRecords(doc, QStringLiteral("Users"), QStringLiteral("User"))) {
        const QDomElement last = user.lastChild().toElement();
        if (!last.isNull() && last.tagName() == QLatin1String("Auto_connect")
            && last.attribute(QStringLiteral("Auto_Connect_name")) == connName)
            user.removeChild(last);
        for (const QDomElement &a : recordsNamed(user, QStringLiteral("Associated_connections"), connName,
                                                 QStringLiteral("Connection_Name")))
            user.removeChild(a);
    }
    saveDatabase(before);
    searchAllConSlot();
}

// ---------------------------------------------------------------- management unit

void xmldata::saveNewNetwork(QString newIPType, QString newIP, QString newNetMask, QString newGW)
{
    const DatabaseSnapshot before = snapshot();
    std::printf("saveNewNetwork to xml file");
    std::fflush(stdout);
    for (QDomElement mgmt : databaseRecords(document(), QStringLiteral("MgmtUnit_Settings"), QStringLiteral("Mgmt"))) {
        if (newIPType == QLatin1String("DHCP")) {
            mgmt.setAttribute(QStringLiteral("IP_Type"), newIPType);
        } else if (newIPType == QLatin1String("Static")) {
            mgmt.setAttribute(QStringLiteral("IP_Type"), newIPType);
            mgmt.setAttribute(QStringLiteral("IP_address"), newIP);
            mgmt.setAttribute(QStringLiteral("Network_Mask"), newNetMask);
            mgmt.setAttribute(QStringLiteral("Default_Gateway"), newGW);
        }
    }
    saveDatabase(before);
}

// Stores the name in each Mgmt record. The groups and records are walked in two nested loops so
// that each level can print its own line.
void xmldata::saveLastUser(QString usrName)
{
    const DatabaseSnapshot before = snapshot();
    printLine(QStringLiteral("saving RememberLastUser to xml file"));
    for (const QDomElement &group : childElements(databaseRoot(document()), QStringLiteral("MgmtUnit_Settings"))) {
        printLine(QStringLiteral("MgmtUnit_Settings node element read"));
        for (QDomElement mgmt : childElements(group, QStringLiteral("Mgmt"))) {
            printLine(QStringLiteral("MGMT subnode element read"));
            mgmt.setAttribute(QStringLiteral("RememberLastUser"), usrName);
        }
    }
    saveDatabase(before);
}

// If there are several Mgmt records the last one counts, even when it has no such attribute and so
// gives an empty name. Without a record the signal carries an empty string.
void xmldata::searchLastUser()
{
    QString lastUser;
    for (const QDomElement &group : childElements(databaseRoot(document()), QStringLiteral("MgmtUnit_Settings"))) {
        printLine(QStringLiteral("MgmtUnit_Settings node element read"));
        for (const QDomElement &mgmt : childElements(group, QStringLiteral("Mgmt"))) {
            printLine(QStringLiteral("MGMT subnode element read"));
            lastUser = mgmt.attribute(QStringLiteral("RememberLastUser"));
        }
    }
    emit retSearchLastUsr(lastUser);
}

void xmldata::createNewDatabase() {}

// ---------------------------------------------------------------- private database

void xmldata::initRead()
{
    const QString path = QStringLiteral("/mnt/perm/dbA.xml");
    const CopyRead read = readCopy(path);
    if (read.opened) {
        // A file that does not parse, or is beyond a copy's bounds, leaves
        // the document in memory alone.
        if (read.parsed())
            document() = read.document;
        else
            logLine(logError, QStringLiteral("xmldata: %1 refused: %2").arg(path, read.refusal));
        // Returning here for a refused file too keeps it from being overwritten with the defaults.
        return;
    }
    createDefaultDatabase();
    logLine(logError, QStringLiteral("xmldata: Fail to read db file"));
}

// Builds the default records in a document of its own and writes them to the two files; the
// document in memory is not touched.
void xmldata::createDefaultDatabase()
{
    QDomDocument doc;
    QDomElement data = doc.createElement(QStringLiteral("Data"));
    doc.appendChild(data);
    // The groups are appended to Data in this order at once and filled afterwards through the
    // handles kept here.
    QDomElement rx = appendDefaultRecord(doc, data, "RX_Devices", {});
    QDomElement tx = appendDefaultRecord(doc, data, "TX_Devices", {});
    QDomElement connections = appendDefaultRecord(doc, data, "Connections", {});
    QDomElement users = appendDefaultRecord(doc, data, "Users", {});
    QDomElement mgmt = appendDefaultRecord(doc, data, "MgmtUnit_Settings", {});

    appendDefaultRecord(doc, rx, "RX",
                        {{"Name", "Default_RX_192.168.1.21"}, {"IP_Type", "Static"}, {"IP_address", "192.168.1.21"},
                         {"Network_Mask", "255.255.255.0"}, {"Default_Gateway", ""}, {"MAC", ""},
                         {"Model_num", ""}, {"Serial_num", ""}, {"SW_ver", ""},
                         {"RX_Screen_Resolution", "1280x1024"}, {"AutoLogin", ""}, {"RememberLastUser", ""},
                         {"Hot_Key", ""}});
    appendDefaultRecord(doc, tx, "TX",
                        {{"Name", "Default_TX_192.168.1.22"}, {"IP_Type", "Static"}, {"IP_address", "192.168.1.22"},
                         {"Network_Mask", "255.255.255.0"}, {"Default_Gateway", ""}, {"MAC", ""},
                         {"Model_num", ""}, {"Serial_num", ""}, {"SW_ver", ""}});
    appendDefaultRecord(doc, connections, "Connection",
                        {{"Name", "Default_TX_192.168.1.22"}, {"IP_address", "192.168.1.22"}, {"Port", "3389"},
                         {"Domain", ""}, {"Colour_depth", "32"}, {"User_Name", "demo"}, {"Password", "pylon"},
                         {"viaTX", "true"}, {"ExtDesk", ""}, {"Audio", ""}, {"USB_Redirection", ""},
                         {"Connection_type", "Private"}});
    QDomElement admin = appendDefaultRecord(doc, users, "User",
                                            {{"User_Name", "admin"}, {"Password", ""}, {"Privilege", "Administrator"}});
    // The link works by name, so this has to be the same text as the Name of the connection above.
    appendDefaultRecord(doc, admin, "Associated_connections", {{"Connection_Name", "Default_TX_192.168.1.22"}});
    appendDefaultRecord(doc, mgmt, "Mgmt",
                        {{"Name", "Default_MGMT_192.168.1.23"}, {"IP_Type", "Static"}, {"IP_address", "192.168.1.23"},
                         {"Network_Mask", "255.255.255.0"}, {"Default_Gateway", ""}, {"MAC", ""},
                         {"Model_num", ""}, {"Serial_num", ""}, {"SW_ver", ""}, {"RememberLastUser", ""}});

    // Checked as every database file is, before either file is touched.
    QByteArray bytes;
    if (!databaseCopyBytes(doc, bytes))
        return;
    DatabaseFiles &files = mainWindow->databaseFiles();
    // Both files get the same bytes. If the first one cannot be written, that is logged and the
    // second is still tried.
    for (const char *path : {"/mnt/perm/dbA.xml", "/mnt/perm/dbB.xml"}) {
        const QString name = QLatin1String(path);
        // The flags add up to mode 0755: read, write and execute for the owner, read and execute
        // for the others. On a first run there is no file yet, and the call then just returns
        // false.
        QFile::setPermissions(name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        if (!writeFileAtomically(name, bytes))
            logLine(logError, QStringLiteral("xmldata: Can not open file:%1 for writing").arg(name));
        // These are not database copies, so no checksum file is written for
        // them; the call logs as much.
        files.writeChecksumFile(name);
    }
}
