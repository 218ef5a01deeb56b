// What the new user and edit user dialogs share: the two connection lists
// with their Add and Remove buttons, and the User record written on Save.
// Each dialog hands its own widgets in; the auto-connect combo is refilled
// by the dialog itself after each change (the two dialogs differ there).
#pragma once

#include "database_schema.h"

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>


class QListWidget;
class QPushButton;

namespace userlists {

// The icon of a connection of type `type` ("Shared" or anything else).
QString connectionIcon(const QString &type);

// The widgets one dialog uses for a user's connections.
struct Lists {
    QListWidget *available;
    QListWidget *selected;
    QPushButton *add;
    QPushButton *remove;
};

// Fills the available list with every Connection of `document`, sorted,
// row 0 current.
void fillAvailable(const Lists &lists, const QDomDocument &document);

// Copies the selected available connections into the user's list (never
// twice), sorted, each with the icon of its type in `types`.
void addSelected(const Lists &lists, const vostdb::ConnectionTypes &types);
// Takes the user's current connection out of the list; false when there was none.
bool removeCurrent(const Lists &lists);
// Appends `name` to the user's list with the icon of its type in `types`.
void appendSelected(const Lists &lists, const QString &name, const vostdb::ConnectionTypes &types);

// The buttons by the two lists' counts: all connections given disables Add,
// none given disables Remove; row 0 of the user's list is made current
// whenever it has entries to act on.
void updateButtons(const Lists &lists);

// The entries of the user's list, first to last.
QStringList selectedNames(const Lists &lists);

// A new User element: name, password and privilege, one
// Associated_connections per connection and, when `autoConnect`, the
// Auto_connect element naming `autoConnectName`.
QDomElement userRecord(QDomDocument &document, const QString &name, const QString &password,
                       const QString &privilege, const QStringList &connections, bool autoConnect,
                       const QString &autoConnectName);

// The Users group of `document` (null when there is none).
QDomElement usersGroup(const QDomDocument &document);

// True when a User other than `except` is named `name` (exact comparison).
bool nameTaken(const QDomDocument &document, const QString &name, const QDomElement &except = QDomElement());

} // namespace userlists
