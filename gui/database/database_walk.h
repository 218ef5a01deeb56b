// How every reader and writer of the settings database walks the document:
// the root is the document's first child element whatever its tag; a group is
// every child of the root whose tag equals the group's name exactly; a record
// every child of a group with the record's tag. Every match is visited, in
// document order, and a missing attribute reads as the empty text.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

namespace vostdb {

QDomElement databaseRoot(const QDomDocument &document);

// Child elements of `parent` whose tag is exactly `tag`.
QList<QDomElement> childElements(const QDomNode &parent, const QString &tag);

// Every `recordTag` record of every `groupTag` group, in document order.
QList<QDomElement> databaseRecords(const QDomDocument &document, const QString &groupTag, const QString &recordTag);

// `text` without its line-end characters.
QString withoutLineEnds(QString text);

// The all-devices table's lists: every receiver, then every transmitter,
// whatever the order of the groups in the document (an upgraded database may
// hold `RX_Devices` after `TX_Devices`, and the table takes the first
// `numRxItems` entries as receivers).
struct DeviceLists {
    int numRxItems = 0;
    int totalItems = 0;
    QStringList nameList;
    QStringList IPList;
    QStringList MACList;
    QStringList modelList;
    QStringList typeList;
    QStringList swVersionList;
};
DeviceLists collectDeviceLists(const QDomDocument &document);

// Record tags and groups of the two kinds of managed unit, by the type words
// "rx" and "tx" (exact, case-sensitive); false for any other word.
struct DeviceKind {
    QString group;
    QString record;
    bool receiver = false;
};
bool deviceKind(const QString &dType, DeviceKind &kind);

// Attributes of a receiver as the database object writes it, in order.
extern const QStringList receiverAttributes;
// Attributes of a transmitter, in order (the first nine of a receiver's).
extern const QStringList transmitterAttributes;

} // namespace vostdb
