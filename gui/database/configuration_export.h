// The configuration export: the three settings that the front end keeps in
// its own settings file are brought into the database, then the sound
// database copy is written enciphered (ConfigCipher, Base64 text) to a
// ".vcfg" file on the USB stick at "/mnt/usb". Every outcome ends with one
// message box; the stick is left unmounted after every ending that mounted it.
//
// The main window's export button runs it in the GUI thread with the front
// end's message box, shell command, stick and file dialog.
#pragma once

#include "config_cipher.h"
#include "database_copy_reader.h"
#include "database_files.h"
#include "gui_settings_lines.h"

#include <QString>

#include <functional>

namespace vostdb {

using ::guiSettingsPath;
inline const QString exportTemporaryPath = QStringLiteral("/usr/local/VostDataA.vcfg");
inline const QString usbMountPoint = QStringLiteral("/mnt/usb");

struct ExportActions {
    std::function<void(const QString &title, const QString &text)> userMessage;
    // A fixed command line through the shell.
    std::function<int(const QString &command)> runShellCommand;
    // Lazy unmount of the stick.
    std::function<void()> umountUsb;
    std::function<void(int seconds)> wait;
    // The file chooser in its "Save As" mode: false when cancelled, else the
    // chosen name with its extension.
    std::function<bool(QString &fileName)> chooseFileName;
    // "Export File": may an existing file of that name be overwritten?
    std::function<bool()> confirmOverwrite;
};

// A name the export writes on the stick: a bare file name as the file
// chooser takes one (not empty, no "/", not starting with "." or "-").
bool isExportFileName(const QString &name);

// Database words of the power mode for the settings file's words ("DESKTOP"
// is "Manual", "SIGNAGE" is "Auto"); empty for a word it does not know.
QString powerModeForDatabase(const QString &settingsWord);

// Writes the sound copy to the stick. A copy the load refuses, or one whose
// file the import could not read (read within the bounds, a copy can be
// written beyond them), ends with "Settings File has an error. Export
// aborted." and nothing on the stick.
void exportConfiguration(DatabaseFiles &files, const ExportActions &actions);

// The longest configuration file the import reads: the text the cipher makes
// of the largest copy the load takes. A genuine export is compressed and far
// shorter; a copy that does not compress is stored as it is.
constexpr qint64 maxConfigurationFileSize = ConfigCipher::maxBase64Size;

// A configuration file's text as the import reads it: at most
// maxConfigurationFileSize bytes, deciphered with the shared key, then
// checked and parsed as a database copy. The export asks the same of every
// text before it writes it, without building its document.
CopyRead readConfigurationText(const QByteArray &text);

// The configuration file at `path` as the import reads it. `empty` when there
// is nothing to read (no such file, or an empty one); a file longer than
// maxConfigurationFileSize is refused before any of it is read.
struct ConfigurationFile {
    bool empty = false;
    CopyRead read;
};
ConfigurationFile readConfigurationFile(const QString &path);

} // namespace vostdb
