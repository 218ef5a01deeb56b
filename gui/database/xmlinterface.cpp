/*
 * Reads and edits the settings document held in the main window's DatabaseFiles; no copy is kept
 * here, so a call works on whatever document is loaded at that moment. An edit takes a snapshot
 * before its first change, alters the elements in place and hands the snapshot to
 * saveDatabaseEdit. Lookups walk group and record elements, then return a value or call the main
 * window directly. Receivers and transmitters share saveDevice, where a flag picks the tags and
 * attributes. The state shared between callers is one process-wide instance and its window
 * pointer, which the window's destructor clears.
 */
#include "xmlinterface.h"

#include "database_edit.h"
#include "database_walk.h"

#include <QtDebug>

#include <cstdio>
#include <utility>
#include <vector>

using namespace vostdb;

namespace {

// Created by the first getInstance call and kept from then on; later calls change its window
// pointer, not the object.
xmlinterface *sharedInstance = nullptr;

const QString unitSettings = QStringLiteral("Unit_Settings");
const QString brokerTag = QStringLiteral("Broker");
const QString nameAttribute = QStringLiteral("Name");

// `Broker` attributes, in the order of BrokerSettings' fields.
const QStringList brokerAttributes = {
    QStringLiteral("Con_Via_Active_Dir"), QStringLiteral("Con_Via_Broker"), QStringLiteral("VM_Resourse"),
    QStringLiteral("Web_Access_Addr"),    QStringLiteral("Con_Broker_Ip"),  QStringLiteral("Domain"),
    QStringLiteral("Default_Broker_Ip"),  QStringLiteral("Load_Bal_Info")};

// The pointers lead into `s`, so they are usable only while `s` lives. Their order must match
// brokerAttributes, because both loops below pair the two lists by index: index 3, for example,
// ties webAccessAddr to Web_Access_Addr.
std::vector<QString *> brokerFields(BrokerSettings &s)
{
    return {&s.conViaActiveDir, &s.conViaBroker,  &s.vmResource,      &s.webAccessAddr,
            &s.conBrokerIp,     &s.domain,        &s.defaultBrokerIp, &s.loadBalInfo};
}

// What the edit dialog reads of a stored unit: a receiver's 13 attributes
// and its two name servers, or a transmitter's 9.
QStringList lookupAttributes(bool receiver)
{
    if (!receiver)
        return transmitterAttributes;
    // The name servers go last, at indexes 13 and 14. The values are later passed on without their
    // names, so position alone tells them apart.
    return receiverAttributes + QStringList{QStringLiteral("DNS_Address"), QStringLiteral("DNS_2_Address")};
}

// Attributes written from the current device, in the record's order.
std::vector<std::pair<QString, QString>> deviceValues(const DeviceRecord &d, bool receiver)
{
    // Empty fields stay in the list: saveDevice writes them into a new record but skips them when
    // it changes an existing one.
    std::vector<std::pair<QString, QString>> values = {
        {QStringLiteral("Name"), d.newName},         {QStringLiteral("IP_Type"), d.ipType},
        {QStringLiteral("IP_address"), d.ipAddr},    {QStringLiteral("Network_Mask"), d.netMask},
        {QStringLiteral("DNS_Address"), d.DNS1},     {QStringLiteral("DNS_2_Address"), d.DNS2},
        {QStringLiteral("Default_Gateway"), d.defGW}, {QStringLiteral("MAC"), d.mac},
        {QStringLiteral("Model_num"), d.modelNum},   {QStringLiteral("Serial_num"), d.serialNum},
        {QStringLiteral("SW_ver"), d.swVersion}};
    if (receiver) {
        values.push_back({QStringLiteral("RX_Screen_Resolution"), d.screenRes});
        values.push_back({QStringLiteral("AutoLogin"), d.autoLogUsr});
        // Gives a new record the attribute with an empty value. For an existing record the empty
        // value is skipped, so saveDevice clears it separately.
        values.push_back({QStringLiteral("RememberLastUser"), QString()});
        values.push_back({QStringLiteral("Hot_Key"), d.hotKey});
    }
    return values;
}

} // namespace

xmlinterface::xmlinterface(DatabaseWindow *mainWindow) : QObject(nullptr), mainWindow(mainWindow) {}

xmlinterface *xmlinterface::getInstance(DatabaseWindow *mainWindow)
{
    if (!sharedInstance)
        sharedInstance = new xmlinterface(mainWindow);
    else if (!sharedInstance->mainWindow)
        sharedInstance->mainWindow = mainWindow;
    return sharedInstance;
}

void xmlinterface::windowDestroyed(DatabaseWindow *mainWindow)
{
    // The comparison keeps the binding when some other window is destroyed, and the first test
    // covers a window that goes before any instance was created.
    if (sharedInstance && sharedInstance->mainWindow == mainWindow)
        sharedInstance->mainWindow = nullptr;
}

namespace vostdb {

DatabaseWindow::~DatabaseWindow()
{
    // The derived window is already gone at this point, so windowDestroyed may only compare the
    // pointer and must not call through it.
    xmlinterface::windowDestroyed(this);
}

} // namespace vostdb

QDomDocument &xmlinterface::document()
{
    // Needs a bound window, since the pointer is followed without a test.
    return mainWindow->databaseFiles().dbDocument;
}

void xmlinterface::testFunction()
{
    std::printf("xmlInterface test function...\n");
    std::fflush(stdout);
}

DatabaseSnapshot xmlinterface::snapshot()
{
    return DatabaseSnapshot(document());
}

bool xmlinterface::saveDatabase(const DatabaseSnapshot &before)
{
    DatabaseFiles &files = mainWindow->databaseFiles();
    // The callback lets a failed save show its text through the main window's files object;
    // saveDevice passes nullptr in its place.
    return saveDatabaseEdit(files, before, SaveProtocol::BothCopies,
                            [&files](const QString &title, const QString &text) { files.userMessage(title, text); },
                            "xmlinterface");
}

BrokerSettings xmlinterface::readBrokerSettings()
{
    qDebug("readBrokerSettings()..");
    BrokerSettings settings;
    const std::vector<QString *> fields = brokerFields(settings);
    // With several Broker records the last one wins, even where it lacks an attribute, as the
    // missing value reads as empty. With none, the fields stay as BrokerSettings initialises them.
    for (const QDomElement &broker : databaseRecords(document(), unitSettings, brokerTag)) {
        for (int i = 0; i < brokerAttributes.size(); ++i)
            *fields[i] = broker.attribute(brokerAttributes.at(i));
    }
    qDebug("return...");
    return settings;
}

bool xmlinterface::saveBrokerSettings(const BrokerSettings &values)
{
    const DatabaseSnapshot before = snapshot();
    // brokerFields hands out writable pointers, which a const argument cannot give, hence the
    // copy.
    BrokerSettings copy = values;
    const std::vector<QString *> fields = brokerFields(copy);
    // A QDomElement is a handle to a shared node, so setting attributes on this by-value variable
    // changes the document itself.
    for (QDomElement broker : databaseRecords(document(), unitSettings, brokerTag)) {
        for (int i = 0; i < brokerAttributes.size(); ++i)
            broker.setAttribute(brokerAttributes.at(i), *fields[i]);
    }
    return saveDatabase(before);
}

bool xmlinterface::checkDuplicateName(const QString &name)
{
    qDebug() << "Executing xmlinterface::checkDuplicateName() for " << name;
    bool found = false;
    const QDomElement root = databaseRoot(document());
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        const bool rx = group.tagName() == QLatin1String("RX_Devices");
        if (!rx && group.tagName() != QLatin1String("TX_Devices"))
            continue;
        for (const QDomElement &record : childElements(group, rx ? QStringLiteral("RX") : QStringLiteral("TX"))) {
            if (record.attribute(nameAttribute) != name)
                continue;
            qDebug(rx ? "found DuplicateName() in RX devices" : "found DuplicateName() in TX devices");
            // The walk goes on after a hit, so each further match is logged too; the result stays
            // true.
            found = true;
        }
    }
    return found;
}

void xmlinterface::loadDeviceLists()
{
    const DeviceLists lists = collectDeviceLists(document());
    mainWindow->retSearchAllDevSlot(lists.numRxItems, lists.totalItems, lists.nameList, lists.IPList,
                                    lists.MACList, lists.modelList, lists.typeList, lists.swVersionList);
}

void xmlinterface::reloadDeviceLists()
{
    loadDeviceLists();
}

bool xmlinterface::findDeviceByName(const QString &dType, const QString &name)
{
    QStringList devAttr;
    DeviceKind kind;
    // An unknown type leaves devAttr empty and so ends in the same not-found answer as an unknown
    // name.
    if (deviceKind(dType, kind)) {
        const QStringList attributes = lookupAttributes(kind.receiver);
        for (const QDomElement &record : databaseRecords(document(), kind.group, kind.record)) {
            if (record.attribute(nameAttribute) != name)
                continue;
            // Matches are appended one after another: two receivers with the same name give 30
            // values, 15 for each.
            for (const QString &attribute : attributes)
                devAttr << record.attribute(attribute);
        }
    }
    // A match adds one entry per attribute, even for attributes it lacks, so an empty list can
    // only mean that no unit matched.
    if (devAttr.isEmpty()) {
        qDebug() << "xmlinterface::findDeviceByName(): device not found:" << dType << name;
        return false;
    }
    mainWindow->searchDevByNameSlot(dType, devAttr);
    return true;
}

bool xmlinterface::saveUpdateTXDataSlot()
{
    qDebug("Executing xmlinterface::saveUpdateTXDataSlot()");
    return saveDevice(false);
}

bool xmlinterface::saveUpdateRXData()
{
    qDebug("Executing xmlinterface::saveUpdateRXData()");
    return saveDevice(true);
}

// The old name of the current device picks the action: empty appends a new record, anything else
// changes the records stored under it. Either way the save and the table reload follow.
bool xmlinterface::saveDevice(bool receiver)
{
    const DeviceRecord &dev = mainWindow->currentDevice();
    const DatabaseSnapshot before = snapshot();
    const auto values = deviceValues(dev, receiver);
    const QString groupTag = receiver ? QStringLiteral("RX_Devices") : QStringLiteral("TX_Devices");
    const QString recordTag = receiver ? QStringLiteral("RX") : QStringLiteral("TX");
    QDomDocument &doc = document();

    for (QDomElement group : childElements(databaseRoot(doc), groupTag)) {
        if (dev.oldName.isEmpty()) {
            if (receiver) {
                qDebug("xmlinterface::saveUpdateRXData() oldname is = empty...Creating new RX Record");
                qDebug() << "name: " << dev.newName;
            } else {
                qDebug() << "TX with name: " << dev.newName << " will be created.";
            }
            QDomElement record = doc.createElement(recordTag);
            for (const auto &v : values)
                record.setAttribute(v.first, v.second);
            group.appendChild(record);
            continue;
        }
        qDebug(receiver ? "xmlinterface::saveUpdateRXData() oldname is !empty...Modifuing existing RX Record"
                        : "currentDev.oldName != empty. Modifying TX in DB");
        for (QDomElement record : childElements(group, recordTag)) {
            if (record.attribute(nameAttribute) != dev.oldName)
                continue;
            // The name is handled apart from the other values: an empty new name keeps the stored
            // one.
            if (!dev.newName.isEmpty() && dev.newName != dev.oldName) {
                qDebug() << "Changing device name from " << record.attribute(nameAttribute) << " to "
                         << dev.newName;
                record.setAttribute(nameAttribute, dev.newName);
            }
            for (const auto &v : values) {
                // An empty field means "leave as stored". If only hotKey and mac are filled, just
                // those two attributes change, and no stored value can be blanked this way.
                if (v.first != nameAttribute && !v.second.isEmpty())
                    record.setAttribute(v.first, v.second);
            }
            if (receiver)
                record.setAttribute(QStringLiteral("RememberLastUser"), QString());
        }
    }
    // Without a message callback, the returned false is how the caller learns of a failure.
    const bool saved = saveDatabaseEdit(mainWindow->databaseFiles(), before, SaveProtocol::BothCopies, nullptr,
                                        "xmlinterface");
    // Must come after the save: a failed save has put the old document back by now, so the table
    // shows what is really loaded in both cases.
    reloadDeviceLists();
    return saved;
}
