// The new user dialog: name, password typed twice, privilege, the
// connections the user may use and the one opened at log-on. Save appends
// the User record and saves the live copy; a failed save changes nothing.
#pragma once

#include "user_lists.h"

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;

namespace Ui {
class UserData;
}

class UserData : public QDialog
{
    Q_OBJECT

public:
    UserData(MainWindow *mainWindow, const QString &title);
    ~UserData() override;

    void fillAvailableConnections();
    void fillPrivilegeCombo();
    void fillAutoConnectCombo();
    void updateButtons();

    Ui::UserData *ui;

private slots:
    void on_addConn2UsrButton_clicked();
    void on_RmvConnFromUsrButton_clicked();
    void on_saveUsrDataButton_clicked();
    void on_comboBoxAutoConnect_currentIndexChanged(int index);
    void on_lineEditUsrName_editingFinished();
    void on_CancelUsrDataButton_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    userlists::Lists lists() const;

    MainWindow *mainWindow;
    QString databasePath;
};
