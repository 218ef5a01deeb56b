// The transmitter settings dialog's upgrade from the USB stick, run inside a
// simulated receiver with a stick against a simulated transmitter: the
// package chosen on the stick is installed and the transmitter comes back
// (the job confirms its new version); a cancelled choice starts nothing. The
// transmitter's diagnostics file exported to that stick. Without a stick, with
// a full one, and after a failed job, nothing is left mounted or fetched.
#include "mainwindow.h"

#include "modal_boxes.h"
#include "progress_windows.h"
#include "tx_settings.h"
#include "usb_stick.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>

namespace {

const char *const TRANSMITTER = "198.18.0.91";

using devtest::onStick;
using devtest::sh;
using devtest::stickMounted;

// Waits up to `limitMs` for the job's first box; the boxes shown,
// "title|text" each.
QStringList boxesShown(ModalBoxes &boxes, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (boxes.seen.isEmpty() && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    QStringList shown;
    for (const ModalBoxes::Box &box : boxes.seen)
        shown << box.title + "|" + box.text;
    return shown;
}

// While it lives the stick cannot be mounted: this test's own view of
// /dev/sda1 is no longer the stick's image (the unit's mount refuses anything
// but a file there); the unit keeps its stick.
struct StickHidden {
    StickHidden() { EXPECT_EQ(::mount("/dev/null", "/dev/sda1", nullptr, MS_BIND, nullptr), 0); }
    ~StickHidden() { ::umount2("/dev/sda1", MNT_DETACH); }
};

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
    return boxesShown(boxes, 200000);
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
        EXPECT_TRUE(progressWindows().isEmpty());
        // The stick is let go.
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("a package chosen");
        ModalBoxes boxes;
        boxes.onDialog("FileDialog", [&w](QDialog *chooser) {
            w.setSelectedFile(QStringLiteral("TX_QEX_V2.4.0_r5000.vbu"));
            chooser->accept();
        });
        EXPECT_EQ(upgrade(w, boxes), QStringList{"Transmitter Upgrade|Transmitter Upgrade was successful."});
        EXPECT_FALSE(stickMounted());
    }
}

// Return on `button`, focused in its shown dialog.
void pressReturnOn(QDialog &dialog, QWidget *button)
{
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    button->setFocus();
    QTest::keyClick(&dialog, Qt::Key_Return);
}

// Runs the diagnostics job and its export with `name` chosen (and, when the
// file exists, `overwrite` as the answer); the boxes shown, "title|text" each.
// The job is started by a click, or by Return on the focused button.
QStringList diagnostics(MainWindow &w, const QString &name, QMessageBox::StandardButton overwrite,
                        const char *transmitter = TRANSMITTER, bool byReturn = false)
{
    ModalBoxes boxes;
    boxes.answer("Diagnostics File", QString(), overwrite);
    boxes.onDialog("FileDialog", [&w, name](QDialog *chooser) {
        w.setSelectedFile(name);
        chooser->accept();
    });
    TXSettings dialog(&w, false, "Administrator");
    dialog.findChild<QLineEdit *>("lineEditTxIP")->setText(transmitter);
    dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
    auto *button = dialog.findChild<QAbstractButton *>("txDiagnosticsButton");
    if (byReturn)
        pressReturnOn(dialog, button);
    else
        button->click();
    const QStringList shown = boxesShown(boxes, 100000);
    // Every path lets the stick go and leaves no fetched file behind.
    EXPECT_FALSE(stickMounted()) << name.toStdString();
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

TEST(tx_upgrade, withoutAStickNoUpgradeStartsAndNoDiagnosticsAreKept)
{
    MainWindow w;
    StickHidden hidden;
    {
        SCOPED_TRACE("upgrade");
        ModalBoxes boxes;
        TXSettings dialog(&w, false, "Administrator");
        dialog.findChild<QLineEdit *>("lineEditTxIP")->setText(TRANSMITTER);
        dialog.findChild<QAbstractButton *>("connectToTXButton")->click();
        pressReturnOn(dialog, dialog.findChild<QAbstractButton *>("txUpgradeButton"));
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title + "|" + boxes.seen[0].text,
                  "Error|Error 2. Can't open USB device....., Upgrade failed");
        // No package chooser, no job.
        EXPECT_TRUE(boxes.dialogs.isEmpty());
        EXPECT_TRUE(progressWindows().isEmpty());
        EXPECT_TRUE(dialog.findChild<QAbstractButton *>("txUpgradeButton")->isEnabled());
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("diagnostics");
        // The transmitter's file was fetched; with no stick it is not kept.
        EXPECT_EQ(diagnostics(w, "mydiag.txenc", QMessageBox::No, TRANSMITTER, true),
                  QStringList{"Error|Error 2. Can't open USB device..., Transmitter diagnostics file export failed."});
    }
}

TEST(tx_upgrade, aFailedExportOrDiagnosticsJobLetsTheStickGoAndKeepsNoFetchedFile)
{
    MainWindow w;
    {
        SCOPED_TRACE("a full stick");
        onStick("dd if=/dev/zero of=/mnt/usb/filler bs=64k 2>/dev/null; "
                "dd if=/dev/zero of=/mnt/usb/filler2 bs=512 2>/dev/null");
        const std::string before = stickFiles();
        EXPECT_EQ(diagnostics(w, "mydiag.txenc", QMessageBox::No),
                  QStringList{"Error|Transmitter diagnostics file export failed. Unknown error."});
        // No partial copy is left on the stick.
        EXPECT_EQ(stickFiles(), before);
        onStick("true");
    }
    {
        SCOPED_TRACE("the job failed");
        // What an earlier fetch left here, and the stick left mounted.
        ASSERT_EQ(sh("mkdir -p /usr/local/diagnostics && echo report > /usr/local/diagnostics/report && "
                     "echo old > /usr/local/diagnosticsTX.enc && mkdir -p /mnt/usb && mount /dev/sda1 /mnt/usb"),
                  0);
        // Nothing answers at this address.
        EXPECT_EQ(diagnostics(w, "mydiag.txenc", QMessageBox::No, "198.18.0.99"),
                  QStringList{"Error|Error 3. Transmitter Diagnostics failed. Unable to connect with Transmitter"});
    }
}

} // namespace
