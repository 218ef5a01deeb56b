#include "filedialog.h"

#include "configuration_export.h"
#include "mainwindow.h"
#include "ui_filedialog.h"

FileDialog::FileDialog(MainWindow *parent, const QString &title, const QString &filter, const QString &extension)
    : QDialog(parent), ui(new Ui::FileDialog), mainWindow(parent), filter(filter)
{
    ui->setupUi(this);
    setWindowTitle(title);
    ui->comboBoxExtension->addItem(extension);
    connect(parent, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    ui->lineEditFileName->setFocus();
}

FileDialog::~FileDialog()
{
    delete ui;
}

// A name that would leave the stick's top folder, or hide the file, is not
// taken: the dialog stays open and says why.
void FileDialog::on_saveButton_clicked()
{
    const QString name = ui->lineEditFileName->text();
    if (!vostdb::isExportFileName(name)) {
        ui->labelHint->setText(QStringLiteral("Type a file name without \"/\" that does not start with \".\"."));
        return;
    }
    mainWindow->selectedFileName = name + ui->comboBoxExtension->currentText().toLower();
    accept();
}

void FileDialog::on_cancelButton_clicked()
{
    reject();
}

void FileDialog::on_lineEditFileName_returnPressed()
{
    on_saveButton_clicked();
}
