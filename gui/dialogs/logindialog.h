// The log-on dialog: a frameless modal box in which a person logs on with a
// user name and password checked against the database's users (pulled from
// the manager first on a managed receiver). It remembers the last name on
// request and offers a power menu (Reboot), a keyboard-layout menu and a
// help box.
//
// The main window's log-on loop runs it with exec(): accepted when a local
// user matched; rejected after a keyboard-layout change or a broker log-on,
// whereupon the front end closes. The inactivity time-out does not close it.
#pragma once

#include "broker_settings.h"

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;
class QMenu;
class QWidgetAction;

namespace Ui {
class LoginDialog;
}

// The broker settings of the database, filled by every log-on dialog.
extern vostdb::BrokerSettings brokerVal;

// The keyboard-layout file and the script that loads it.
inline const QString keymapPath = QStringLiteral("/mnt/perm/keymap");
inline const QString loadKeymapScript = QStringLiteral("/opt/vostrane/loadkeymap.sh");

class LoginDialog : public QDialog
{
    Q_OBJECT

public:
    using UserCallback = void (MainWindow::*)(QString);

    // `setUserName` is called with the typed name when a local log-on
    // succeeds; `setLanguage` is kept but not called.
    LoginDialog(MainWindow *mainWindow, const QString &userNameHint, const QString &passwordHint,
                const QString &databasePath, UserCallback setUserName, UserCallback setLanguage);
    ~LoginDialog() override;

    // The remembered user name of the settings file (empty when none).
    QString readRememberLastUsrName();
    void applyRememberedUser();
    // Checks the typed name and password; sets loggedOn on a match.
    void compareToXml();
    // The broker settings of the database in memory: the last Broker element
    // counts, a missing attribute reads as empty. The constructor keeps them
    // in brokerVal.
    vostdb::BrokerSettings loadBrokerSettings();
    // Runs `command` (as Latin-1 bytes) through the shell; system()'s status.
    // The broker log-on itself starts curl with an argument list, so no typed
    // text ever reaches a shell.
    int runCommand(const QString &command);
    // Stores the remembered name (or none) in the database and the settings file.
    void saveRememberedUser();
    void saveRememberLastUsrName();

    bool loggedOn = false;
    // Path of the database copy in use.
    QString databasePath;

public slots:
    void createMenus();
    void on_logonButton_clicked();
    void on_helpButton_clicked();
    void systemReboot();
    void setLangUK();
    void setLangUS();
    void setLangFr();
    void setLangDE();
    void setLangSw();
    void setLangNor();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Layout;
    static const Layout layouts[6];
    void setLanguage(const Layout &layout);
    // The broker's log-on when no local user matched and a broker mode is set
    // (gui/dialogs/broker_logon.cpp): leaves the launch script and rejects the
    // dialog, or says why not and stays open.
    void brokerLogon(const QString &userName, const QString &password);
    // The web access server's part: false (after a box) when it gave no pool.
    bool webLogon(const QString &userName, const QString &password, QString &poolName);
    // The web access server's answer, read once and parsed from memory;
    // null when there is none.
    QByteArray brokerAnswer;
    // The answer's session settings into "/tmp/curl_content.txt": 0, or 1 (no
    // answer), 2 (no content block), 3 (not written).
    int phraseCurlContent();
    // The answer's load-balance resource; empty when none.
    QString readBrokerResourceList();
    // The client items of the pool connection named `poolName` (values
    // shell-quoted); none when the network is down or there is no such pool.
    QStringList searchPoolSettigs(const QString &poolName);

public:
    Ui::LoginDialog *ui;
    MainWindow *mainWindow;
    UserCallback userNameCallback;
    QMenu *powerMenu = nullptr;
    QWidgetAction *rebootAction = nullptr;
    QMenu *settingsMenu = nullptr;
    QMenu *keyboardMenu = nullptr;
    QWidgetAction *layoutActions[6] = {};
};
