// This unit's upgrade from the USB stick, run by the main window inside a
// simulated receiver with a stick: a package, several (the chooser), none, a
// release folder, a version below the gate, a version text that would leave
// the store, and old extractions holding links.
#include "mainwindow.h"

#include "modal_boxes.h"
#include "usb_stick.h"

#include "testsupport/isolation.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using vosttest::readFile;
using vosttest::writeFile;

// The version the simulated unit starts with. SetUp writes it to /VERSION, and the upgrade to an
// equal version is refused against it.
const char *const OLD_VERSION = "V2.3.0_r4120";

using devtest::onStick;
using devtest::sh;
using devtest::stickMounted;

// Only builds the shell command; nothing is made until onStick or sh runs it. Extra options, such
// as another version text, go at the end.
std::string package(const std::string &name, const std::string &options = "")
{
    return std::string(MAKE_TEST_PACKAGE) + " /mnt/usb/" + name + " --board-class Receiver --extract-marks " + options;
}

// A release folder whose upgrade.sh records its steps and fails step
// `failStep` with `code` (none when failStep is -1).
std::string releaseFolder(const std::string &name, int failStep = -1, int code = 0)
{
    // The text passes through C++, the shell's double quotes and printf, hence the layers of
    // backslashes. For step 4 and code 5 the script's test becomes [ "$1" = 4 ] && exit 5. The
    // step is written down before that test, so a failing step is recorded too.
    std::string script = "#!/bin/sh\\necho \\$1 >> /tmp/steps\\n[ \\\"\\$1\\\" = " + std::to_string(failStep) +
                         " ] && exit " + std::to_string(code) + "\\nexit 0\\n";
    return "mkdir -p /mnt/usb/" + name + " && printf \"" + script + "\" > /mnt/usb/" + name + "/upgrade.sh";
}

class local_upgrade : public testing::Test {
protected:
    void SetUp() override
    {
        // Releases, the step record and the completion mark of an earlier test would change what
        // the next one finds, so each test starts without them and on the old version.
        sh("rm -rf /usr/local/DECODER_V* /tmp/steps /tmp/upgrade_complete");
        writeFile("/VERSION", std::string(OLD_VERSION) + "\n");
    }

    // Runs the upgrade; the boxes it showed, "title|text" each.
    QStringList upgrade(MainWindow &w, ModalBoxes &boxes)
    {
        // Clearing first lets one recorder serve several runs, with the returned list holding only
        // the latest run's boxes.
        boxes.seen.clear();
        w.upgradeLocalUnit();
        QStringList shown;
        for (const ModalBoxes::Box &box : boxes.seen)
            shown << box.title + "|" + box.text;
        return shown;
    }

    QStringList releasesInStore() const
    {
        // The System filter also lists links whose target is gone, so a leftover broken link in
        // the store would not be overlooked.
        return QDir(QStringLiteral("/usr/local")).entryList({QStringLiteral("DECODER_V*")}, QDir::AllEntries | QDir::System);
    }
};

TEST_F(local_upgrade, fromTheStickWithItsQuestionsGateAndMessages)
{
    MainWindow w;

    {
        SCOPED_TRACE("nothing on the stick");
        ModalBoxes boxes;
        onStick("true");
        EXPECT_EQ(upgrade(w, boxes), QStringList{"Upgrade|Upgrade failed.  DECODER* dir is not found, so the upgrade "
                                                 "can't proceed."});
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("one package, answered No");
        ModalBoxes boxes;
        onStick(package("RX_QEX_V2.4.0_r5000.run"));
        boxes.answer("Confirm Upgrade", QString(), QMessageBox::No);
        QStringList shown = upgrade(w, boxes);
        ASSERT_EQ(shown.size(), 1) << shown.join("\n").toStdString();
        EXPECT_EQ(shown[0].toStdString(), "Confirm Upgrade|Found update file \"RX_QEX_V2.4.0_r5000.run\" in /mnt/usb/.\nDo you "
                            "wish to proceed?");
        EXPECT_TRUE(releasesInStore().isEmpty());
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("one package, installed");
        ModalBoxes boxes;
        // The stick is not filled again here: the package answered No in the block before is still
        // on it, so these blocks must stay in this order.
        boxes.answer("Confirm Upgrade", QString(), QMessageBox::Yes);
        boxes.answer("Upgrade in progress...", QString(), QMessageBox::Ok);
        QStringList shown = upgrade(w, boxes);
        // Three boxes: the confirmation, the question before the steps, and the closing message.
        ASSERT_EQ(shown.size(), 3) << shown.join("\n").toStdString();
        EXPECT_EQ(shown[2], "Information|Upgrade Complete. The system will now reboot.");
        EXPECT_EQ(releasesInStore(), QStringList{"DECODER_V2.4.0_r5000"});
        EXPECT_EQ(readFile("/VERSION"), "V2.4.0_r5000\n");
        EXPECT_FALSE(QFile::exists("/usr/local/version.txt"));
        // The stick stays mounted after the steps.
        EXPECT_TRUE(stickMounted());
        // The installed release has changed /VERSION. It is put back because the following cases
        // compare a package's version with the running one.
        writeFile("/VERSION", std::string(OLD_VERSION) + "\n");
    }
    {
        SCOPED_TRACE("one package, the last question cancelled");
        ModalBoxes boxes;
        boxes.answer("Confirm Upgrade", QString(), QMessageBox::Yes);
        boxes.answer("Upgrade in progress...", QString(), QMessageBox::Cancel);
        QStringList shown = upgrade(w, boxes);
        // Only the confirmation and the cancelled question appear, with no closing message.
        EXPECT_EQ(shown.size(), 2);
        // The earlier extraction and this one are gone.
        EXPECT_TRUE(releasesInStore().isEmpty());
        EXPECT_EQ(readFile("/VERSION"), std::string(OLD_VERSION) + "\n");
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("a version text that would leave the store");
        ModalBoxes boxes;
        onStick(package("RX_QEX_V9.run", "--version ../../x"));
        boxes.answer("Confirm Upgrade", QString(), QMessageBox::Yes);
        QStringList shown = upgrade(w, boxes);
        EXPECT_EQ(shown.last(), "Upgrade|Warning: This is not a valid upgrade file. Upgrade process canceled.");
        // Counted from /usr/local, ../../x would end at /x, so a version text used as a path
        // without a check would leave something there.
        EXPECT_FALSE(QFile::exists("/x") || QFile::exists("/usr/x"));
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("the unit's own version");
        ModalBoxes boxes;
        boxes.answer("Confirm Upgrade", QString(), QMessageBox::Yes);
        // The file is confirmed first and refused afterwards, which is why the last box is
        // compared and not the only one.
        onStick(package("RX_QEX_V2.3.0_r4120.run", "--version V2.3.0_r4120"));
        QStringList shown = upgrade(w, boxes);
        EXPECT_EQ(shown.last(), "Upgrade|Warning: No upgrade required. Upgrade process canceled.");
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("two packages: the chooser, and a name of another type");
        ModalBoxes boxes;
        onStick(package("RX_QEX_V2.4.0_r5000.vbu") + " && " + package("RX_QEX_V2.5.0_r5100.vbu"));
        boxes.onDialog("FileDialog", [&w](QDialog *chooser) {
            // Stands in for a choice made in the list: the name is given straight to the window,
            // and accepting the chooser lets the upgrade go on with it. The type is refused before
            // any confirmation is asked.
            w.setSelectedFile(QStringLiteral("release.txt"));
            chooser->accept();
        });
        QStringList shown = upgrade(w, boxes);
        EXPECT_EQ(shown, QStringList{"Error|Specified File type is not compatible."});
        EXPECT_EQ(boxes.dialogs, QStringList{"FileDialog"});
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("a release folder whose step 4 fails with 5");
        ModalBoxes boxes;
        boxes.answer("Upgrade in progress...", QString(), QMessageBox::Ok);
        onStick(releaseFolder("DECODER_V1.4.0_r10", 4, 5));
        QStringList shown = upgrade(w, boxes);
        EXPECT_EQ(shown.last(), "Error|Upgrade failed. Code 5.");
        // Step 4 is the last entry because the script records a step before it fails, and no later
        // step is run.
        EXPECT_EQ(readFile("/tmp/steps"), "0\n1\n2\n3\n4\n");
        EXPECT_TRUE(stickMounted());
    }
    {
        SCOPED_TRACE("a release folder whose step 0 fails with 40");
        ModalBoxes boxes;
        boxes.answer("Upgrade in progress...", QString(), QMessageBox::Ok);
        sh("rm -f /tmp/steps");
        // 1.3.1 is the lowest version the gate lets through, so this release gets as far as step
        // 0. Code 40 gives the general text, where code 5 above was named by its number.
        onStick(releaseFolder("DECODER_V1.3.1_r1", 0, 40));
        EXPECT_EQ(upgrade(w, boxes).last(), "Error|Upgrade failed. Unknown Error ...");
    }
    {
        SCOPED_TRACE("a release below the gate");
        ModalBoxes boxes;
        boxes.answer("Upgrade in progress...", QString(), QMessageBox::Ok);
        // The high revision does not help: 1.3.0 is below 1.3.1 whatever follows the r.
        onStick(releaseFolder("DECODER_V1.3.0_r99"));
        EXPECT_EQ(upgrade(w, boxes).last(), "Error|Upgrade failed. The Version you are upgrading to is too OLD - You "
                                             "can only upgrade to version 1.3.1 or Newer via the GUI...");
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("two release folders");
        ModalBoxes boxes;
        boxes.answer("Upgrade in progress...", QString(), QMessageBox::Ok);
        // Two packages lead to the chooser, but two release folders end the upgrade.
        onStick(releaseFolder("DECODER_V2.0.0_r1") + " && " + releaseFolder("DECODER_V2.1.0_r1"));
        EXPECT_EQ(upgrade(w, boxes).last(), "Upgrade|Upgrade failed. Your memory stick has multiple DECODER "
                                             "Directories..., so the upgrade can't proceed.");
        EXPECT_FALSE(stickMounted());
    }
    {
        SCOPED_TRACE("no stick to mount");
        ModalBoxes boxes;
        // This test's own view of /dev/sda1 is no longer the stick's image
        // (the unit's mount takes only a file there); the unit keeps its stick.
        ASSERT_EQ(::mount("/dev/null", "/dev/sda1", nullptr, MS_BIND, nullptr), 0);
        // A failed mount has its own message, separate from the one for a stick that holds no
        // release.
        EXPECT_EQ(upgrade(w, boxes), QStringList{"Error|Upgrade failed. Your memory stick is not mounted..., so the "
                                                 "upgrade can't proceed."});
        ::umount2("/dev/sda1", MNT_DETACH);
        EXPECT_FALSE(stickMounted());
    }
}

TEST_F(local_upgrade, oldExtractionsGoWithoutFollowingTheirLinks)
{
    MainWindow w;
    sh("mkdir -p /tmp/outside/DECODER_V8.0.0 && touch /tmp/outside/keep /tmp/outside/DECODER_V8.0.0/keep");
    // Three kinds of link are laid out: one to a folder deep inside an old release, one to a file,
    // and one that itself carries a release folder's name. All point into /tmp/outside, where
    // nothing may be deleted.
    sh("mkdir -p /usr/local/DECODER_V1.0.0_old/sub /usr/local/DECODER_V1.1.0_old && "
       "ln -s /tmp/outside /usr/local/DECODER_V1.0.0_old/sub/link && "
       "ln -s /tmp/outside/keep /usr/local/DECODER_V1.1.0_old/file && "
       "ln -s /tmp/outside/DECODER_V8.0.0 /usr/local/DECODER_V8.0.0");
    char found[1024] = {};
    // A link is not a release folder, nor a package.
    EXPECT_EQ(w.checkForReleaseDirectories(found, "/usr/local/"), 2);
    sh("ln -s /tmp/outside/keep /tmp/outside/TX.run.link; mkdir -p /tmp/scan && "
       "ln -s /tmp/outside/keep /tmp/scan/RX_QEX_V1.run && touch /tmp/scan/RX_QEX_V2.run");
    // Both names fit a package, but only V2 is a regular file, so the count is 1 and the buffer
    // receives its full path.
    EXPECT_EQ(w.checkForReleaseArchive(found, "/tmp/scan/"), 1);
    EXPECT_STREQ(found, "/tmp/scan/RX_QEX_V2.run");

    sh("mkdir -p /tmp/pkg && " + std::string(MAKE_TEST_PACKAGE) +
       " /tmp/pkg/RX_QEX_V2.4.0_r5000.run --board-class Receiver --extract-marks");
    EXPECT_EQ(w.prepareRelease("/tmp/pkg/RX_QEX_V2.4.0_r5000.run", "/tmp/pkg/"), 0);
    // The two real old folders are gone and the new release is there. The link DECODER_V8.0.0 is
    // left in place, as it does not count as a release folder.
    EXPECT_EQ(releasesInStore(), (QStringList{"DECODER_V2.4.0_r5000", "DECODER_V8.0.0"}));
    EXPECT_TRUE(QFile::exists("/tmp/outside/keep"));
    // Had the removal followed the link in sub or the one named like a release, these files would
    // have gone with it.
    EXPECT_TRUE(QFile::exists("/tmp/outside/DECODER_V8.0.0/keep"));
    sh("rm -rf /tmp/outside /tmp/scan /tmp/pkg /usr/local/DECODER_V8.0.0");
}

} // namespace
