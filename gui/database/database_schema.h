// Structure of the settings database: the content of a new database, the
// additions that bring an older database up to date, and the look-up of a
// connection's type.
#pragma once

#include <QDomDocument>
#include <QHash>
#include <QString>

namespace vostdb {

// The database a unit starts with. A management unit's own static address is
// "192.168.1.23", any other unit's "192.168.1.21".
QDomDocument buildDefaultDatabase(bool managementUnit);

// Adds to `document` the groups, the power mode and the broker settings that a
// database of an earlier schema lacks, with the values of a new database.
// Returns true when anything was added. A document without a root element is
// left alone (there is nothing to upgrade and nothing must be written).
bool addMissingSchemaParts(QDomDocument &document);

// `Connection_type` of the last record named `name` in the root element's
// first Connections group (whatever stands before it in the root, and an XML
// declaration, processing instructions and comments before the root, are
// passed over); empty when there is none or the record has no type.
QString connectionTypeByName(const QDomDocument &document, const QString &name);

// Every answer of connectionTypeByName from one walk: the type by name, for
// lists that would otherwise walk every connection once an entry. A name
// that is not there reads as empty text (value()).
using ConnectionTypes = QHash<QString, QString>;
ConnectionTypes connectionTypes(const QDomDocument &document);

} // namespace vostdb
