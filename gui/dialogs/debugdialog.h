// The receiver's diagnostics dialog: Run has the unit's diagnostics script
// make its report (in the dialog's worker, under a progress window); the
// report is then copied to the USB stick under a name the user chooses in
// the file chooser. The report in "/usr/local" is removed after a failed
// script, a cancelled choice and every copy attempt.
#pragma once

#include <QDialog>
#include <QString>

class MainWindow;
class QKeyEvent;
class QProgressDialog;
class QTimer;
class VostThr;

namespace Ui {
class debugDialog;
}

class debugDialog : public QDialog {
    Q_OBJECT
public:
    debugDialog(MainWindow *parent, const QString &title);
    ~debugDialog() override;

private slots:
    void on_buttonRunDebug_clicked();
    void on_pushButtonBack_clicked();
    void RxDiagnosticsProcessEnd(int execStatus);
    void progress_timer_ovf();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showUserMessage(const QString &title, const QString &text);
    void closeProgress();
    // The stick is mounted at "/mnt/usb" (the mount table says so).
    static bool stickMounted();
    void unmountStick();
    void exportReport();

    MainWindow *parent;
    Ui::debugDialog *ui;
    VostThr *worker;
    QTimer *progressTimer;
    QProgressDialog *progressDialog = nullptr;
    int progressMin = 0;
    int progressMax = 100;
};
