// The front end's own file chooser. The window title is the mode:
//
//   "Available Upgrade Files"  upgrade packages of one device class on the stick
//   "Import Upgrade Files"     release files on the stick; OK copies the chosen
//                              one to the manager's store ("/usr/local")
//   "System Upgrade Files"     the release files in the manager's store (view only)
//   "File Import"              files of one extension on the stick
//   "Save As"                  a typed name on the stick, followed by the extension
//
// The accepted name, without directory, goes to the main window
// (MainWindow::setSelectedFile). Only bare names are handed back: no "/", no
// leading "." or "-", no control characters, and never a folder; a name that
// is not one keeps the dialog open. The dialog never mounts the stick.
#pragma once

#include <QDialog>
#include <QDir>
#include <QString>
#include <QStringList>

class MainWindow;
class QKeyEvent;
class QProgressDialog;
class QTimer;
class VostThr;

namespace Ui {
class FileDialog;
}

class FileDialog : public QDialog {
    Q_OBJECT
public:
    FileDialog(MainWindow *mainWindow, const QString &title, const QString &deviceClass, const QString &extension);
    ~FileDialog() override;

    // The name patterns of the kind "upgrade" for one device class, in the
    // order their lists are joined.
    static QStringList upgradePatterns(const QString &deviceClass);

private slots:
    void on_okButton_clicked();
    void on_comboBoxFileExt_currentIndexChanged(const QString &text);
    void copyRelToMgrEnd(int code);
    void progress_timerImport();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void searchFiles(const QString &kind, bool onStick);
    void fillFileList(const QStringList &names);
    void startReleaseImport(const QString &name);
    // The chosen name is bare and, where the mode hands back a listed file,
    // names a file of the searched folder.
    bool acceptableChoice(const QString &name, bool mustExist) const;

    MainWindow *mainWindow;
    QTimer *importTimer;
    QProgressDialog *progressDlg = nullptr;
    VostThr *worker;
    Ui::FileDialog *ui;
    QDir searchDir;
    QString mode;
    QString extension;
    QString deviceClass;
    int progressMin = 0;
    int progressMax = 100;
};
