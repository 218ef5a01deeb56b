// The "--hotkey" option of a launch script kept as words between single
// blanks (gui/pages/hotkey_page.cpp).
#pragma once

#include <QString>

// `script` with its "--hotkey" value set to `value`: an existing option gets
// the new value, or is removed with its value when `value` is empty; without
// one, "--hotkey <value>" goes in before the last word. Nothing else changes.
QString rewriteHotKeyOption(const QString &script, const QString &value);
