// The password dialog: "Password Change" (the logged-on user's own password)
// and "Password Reset" (another user's, from the edit user dialog). The
// confirming user proves who they are by typing their own password; the new
// one is then stored for the target user and the live copy saved at once.
#pragma once

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;

namespace Ui {
class ChangePassword;
}

class ChangePassword : public QDialog
{
    Q_OBJECT

public:
    ChangePassword(MainWindow *mainWindow, const QString &title, const QString &targetUser,
                   const QString &confirmingUser);
    ~ChangePassword() override;

    // The stored Password of `name` (the last record of that name counts);
    // empty when there is none.
    QString readStoredPassword(const QString &name);

    Ui::ChangePassword *ui;

private slots:
    void on_buttonSavePass_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    // True when a User record is named `name`.
    bool userExists(const QString &name);

    MainWindow *mainWindow;
    QString databasePath;
    QString targetUser;
    QString confirmingUser;
};
