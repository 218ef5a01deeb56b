// The transmitter settings dialog's upgrade from the USB stick, run inside a
// simulated receiver with a stick against a simulated transmitter: the
// package chosen on the stick is installed and the transmitter comes back
// (the job confirms its new version); a cancelled choice starts nothing.
#include "mainwindow.h"

#include "modal_boxes.h"
#include "tx_settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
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

} // namespace
