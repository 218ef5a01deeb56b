// The bytes of a database copy.
#pragma once

#include <QByteArray>
#include <QDomDocument>

namespace vostdb {

// The document as the database files hold it: UTF-8, no XML declaration (the
// root element is the first node), one space of indentation per nesting level,
// laid out as QDomDocument::toString(1) lays it out. Qt 5 keeps attributes in
// a hash seeded per process, so its own output changes order from one run to
// the next; here every element's attributes are written sorted by name, so a
// document always gives the same bytes and the same checksum.
QByteArray serializeDatabase(const QDomDocument &document);

} // namespace vostdb
