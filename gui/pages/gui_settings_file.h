// The front end's settings file "/usr/local/gui_files/gui_settings.cfg":
// "key=value" lines.
#pragma once

#include <QString>

inline const QString guiSettingsPath = QStringLiteral("/usr/local/gui_files/gui_settings.cfg");

// Value of the first line "key=..." (line end removed); empty when the file
// or the key is missing.
QString readGuiSetting(const QString &key);
