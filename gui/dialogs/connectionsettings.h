// The "Broker Settings" dialog: how users who are not local log on (through
// the web access server, through the connection broker, or not at all) and
// the addresses each way needs, stored in the database's Broker element
// through the shared database interface.
#pragma once

#include "broker_settings.h"

#include <QDialog>

class MainWindow;
class QKeyEvent;
class xmlinterface;

namespace Ui {
class ConnectionSettings;
}

// The dialog's working copy, filled by each construction and rewritten by Save.
extern vostdb::BrokerSettings editedBrokerSettings;

class ConnectionSettings : public QDialog
{
    Q_OBJECT

public:
    explicit ConnectionSettings(MainWindow *mainWindow);
    ~ConnectionSettings() override;

    Ui::ConnectionSettings *ui;

private slots:
    void on_pushButtonNetBack_clicked();
    void on_txApplyButton_clicked();
    void on_checkBoxConnActiveDir_stateChanged(int state);
    void on_radioButtonPVD_clicked();
    void on_radioButtonPool_clicked();
    void on_checkBoxConViaBroker_stateChanged(int state);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Enables or disables every field, label and the radio buttons.
    void enableFields(bool on);

    MainWindow *mainWindow;
};
