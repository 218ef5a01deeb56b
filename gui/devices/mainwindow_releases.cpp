// MainWindow: the release files on the management unit: importing one from
// the USB stick, viewing those kept in the store, and choosing a package on
// the stick for a transmitter upgrade. The file chooser lists, picks and, for
// an import, runs the copy.
#include "mainwindow.h"

#include "filedialog.h"
#include "kestal_syslog.h"
#include "shell_helpers.h"

void MainWindow::setSelectedFile(QString name)
{
    selectedFileName = name;
}

void MainWindow::on_toolButtonImport_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Import.\n");
    if (MountUsbToGUI() != 0) {
        userMessage("Error", "USB Not mounted.");
        return;
    }
    FileDialog chooser(this, "Import Upgrade Files", "ALL", ".vbu");
    if (chooser.exec() == QDialog::Accepted)
        return;
    UmountUsbFromGUI();
    txUpgradeFilePath.clear();
}

void MainWindow::on_toolButtonViewRelease_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open File Dialod to View Releases.\n");
    FileDialog chooser(this, "System Upgrade Files", "ALL", ".vbu");
    chooser.exec();
}

void MainWindow::selectTxUpgradeFile()
{
    FileDialog chooser(this, "Available Upgrade Files", "TX", ".vbu");
    if (chooser.exec() == QDialog::Accepted) {
        txUpgradeFilePath = "/mnt/usb/" + selectedFileName;
        return;
    }
    UmountUsbFromGUI();
    txUpgradeFilePath.clear();
}
