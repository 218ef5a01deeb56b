// Whether an upgrade package may be installed on a unit, from the unit's
// facts and the package's metadata.
#pragma once

#include "upgrade_package.h"

#include <QString>

// Results besides 0 (the package may be installed).
constexpr int COMPAT_NOT_DUAL = 19;          // not a "Dual" package
constexpr int COMPAT_OLDER_CODE = 20;        // package's compatibility number below the unit's
constexpr int COMPAT_OTHER_CLASS = 22;       // transmitter package for a receiver, or the reverse
constexpr int COMPAT_NO_PART = 23;           // no part for the unit's platform
constexpr int COMPAT_SAME_VERSION = 24;      // the unit runs the package's version already

// The number after "0x" of a compatibility text read as decimal; 0 when there
// is no "0x" or the digits are not decimal. A line end after the digits, as
// the unit prints it, is allowed.
int compatibilityNumber(const QString &text);

// `boardSwVersion` and `boardCompatibility` as the unit's "/VERSION" and
// "/COMPATIBILITY" give them (first line), `boardDeviceType` and `boardSPN`
// from its part number. Any thread.
int compatibilityCheck(QString boardSwVersion, QString boardCompatibility, QString boardDeviceType,
                       QString boardSPN, LsmData lsmData);
