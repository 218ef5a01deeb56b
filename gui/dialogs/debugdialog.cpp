/*
 * Runs the diagnostics job in a worker thread and exports its report to a USB stick. Run starts
 * the worker and a progress window; the worker's end signal then leads to the mount, the check of
 * the mount table and the export. Once the mount has been tried, each way out unmounts the stick
 * again. The dialog closes after a copy attempt or an unusable name, but stays open after a
 * cancelled export, so the user can run it again.
 */
#include "debugdialog.h"
#include "ui_debugdialog.h"

#include "file_copy.h"
#include "filedialog.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "progress_window.h"
#include "remote_job_worker.h"
#include "return_key.h"
#include "shell_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include <unistd.h>

namespace {

const char REPORT[] = "/usr/local/diagnosticsRX.enc";
// The mount and umount commands below spell this path out themselves; change them together with
// it.
const char STICK[] = "/mnt/usb";

} // namespace

// QDialog gets no parent, so the main window does not delete this dialog. The member named parent
// hides QObject::parent() and is used for messages and the chosen file name.
debugDialog::debugDialog(MainWindow *parent, const QString &title)
    : QDialog(nullptr), parent(parent), ui(new Ui::debugDialog)
{
    ui->setupUi(this);
    returnkey::noDefaultButtons(this);
    kestal_syslog(6, "%s", "### debugDialog Constructor Start ###\n");
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(title);
    // Created without a parent, since it may have to outlive the dialog; the destructor releases
    // it instead of deleting it.
    worker = new VostThr();
    connect(worker, &VostThr::RxDiagnosticsEnd, this, &debugDialog::RxDiagnosticsProcessEnd);
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &debugDialog::progress_timer_ovf);
    connect(parent, &MainWindow::closeActiveDialogs, this, &QDialog::reject);
    ui->checkBoxUSBDebug->hide();
    ui->checkBoxOtherDebug->hide();
    kestal_syslog(6, "%s", "### debugDialog Constructor End ###\n");
}

debugDialog::~debugDialog()
{
    // A script still running ends in the worker's thread; the worker then
    // deletes itself.
    worker->release();
    delete progressDialog;
    delete ui;
}

// Blocks until the box is closed, so the callers' clean-up after it waits for the user.
void debugDialog::showUserMessage(const QString &title, const QString &text)
{
    kestal_syslog(6, "debugDialog: User Message: %s.\n", text.toUtf8().constData());
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
    box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setModal(true);
    box.exec();
}

void debugDialog::closeProgress()
{
    closeProgressWindow(progressDialog, progressTimer);
}

bool debugDialog::stickMounted()
{
    QFile mounts("/proc/mounts");
    if (!mounts.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // procfs files have no size: read until the end rather than asking atEnd().
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        // The second field of a mount line is the mount point: "/dev/sda1 /mnt/usb vfat rw 0 0"
        // matches, while "/mnt/usb2" does not, as the whole field is compared. The size test skips
        // the empty piece after the last newline.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 1 && fields[1] == STICK)
            return true;
    }
    return false;
}

// Also called when nothing may be mounted; the command's result is not looked at.
void debugDialog::unmountStick()
{
    runShellCommand("umount /mnt/usb");
    ::sleep(1);
}

void debugDialog::on_buttonRunDebug_clicked()
{
    // One run at a time.
    if (worker->isRunning())
        return;
    kestal_syslog(5, "%s", "debugDialog: Action Run Diagnostics on local device.\n");
    progressMin = 0;
    progressMax = 100;
    // The name selects the worker's job, so it has to be set before start().
    worker->setFunctionName("RxDiagnostics");
    worker->start(QThread::InheritPriority);
    openProgressWindow(progressDialog, progressTimer, parent, "Diagnostics Progress",
                       "Diagnostics in progress. Please wait...", 400);
    if (QFile("/proc/mounts").open(QIODevice::ReadOnly)) {
        // Removes a mount left from earlier. Otherwise stickMounted() could later answer true for
        // that old mount although the new one failed.
        unmountStick();
    } else {
        parent->userMessage("Error", "Export RX_diagnostics failed. Unknown error.");
        kestal_syslog(3, "%s",
                      "debugDialog: Export failed. Cannot open /proc/mounts... RX diagnostics export can't proceed.\n");
    }
}

void debugDialog::on_pushButtonBack_clicked()
{
    kestal_syslog(6, "%s", "debugDialog: Action Close Diagnostics Dialog.\n");
    closeProgress();
    accept();
}

void debugDialog::progress_timer_ovf()
{
    // A tick can find no progress window, and then there is nothing to advance.
    if (!progressDialog)
        return;
    const int value = progressDialog->value();
    // The job reports no progress, so the bar only shows activity. With a maximum of 100 it climbs
    // to 99, drops back to 90 and climbs again, never reaching 100 by itself.
    if (value < progressMax - 1)
        setProgressWindowValue(progressDialog, value + 1);
    else
        setProgressWindowValue(progressDialog, progressMax - 10);
}

// Takes 0 as success; any other status is shown to the user, and the report is removed without
// touching the stick.
void debugDialog::RxDiagnosticsProcessEnd(int execStatus)
{
    closeProgress();
    if (execStatus != 0) {
        showUserMessage("Error", "Error " + QString::number(execStatus) + ". Device diagnostics failed.");
        removeLocalDiagnostics();
        return;
    }
    if (!QFile("/proc/mounts").open(QIODevice::ReadOnly)) {
        parent->userMessage("Error", "Export RX_diagnostics failed. Unknown error.");
        kestal_syslog(3, "%s", "GUI: Export failed. Cannot open /proc/mounts... RX diagnostics export can't proceed.\n");
        return;
    }
    // The command's status is not used: after a second's wait the mount table decides whether the
    // stick is there.
    runShellCommand("mount /dev/sda1 /mnt/usb");
    ::sleep(1);
    if (!stickMounted()) {
        parent->userMessage("Error", "Export failed. USB not found.");
        unmountStick();
        return;
    }
    exportReport();
}

// Expects the stick to be mounted and the report to be complete.
void debugDialog::exportReport()
{
    FileDialog chooser(parent, "Save As", "*", ".rxenc");
    if (chooser.exec() != QDialog::Accepted) {
        unmountStick();
        removeLocalDiagnostics();
        parent->userMessage("Receiver Diagnostics", "Receiver diagnostics file export canceled.");
        return;
    }
    // The chooser hands back a bare name; the file on the stick has no
    // extension.
    const QString base = parent->selectedFileName.section('.', 0, 0);
    // The name is cut at its first dot: "unit.rxenc" gives "/mnt/usb/unit", and "unit.7.rxenc"
    // gives the same file.
    const QString target = QString(STICK) + "/" + base;
    // Tested on the shortened name, which is the one written. A directory of that name is refused
    // here, so the overwrite question below does not offer to replace one.
    if (!isBareFileName(base) || QFileInfo(target).isDir()) {
        showUserMessage("Error", "Diagnostics file export failed. Unknown error.");
        removeLocalDiagnostics();
        unmountStick();
        kestal_syslog(6, "%s", "debugDialog: Accept Diagnostics Dialog.\n");
        accept();
        return;
    }
    if (QFileInfo::exists(target)) {
        QMessageBox box(QMessageBox::NoIcon, "Diagnostics File",
                        tr("Diagnostics file with same name already exist. Are you sure you want to overwrite the "
                           "existing file?"),
                        QMessageBox::Yes | QMessageBox::No);
        box.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        box.setModal(true);
        // Anything but Yes counts as a cancel and leaves the existing file as it was.
        if (box.exec() != QMessageBox::Yes) {
            unmountStick();
            removeLocalDiagnostics();
            parent->userMessage("Receiver Diagnostics", "Receiver diagnostics file export canceled.");
            return;
        }
    }
    // Replaced only by a whole copy: a failed one leaves no partial file.
    if (copyWholeFile(REPORT, target)) {
        // Flushes the copy to the stick before success is announced, because the unmount comes
        // only after the user has closed that box.
        runShellCommand("sync");
        showUserMessage("Information", "Diagnostics file successfully saved on USB.");
    } else {
        showUserMessage("Error", "Diagnostics file export failed. Unknown error.");
    }
    // Reached after a good and a failed copy alike, so another export needs a new run.
    removeLocalDiagnostics();
    unmountStick();
    kestal_syslog(6, "%s", "debugDialog: Accept Diagnostics Dialog.\n");
    accept();
}

void debugDialog::keyPressEvent(QKeyEvent *event)
{
    // Return on a focused button calls the click slot itself, so the test for a running worker
    // applies to the keyboard too.
    returnkey::handle(event, {returnkey::toggle(ui->checkBoxUSBDebug),
                              returnkey::onFocus(ui->buttonRunDebug, [this] { on_buttonRunDebug_clicked(); }),
                              returnkey::onFocus(ui->pushButtonBack, [this] { on_pushButtonBack_clicked(); })});
}
