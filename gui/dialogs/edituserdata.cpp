/*
 * Edits one user record. loadUser copies the stored privilege, connections and auto-connect choice
 * into the widgets, the add and remove buttons work on the two connection lists, and Save builds a
 * new record from the widgets to replace the old one. A hidden label holds the name the dialog was
 * opened with: Save finds the record by it, and updateButtons recognises the built-in admin by it.
 * After a successful save a changed name is carried on to the main window and, where it applies,
 * to the auto-login setting.
 */
#include "edituserdata.h"
#include "ui_edituserdata.h"

#include "database_edit.h"
#include "gui_settings_file.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "return_key.h"
#include "ui_mainwindow.h"

#include <QKeyEvent>

namespace {

// The order counts: loadUser leaves out the last entry when the stored privilege is not in this
// list, so "Administrator" has to stay last.
const QStringList privileges = {"User", "Power User", "Administrator"};
const QString builtInAdmin = QStringLiteral("admin");

} // namespace

EditUData::EditUData(MainWindow *mainWindow, const QString &title, const QString &userName,
                     const QString &databasePath)
    : QDialog(nullptr), ui(new Ui::EditUData), mainWindow(mainWindow), databasePath(databasePath)
{
    ui->setupUi(this);
    kestal_syslog(6, "%s", "### EditUData Constructor Start ###\n");
    // A title bar without a close button, so the user leaves through the dialog's own buttons.
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(title);
    setWindowIcon(QIcon(":/icons/icons/mobile_me.ico"));
    ui->lineEditUNameEdt->setMaxLength(32);
    ui->groupBoxEdtUData->setTitle(userName + " Data");
    ui->labelEdtUConn->setText("Selected Connections");
    ui->labelOldName->setText(userName);
    ui->labelOldName->setEnabled(false);
    ui->labelOldName->hide();
    // loadUser finds the record by the text of this field, so it has to be set first.
    ui->lineEditUNameEdt->setText(userName);
    loadUser();
    if (userName == builtInAdmin) {
        ui->lineEditUNameEdt->setEnabled(false);
        ui->comboBoxEdtUPriv->setEnabled(false);
    }
    updateButtons();
    ui->labelUName->setText(ui->lineEditUNameEdt->text());
    ui->listWidgetAvailConnEdt->setSelectionMode(QAbstractItemView::ExtendedSelection);
    returnkey::noDefaultButtons(this);
    connect(ui->cancelUsrDataChangesButton, &QPushButton::clicked, this, &QDialog::reject);
    // Leaving by reject needs no undo: adding and removing connections works on the list widgets,
    // and the user's record is replaced only in Save.
    connect(mainWindow, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    kestal_syslog(6, "%s", "### EditUData Constructor End ###\n");
}

EditUData::~EditUData()
{
    delete ui;
}

userlists::Lists EditUData::lists() const
{
    // Filled by position: available list, selected list, add button, remove button.
    return {ui->listWidgetAvailConnEdt, ui->listWidgetUConnEdt, ui->addUConChangeButton, ui->remUConChangeButton};
}

void EditUData::loadUser()
{
    ui->comboBoxEdtConOnLogin->clear();
    ui->listWidgetUConnEdt->clear();
    userlists::fillAvailable(lists(), mainWindow->dbDocument);
    const vostdb::ConnectionTypes types = vostdb::connectionTypes(mainWindow->dbDocument);
    const QString name = ui->lineEditUNameEdt->text();
    for (QDomElement user = userlists::usersGroup(mainWindow->dbDocument).firstChildElement(); !user.isNull();
         user = user.nextSiblingElement()) {
        if (user.tagName() != QLatin1String("User") || user.attribute("User_Name") != name)
            continue;
        const QString stored = user.attribute("Privilege");
        // The stored value goes in first and so becomes the current entry. Stored "Power User"
        // gives Power User, User, Administrator; a stored "Guest" gives Guest, User, Power User.
        ui->comboBoxEdtUPriv->clear();
        ui->comboBoxEdtUPriv->addItem(stored);
        for (const QString &privilege : privileges) {
            // An unknown stored value is followed by the first two.
            if (privilege != stored && (privileges.contains(stored) || privilege != privileges.last()))
                ui->comboBoxEdtUPriv->addItem(privilege);
        }
        for (QDomElement child = user.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
            if (child.tagName() == QLatin1String("Associated_connections"))
                userlists::appendSelected(lists(), child.attribute("Connection_Name"), types);
        }
        // Sorted once after all the connections are in; the auto-connect combo below takes its
        // names from this list.
        ui->listWidgetUConnEdt->sortItems(Qt::AscendingOrder);
        for (QDomElement child = user.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
            if (child.tagName() != QLatin1String("Auto_connect"))
                continue;
            // Added to the emptied combo before the other connections, so it becomes the current
            // entry that the loop further down compares with.
            ui->comboBoxEdtConOnLogin->addItem(child.attribute("Auto_Connect_name"));
            ui->checkBoxEdtConOnLogin->setChecked(true);
        }
    }
    if (ui->listWidgetUConnEdt->count() > 0) {
        // The auto-connect connection stays first and is not listed twice.
        for (const QString &connection : userlists::selectedNames(lists())) {
            // With connections A, B, C and auto-connect B the combo reads B, A, C. Without an
            // auto-connect the combo is still empty, so the first connection becomes its current
            // entry while the loop leaves the tick box alone.
            if (connection != ui->comboBoxEdtConOnLogin->currentText())
                ui->comboBoxEdtConOnLogin->addItem(connection);
        }
        ui->listWidgetUConnEdt->setCurrentRow(0);
    }
}

// Rebuilds the combo from the selected list, so it offers just the connections the user now has.
// The current entry goes back to the first of them; the tick box is not touched.
void EditUData::fillAutoConnectCombo()
{
    kestal_syslog(6, "%s", "EditUData: Action Add Connection to User\n");
    ui->comboBoxEdtConOnLogin->clear();
    ui->comboBoxEdtConOnLogin->addItems(userlists::selectedNames(lists()));
}

void EditUData::updateButtons()
{
    // Asks for the name the dialog was opened with, not the text in the name field, so typing
    // "admin" for another user does not lock the buttons.
    if (ui->labelOldName->text() == builtInAdmin) {
        ui->addUConChangeButton->setEnabled(false);
        ui->remUConChangeButton->setEnabled(false);
        return;
    }
    userlists::updateButtons(lists());
}

void EditUData::on_addUConChangeButton_clicked()
{
    kestal_syslog(7, "%s", "EditUData: Action Add Connection to User\n");
    userlists::addSelected(lists(), vostdb::connectionTypes(mainWindow->dbDocument));
    // Follows the change to the lists, since the combo and the button states are both worked out
    // from what the lists hold now.
    fillAutoConnectCombo();
    updateButtons();
}

void EditUData::on_remUConChangeButton_clicked()
{
    kestal_syslog(7, "%s", "EditUData: Action Remove Connection from User\n");
    userlists::removeCurrent(lists());
    fillAutoConnectCombo();
    updateButtons();
}

void EditUData::on_comboBoxEdtConOnLogin_currentIndexChanged(int)
{
    // Unlike the new user dialog, the tick stays as it is.
}

// Runs when the field loses focus or Return is pressed, so the heading does not change with each
// key.
void EditUData::on_lineEditUNameEdt_editingFinished()
{
    ui->labelUName->setText(ui->lineEditUNameEdt->text());
}

void EditUData::on_buttonChangePassw_clicked()
{
    kestal_syslog(6, "%s", "EditUData: Action Change User Password.\n");
    mainWindow->passwordResetDialog();
}

void EditUData::on_saveUsrDataChangesButton_clicked()
{
    kestal_syslog(6, "%s", "EditUData: Action Save User Data to DB\n");
    const QString newName = ui->lineEditUNameEdt->text();
    const QString oldName = ui->labelOldName->text();
    // The path is asked for again at save time and replaces the one given to the constructor, here
    // and in the main window, so that the backup below and the error log use the current one.
    databasePath = mainWindow->dbFiles.currentFileCheck();
    mainWindow->dbFileName = databasePath;
    if (newName.isEmpty()) {
        mainWindow->userMessage("Information", "Blank User name is not valid.");
        return;
    }
    // Read before anything is saved; the last step of this method compares it with the old name.
    const QString autoLoginUser = mainWindow->getAutoLoginUser();
    mainWindow->dbFiles.backupDatabaseFile(databasePath);

    QDomDocument &document = mainWindow->dbDocument;
    QDomElement users = userlists::usersGroup(document);
    QDomElement old;
    for (QDomElement user = users.firstChildElement(); !user.isNull(); user = user.nextSiblingElement()) {
        if (user.tagName() == QLatin1String("User") && user.attribute("User_Name") == oldName) {
            old = user;
            break;
        }
    }
    // The old record goes along because it is still in the document and may well hold the very
    // name being saved.
    if (!old.isNull() && userlists::nameTaken(document, newName, old)) {
        mainWindow->userMessage("Information", "Same User name already exist.");
        return;
    }
    // Taken before replaceChild, so that the save has the unchanged document to go back to.
    const vostdb::DatabaseSnapshot before(document);
    if (!old.isNull()) {
        // The stored password value is taken over from the old record. No widget of this dialog
        // supplies one, so a record built without it would lose the password.
        const QDomElement record = userlists::userRecord(
            document, newName, old.attribute("Password"), ui->comboBoxEdtUPriv->currentText(),
            userlists::selectedNames(lists()), ui->checkBoxEdtConOnLogin->isChecked(),
            ui->comboBoxEdtConOnLogin->currentText());
        users.replaceChild(record, old);
    }
    // On failure the method ends before the main window's names, user list and auto-login setting
    // are touched, and the dialog stays open.
    if (!vostdb::saveDatabaseEdit(mainWindow->dbFiles, before, vostdb::SaveProtocol::LiveCopy,
                                  [this](const QString &title, const QString &text) {
                                      mainWindow->userMessage(title, text);
                                  })) {
        kestal_syslog(3, "Vostgui: Can not open file: %s", databasePath.toLocal8Bit().constData());
        return;
    }
    // The logged-on user renamed: the window goes on naming them rightly.
    if (newName != oldName && mainWindow->ui->curUNamelbl->text() == oldName) {
        mainWindow->ui->curUNamelbl->setText(newName);
        // The label and the current user name are separate copies, so each is compared with the
        // old name before it is changed.
        if (mainWindow->currentUserName == oldName)
            mainWindow->currentUserName = newName;
    }
    mainWindow->reloadUsersAndSelect(newName);
    accept();
    // accept only hides the dialog and sets its result, so this still runs. If "bob" logs in
    // automatically and becomes "rob", the setting is rewritten to "rob"; renaming anyone else
    // leaves it alone.
    if (newName != oldName && oldName == autoLoginUser)
        rewriteGuiSetting("autoLoginUsr", newName);
}

void EditUData::keyPressEvent(QKeyEvent *event)
{
    // The buttons go through click(), which does nothing on a disabled button, so Return keeps to
    // the same limits as the mouse.
    returnkey::handle(
        event,
        {returnkey::openList(ui->comboBoxEdtUPriv), returnkey::openList(ui->comboBoxEdtConOnLogin),
         returnkey::toggle(ui->checkBoxEdtConOnLogin),
         returnkey::onFocus(ui->buttonChangePassw, [this] { ui->buttonChangePassw->click(); }),
         returnkey::onFocus(ui->addUConChangeButton, [this] { ui->addUConChangeButton->click(); }),
         returnkey::onFocus(ui->remUConChangeButton, [this] { ui->remUConChangeButton->click(); }),
         returnkey::onFocus(ui->saveUsrDataChangesButton, [this] { ui->saveUsrDataChangesButton->click(); }),
         returnkey::onFocus(ui->cancelUsrDataChangesButton, [this] { ui->cancelUsrDataChangesButton->click(); })});
}
