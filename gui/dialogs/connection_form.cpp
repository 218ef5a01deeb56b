/*
 * Holds the rules of a connection form as free functions that work on a set of widget pointers.
 * The mode chosen in the via box decides which fields are open, which are checked and what is
 * stored. A save runs checkAndBackUp(), then buildRecord(), then saveAndSelect() with a snapshot
 * from before the document was changed. loadRecord() goes the other way, from a stored record to
 * the widgets, so the attribute names and spellings of the two must stay in step.
 */
#include "connection_form.h"

#include "database_edit.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "return_key.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace connform {

namespace {

// A password may hold more than a user name: only the three quote characters are refused there,
// and they are part of this list too.
const QString userNameCharacters = QStringLiteral("\"'/\\[]:;|=,+*?<>`");
const QString passwordCharacters = QStringLiteral("\"'`");

// The characters separated by single blanks.
QString spaced(const QString &characters)
{
    QStringList list;
    for (const QChar c : characters)
        list << QString(c);
    return list.join(' ');
}

void enable(QLineEdit *field, QLabel *label, bool on)
{
    field->setEnabled(on);
    label->setEnabled(on);
}

// "Yes" for a ticked box, else empty.
QString yesIfChecked(const QCheckBox *box)
{
    return box->isChecked() ? QStringLiteral("Yes") : QString();
}

// Returns true when none of the characters occurs. The first one found ends the search with a
// single message that lists them all, and the field is selected so that typing replaces its text.
bool refuseCharacters(QLineEdit *field, const QString &characters, const QString &what, const Message &message)
{
    for (const QChar c : characters) {
        if (!field->text().contains(c))
            continue;
        message("WARNING", what + " can't contain certain characters. Invalid characters are:\n" + spaced(characters));
        field->selectAll();
        field->setFocus();
        return false;
    }
    return true;
}

} // namespace

// The order is part of the contract: modeOf() casts a position in this list to Mode, and
// loadRecord() casts a Mode to an index of the via box. The list, the enum and the box must be
// changed together.
const QStringList &modeNames()
{
    static const QStringList names = {"Transmitter", "VM Direct", "VM Pool", "Broker"};
    return names;
}

// The text must match exactly. "VM Pool" is at index 2 and becomes the Mode with value 2; an
// unknown text gives -1 and counts as Transmitter.
Mode modeOf(const QString &text)
{
    const int index = modeNames().indexOf(text);
    return index < 0 ? Mode::Transmitter : static_cast<Mode>(index);
}

// Puts the form into the starting state of a mode, so it discards what was typed in the cleared
// fields and resets the boxes. The name and the colour depth are left as they are.
void applyMode(const Widgets &w, Mode mode)
{
    for (QLineEdit *field : {w.port, w.userName, w.password, w.domain, w.loadBalance})
        field->clear();
    w.port->setPlaceholderText(QString());
    // The address survives a change between the other modes; a pool has none, and a leftover in
    // the disabled field would be saved with the record.
    if (mode == Mode::VmPool)
        w.address->clear();

    const bool direct = mode == Mode::VmDirect;
    const bool broker = mode == Mode::Broker;
    const bool credentials = direct || broker;
    w.name->setEnabled(true);
    enable(w.address, w.addressLabel, mode != Mode::VmPool);
    enable(w.port, w.portLabel, credentials);
    // Only a hint in a disabled field: text() stays empty, so no port is stored. The direct mode
    // below gets 3389 as real text that can be edited and is saved.
    if (mode == Mode::Transmitter)
        w.port->setPlaceholderText("3389");
    if (direct)
        w.port->setText("3389");
    enable(w.userName, w.userNameLabel, credentials);
    enable(w.password, w.passwordLabel, credentials);
    enable(w.domain, w.domainLabel, credentials);
    enable(w.loadBalance, w.loadBalanceLabel, broker);

    w.type->setCurrentIndex(0);
    w.type->setEnabled(mode == Mode::Transmitter);
    for (QCheckBox *box : {w.extDesk, w.usb, w.audio}) {
        box->setChecked(false);
        box->setEnabled(true);
    }
    // Pool and broker force NLA on and a transmitter forces it off. Only the direct mode leaves
    // the choice to the user, starting unticked.
    w.nla->setChecked(mode == Mode::VmPool || broker);
    w.nla->setEnabled(direct);
    w.persistent->setChecked(false);
    w.persistent->setEnabled(mode == Mode::Transmitter);
}

// Shared unticks the audio and USB boxes as well as locking them, so a hidden choice can't be
// saved. Going back to Private unlocks them but does not restore the earlier ticks. Other texts
// change nothing.
void typeChanged(const Widgets &w)
{
    const QString type = w.type->currentText();
    if (type == QLatin1String("Shared")) {
        for (QCheckBox *box : {w.audio, w.usb}) {
            box->setChecked(false);
            box->setEnabled(false);
        }
    } else if (type == QLatin1String("Private")) {
        w.audio->setEnabled(true);
        w.usb->setEnabled(true);
    }
}

// Both states switch the type to Private; ticking also locks it there, and unticking lets the user
// choose again. A partly checked state is ignored.
void preEmptionChanged(const Widgets &w, int state)
{
    if (state != Qt::Checked && state != Qt::Unchecked)
        return;
    w.type->setCurrentIndex(w.type->findText("Private"));
    w.type->setEnabled(state == Qt::Unchecked);
}

void limitLengths(const Widgets &w, int loadBalanceLength)
{
    w.name->setMaxLength(32);
    w.address->setMaxLength(255);
    // Five characters are enough for the highest port, 65535.
    w.port->setMaxLength(5);
    w.userName->setMaxLength(32);
    w.password->setMaxLength(32);
    w.domain->setMaxLength(64);
    w.loadBalance->setMaxLength(loadBalanceLength);
}

void offerBoxes(const Widgets &w, const QString &modelNumber)
{
    if (multiHeadUnit(modelNumber)) {
        qDebug() << "I am DUAL HEAD or Mgr/n";
    } else {
        qDebug() << "I am SINGLE HEAD/n";
        // Hiding alone would not be enough: buildRecord() reads the box whether it is visible or
        // not.
        w.extDesk->setChecked(false);
        w.extDesk->hide();
    }
    w.preEmption->setChecked(false);
    w.preEmption->hide();
}

// The hyphens belong to the marker, so the number must be a whole group: "X-012-Y" matches,
// "X-0123-Y" does not.
bool multiHeadUnit(const QString &modelNumber)
{
    for (const char *marker : {"-012-", "-022-", "-030-", "-031-"}) {
        if (modelNumber.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

// Stops at the first problem, so the user sees one message at a time. The address test is passed
// in, which keeps this check independent of the main window.
bool checkNameAddressPort(const Widgets &w, Mode mode, const QString &emptyAddressText, const Message &message,
                          const std::function<bool(const QString &)> &validAddress)
{
    if (w.name->text().isEmpty()) {
        message("Information", "At least one symbol should identify Connection Name.");
        return false;
    }
    if (mode != Mode::VmPool) {
        const QString address = w.address->text();
        if (address.isEmpty()) {
            message("Information", emptyAddressText);
            w.address->setFocus();
            return false;
        }
        if (!validAddress(address)) {
            message("Information", address + " is not a valid IP address or DNS Host name.");
            return false;
        }
    }
    // The port reaches the RDP client's command line: a TCP port or nothing.
    const QString port = w.port->text();
    // A transmitter's port field is closed and not checked. In the other modes an empty port is
    // accepted.
    if (mode != Mode::Transmitter && !port.isEmpty()) {
        bool number = false;
        const int value = port.toInt(&number);
        bool digits = true;
        // toInt() alone is too lenient, as it takes a sign or blanks around the number: "+80"
        // converts to 80 and is refused only by this loop. "70000" passes the loop and fails the
        // range.
        for (const QChar c : port)
            digits = digits && c >= '0' && c <= '9';
        if (!number || !digits || value < 1 || value > 65535) {
            message("Information", "Port must be a number from 1 to 65535.");
            w.port->selectAll();
            w.port->setFocus();
            return false;
        }
    }
    return true;
}

bool checkUserName(const Widgets &w, const Message &message)
{
    return refuseCharacters(w.userName, userNameCharacters, "User Name", message);
}

bool checkPassword(const Widgets &w, const Message &message)
{
    return refuseCharacters(w.password, passwordCharacters, "Password", message);
}

// The new element is created by the document but not inserted; that is left to the caller. A null
// element means a refused user name or password, about which the user has already been told.
QDomElement buildRecord(QDomDocument &document, const Widgets &w, RecordKind kind, const Message &message)
{
    const Mode mode = modeOf(w.via->currentText());
    const bool viaTx = mode == Mode::Transmitter;
    // For a transmitter the two fields are not stored, so their content does not matter.
    if (!viaTx && !(checkUserName(w, message) && checkPassword(w, message)))
        return QDomElement();
    QDomElement record = document.createElement("Connection");
    record.setAttribute("Name", w.name->text());
    record.setAttribute("IP_address", w.address->text());
    record.setAttribute("Colour_depth", w.colourDepth->currentText());
    // An edited transmitter record gets none of these three attributes. loadRecord() reads a
    // missing attribute as empty text, so the form looks the same either way.
    if (kind == RecordKind::New || !viaTx) {
        record.setAttribute("Port", w.port->text());
        record.setAttribute("Domain", w.domain->text());
        record.setAttribute("Load_Bal", w.loadBalance->text());
    }
    // A transmitter's desktop logs on with the unit's own account.
    record.setAttribute("User_Name", viaTx ? QStringLiteral("demo") : w.userName->text());
    record.setAttribute("Password", viaTx ? QStringLiteral("pylon") : w.password->text());
    record.setAttribute("viaTX", viaTx ? "true" : "false");
    // The flags differ in spelling, "true" or empty here and "Yes" or empty for Broker, and their
    // readers compare the exact text: recordMode() and the broker log-on would miss a pool stored
    // as "Yes".
    record.setAttribute("Pool", mode == Mode::VmPool ? "true" : "");
    record.setAttribute("Broker", mode == Mode::Broker ? "Yes" : "");
    // PreEmption_mode is written in this branch only. A new record or a transmitter takes its type
    // from the box, where index 1 is Shared and any other index, even none, is stored as Private.
    if (kind == RecordKind::Edit && !viaTx) {
        record.setAttribute("Connection_type", "Private");
        record.setAttribute("PreEmption_mode", "false");
    } else {
        record.setAttribute("Connection_type", w.type->currentIndex() == 1 ? "Shared" : "Private");
    }
    record.setAttribute("ExtDesk", yesIfChecked(w.extDesk));
    record.setAttribute("Audio", yesIfChecked(w.audio));
    record.setAttribute("USB_Redirection", yesIfChecked(w.usb));
    record.setAttribute("NLA", yesIfChecked(w.nla));
    record.setAttribute("Persistent", w.persistent->isChecked() ? "true" : "false");
    return record;
}

// The order of the tests decides when several flags are set: viaTX "true" with Pool "true" is a
// transmitter. A record without any of them is a direct connection.
Mode recordMode(const QDomElement &record)
{
    if (record.attribute("viaTX") == QLatin1String("true"))
        return Mode::Transmitter;
    if (record.attribute("Broker") == QLatin1String("Yes"))
        return Mode::Broker;
    if (record.attribute("Pool") == QLatin1String("true"))
        return Mode::VmPool;
    return Mode::VmDirect;
}

void loadRecord(const Widgets &w, const QDomElement &record)
{
    const Mode mode = recordMode(record);
    // Must stay before the fields are filled: if the change of index leads to applyMode(), that
    // clears the port, domain and load-balance text and resets the boxes.
    w.via->setCurrentIndex(static_cast<int>(mode));
    // The account stored with a transmitter record is not the user's own input, so it is not shown
    // in the closed fields.
    if (mode != Mode::Transmitter) {
        w.userName->setText(record.attribute("User_Name"));
        w.password->setText(record.attribute("Password"));
    }
    w.name->setText(record.attribute("Name"));
    w.address->setText(record.attribute("IP_address"));
    w.port->setText(record.attribute("Port"));
    w.domain->setText(record.attribute("Domain"));
    w.loadBalance->setText(record.attribute("Load_Bal"));
    w.type->setCurrentIndex(record.attribute("Connection_type") == QLatin1String("Shared") ? 1 : 0);
    w.extDesk->setChecked(record.attribute("ExtDesk") == QLatin1String("Yes"));
    w.usb->setChecked(record.attribute("USB_Redirection") == QLatin1String("Yes"));
    w.audio->setChecked(record.attribute("Audio") == QLatin1String("Yes"));
    w.nla->setChecked(record.attribute("NLA") == QLatin1String("Yes"));
    w.persistent->setChecked(record.attribute("Persistent") == QLatin1String("true"));
    // An empty depth matches no item: none is current and an empty depth is
    // saved again; an unknown one leaves the first item.
    const QString depth = record.attribute("Colour_depth");
    if (depth.isEmpty())
        w.colourDepth->setCurrentIndex(-1);
    else if (w.colourDepth->findText(depth) >= 0)
        w.colourDepth->setCurrentIndex(w.colourDepth->findText(depth));
}

// Looks for the group by its tag, wherever it stands under the root. Without one the result is
// null, which has no children, so the loop in nameTaken() simply finds nothing.
QDomElement connectionsGroup(const QDomDocument &document)
{
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() == QLatin1String("Connections"))
            return group;
    }
    return QDomElement();
}

bool nameTaken(const QDomDocument &document, const QString &name, const QDomElement &except)
{
    for (QDomElement record = connectionsGroup(document).firstChildElement(); !record.isNull();
         record = record.nextSiblingElement()) {
        // Compares nodes, not content: the record being edited may keep its own name, while
        // another record with equal attributes still counts. A null `except` leaves nothing out.
        if (record != except && record.attribute("Name") == name)
            return true;
    }
    return false;
}

void setUpDialog(QDialog *dialog, QGroupBox *group, MainWindow *mainWindow, const QString &title,
                 const QString &groupTitle)
{
    // These flags give the window a title but no close button, so the ways out are the form's own
    // buttons and the main window's closeActiveDialogs.
    dialog->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setWindowTitle(title);
    group->setTitle(groupTitle);
    QObject::connect(mainWindow, &MainWindow::closeActiveDialogs, dialog, &QDialog::reject);
    returnkey::noDefaultButtons(dialog);
}

Message messageOf(MainWindow *mainWindow)
{
    // The callback keeps a plain pointer, so the main window must outlive it.
    return [mainWindow](const QString &title, const QString &text) { mainWindow->userMessage(title, text); };
}

// Has to run before the document is edited and saved, so that the backup holds the old file.
// databasePath is set only when the checks pass; on false nothing was backed up.
bool checkAndBackUp(MainWindow *mainWindow, const Widgets &w, const QString &emptyAddressText,
                    QString &databasePath)
{
    if (!checkNameAddressPort(w, modeOf(w.via->currentText()), emptyAddressText, messageOf(mainWindow),
                              [mainWindow](const QString &address) {
                                  // Either test is enough. The first one answers with text, not a
                                  // bool, hence the comparison with "true".
                                  return mainWindow->isValidIpAddress(address) == "true"
                                         || mainWindow->validateIpOctet(address);
                              }))
        return false;
    databasePath = mainWindow->dbFiles.currentFileCheck();
    mainWindow->dbFileName = databasePath;
    mainWindow->dbFiles.backupDatabaseFile(databasePath);
    return true;
}

// `before` must be the state from before the caller's edit. The list is reloaded and the record
// selected only after a successful save.
bool saveAndSelect(MainWindow *mainWindow, const vostdb::DatabaseSnapshot &before, const QString &name,
                   const char *failureLine, const QString &databasePath)
{
    if (!vostdb::saveDatabaseEdit(mainWindow->dbFiles, before, vostdb::SaveProtocol::LiveCopy,
                                  messageOf(mainWindow))) {
        // The path is put in here and the finished line is logged through a plain "%s", so a
        // percent sign in the path is not taken as a format.
        const QString line = QString::fromLatin1(failureLine).replace(QLatin1String("%s"), databasePath);
        kestal_syslog(3, "%s", line.toLocal8Bit().constData());
        return false;
    }
    mainWindow->reloadConnectionsAndSelect(name);
    return true;
}

void handleReturn(QKeyEvent *event, const Widgets &w, QWidget *save, const std::function<void()> &onSave,
                  QWidget *cancel, const std::function<void()> &onCancel)
{
    // The pre-emption box has no entry, since offerBoxes() hides it on every unit.
    returnkey::handle(event, {returnkey::openList(w.type), returnkey::openList(w.via),
                              returnkey::openList(w.colourDepth), returnkey::toggle(w.usb),
                              returnkey::toggle(w.extDesk), returnkey::toggle(w.audio), returnkey::toggle(w.nla),
                              returnkey::toggle(w.persistent), returnkey::onFocus(save, onSave),
                              returnkey::onFocus(cancel, onCancel)});
}

} // namespace connform
