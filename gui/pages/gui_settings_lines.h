// The lines of the front end's settings file "/usr/local/gui_files/gui_settings.cfg"
// as bytes: how one key is read and how one key is rewritten. Every reader
// of the file (the pages, the log-on dialog, the configuration export) and
// its one rewriter follow these rules, so all of them read a file alike.
#pragma once

#include <QByteArray>
#include <QString>

inline const QString guiSettingsPath = QStringLiteral("/usr/local/gui_files/gui_settings.cfg");

// The value of `key` in `contents`: every line (up to a line feed, without
// the carriage returns that end it) that begins with the key yields the text
// between its first and its second "=" (empty when it has no "="); the last
// such line wins. `found`, when given, says whether any line began with it.
QString settingValue(const QByteArray &contents, const QString &key, bool *found = nullptr);

// The file's new bytes after `key` is set to `value` (line ends and tabs
// taken out of the value): the first line that begins with the key is
// replaced, later ones are dropped, and without one the new line is
// appended. The first line loses its tabs and carriage returns; every other
// line is kept byte for byte, whatever its encoding.
QByteArray rewrittenSettings(const QByteArray &contents, const QString &key, const QString &value);
