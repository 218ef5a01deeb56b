// The front end's own settings file "/usr/local/gui_files/gui_settings.cfg":
// one "key=value" line a setting, read and rewritten key by key. Every page
// and dialog that reads or writes a key goes through these two functions.
#pragma once

#include <QByteArray>
#include <QString>

inline const QString guiSettingsPath = QStringLiteral("/usr/local/gui_files/gui_settings.cfg");

// Log lines of the reader and the rewriter; each caller keeps its own
// (its class name leads every line). "%s" stands for the file's path.
// Debug lines may be null (none written).
struct GuiSettingsLog {
    // The reader cannot open the file (priority 3).
    const char *unreadableLine;
    const char *unreadableDebug;
    // The rewriter finds no file and creates it.
    int creatingPriority;
    const char *creatingLine;
    const char *creatingDebug;
    // The rewriter cannot write the file (priority 3).
    const char *unwritableLine;
    const char *unwritableDebug;
    // How the rewriter placed the key's line: the file had no line, a line
    // of the key was replaced, or the line was appended.
    const char *placedInEmptyDebug;
    const char *replacedDebug;
    const char *appendedDebug;
};

extern const GuiSettingsLog mainWindowSettingsLog;

// The value of `key`: every line that begins with the key yields the text
// between its first and its second "=" (empty when it has no "="); the last
// such line wins. Empty when no line matches or the file cannot be read
// (`opened`, when given, then says false).
QString readGuiSetting(const QString &key, const GuiSettingsLog &log = mainWindowSettingsLog,
                       bool *opened = nullptr);

// Rewrites `key` with `value` (line ends and tabs taken out of the value): the
// first line that begins with the key is replaced, later ones are dropped,
// other lines are kept in their places; without such a line the new one is
// appended. A missing file is created. The file is replaced whole through a
// temporary file and a rename, with mode rwxr-xr-x. False when it could not
// be written (the old file is then as it was).
bool rewriteGuiSetting(const QString &key, const QString &value, const GuiSettingsLog &log = mainWindowSettingsLog);

// The two steps on the file's bytes, without the file (gui_settings_lines.cpp).
// The value of `key` in `contents`, as readGuiSetting reads it.
QString settingValue(const QByteArray &contents, const QString &key);
// The file's new bytes after `key` is set to `value`, as rewriteGuiSetting
// writes them.
QByteArray rewrittenSettings(const QByteArray &contents, const QString &key, const QString &value);
