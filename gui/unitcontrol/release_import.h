// Bringing a release file from the USB stick into the management unit's
// store, replacing the older release of its kind.
#pragma once

#include <QString>

// Copies `fileName` (a bare name) from `stickDir` into `storeDir`. The copy
// goes to a temporary name first; only once it is whole (its size that of the
// source) are the store's older files of the same kind ("RX_", "RX2_", "TX_",
// "TX2_" prefix, top level only) removed and the copy renamed into place, so
// a failed copy never costs the release already there. 0 on success, 1 on
// any failure (the temporary copy is then removed).
int importRelease(const QString &fileName, const QString &stickDir, const QString &storeDir);

// importRelease from "/mnt/usb" into "/usr/local", with the progress words
// the file chooser shows.
int importCombiUpgradeRelease(const QString &fileName);
