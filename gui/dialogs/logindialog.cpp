// LoginDialog: the log-on box, its menus and the remembered user name.
#include "logindialog.h"
#include "ui_logindialog.h"

#include "gui_settings_file.h"
#include "atomic_file.h"
#include "database_edit.h"
#include "database_pull.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "return_key.h"
#include "shell_helpers.h"
#include "xmlinterface.h"

#include <QDebug>
#include <QDomElement>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QProcess>
#include <QSaveFile>
#include <QToolButton>
#include <QWidgetAction>

// The constructor overwrites this global, so the dialog built last decides its content;
// on_logonButton_clicked reads it when no local user matched.
vostdb::BrokerSettings brokerVal;

namespace {

// Bare declarations without a selector, so Qt applies them to the menu they are set on.
const char MENU_STYLE[] = "color: black;background-color: rgb(227,227,227);selection-color: white;"
                          "selection-background-color: #3399ff;";
// Reading and rewriting use this same key, so a stored name is found again by the next dialog.
const char REMEMBER_KEY[] = "rememberLastUsrName";

// The lambda runs at compile time: fields can be set by name, and the result is still a constant
// that the static_assert below can test.
constexpr GuiSettingsLog loginSettingsLog = [] {
    GuiSettingsLog log;
    log.unreadableLine = "LoginDialog: Can not open file for reading: %s";
    log.unreadableDebug = "GUI: gui_settings.cfg can't be opened";
    log.creatingPriority = 3;
    log.creatingLine = "LoginDialog: Can not open file for reading: %s";
    log.creatingDebug = "GUI: Creating gui_settings.cfg to write remember Last user";
    log.unwritableLine = "LoginDialog: Can not open file for writing: %s";
    log.unwritableDebug = "GUI: Can't open gui_settings.cfg to write remember Last user";
    log.placedInEmptyDebug = "GUI: gui settings was empty rememberLastUsrName is added to newSettingsList";
    log.replacedDebug = "GUI: rememberLastUsrName rewritten to newSettingsList";
    log.appendedDebug = "GUI: rememberLastUsrName did not existed before and now is added to newSettingsList";
    return log;
}();
// The build stops here when complete() returns false, so the gap shows before the dialog ever
// runs.
static_assert(loginSettingsLog.complete(), "every line of the log-on dialog is set");

// The reseller's site named by the help box.
const char HELP_TEXT[] = "Please visit www.vostrane.com";

} // namespace

// One row ties a menu entry to its slot, its two spellings and its log line. The slot is a member
// pointer, so a menu click and the Return key both go through the same function.
struct LoginDialog::Layout {
    const char *menuText;
    void (LoginDialog::*slot)();
    const char *code;      // as getKeymapLanguage() reports it
    const char *keymap;    // written to the keymap file
    const char *returnLog; // logged when chosen with Return
};

// The row number is the link between the parts: row 3 gives layoutActions[3] the text "German",
// its slot setLangDE passes layouts[3] on, "DE" is compared with the current layout and "de-ndk"
// is written. Moving a row means changing the index in its setLang slot as well.
const LoginDialog::Layout LoginDialog::layouts[6] = {
    {"English UK", &LoginDialog::setLangUK, "UK", "uk", "LoginDialog: Action Set Language UK.\n"},
    {"English US", &LoginDialog::setLangUS, "US", "us", "LoginDialog: Action Set Language US.\n"},
    {"French", &LoginDialog::setLangFr, "FR", "fr", "LoginDialog: Action Set Language FR.\n"},
    {"German", &LoginDialog::setLangDE, "DE", "de-ndk", "LoginDialog: Action Set Language DE.\n"},
    {"Swedish", &LoginDialog::setLangSw, "SW", "sv", "LoginDialog: Action Set Language SW.\n"},
    {"Norwegian", &LoginDialog::setLangNor, "NO", "no", "LoginDialog: Action Set Language NOR.\n"},
};

// The dialog has no parent, so its creator must see to its end. `mainWindow` must not be null, as
// its keymap language is read here.
LoginDialog::LoginDialog(MainWindow *mainWindow, const QString &userNameHint, const QString &passwordHint,
                         const QString &databasePath, UserCallback setUserName, UserCallback)
    : QDialog(nullptr), ui(new Ui::LoginDialog), mainWindow(mainWindow), userNameCallback(setUserName)
{
    // Must come first: it creates the widgets used below and connects the on_<object>_<signal>
    // slots by name. Renaming a button in the form without its slot would cut that connection
    // while the code still compiles.
    ui->setupUi(this);
    kestal_syslog(6, "%s", "### LoginDialog Constructor Start ###\n");
    setWindowFlags(Qt::FramelessWindowHint);
    brokerVal = loadBrokerSettings();
    loggedOn = false;
    this->databasePath = databasePath;
    setWindowTitle(QString());
    ui->logonButton->setFocus(Qt::OtherFocusReason);
    ui->userNamelineEdit->setMaxLength(32);
    ui->userNamelineEdit->setPlaceholderText(userNameHint);
    ui->passwordlineEdit->setMaxLength(32);
    ui->passwordlineEdit->setPlaceholderText(passwordHint);
    returnkey::noDefaultButtons(this);
    // keyPressEvent asks both menus for their active action without a null test, so they must
    // exist before the first key arrives.
    createMenus();
    applyRememberedUser();
    ui->label->setText(mainWindow->getKeymapLanguage());
    if (!brokerLogonError.isEmpty())
        mainWindow->userMessage("Warning:", brokerLogonError);
    kestal_syslog(6, "%s", "### LoginDialog Constructor End ###\n");
}

LoginDialog::~LoginDialog()
{
    // Frees only the struct of pointers; the widgets and menus are children of the dialog and go
    // with it.
    delete ui;
}

// Both menus are attached to their buttons, which is what lets showMenu() in keyPressEvent open
// them. The actions are kept in members because keyPressEvent compares the active action with
// them.
void LoginDialog::createMenus()
{
    powerMenu = new QMenu("powerMenu", this);
    ui->poweroffButton->setMenu(powerMenu);
    rebootAction = new QWidgetAction(this);
    rebootAction->setText("Reboot");
    connect(rebootAction, &QAction::triggered, this, &LoginDialog::systemReboot);
    powerMenu->addAction(rebootAction);
    powerMenu->setStyleSheet(MENU_STYLE);

    settingsMenu = new QMenu("settingsMenu", this);
    ui->settingsButton->setMenu(settingsMenu);
    settingsMenu->setStyleSheet(MENU_STYLE);
    keyboardMenu = settingsMenu->addMenu(tr("&Keyboard"));
    keyboardMenu->setStyleSheet(MENU_STYLE);
    for (int i = 0; i < 6; ++i) {
        layoutActions[i] = new QWidgetAction(this);
        layoutActions[i]->setText(layouts[i].menuText);
        connect(layoutActions[i], &QAction::triggered, this, layouts[i].slot);
        keyboardMenu->addAction(layoutActions[i]);
    }
}

// Choosing the layout already in use does nothing and leaves the dialog open; another choice ends
// in reject().
void LoginDialog::setLanguage(const Layout &layout)
{
    if (mainWindow->getKeymapLanguage() == QLatin1String(layout.code))
        return;
    // QSaveFile replaces the old file only at commit(), so a write that breaks off leaves the old
    // one whole. The first step that fails skips the ones after it and logs the line.
    QSaveFile keymap(keymapPath);
    if (!keymap.open(QIODevice::WriteOnly) || keymap.write(layout.keymap) < 0 || !keymap.commit() ||
        !vostdb::syncDirectoryOf(keymapPath))
        kestal_syslog(3, "%s", "LoginDialog: Can not open file: keymap to specify language.\n");
    // The script outlives the front end, which closes now; it loads the new key map.
    QProcess::startDetached(loadKeymapScript, QStringList());
    runShellCommand("touch /tmp/noErrorCode.txt");
    reject();
}

void LoginDialog::setLangUK()
{
    setLanguage(layouts[0]);
}

void LoginDialog::setLangUS()
{
    setLanguage(layouts[1]);
}

void LoginDialog::setLangFr()
{
    setLanguage(layouts[2]);
}

void LoginDialog::setLangDE()
{
    setLanguage(layouts[3]);
}

void LoginDialog::setLangSw()
{
    setLanguage(layouts[4]);
}

void LoginDialog::setLangNor()
{
    setLanguage(layouts[5]);
}

void LoginDialog::systemReboot()
{
    mainWindow->sureReboot();
}

void LoginDialog::on_helpButton_clicked()
{
    mainWindow->showUnitInformation();
    mainWindow->userMessage("Help", HELP_TEXT);
}

// An empty result means that nobody is remembered; applyRememberedUser relies on this.
QString LoginDialog::readRememberLastUsrName()
{
    const QString value = readGuiSetting(REMEMBER_KEY, loginSettingsLog);
    qDebug() << "Found rememberLastUsrName = " << value;
    return value;
}

// The tick follows the stored name: a name fills the field and ticks the box, an empty one clears
// both. The next save then keeps the earlier choice unless the person changes it.
void LoginDialog::applyRememberedUser()
{
    const QString name = readRememberLastUsrName();
    ui->userNamelineEdit->setText(name);
    ui->rememberCheckBox->setChecked(!name.isEmpty());
}

// Local users come first, and the broker is tried only when none matched.
void LoginDialog::on_logonButton_clicked()
{
    kestal_syslog(5, "%s", "LoginDialog: Action Login.\n");
    // compareToXml leaves the flag as it is when the database has no Users group, so an older true
    // must be cleared here.
    loggedOn = false;
    compareToXml();
    if (loggedOn) {
        accept();
        return;
    }
    qDebug() << "GUI Login: User not found in local database. Checking Broker configurations...";
    // The settings are compared as text: only exactly "true" switches a mode on, and a missing
    // attribute, read as empty, leaves it off.
    if (brokerVal.conViaActiveDir == "true" || brokerVal.conViaBroker == "true") {
        brokerLogon(ui->userNamelineEdit->text(), ui->passwordlineEdit->text());
        return;
    }
    mainWindow->userMessage("Warning:", " User Name or Password entered is incorrect.");
}

// The result is handed back through loggedOn. The first matching user ends the walk, so later
// groups are not looked at.
void LoginDialog::compareToXml()
{
    if (mainWindow->isManagedReceiver) {
        // Zero means that the pull succeeded, and only then is the file loaded again. After a
        // failure the log-on goes on with the database already in memory.
        if (vostdb::pullDatabase(mainWindow->dbFiles) == 0) {
            mainWindow->dbFiles.loadDatabaseFile();
        } else {
            kestal_syslog(3, "%s", "LoginDialog: Pull database error");
            qDebug() << "Login Dialog->compareToXml(): Pull database error";
        }
    }
    const QString typedName = ui->userNamelineEdit->text();
    const QString typedPassword = ui->passwordlineEdit->text();
    // Fetched after the pull, since loading the file may put another document in place.
    const QDomElement root = mainWindow->dbDocument.documentElement();
    // Each save writes the same remembered name over the whole database:
    // one after the walk stands for every group that ended without a match,
    // so that a copy of many Users groups costs one save, not one a group.
    bool unmatchedGroup = false;
    for (QDomElement group = root.firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        if (group.tagName() != "Users")
            continue;
        for (QDomElement user = group.firstChildElement(); !user.isNull(); user = user.nextSiblingElement()) {
            if (user.tagName() != "User")
                continue;
            // Both comparisons are exact, so "Anna" does not match a record for "anna".
            if (user.attribute("User_Name") == typedName && user.attribute("Password") == typedPassword) {
                loggedOn = true;
                saveRememberedUser();
                (mainWindow->*userNameCallback)(typedName);
                mainWindow->currentUserName = typedName;
                return;
            }
            // Reached only by an unmatched User that is its group's last child element. Two groups
            // of three users without a match set the flag twice, yet cause one save below.
            if (user.nextSiblingElement().isNull()) {
                loggedOn = false;
                unmatchedGroup = true;
            }
        }
    }
    if (unmatchedGroup)
        saveRememberedUser();
}

// Writes the name to two places, the database first and the settings file second. With the box
// unticked the name is empty, which erases the one kept before.
void LoginDialog::saveRememberedUser()
{
    databasePath = mainWindow->dbFiles.currentFileCheck();
    // Copied before any edit, so the backup does not hold the new name.
    mainWindow->dbFiles.backupDatabaseFile(databasePath);
    const QString remembered = ui->rememberCheckBox->isChecked() ? ui->userNamelineEdit->text() : QString();
    const QDomElement root = mainWindow->dbDocument.documentElement();
    vostdb::AttributeEdits edits;
    // Collects an edit for each RememberLastUser entry in each Unit_Settings group. No entry is
    // created: a database without one yields an empty edit list.
    for (QDomElement group = root.firstChildElement("Unit_Settings"); !group.isNull();
         group = group.nextSiblingElement("Unit_Settings")) {
        for (QDomElement entry = group.firstChildElement("RememberLastUser"); !entry.isNull();
             entry = entry.nextSiblingElement("RememberLastUser"))
            edits.set(entry, "User_name", remembered);
    }
    // The copy in use is the one just checked. A name that could not be
    // written with its checksum file is undone, on disk as far as the files
    // allow; a name no copy can hold stays out of memory too: kept, it would
    // make every later save refuse.
    mainWindow->dbFiles.dbFileName = databasePath;
    if (vostdb::saveOrUndoEdit(mainWindow->dbFiles, edits, vostdb::SaveProtocol::LiveCopy, "LoginDialog")
        != vostdb::EditSave::Saved) {
        kestal_syslog(3, "LoginDialog: Can not open file for writing: %s", databasePath.toLocal8Bit().constData());
        // Leaving here keeps the settings file from taking a name that the database did not
        // accept.
        return;
    }
    saveRememberLastUsrName();
}

// Works out the name again by the same rule as saveRememberedUser; change both together, or the
// two stores will differ.
void LoginDialog::saveRememberLastUsrName()
{
    const QString value = ui->rememberCheckBox->isChecked() ? ui->userNamelineEdit->text() : QString();
    rewriteGuiSetting(REMEMBER_KEY, value, loginSettingsLog);
}

void LoginDialog::keyPressEvent(QKeyEvent *event)
{
    // Returns the condition for row i rather than its answer, which is worked out when handle()
    // reaches the rule. The index is copied, as the parameter is gone by then.
    const auto keyboardAction = [this](int i) {
        return [this, i] { return keyboardMenu->activeAction() == layoutActions[i]; };
    };
    // The log line belongs to the Return key alone; a triggered menu action calls the slot
    // directly.
    const auto chooseLayout = [this](int i) {
        return [this, i] {
            kestal_syslog(5, "%s", layouts[i].returnLog);
            (this->*layouts[i].slot)();
        };
    };
    // Only the first rule that applies runs. The log-on button and both text fields share one
    // rule, so Return in either field logs on without moving the focus.
    returnkey::handle(
        event,
        {returnkey::when(
             [this] {
                 return ui->logonButton->hasFocus() || ui->userNamelineEdit->hasFocus() ||
                        ui->passwordlineEdit->hasFocus();
             },
             [this] { on_logonButton_clicked(); }),
         returnkey::onFocus(ui->poweroffButton, [this] { ui->poweroffButton->showMenu(); }),
         returnkey::when([this] { return powerMenu->activeAction() == rebootAction; },
                         [this] {
                             kestal_syslog(5, "%s", "LoginDialog: Action Reboot.\n");
                             mainWindow->sureReboot();
                         }),
         returnkey::onFocus(ui->settingsButton, [this] { ui->settingsButton->showMenu(); }),
         returnkey::when(keyboardAction(0), chooseLayout(0)), returnkey::when(keyboardAction(1), chooseLayout(1)),
         returnkey::when(keyboardAction(2), chooseLayout(2)), returnkey::when(keyboardAction(3), chooseLayout(3)),
         returnkey::when(keyboardAction(4), chooseLayout(4)), returnkey::when(keyboardAction(5), chooseLayout(5)),
         returnkey::onFocus(ui->helpButton, [this] { on_helpButton_clicked(); }),
         returnkey::onFocus(ui->rememberCheckBox, [this] {
             // Written out instead of using returnkey::toggle, because each direction has its own
             // log line. Only the tick changes here; the choice is stored by saveRememberedUser
             // during a log-on.
             if (ui->rememberCheckBox->isChecked()) {
                 kestal_syslog(5, "%s", "LoginDialog: Action Uncheck Remember Last User option.\n");
                 ui->rememberCheckBox->setChecked(false);
             } else {
                 kestal_syslog(5, "%s", "LoginDialog: Action Check Remember Last User option.\n");
                 ui->rememberCheckBox->setChecked(true);
             }
         })});
}
