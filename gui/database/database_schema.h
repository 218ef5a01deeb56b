// Structure of the settings database: the content of a new database, the
// additions that bring an older database up to date, and the look-up of a
// connection's type.
#pragma once

#include <QDomDocument>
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

// `Connection_type` of the last connection named `name` in the root's first
// child element; empty when there is none.
QString connectionTypeByName(const QDomDocument &document, const QString &name);

} // namespace vostdb
