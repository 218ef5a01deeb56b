// The small dialog that gives an appliance found by discovery (and managed by
// nobody) a static address, netmask and gateway. It checks the input, writes
// it into the main window's selected appliance and lets the main window send
// the discovery protocol's configure request and follow its outcome.
#pragma once

#include <QDialog>

class MainWindow;
class QKeyEvent;

namespace Ui {
class ConfigAppliance;
}

class ConfigAppliance : public QDialog {
    Q_OBJECT
public:
    explicit ConfigAppliance(MainWindow *parent);
    ~ConfigAppliance() override;

private slots:
    void on_pushButtonBack_clicked();
    void on_pushButtonApply_clicked();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    MainWindow *parent;
    Ui::ConfigAppliance *ui;
};
