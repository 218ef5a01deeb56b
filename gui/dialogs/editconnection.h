// The edit connection dialog: the new connection dialog's form and rules on
// a stored connection. Save replaces the record in place and carries a new
// name into every user's list and auto-connect; a failed save changes
// nothing.
#pragma once

#include "connection_form.h"

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;

namespace Ui {
class EditConnection;
}

class EditConnection : public QDialog
{
    Q_OBJECT

public:
    EditConnection(MainWindow *mainWindow, const QString &title, const QString &groupTitle,
                   const QString &connectionName, const QString &databasePath);
    ~EditConnection() override;

    void fillColourDepthCombo();
    void loadConnection();

    Ui::EditConnection *ui;

private slots:
    void on_saveConnectionButton_clicked();
    void on_comboBoxConnType_currentIndexChanged(int index);
    void on_checkBoxNLAEdit_stateChanged(int state);
    void on_comboBoxConnVia_currentIndexChanged(int index);
    void on_checkBoxPreEmption_stateChanged(int state);
    void on_cancelConnectionButton_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    connform::Widgets widgets() const;

    MainWindow *mainWindow;
    QString databasePath;
};
