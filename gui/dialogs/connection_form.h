// What the new and edit connection dialogs share: the four connect-via modes
// and what each enables, clears and checks, the checks of Save in their
// order with their texts, and reading a Connection record into the form.
// Each dialog hands its own widgets in; the record each writes differs a
// little (see RecordKind).
#pragma once

#include "database_edit.h"

#include <QDomElement>
#include <QString>
#include <QStringList>

#include <functional>

class MainWindow;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QWidget;

namespace connform {

enum class Mode { Transmitter, VmDirect, VmPool, Broker };

// The connect-via combo's items, in the order of Mode.
const QStringList &modeNames();
Mode modeOf(const QString &text);

struct Widgets {
    QComboBox *via;
    QLineEdit *name, *address, *port, *userName, *password, *domain, *loadBalance;
    QLabel *addressLabel, *portLabel, *userNameLabel, *passwordLabel, *domainLabel, *loadBalanceLabel;
    QComboBox *type;
    QCheckBox *preEmption, *extDesk, *usb, *audio, *nla, *persistent;
    QComboBox *colourDepth;
};

// Shows a box with a title and a text (the main window's userMessage).
using Message = std::function<void(const QString &title, const QString &text)>;

// The lengths the fields take; the load-balance field's differs per dialog.
void limitLengths(const Widgets &w, int loadBalanceLength);
// The pre-emption box is never offered; the extended desktop only on a unit
// with two heads (a box the unit does not offer is cleared).
void offerBoxes(const Widgets &w, const QString &modelNumber);

// The mode rules, from the cleared state.
void applyMode(const Widgets &w, Mode mode);
// "Shared" turns audio and USB redirection off; "Private" offers them again.
void typeChanged(const Widgets &w);
void preEmptionChanged(const Widgets &w, int state);

// True on a unit with two heads or on the management unit: the extended
// desktop is offered.
bool multiHeadUnit(const QString &modelNumber);

// Name, address and port, in that order; `emptyAddressText` is the
// dialog's own wording. False (after one box) at the first that fails.
bool checkNameAddressPort(const Widgets &w, Mode mode, const QString &emptyAddressText, const Message &message,
                          const std::function<bool(const QString &)> &validAddress);
// The user-name and password characters; a failure selects and focuses the
// field.
bool checkUserName(const Widgets &w, const Message &message);
bool checkPassword(const Widgets &w, const Message &message);

// Which dialog writes the record. Stored files keep what each wrote: the
// edit dialog leaves a transmitter's port, domain and load balancer out, and
// stores a desktop connection as private with pre-emption off.
enum class RecordKind { New, Edit };
// The Connection record as the form stands; null (after one box) when the
// user name or password holds a character the client's line cannot take.
QDomElement buildRecord(QDomDocument &document, const Widgets &w, RecordKind kind, const Message &message);
// The record's mode: viaTX, then Broker, then Pool, else a direct desktop.
Mode recordMode(const QDomElement &record);
// Fills the form from `record` (the edit dialog's load).
void loadRecord(const Widgets &w, const QDomElement &record);

// The Connections group (the root's first child group of that name).
QDomElement connectionsGroup(const QDomDocument &document);
// True when a Connection other than `except` is named `name` (exact).
bool nameTaken(const QDomDocument &document, const QString &name, const QDomElement &except = QDomElement());

// The steps both dialogs take alike around their own.

// The dialog's frame: a title bar without buttons, its titles, closed with
// the main window's other dialogs, and no push button that answers Return
// by itself.
void setUpDialog(QDialog *dialog, QGroupBox *group, MainWindow *mainWindow, const QString &title,
                 const QString &groupTitle);
// The main window's box.
Message messageOf(MainWindow *mainWindow);
// Save's first steps: the checks of name, address (a dotted quad or a host
// name) and port, with the dialog's wording for an empty address; then the
// database's current copy becomes the one saved (`databasePath`) and is
// backed up. False, after one box, when a check fails; nothing is touched.
bool checkAndBackUp(MainWindow *mainWindow, const Widgets &w, const QString &emptyAddressText,
                    QString &databasePath);
// Save's last step: the live copy is saved (`failureLine`, with "%s" for the
// path, is logged at priority 3 when it cannot be, and the edit is undone)
// and the main window's list selects `name`. False when it was not saved.
bool saveAndSelect(MainWindow *mainWindow, const vostdb::DatabaseSnapshot &before, const QString &name,
                   const char *failureLine, const QString &databasePath);
// Return on the form opens the focused list, toggles the focused box, or
// runs Save or Cancel when its button has the focus.
void handleReturn(QKeyEvent *event, const Widgets &w, QWidget *save, const std::function<void()> &onSave,
                  QWidget *cancel, const std::function<void()> &onCancel);

} // namespace connform
