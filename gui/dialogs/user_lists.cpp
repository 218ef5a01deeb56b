/*
 * Fills and edits a pair of connection lists, one with what the database holds and one with what a
 * user is given, and turns the result into a user's XML record. Names and types are read from the
 * DOM document into the available list, and chosen names are copied to the selected list, from
 * which they can be read back as plain strings. The widgets behind the passed Lists hold all the
 * state between calls. Changing a list does not refresh the buttons, so updateButtons has to be
 * called after a change.
 */
#include "user_lists.h"

#include "resource_icon.h"

#include <QListWidget>
#include <QListWidgetItem>
#include <QPushButton>
#include <QSet>

namespace userlists {

// Only the exact text "Shared" gets the shared icon; any other type, an empty one included, is
// shown as private.
QString connectionIcon(const QString &type)
{
    return type == QLatin1String("Shared") ? QStringLiteral(":/icons/icons/sharedConn.png")
                                           : QStringLiteral(":/icons/icons/privateConn.png");
}

void fillAvailable(const Lists &lists, const QDomDocument &document)
{
    lists.available->clear();
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() != QLatin1String("Connections"))
            continue;
        for (QDomElement record = group.firstChildElement(); !record.isNull();
             record = record.nextSiblingElement()) {
            if (record.tagName() != QLatin1String("Connection"))
                continue;
            lists.available->addItem(new QListWidgetItem(
                resourceIcon(connectionIcon(record.attribute(QStringLiteral("Connection_type")))),
                record.attribute(QStringLiteral("Name"))));
        }
    }
    // Sorted once after all groups are read, so that row 0 below is the first name in order and
    // not the first record in the document.
    lists.available->sortItems(Qt::AscendingOrder);
    lists.available->setCurrentRow(0);
}

// Neither sorts nor looks for a row with the same name; addSelected does both around its calls.
void appendSelected(const Lists &lists, const QString &name, const vostdb::ConnectionTypes &types)
{
    lists.selected->addItem(new QListWidgetItem(resourceIcon(connectionIcon(types.value(name))), name));
}

void addSelected(const Lists &lists, const vostdb::ConnectionTypes &types)
{
    QStringList names;
    for (const QListWidgetItem *item : lists.available->selectedItems())
        names << item->text();
    // One pass over what is listed already, however many are added: every
    // connection of a large database may be selected at once.
    const QSet<QString> added(names.cbegin(), names.cend());
    // Runs from the last row up because takeItem shifts the later rows down: taking row 1 of 0 to
    // 2 going upwards would make the old row 2 the new row 1 and skip it.
    for (int row = lists.selected->count() - 1; row >= 0; --row) {
        const QString listed = lists.selected->item(row)->text();
        if (!listed.isEmpty() && added.contains(listed))
            delete lists.selected->takeItem(row);
    }
    for (const QString &name : names)
        appendSelected(lists, name, types);
    lists.selected->sortItems(Qt::AscendingOrder);
}

bool removeCurrent(const Lists &lists)
{
    const int row = lists.selected->currentRow();
    if (row < 0 || !lists.selected->currentItem())
        return false;
    // takeItem hands the item over to the caller, so it must be deleted here.
    delete lists.selected->takeItem(row);
    lists.selected->sortItems(Qt::AscendingOrder);
    return true;
}

// Compares counts, not names: with 3 available, 0 given allows only adding, 1 or 2 allow both, and
// 3 allow only removing.
void updateButtons(const Lists &lists)
{
    const int given = lists.selected->count();
    const int all = lists.available->count();
    if (given == all) {
        lists.add->setEnabled(false);
        lists.remove->setEnabled(true);
        lists.selected->setCurrentRow(0);
    } else if (given == 0) {
        lists.add->setEnabled(true);
        lists.remove->setEnabled(false);
    } else if (given < all) {
        lists.add->setEnabled(true);
        lists.remove->setEnabled(true);
        // Gives removeCurrent a row to work on; it also moves the current row back to the top on
        // each call.
        lists.selected->setCurrentRow(0);
    }
    // More given than exist (connections removed meanwhile): left as they are.
}

QStringList selectedNames(const Lists &lists)
{
    QStringList names;
    for (int row = 0; row < lists.selected->count(); ++row)
        names << lists.selected->item(row)->text();
    return names;
}

// The record is created by the document but not yet placed in its tree; the caller has to insert
// it.
QDomElement userRecord(QDomDocument &document, const QString &name, const QString &password,
                       const QString &privilege, const QStringList &connections, bool autoConnect,
                       const QString &autoConnectName)
{
    QDomElement user = document.createElement(QStringLiteral("User"));
    user.setAttribute(QStringLiteral("User_Name"), name);
    user.setAttribute(QStringLiteral("Password"), password);
    user.setAttribute(QStringLiteral("Privilege"), privilege);
    for (const QString &connection : connections) {
        QDomElement link = document.createElement(QStringLiteral("Associated_connections"));
        link.setAttribute(QStringLiteral("Connection_Name"), connection);
        user.appendChild(link);
    }
    if (autoConnect) {
        QDomElement autoElement = document.createElement(QStringLiteral("Auto_connect"));
        autoElement.setAttribute(QStringLiteral("Auto_Connect_name"), autoConnectName);
        user.appendChild(autoElement);
    }
    return user;
}

// Returns the first match as a handle to the document's own node, or a null element if there is
// none.
QDomElement usersGroup(const QDomDocument &document)
{
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() == QLatin1String("Users"))
            return group;
    }
    return QDomElement();
}

// Names are compared with case. Passing the record being edited as except lets it keep its own
// name, while a null element excludes nobody. Without a users group the loop has nothing to visit
// and the name is free.
bool nameTaken(const QDomDocument &document, const QString &name, const QDomElement &except)
{
    for (QDomElement user = usersGroup(document).firstChildElement(); !user.isNull();
         user = user.nextSiblingElement()) {
        if (user.tagName() == QLatin1String("User") && user != except
            && user.attribute(QStringLiteral("User_Name")) == name)
            return true;
    }
    return false;
}

} // namespace userlists
