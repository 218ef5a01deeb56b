// The settings import's checks and merge on documents, without files or
// boxes (MainWindow::on_importButton_clicked in settings_import.cpp runs
// them on the stick's file and the unit's database).
#pragma once

#include <QDomDocument>
#include <QString>

namespace settingsimport {

enum class Role { Manager, Receiver, ManagedReceiver };

// What the import takes from the imported database.
struct ImportedValues {
    QString dhcpChecked;
    QString staticChecked;
    QString powerMode;
    QString autoLoginUser;
    QString lastUser;
};

// The imported database has the root "Data" whose first five children are,
// in this order, Connections, Users, Unit_Settings, RX_Devices and
// TX_Devices (later children are not examined). False otherwise.
bool hasDatabaseShape(const QDomDocument &imported);

// False when the imported database has a Users group without a User named
// "admin": a unit that takes its users from it could not be logged on to.
bool keepsAdministrator(const QDomDocument &imported);

// What the import takes from the imported database.
ImportedValues importedValues(const QDomDocument &imported);

// A managed receiver's database with the imported power mode (when the file
// names one), auto-login user and last user.
void takeImportedValues(QDomDocument &current, const ImportedValues &values);

// What a merge for a Manager or a Receiver takes of this unit's own database
// (Unit_Settings/Network and MgmtUnit_Settings/Mgmt), in a small document of
// its own: with it, the database the front end holds need not be held while
// the imported one is read.
QDomDocument ownSettings(const QDomDocument &current);

// The database a management unit or a receiver no manager manages keeps,
// made from what it takes of its own (ownSettings) and the imported one, and
// what the import read of the imported one. The imported document is handed
// over and edited in place, not copied: beside the one the front end holds,
// a copy would be a third document. A QDomDocument shares its tree with
// every copy of it, so a caller that kept one would see it edited: it passes
// a document it no longer uses.
//   Manager         the imported database with this unit's own static
//                   addressing (Unit_Settings/Network/Static_IP) and own
//                   management address (MgmtUnit_Settings/Mgmt) carried over;
//   Receiver        the same with both device lists emptied.
// A managed receiver merges nothing: it keeps its own database and takes the
// imported values into it (importedValues, takeImportedValues).
QDomDocument mergedDatabase(const QDomDocument &current, QDomDocument &&imported, Role role,
                            ImportedValues &values);

} // namespace settingsimport
