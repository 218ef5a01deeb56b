// The transmitter settings dialog's upgrade from the USB stick, run inside a
// simulated receiver with a stick against a simulated transmitter: the
// package chosen on the stick is installed and the transmitter comes back
// (the job confirms its new version); a cancelled choice starts nothing. The
// transmitter's diagnostics file exported to that stick.
#include "mainwindow.h"

#include "modal_boxes.h"
#include "tx_settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const char *const TRANSMITTER = "198.18.0.91";

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

// Puts what `fill` writes under /mnt/usb on the stick, and takes it out again.
void onStick(const std::string &fill)
{
    ASSERT_EQ(sh("mkdir -p /mnt/usb && umount -l /mnt/usb 2>/dev/null; mount /dev/sda1 /mnt/usb && "
                 "rm -rf /mnt/usb/* && " + fill + " ; sync; umount /mnt/usb"),
              0);
}

// Takes the transmitter, clicks Upgrade and waits for the job's message;
// the boxes shown, "title|text" each.
QStringList upgrade(MainWindow &w, ModalBoxes &boxes)
{
    boxes.seen.clear();
    TXSettings dialog(&w, false, "Administrator");
    dialog.findChild<QLineEdit *>("lineEditTxIP")->setText(TRANSMITTER);
    dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
    auto *button = dialog.findChild<QAbstractButton *>("txUpgradeButton");
    EXPECT_TRUE(button->isEnabled());
    button->click();
    QElapsedTimer timer;
    timer.start();
    while (boxes.seen.isEmpty() && timer.elapsed() < 200000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    QStringList shown;
    for (const ModalBoxes::Box &box : boxes.seen)
        shown << box.title + "|" + box.text;
    return shown;
}

TEST(tx_upgrade, fromTheStickChosenInTheDialog)
{
    MainWindow w;
    {
        SCOPED_TRACE("the choice cancelled");
        ModalBoxes boxes;
        onStick(std::string(MAKE_TEST_PACKAGE) + " /mnt/usb/TX_QEX_V2.4.0_r5000.vbu");
        boxes.onDialog("FileDialog", [](QDialog *chooser) { chooser->reject(); });
        boxes.seen.clear();
        TXSettings dialog(&w, false, "Administrator");
        dialog.findChild<QLineEdit *>("lineEditTxIP")->setText(TRANSMITTER);
        dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
        dialog.findChild<QAbstractButton *>("txUpgradeButton")->click();
        EXPECT_EQ(boxes.dialogs, QStringList{"FileDialog"});
        EXPECT_TRUE(boxes.seen.isEmpty());
        EXPECT_FALSE(dialog.findChild<QProgressDialog *>());
        // The stick is let go.
        EXPECT_NE(sh("grep -q ' /mnt/usb ' /proc/mounts"), 0);
    }
    {
        SCOPED_TRACE("a package chosen");
        ModalBoxes boxes;
        boxes.onDialog("FileDialog", [&w](QDialog *chooser) {
            w.setSelectedFile(QStringLiteral("TX_QEX_V2.4.0_r5000.vbu"));
            chooser->accept();
        });
        EXPECT_EQ(upgrade(w, boxes), QStringList{"Transmitter Upgrade|Transmitter Upgrade was successful."});
        EXPECT_NE(sh("grep -q ' /mnt/usb ' /proc/mounts"), 0);
    }
}

// Runs the diagnostics job and its export with `name` chosen (and, when the
// file exists, `overwrite` as the answer); the boxes shown, "title|text" each.
QStringList diagnostics(MainWindow &w, const QString &name, QMessageBox::StandardButton overwrite)
{
    ModalBoxes boxes;
    boxes.answer("Diagnostics File", QString(), overwrite);
    boxes.onDialog("FileDialog", [&w, name](QDialog *chooser) {
        w.setSelectedFile(name);
        chooser->accept();
    });
    TXSettings dialog(&w, false, "Administrator");
    dialog.findChild<QLineEdit *>("lineEditTxIP")->setText(TRANSMITTER);
    dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
    dialog.findChild<QAbstractButton *>("txDiagnosticsButton")->click();
    QElapsedTimer timer;
    timer.start();
    while (boxes.seen.isEmpty() && timer.elapsed() < 100000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    QStringList shown;
    for (const ModalBoxes::Box &box : boxes.seen)
        shown << box.title + "|" + box.text;
    // Every path lets the stick go and leaves no fetched file behind.
    EXPECT_NE(sh("grep -q ' /mnt/usb ' /proc/mounts"), 0) << name.toStdString();
    EXPECT_NE(sh("ls -d /usr/local/diagnostics* >/dev/null 2>&1"), 0) << name.toStdString();
    return shown;
}

// What is on the stick: "name size" of each file, sorted.
std::string stickFiles()
{
    sh("mkdir -p /mnt/usb && mount /dev/sda1 /mnt/usb && (cd /mnt/usb && for f in *; do "
       "echo \"$f $(stat -c %s \"$f\")\"; done | sort > /tmp/stick_files); umount /mnt/usb");
    QFile list("/tmp/stick_files");
    list.open(QIODevice::ReadOnly);
    return list.readAll().toStdString();
}

TEST(tx_upgrade, diagnosticsExportedToTheStick)
{
    MainWindow w;
    onStick("true");
    const QString saved = "Transmitter Diagnostics|Transmitter diagnostics file successfully saved on USB.";
    const QString canceled = "Transmitter Diagnostics|Transmitter diagnostics file export canceled.";
    const QString failed = "Error|Transmitter diagnostics file export failed. Unknown error.";
    const QString question = "Diagnostics File|Diagnostics file with same name already exist. Are you sure you want "
                             "to overwrite the existing file?";
    EXPECT_EQ(diagnostics(w, "mydiag.txenc", QMessageBox::No), QStringList{saved});
    const std::string first = stickFiles();
    EXPECT_EQ(first.rfind("mydiag ", 0), 0u) << first;
    EXPECT_EQ(first.find("mydiag 0\n"), std::string::npos) << first;
    EXPECT_EQ(diagnostics(w, "mydiag.txenc", QMessageBox::No), (QStringList{question, canceled}));
    EXPECT_EQ(diagnostics(w, "mydiag.txenc", QMessageBox::Yes), (QStringList{question, saved}));
    // Names that would stand for the stick's folder itself.
    for (const char *name : {"", ".txenc", ".hidden.txenc"})
        EXPECT_EQ(diagnostics(w, name, QMessageBox::No), QStringList{failed}) << name;
    EXPECT_EQ(stickFiles().find('\n'), stickFiles().size() - 1) << stickFiles();
}

} // namespace
