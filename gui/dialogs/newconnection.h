// The new connection dialog: the connect-via mode, name, address and the
// mode's credentials and options. Save appends the Connection record, grants
// it to every administrator and saves the live copy; a failed save changes
// nothing.
#pragma once

#include "connection_form.h"

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;

namespace Ui {
class NewConnection;
}

class NewConnection : public QDialog
{
    Q_OBJECT

public:
    NewConnection(MainWindow *mainWindow, const QString &title, const QString &groupTitle,
                  const QString &databasePath);
    ~NewConnection() override;

    Ui::NewConnection *ui;

private slots:
    void on_saveNewConnectionButton_clicked();
    void on_comboBoxConnType_currentIndexChanged(int index);
    void on_checkBoxNLANew_stateChanged(int state);
    void on_comboBoxConnVia_currentIndexChanged(int index);
    void on_checkBoxPreEmption_stateChanged(int state);
    void on_cancelNewConnectionButton_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    connform::Widgets widgets() const;

    MainWindow *mainWindow;
    QString databasePath;
};
