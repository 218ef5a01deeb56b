/*
 * Runs the form for a new user on top of the userlists helpers. Both connection buttons follow one
 * path: change the user's list, refill the auto-connect combo from it, then set the buttons by the
 * new counts. The form works on MainWindow's own database document, which stays unchanged until
 * Save has checked the input. Save then takes a snapshot, appends the record, writes the database
 * and reloads the user list, in that order. A refused or failed Save leaves the dialog open with
 * its input.
 */
#include "userdata.h"
#include "ui_userdata.h"

#include "database_edit.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "return_key.h"

#include <QKeyEvent>

// The dialog has no Qt parent, so whoever creates it must also delete it. mainWindow has to be
// valid from the start, because filling the list already reads its document.
UserData::UserData(MainWindow *mainWindow, const QString &title)
    : QDialog(nullptr), ui(new Ui::UserData), mainWindow(mainWindow)
{
    ui->setupUi(this);
    kestal_syslog(6, "%s", "### UserData Constructor Start ###\n");
    // These flags leave a title bar without a close button.
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(title);
    ui->lineEditUsrName->setMaxLength(32);
    ui->lineEditUsrPass->setMaxLength(32);
    // Must equal the password's limit: with a shorter field here, a long password could never be
    // confirmed.
    ui->lineEditConfPass->setMaxLength(32);
    ui->userDataBox->setTitle("New User");
    fillAvailableConnections();
    fillPrivilegeCombo();
    // Comes after the filling, because the button states follow from the list counts.
    updateButtons();
    ui->labelUName->setText(ui->lineEditUsrName->text());
    ui->allConectionsListWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    returnkey::noDefaultButtons(this);
    connect(mainWindow, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    kestal_syslog(6, "%s", "### UserData Constructor End ###\n");
}

UserData::~UserData()
{
    // Frees only the struct of pointers; the widgets are children of the dialog and go with it.
    delete ui;
}

userlists::Lists UserData::lists() const
{
    // The order must follow the members of Lists. Swapping the two list widgets would still
    // compile and make Add and Remove work on the wrong lists.
    return {ui->allConectionsListWidget, ui->usrConnectionsListWidget, ui->addConn2UsrButton,
            ui->RmvConnFromUsrButton};
}

void UserData::fillAvailableConnections()
{
    userlists::fillAvailable(lists(), mainWindow->dbDocument);
}

void UserData::fillPrivilegeCombo()
{
    // The chosen text is stored as the privilege and later compared literally in
    // MainWindow::applyPrivilege(), so a reworded or translated entry would match none of its
    // branches.
    ui->comboBoxPrivilege->addItems({"User", "Power User", "Administrator"});
}

void UserData::fillAutoConnectCombo()
{
    // Each index change on the way unticks the box: the user ticks it again.
    ui->comboBoxAutoConnect->clear();
    ui->comboBoxAutoConnect->addItems(userlists::selectedNames(lists()));
}

void UserData::updateButtons()
{
    userlists::updateButtons(lists());
}

void UserData::on_addConn2UsrButton_clicked()
{
    userlists::addSelected(lists(), vostdb::connectionTypes(mainWindow->dbDocument));
    fillAutoConnectCombo();
    updateButtons();
}

void UserData::on_RmvConnFromUsrButton_clicked()
{
    userlists::removeCurrent(lists());
    fillAutoConnectCombo();
    updateButtons();
}

void UserData::on_comboBoxAutoConnect_currentIndexChanged(int)
{
    // A tick counts only for the connection shown when it was made; choosing another one needs a
    // new tick.
    ui->checkBoxAutoConnect->setChecked(false);
}

void UserData::on_lineEditUsrName_editingFinished()
{
    ui->labelUName->setText(ui->lineEditUsrName->text());
}

void UserData::on_CancelUsrDataButton_clicked()
{
    kestal_syslog(6, "%s", "UserData: Action Close New User Data Dialog.\n");
    reject();
}

void UserData::on_saveUsrDataButton_clicked()
{
    kestal_syslog(5, "%s", "UserData: Action Save New User data to database.\n");
    databasePath = mainWindow->dbFiles.currentFileCheck();
    mainWindow->dbFileName = databasePath;
    const QString name = ui->lineEditUsrName->text();
    const QString password = ui->lineEditUsrPass->text();
    if (name.isEmpty()) {
        mainWindow->userMessage("Information", "Blank User name is not valid.");
        return;
    }
    if (password != ui->lineEditConfPass->text()) {
        mainWindow->userMessage("Information", "Password does not match.");
        return;
    }
    mainWindow->dbFiles.backupDatabaseFile(databasePath);
    QDomDocument &document = mainWindow->dbDocument;
    QDomElement users = userlists::usersGroup(document);
    // A duplicate has to be refused: at log-on findUser() stops at the first record of a name, so
    // the privilege in a second one would never be applied.
    if (userlists::nameTaken(document, name)) {
        mainWindow->userMessage("Information", "Same user name already exist.");
        return;
    }
    // Appending to a null element adds nothing, so without this test the new user would be lost
    // silently.
    if (users.isNull()) {
        kestal_syslog(3, "UserData: Can not open file: %s", databasePath.toLocal8Bit().constData());
        return;
    }
    // Must be taken before the append, or the state to go back to would already contain the new
    // user.
    const vostdb::DatabaseSnapshot before(document);
    users.appendChild(userlists::userRecord(document, name, password, ui->comboBoxPrivilege->currentText(),
                                            userlists::selectedNames(lists()), ui->checkBoxAutoConnect->isChecked(),
                                            ui->comboBoxAutoConnect->currentText()));
    if (!vostdb::saveDatabaseEdit(mainWindow->dbFiles, before, vostdb::SaveProtocol::LiveCopy,
                                  [this](const QString &title, const QString &text) {
                                      mainWindow->userMessage(title, text);
                                  })) {
        kestal_syslog(3, "UserData: Can not open file: %s", databasePath.toLocal8Bit().constData());
        return;
    }
    mainWindow->reloadUsersAndSelect(name);
    kestal_syslog(6, "%s", "UserData: New User Data Dialog Accepted.\n");
    accept();
}

// The button actions go through click(), which does nothing on a disabled button, so the states
// set by updateButtons() hold for the keyboard too.
void UserData::keyPressEvent(QKeyEvent *event)
{
    returnkey::handle(event, {returnkey::openList(ui->comboBoxPrivilege), returnkey::openList(ui->comboBoxAutoConnect),
                              returnkey::toggle(ui->checkBoxAutoConnect),
                              returnkey::onFocus(ui->addConn2UsrButton, [this] { ui->addConn2UsrButton->click(); }),
                              returnkey::onFocus(ui->RmvConnFromUsrButton,
                                                 [this] { ui->RmvConnFromUsrButton->click(); }),
                              returnkey::onFocus(ui->saveUsrDataButton, [this] { ui->saveUsrDataButton->click(); }),
                              returnkey::onFocus(ui->CancelUsrDataButton,
                                                 [this] { ui->CancelUsrDataButton->click(); })});
}
