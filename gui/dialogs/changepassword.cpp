/*
 * Checks the three typed fields against the settings document in memory, then changes the password
 * there and on disk. The same search serves both roles: the confirming user's records are read for
 * the proof, the target user's are written. A save runs through proof, comparison of the two new
 * entries, existence of the target, backup, snapshot, edit and write, in that order; a failed
 * check or write leaves the dialog open. The document belongs to the main window, so the edit
 * takes effect there without being copied back.
 */
#include "changepassword.h"
#include "ui_changepassword.h"

#include "database_edit.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "return_key.h"

#include <QDomElement>
#include <QKeyEvent>

namespace {

// Every User record named `name`, in document order.
QList<QDomElement> usersNamed(const QDomDocument &document, const QString &name)
{
    // The list holds handles, not copies: a QDomElement shares its node with the document, so
    // setting an attribute on an entry changes the document itself.
    QList<QDomElement> found;
    const QDomElement root = document.documentElement();
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() != QLatin1String("Users"))
            continue;
        for (QDomElement user = group.firstChildElement(); !user.isNull(); user = user.nextSiblingElement()) {
            if (user.tagName() == QLatin1String("User") && user.attribute(QStringLiteral("User_Name")) == name)
                found << user;
        }
    }
    return found;
}

} // namespace

ChangePassword::ChangePassword(MainWindow *mainWindow, const QString &title, const QString &targetUser,
                               const QString &confirmingUser)
    : QDialog(nullptr), ui(new Ui::ChangePassword), mainWindow(mainWindow), targetUser(targetUser),
      confirmingUser(confirmingUser)
{
    // setupUi() also connects slots by their names, which is how on_buttonSavePass_clicked() gets
    // its click. A connect() for it here would run each save twice.
    ui->setupUi(this);
    kestal_syslog(6, "%s", "### ChangePassword Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    connect(mainWindow, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    setWindowTitle(title);
    databasePath = mainWindow->dbFiles.currentFileCheck();
    mainWindow->dbFileName = databasePath;
    ui->lineEditYourPassw->setMaxLength(32);
    ui->lineEditUPasswEdt->setMaxLength(32);
    ui->lineEditUPassConfEdt->setMaxLength(32);
    connect(ui->buttonCancelPass, &QPushButton::clicked, this, &QDialog::reject);
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### ChangePassword Constructor End ###\n");
}

ChangePassword::~ChangePassword()
{
    delete ui;
}

QString ChangePassword::readStoredPassword(const QString &name)
{
    QString password;
    // No early exit: with several records of one name the last one's password remains.
    for (const QDomElement &user : usersNamed(mainWindow->dbDocument, name))
        password = user.attribute(QStringLiteral("Password"));
    return password;
}

bool ChangePassword::userExists(const QString &name)
{
    return !usersNamed(mainWindow->dbDocument, name).isEmpty();
}

void ChangePassword::on_buttonSavePass_clicked()
{
    kestal_syslog(5, "%s", "ChangePassword: Action save password.\n");
    // Asked for again at each save, so that the backup does not rely on the path found when the
    // dialog was opened.
    databasePath = mainWindow->dbFiles.currentFileCheck();
    mainWindow->dbFileName = databasePath;
    const QString stored = readStoredPassword(confirmingUser);
    const QString current = ui->lineEditYourPassw->text();
    const QString fresh = ui->lineEditUPasswEdt->text();
    const QString confirmation = ui->lineEditUPassConfEdt->text();

    // Someone without a record has no password to prove: an empty field
    // must not pass for one.
    if (!userExists(confirmingUser) || stored != current) {
        mainWindow->userMessage("Information", "Your entered password is incorrect");
        return;
    }
    if (fresh != confirmation) {
        mainWindow->userMessage("Information", "New password does not match");
        return;
    }
    // A password set for nobody must not close the dialog as if it were set.
    if (!userExists(targetUser)) {
        mainWindow->userMessage("Information", "User " + targetUser + " does not exist.");
        return;
    }
    mainWindow->dbFiles.backupDatabaseFile(databasePath);
    // Has to be taken before the first setAttribute(), since it stands for the state before the
    // edit when saveDatabaseEdit() is called.
    const vostdb::DatabaseSnapshot before(mainWindow->dbDocument);
    // Writes to every record of that name, so duplicates end up with the same password and
    // readStoredPassword() finds the new one whichever is last.
    for (QDomElement user : usersNamed(mainWindow->dbDocument, targetUser))
        user.setAttribute(QStringLiteral("Password"), fresh);
    if (!vostdb::saveDatabaseEdit(mainWindow->dbFiles, before, vostdb::SaveProtocol::LiveCopy,
                                  [this](const QString &title, const QString &text) {
                                      mainWindow->userMessage(title, text);
                                  })) {
        kestal_syslog(3, "Vostgui: Can not open file for writing: %s", databasePath.toLocal8Bit().constData());
        return;
    }
    // Done only after a successful write; the failure branch above returns without reloading the
    // list or closing the dialog.
    mainWindow->loadUsersList();
    accept();
}

void ChangePassword::keyPressEvent(QKeyEvent *event)
{
    // Return on the save button takes the same way as a click, with all its checks.
    returnkey::handle(event, {returnkey::onFocus(ui->buttonCancelPass,
                                                 [this] {
                                                     kestal_syslog(5, "%s",
                                                                   "ChangePassword: Action buttonCancelPass->hasFocus "
                                                                   "and Enter key pressed. Dialog Rejected.\n");
                                                     reject();
                                                 }),
                              returnkey::onFocus(ui->buttonSavePass, [this] { on_buttonSavePass_clicked(); })});
}
