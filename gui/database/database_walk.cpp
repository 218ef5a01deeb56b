/*
 * Finds groups and records in the settings document by exact tag and turns the device records into
 * the parallel lists of the all-devices table. The searches build on each other, from root to
 * groups to records, and a missing root or group simply gives an empty list. The elements returned
 * are handles into the document, so a change made through one changes the document itself.
 */
#include "database_walk.h"

namespace vostdb {

const QStringList receiverAttributes = {
    QStringLiteral("Name"),     QStringLiteral("IP_Type"),     QStringLiteral("IP_address"),
    QStringLiteral("Network_Mask"), QStringLiteral("Default_Gateway"), QStringLiteral("MAC"),
    QStringLiteral("Model_num"), QStringLiteral("Serial_num"), QStringLiteral("SW_ver"),
    QStringLiteral("RX_Screen_Resolution"), QStringLiteral("AutoLogin"), QStringLiteral("RememberLastUser"),
    QStringLiteral("Hot_Key")};

// Copies the entries from Name to SW_ver, so it must stay defined after receiverAttributes, and a
// reordering there changes this list too.
const QStringList transmitterAttributes = receiverAttributes.mid(0, 9);

QDomElement databaseRoot(const QDomDocument &document)
{
    return document.firstChildElement();
}

// Looks at direct children only. The matches are gathered before the caller sees them, so it can
// remove one without upsetting its loop.
QList<QDomElement> childElements(const QDomNode &parent, const QString &tag)
{
    QList<QDomElement> found;
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() == tag)
            found << e;
    }
    return found;
}

QList<QDomElement> databaseRecords(const QDomDocument &document, const QString &groupTag, const QString &recordTag)
{
    QList<QDomElement> found;
    for (const QDomElement &group : childElements(databaseRoot(document), groupTag))
        found << childElements(group, recordTag);
    return found;
}

QString withoutLineEnds(QString text)
{
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    return text;
}

namespace {

// Each record adds one entry to all six lists, empty text for a missing attribute, so that one
// index means the same unit in every list.
void appendDevices(DeviceLists &lists, const QList<QDomElement> &records, const QString &type)
{
    for (const QDomElement &r : records) {
        lists.nameList << r.attribute(QStringLiteral("Name"));
        lists.IPList << r.attribute(QStringLiteral("IP_address"));
        lists.MACList << r.attribute(QStringLiteral("MAC"));
        lists.modelList << r.attribute(QStringLiteral("Model_num"));
        lists.typeList << type;
        lists.swVersionList << withoutLineEnds(r.attribute(QStringLiteral("SW_ver")));
    }
}

} // namespace

DeviceLists collectDeviceLists(const QDomDocument &document)
{
    const QList<QDomElement> receivers =
        databaseRecords(document, QStringLiteral("RX_Devices"), QStringLiteral("RX"));
    const QList<QDomElement> transmitters =
        databaseRecords(document, QStringLiteral("TX_Devices"), QStringLiteral("TX"));
    DeviceLists lists;
    // Receivers must go in first: with 2 receivers and 3 transmitters, numRxItems is 2, totalItems
    // is 5, and indexes 2 to 4 are transmitters.
    appendDevices(lists, receivers, QStringLiteral("Receiver"));
    appendDevices(lists, transmitters, QStringLiteral("Transmitter"));
    lists.numRxItems = receivers.size();
    lists.totalItems = receivers.size() + transmitters.size();
    return lists;
}

// For an unknown word `kind` keeps what it held, so the result must be checked before it is used.
bool deviceKind(const QString &dType, DeviceKind &kind)
{
    if (dType == QLatin1String("rx"))
        kind = DeviceKind{QStringLiteral("RX_Devices"), QStringLiteral("RX"), true};
    else if (dType == QLatin1String("tx"))
        kind = DeviceKind{QStringLiteral("TX_Devices"), QStringLiteral("TX"), false};
    else
        return false;
    return true;
}

} // namespace vostdb
