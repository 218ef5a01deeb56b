/*
 * Lets the user choose a listed file or type a name, and hands that name to the main window. The
 * window title is stored as the mode, and the search, the texts and the OK handler all branch on
 * it. searchFiles turns a kind of file into name patterns, lists the matches and sets the OK
 * button. OK normally accepts at once; importing for the class "ALL" instead starts a worker
 * thread, a timer moves the progress window meanwhile, and the worker's end signal closes the
 * dialog.
 */
#include "filedialog.h"
#include "ui_filedialog.h"

#include "file_copy.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "progress_window.h"
#include "remote_job_worker.h"
#include "remote_progress.h"
#include "return_key.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

namespace {

// Compared with the title given to the constructor, so a changed wording here has to be changed at
// the callers too; a title that matches none of these sets up no search of its own.
const char MODE_UPGRADE[] = "Available Upgrade Files";
const char MODE_FILE_IMPORT[] = "File Import";
const char MODE_IMPORT[] = "Import Upgrade Files";
const char MODE_SYSTEM[] = "System Upgrade Files";
const char MODE_SAVE_AS[] = "Save As";

const char STICK[] = "/mnt/usb";
const char STORE[] = "/usr/local";

} // namespace

// The order of the patterns is the order in which the files are listed. "RX" gives RX.run, RX.vbu,
// then RX*_PMA*.vbu, RX*_QEX*.vbu and RX*_KNC*.vbu.
QStringList FileDialog::upgradePatterns(const QString &deviceClass)
{
    QStringList stems;
    if (deviceClass == "RX" || deviceClass == "TX" || deviceClass == "MD") {
        QStringList patterns = {deviceClass + ".run", deviceClass + ".vbu"};
        // "MD" takes the RX packages as well as its own, while "RX" and "TX" take only those that
        // begin with their own name.
        if (deviceClass == "MD")
            stems << "MD_PMA*" << "MD_QEX*" << "MD_KNC*" << "RX*_PMA*" << "RX*_QEX*" << "RX*_KNC*";
        else
            stems << deviceClass + "*_PMA*" << deviceClass + "*_QEX*" << deviceClass + "*_KNC*";
        for (const QString &stem : stems)
            patterns << stem + ".vbu";
        return patterns;
    }
    // Packages of both RX and TX, without the plain .run and .vbu names that a single class has.
    if (deviceClass == "ALL") {
        QStringList patterns;
        for (const char *stem : {"RX*_PMA*", "RX*_QEX*", "TX*_PMA*", "TX*_QEX*", "RX*_KNC*", "TX*_KNC*"})
            patterns << QString(stem) + ".vbu";
        return patterns;
    }
    // An unknown class has no patterns, so the search finds nothing.
    return {};
}

FileDialog::FileDialog(MainWindow *mainWindow, const QString &title, const QString &deviceClass,
                       const QString &extension)
    : QDialog(nullptr), mainWindow(mainWindow), ui(new Ui::FileDialog)
{
    kestal_syslog(6, "%s", "### FileDialog Constructor Start ###\n");
    ui->setupUi(this);
    returnkey::noDefaultButtons(this);
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(title);
    ui->okButton->setEnabled(true);
    ui->cancelButton->setEnabled(true);
    // The mode, extension and class have to be set before the combo box is filled below: its first
    // entry changes the index, and the connected slot then searches with them.
    mode = title;
    this->extension = extension;
    this->deviceClass = deviceClass;

    // Created without a parent and in every mode, though only startReleaseImport starts it. The
    // destructor gives it up with release instead of deleting it.
    worker = new VostThr();
    connect(worker, &VostThr::fileDialogCopyRelToMgrEnd, this, &FileDialog::copyRelToMgrEnd);
    importTimer = new QTimer(this);
    connect(importTimer, &QTimer::timeout, this, &FileDialog::progress_timerImport);
    ui->filesTable->setSelectionBehavior(QAbstractItemView::SelectRows);

    ui->comboBoxFileExt->addItem(extension.toUpper());

    const QList<QWidget *> nameRow = {ui->comboBoxDir, ui->labelDirectory, ui->lineEditFileName, ui->labelFileName};
    auto hide = [](const QList<QWidget *> &widgets) {
        for (QWidget *widget : widgets)
            widget->hide();
    };
    if (mode == MODE_UPGRADE || mode == MODE_IMPORT || mode == MODE_SYSTEM) {
        if (mode == MODE_UPGRADE)
            ui->comboBoxDir->addItem(STICK);
        hide(nameRow);
        hide({ui->labelFileExt, ui->comboBoxFileExt});
        ui->comboBoxFileExt->clear();
        ui->comboBoxFileExt->addItem(tr("Upgrade Files"));
        // The combo changes above have already run the slot, which searches the stick. This call
        // clears that result and lists what the mode asks for, in the manager's store for system
        // files.
        searchFiles("upgrade", mode != MODE_SYSTEM);
    } else if (mode == MODE_FILE_IMPORT) {
        ui->comboBoxDir->addItem(STICK);
        hide(nameRow);
        // The class serves as the front of the pattern here: "RX*" with ".cfg" would search for
        // "RX*.cfg".
        searchFiles(deviceClass + extension, true);
    } else if (mode == MODE_SAVE_AS) {
        ui->comboBoxDir->addItem(STICK);
        ui->labelFileName->setText("File Name:");
        for (QWidget *widget : nameRow)
            widget->show();
        if (extension == ".vcfg") {
            searchFiles("*" + extension, true);
            // The suggested name has no extension because OK appends it: "config" becomes
            // "config.vcfg".
            ui->lineEditFileName->setText("config");
        } else {
            searchFiles("*", true);
            ui->lineEditFileName->setText(extension == ".txenc" ? "TX_Diagnostics" : "RX_Diagnostics");
        }
    }
    // Hidden in every mode, yet still in use: the OK handler reads the extension from the combo
    // box.
    hide({ui->comboBoxFileExt, ui->labelFileExt});
    connect(mainWindow, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    kestal_syslog(6, "%s", "### FileDialog Constructor End ###\n");
}

FileDialog::~FileDialog()
{
    // A copy still running ends in the worker's thread; the worker then
    // deletes itself.
    worker->release();
    delete progressDlg;
    delete ui;
}

void FileDialog::searchFiles(const QString &kind, bool onStick)
{
    ui->filesTable->clear();
    searchDir.setPath(onStick ? STICK : STORE);
    const QStringList patterns = kind == "upgrade" ? upgradePatterns(deviceClass) : QStringList{kind};
    // Searched pattern by pattern, so the names of one pattern stay together. A name that fits two
    // patterns is listed twice.
    QStringList names;
    // Files only: no folders, no links, no hidden files; matching ignores
    // case; each pattern's names by name, ignoring case.
    for (const QString &pattern : patterns)
        names += searchDir.entryList({pattern}, QDir::Files | QDir::NoSymLinks);
    fillFileList(names);
    ui->filesTable->setFocus();
    // Saving needs no existing file, so OK stays enabled on an empty stick. The system list is for
    // viewing only and has no OK button; the other modes need at least one file to choose.
    if (mode == MODE_SAVE_AS)
        ui->okButton->setEnabled(true);
    else if (mode == MODE_SYSTEM)
        ui->okButton->hide();
    else
        ui->okButton->setEnabled(ui->filesTable->count() > 0);
}

void FileDialog::fillFileList(const QStringList &names)
{
    for (const QString &name : names) {
        auto *item = new QListWidgetItem(name, ui->filesTable);
        // Entries can be edited in place, so the text read on OK need not be a name the search
        // found. acceptableChoice checks it against the folder again.
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
    // Selects the last name, row 2 of three. The row is right only because searchFiles has cleared
    // the list before.
    if (!names.isEmpty())
        ui->filesTable->setCurrentRow(names.size() - 1);
    const QString count = QString::number(names.size());
    if (mode == MODE_UPGRADE)
        ui->filesFoundLabel->setText(tr("%1 file(s) found").arg(count) + " (Select File for Upgrade)");
    else if (mode == MODE_SAVE_AS)
        ui->filesFoundLabel->setText(tr("%1 file(s) found").arg(count));
    else if (mode == MODE_SYSTEM)
        ui->filesFoundLabel->setText(tr("%1 System upgrade file(s) found on manager").arg(count));
    else if (mode == MODE_IMPORT)
        ui->filesFoundLabel->setText(tr("%1 file(s) found").arg(count) + " (Select file for import to manager)");
}

void FileDialog::on_comboBoxFileExt_currentIndexChanged(const QString &text)
{
    ui->filesTable->clear();
    // Outside the upgrade case the text itself becomes the pattern. Lower case does no harm, since
    // the search ignores case.
    const QString kind = mode == MODE_UPGRADE && text == "Upgrade Files" ? QString("upgrade") : text.toLower();
    searchFiles(kind, true);
}

bool FileDialog::acceptableChoice(const QString &name, bool mustExist) const
{
    // Comes before the path is built: filePath returns an absolute name unchanged, and a name with
    // "../" would lead out of the searched folder.
    if (!isBareFileName(name))
        return false;
    const QFileInfo target(searchDir.filePath(name));
    // A folder is never a file to read or to write.
    if (target.isDir())
        return false;
    // Save As passes false, so a new name and an existing file are both allowed. Links need their
    // own test because isFile also holds for a link that points to a file.
    return !mustExist || (target.isFile() && !target.isSymLink());
}

void FileDialog::on_okButton_clicked()
{
    kestal_syslog(6, "%s", "FileDialog: Action File Selected.\n");
    QString name;
    bool listed = false;
    if (mode == MODE_UPGRADE || mode == MODE_FILE_IMPORT || mode == MODE_IMPORT) {
        // Without a current entry the name stays empty and the message below is shown.
        if (QListWidgetItem *item = ui->filesTable->currentItem())
            name = item->text();
        listed = true;
    } else if (mode == MODE_SAVE_AS) {
        // The extension is added only to a typed name, so an empty field still counts as empty
        // below.
        if (!ui->lineEditFileName->text().isEmpty())
            name = ui->lineEditFileName->text() + ui->comboBoxFileExt->currentText().toLower();
    } else {
        return;
    }

    if (name.isEmpty() || name == ui->comboBoxFileExt->currentText().toLower()) {
        // Nothing was chosen or typed: the dialog stays open for a name.
        kestal_syslog(6, "%s", "FileDialog: User Nessage: No File Name Specified.\n");
        QMessageBox box(QMessageBox::NoIcon, QString(), "No File Name Specified", QMessageBox::Ok);
        box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        // exec waits in its own event loop, so the box has to be closed as well when the main
        // window closes its dialogs.
        connect(mainWindow, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
        box.exec();
        return;
    }
    if (!acceptableChoice(name, listed)) {
        kestal_syslog(6, "%s", "FileDialog: User Nessage: File name not valid.\n");
        mainWindow->userMessage("Information", "File name not valid. Use a name without \"/\" that does not begin "
                                               "with \".\" or \"-\", and not the name of a folder.");
        return;
    }

    // Set before the copy starts or the dialog is accepted, so the main window has the name in
    // both cases.
    mainWindow->setSelectedFile(name);
    if (mode == MODE_IMPORT && deviceClass == "ALL") {
        startReleaseImport(name);
        return;
    }
    kestal_syslog(6, "%s", "FileDialog: Accept Dialog\n");
    accept();
}

void FileDialog::startReleaseImport(const QString &name)
{
    // One copy at a time: a second request is ignored while the worker runs.
    if (worker->isRunning())
        return;
    progressMin = 0;
    progressMax = 100;
    // The words of an earlier job are not this copy's progress.
    setRemoteStatusText(QString());
    setRemoteProgressText(QString());
    // The job's name and argument have to be in place before start, when the thread begins to run.
    worker->setFunctionName("fileDialogCopyRelToMgr");
    worker->fileDialogCopyRelToMgrArgs(name);
    worker->start(QThread::InheritPriority);
    openProgressWindow(progressDlg, importTimer, mainWindow, "Import Release",
                       "Copying release file to management device...", 400);
    // Neither button can end the dialog during the copy; copyRelToMgrEnd does so when the worker
    // reports its end.
    ui->cancelButton->setEnabled(false);
    ui->okButton->setEnabled(false);
}

void FileDialog::progress_timerImport()
{
    if (!progressDlg)
        return;
    const QString status = remoteStatusText();
    const int value = progressDlg->value();
    // A new status text narrows the range to 1 to 98, so that the bar does not look finished while
    // the copy still runs.
    if (status != progressDlg->labelText()) {
        progressMin = 1;
        progressMax = 98;
        progressDlg->setLabelText(status);
    }
    // Moves one step per tick, which shows passing time and not the amount copied. With the limit
    // at 98, 40 becomes 41, 98 stays, and 99 reached under the earlier limit of 100 goes back to
    // 98.
    if (value < progressMax)
        setProgressWindowValue(progressDlg, value + 1);
    else if (value < progressMin)
        setProgressWindowValue(progressDlg, progressMin);
    else if (value > progressMax)
        setProgressWindowValue(progressDlg, progressMax);
}

// Code 0 means success; any other code is shown in the error message. The dialog closes in both
// cases.
void FileDialog::copyRelToMgrEnd(int code)
{
    closeProgressWindow(progressDlg, importTimer);
    if (code == 0)
        mainWindow->userMessage("Import Release", "Release import successful");
    else
        mainWindow->userMessage("Error", "Error " + QString::number(code) + ". Release import failed.");
    progressMin = 0;
    progressMax = 100;
    kestal_syslog(6, "%s", "FileDialog: Accept Dialog\n");
    accept();
}

void FileDialog::keyPressEvent(QKeyEvent *event)
{
    returnkey::handle(event, {returnkey::openList(ui->comboBoxDir), returnkey::openList(ui->comboBoxFileExt),
                              returnkey::onFocus(ui->okButton, [this] { on_okButton_clicked(); }),
                              returnkey::onFocus(ui->cancelButton, [this] {
                                  kestal_syslog(6, "%s", "FileDialog: Action Cancel Dialog\n");
                                  reject();
                              })});
}
