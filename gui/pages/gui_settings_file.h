// The front end's own settings file "/usr/local/gui_files/gui_settings.cfg":
// one "key=value" line a setting, read and rewritten key by key. Every page
// and dialog that reads or writes a key goes through these two functions.
#pragma once

#include "gui_settings_lines.h"
#include "kestal_log_format.h"

#include <QByteArray>
#include <QString>

// A line that names the file: its one "%s" stands for the file's path.
using SettingsPathLine = LogFormat<0, 's'>;
// A debug line: plain text; unset, none is written.
using SettingsDebugLine = LogFormat<0>;

// Log lines of the reader and the rewriter; each caller keeps its own
// (its class name leads every line), set by name in a constant expression
// (see LogFormat) and checked with complete().
struct GuiSettingsLog {
    // The reader cannot open the file (priority 3).
    SettingsPathLine unreadableLine;
    SettingsDebugLine unreadableDebug;
    // The rewriter finds no file and creates it.
    int creatingPriority = -1;
    SettingsPathLine creatingLine;
    SettingsDebugLine creatingDebug;
    // The rewriter cannot write the file (priority 3).
    SettingsPathLine unwritableLine;
    SettingsDebugLine unwritableDebug;
    // How the rewriter placed the key's line: the file had no line, a line
    // of the key was replaced, or the line was appended.
    SettingsDebugLine placedInEmptyDebug;
    SettingsDebugLine replacedDebug;
    SettingsDebugLine appendedDebug;

    // Every line that is always written is set, at a syslog priority.
    constexpr bool complete() const
    {
        return unreadableLine.isSet() && creatingLine.isSet() && unwritableLine.isSet() && creatingPriority >= 0
               && creatingPriority <= 7;
    }
};

extern const GuiSettingsLog mainWindowSettingsLog;

// The value of `key` as settingValue reads it. Empty when no line matches
// or the file cannot be read (`opened`, when given, then says false).
QString readGuiSetting(const QString &key, const GuiSettingsLog &log = mainWindowSettingsLog,
                       bool *opened = nullptr);

// Rewrites `key` with `value` as rewrittenSettings does. A missing file is
// created. The file is replaced whole through a temporary file and a rename,
// with mode rwxr-xr-x. False when it could not be written (the old file is
// then as it was).
bool rewriteGuiSetting(const QString &key, const QString &value, const GuiSettingsLog &log = mainWindowSettingsLog);

// Replaces the file whole with `contents` (temporary file "<file>.tmp",
// flushed, then a rename), mode rwxr-xr-x; false when it could not be
// written.
bool writeGuiSettingsFile(const QByteArray &contents);

// Removes the temporary files that a rewrite cut short left beside the
// file: "gui_settings.cfg.tmp", and "gui_settings.cfg.XXXXXX" from the
// writer that units ran before. Only at start, while nothing rewrites.
void removeStaleGuiSettingsFiles();
