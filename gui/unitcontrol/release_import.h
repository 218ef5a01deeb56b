// Bringing a release file from the USB stick into the management unit's
// store, replacing the older release of its kind.
#pragma once

#include <QString>

// Copies `fileName` (a bare name) from `stickDir` into `storeDir`. The copy
// goes to a temporary name (".import-" and the name) and is flushed to the
// medium; only once it is whole (its size that of the source) is it renamed
// into place and the folder flushed, and then the store's older files of the
// same kind ("RX_", "RX2_", "TX_", "TX2_" prefix, top level only) are
// removed. A failed copy never costs the release already there, and a cut at
// any point leaves a release of the kind. Temporary copies that an import cut
// short left are removed first. 0 on success, 1 on any failure (the
// temporary copy is then removed).
int importRelease(const QString &fileName, const QString &stickDir, const QString &storeDir);

// Test seam: when set, called after each file call of an import that changes
// the store (a leftover removed, the copy made, its rename, a folder flush,
// an older release removed), so that a test can kill the import between any
// two of them. Null in production.
using ReleaseImportStepHook = void (*)();
void setReleaseImportStepHook(ReleaseImportStepHook hook);

// importRelease from "/mnt/usb" into "/usr/local", with the progress words
// the file chooser shows.
int importCombiUpgradeRelease(const QString &fileName);
