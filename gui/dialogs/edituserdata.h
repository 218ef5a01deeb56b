// The edit user dialog: an existing user's name, privilege, connections and
// auto-connect connection, and the way to the password reset. Save replaces
// the User record in place and saves the live copy; a failed save changes
// nothing. The built-in "admin" keeps its name, privilege and connections.
#pragma once

#include "user_lists.h"

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;

namespace Ui {
class EditUData;
}

class EditUData : public QDialog
{
    Q_OBJECT

public:
    EditUData(MainWindow *mainWindow, const QString &title, const QString &userName, const QString &databasePath);
    ~EditUData() override;

    void loadUser();
    void fillAutoConnectCombo();
    void updateButtons();

    Ui::EditUData *ui;

private slots:
    void on_saveUsrDataChangesButton_clicked();
    void on_addUConChangeButton_clicked();
    void on_remUConChangeButton_clicked();
    void on_comboBoxEdtConOnLogin_currentIndexChanged(int index);
    void on_lineEditUNameEdt_editingFinished();
    void on_buttonChangePassw_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    userlists::Lists lists() const;

    MainWindow *mainWindow;
    QString databasePath;
};
