// The file chooser. Only its "Save As" mode exists so far: the user types a
// file name and picks an extension; on Save the name with the extension
// (lower-cased) goes into the main window's selectedFileName.
#pragma once

#include <QDialog>
#include <QString>

class MainWindow;

namespace Ui {
class FileDialog;
}

class FileDialog : public QDialog {
    Q_OBJECT
public:
    // `title` "Save As" selects the save mode; `filter` is the pattern of
    // the files listed (none are listed in this mode).
    FileDialog(MainWindow *parent, const QString &title, const QString &filter, const QString &extension);
    ~FileDialog() override;

private slots:
    void on_saveButton_clicked();
    void on_cancelButton_clicked();
    void on_lineEditFileName_returnPressed();

private:
    Ui::FileDialog *ui;
    MainWindow *mainWindow;
    QString filter;
};
