// Quoting of text for a command line that a unit's shell runs.
#pragma once

#include <QByteArray>
#include <QString>

// `text` as one word of a POSIX shell line: in single quotes, each single
// quote written as '\''. Text made only of letters, digits and "._-=/:,"
// stays as it is, so fixed command lines keep their bytes.
QByteArray shellQuote(const QString &text);
// `text` in single quotes whatever it holds (each single quote written as
// '\''), for values that must never be read as plain words, such as passwords.
QByteArray shellSingleQuote(const QString &text);
